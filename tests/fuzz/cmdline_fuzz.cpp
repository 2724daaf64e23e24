// The argument grammar and the validation, in process, on argument vectors made from the
// input (one argument a line). A -s path is replaced by one of three names in the scratch
// directory (two files that exist, one that does not), so that no file outside it is ever
// looked at. Whatever the arguments, the reading and the validation end, and a command that
// validates holds together: its values fit their limit, its masks and case flags match its
// bytes, the bits a mask leaves out are 0, and it has the sources its mode needs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdline.hpp"
#include "cli/validate.hpp"
#include "fuzz_support.hpp"
#include "job/command.hpp"
#include "job/settings.hpp"

namespace niblo::fuzz {
namespace {

// The scratch sources, made once.
const std::string* scratch_sources() {
  static const std::string names[3] = {
      scratch().put("one.bin", reinterpret_cast<const unsigned char*>("MZone"), 5),
      scratch().put("two.bin", reinterpret_cast<const unsigned char*>("two"), 3),
      scratch().file("missing.bin")};
  return names;
}

bool is_source_switch(const std::string& arg) {
  return arg.size() >= 3 && (arg[0] == '-' || arg[0] == '/') && (arg[1] == 's' || arg[1] == 'S');
}

std::vector<std::string> arguments_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"niblo"};
  std::string arg;
  for (std::size_t i = 0; i <= size && args.size() < 24; ++i) {
    if (i < size && data[i] != '\n') {
      if (data[i] != '\0') arg += static_cast<char>(data[i]);
      continue;
    }
    if (is_source_switch(arg)) {
      arg = arg.substr(0, 2) + scratch_sources()[arg.size() % 3];
    }
    args.push_back(arg);
    arg.clear();
  }
  return args;
}

void check_mask(const std::vector<unsigned char>& mask, const std::vector<unsigned char>& bytes,
                const char* what) {
  check(mask.empty() || mask.size() == bytes.size(), what);
  for (std::size_t i = 0; i < mask.size(); ++i) check((bytes[i] & ~mask[i]) == 0, what);
}

// A value's bytes: the limit holds for the value as typed, which --wide writes as UTF-16LE
// in at most twice as many bytes (two for each character of one to three bytes, four for
// one of four).
constexpr std::size_t byte_limit = 2 * value_limit;

// A wide value's case flags: one a byte, and the high byte of every unit is cased (but for
// the zero bytes a search value is padded with).
void check_cased(const std::vector<bool>& cased, const std::vector<unsigned char>& bytes,
                 const char* what) {
  check(cased.empty() || cased.size() == bytes.size(), what);
  for (std::size_t i = 1; i < cased.size(); i += 2) check(cased[i] || bytes[i] == 0, what);
}

void check_search(const search_spec& search) {
  check(search.block_len >= 1 && search.block_len <= byte_limit, "block length");
  check(!search.has_value || search.value.bytes.size() == search.block_len, "work value length");
  check_mask(search.value.mask, search.value.bytes, "work value masks");
  check(search.value.mask.empty() || search.value.cased.empty(), "wildcards in a wide value");
  check_cased(search.value.cased, search.value.bytes, "work value case flags");
}

void check_window(const acting_window& window) { check(window.counter >= 0, "a negative counter"); }

// A second source outside a comparison is carried along and never read.
void check_sources(const source_list& sources) {
  check(sources.size() == 1 || sources.size() == 2, "the sources of the run");
}

struct command_check {
  void operator()(const find_command& c) const {
    check_sources(c.sources);
    check_search(c.search);
    check_window(c.window);
  }
  void operator()(const count_command& c) const {
    check_sources(c.sources);
    check_window(c.window);
    check(c.window.has_offset, "a count without an offset");
  }
  void operator()(const change_command& c) const {
    check_sources(c.sources);
    check_search(c.search);
    check_window(c.window);
    check(c.to.bytes.size() <= byte_limit, "value lengths");
    check(c.to.bytes.size() % 2 == 0 || c.to.cased.empty(), "a wide to value's units");
    check_cased(c.to.cased, c.to.bytes, "to value case flags");
    check_mask(c.to.mask, c.to.bytes, "to value masks");
  }
  void operator()(const compare_command& c) const {
    check(c.style != 0, "a comparison's style");
    check_window(c.window);
  }
  void operator()(const checksum_command& c) const {
    check_sources(c.sources);
    check(c.chksum != chksum_kind::none, "a repair without a kind");
  }
  void operator()(const apply_command& c) const {
    check(c.sources.size() == 1, "apply takes one source");
  }
  void operator()(const patch_command& c) const {
    check(!c.sources[0].empty() && !c.sources[1].empty(), "patch takes two sources");
  }
};

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's messages go to standard output; the fuzzer's own to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  niblo::fuzz::scratch_sources();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  std::vector<std::string> args = fuzz::arguments_of(data, size);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  run_settings_t settings;
  attribute_resets resets;
  const parse_outcome outcome =
      read_arguments(static_cast<int>(args.size()), argv.data(), settings, resets).outcome;
  fuzz::check(settings.source_count >= 0 && settings.source_count <= 2, "source count");
  if (outcome == parse_outcome::proceed) {
    const std::optional<command> c = validate_settings(settings, run_environment{}).cmd;
    if (c) std::visit(fuzz::command_check{}, *c);
  }
  resets.restore_all();
  return 0;
}
