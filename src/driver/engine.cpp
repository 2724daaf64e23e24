#include "driver/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checksum/chsum.hpp"
#include "driver/place.hpp"
#include "driver/plan.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"
#include "driver/walk.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"
#include "values/finder.hpp"

namespace niblo {

namespace {

constexpr std::size_t write_block = std::size_t{1} << 20;
constexpr std::size_t listing_block = std::size_t{1} << 16;
constexpr std::size_t direct_write = std::size_t{1} << 16;

// ---- formatting -------------------------------------------------------------------------

constexpr char upper_digits[] = "0123456789ABCDEF";

// The position in uppercase hex, zero-filled to min_digits; min_digits 0 prints nothing
// for zero, as a precision of zero does.
char* put_hex(char* out, std::uint64_t v, int min_digits) {
  char tmp[16];
  int n = 0;
  while (v != 0) {
    tmp[n++] = upper_digits[v & 0xF];
    v >>= 4;
  }
  for (int i = n; i < min_digits; ++i) *out++ = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// ---- output -----------------------------------------------------------------------------

// Listing and progress lines, collected in a block and handed to standard output whole;
// on a terminal each line is handed over at once, so that progress shows as it happens.
class line_output {
 public:
  line_output() : buf_(listing_block), terminal_(platform::stdout_is_terminal()) {}
  ~line_output() { flush(); }
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;

  // Room for one line of at most `need` bytes.
  char* reserve(std::size_t need) {
    if (used_ + need > buf_.size()) flush();
    return buf_.data() + used_;
  }
  void commit(char* end) {
    used_ = static_cast<std::size_t>(end - buf_.data());
    if (terminal_) flush();
  }
  void flush() {
    if (used_ != 0) out_bytes(buf_.data(), used_);
    used_ = 0;
  }

 private:
  std::vector<char> buf_;
  std::size_t used_ = 0;
  bool terminal_;
};

// The work file, written in large blocks; a long unchanged stretch goes straight from the
// read block to the file.
class block_writer {
 public:
  explicit block_writer(platform::file& f) : file_(f), buf_(write_block) {}

  bool put(const unsigned char* p, std::size_t n) {
    // A stretch this long is written as it is: copying it first would only cost time.
    if (n >= direct_write) return flush() && file_.write(p, n);
    if (used_ + n > buf_.size() && !flush()) return false;
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    const bool ok = file_.write(buf_.data(), used_);
    used_ = 0;
    return ok;
  }

 private:
  platform::file& file_;
  std::vector<unsigned char> buf_;
  std::size_t used_ = 0;
};

// ---- what an acted-on match does, per kind of run ----------------------------------------

// Find: one listing line per match; the raw listing shows the block's bytes too.
class listing_handler final : public match_handler {
 public:
  listing_handler(line_output& out, bool raw) : out_(out), raw_(raw) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    char* p = out_.reserve(16 + 1 + n + 1 + 2 * n + 1);
    p = put_hex(p, static_cast<std::uint64_t>(pos), 6);
    if (raw_) {
      *p++ = ' ';
      std::memcpy(p, block, n);
      p += n;
      *p++ = ' ';
      static constexpr char lower_digits[] = "0123456789abcdef";
      for (std::size_t i = 0; i < n; ++i) {
        *p++ = lower_digits[block[i] >> 4];
        *p++ = lower_digits[block[i] & 0xF];
      }
    }
    *p++ = '\n';
    out_.commit(p);
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  line_output& out_;
  bool raw_;
};

// Change: a progress line per match and the to value in the work file in its place.
class change_handler final : public match_handler {
 public:
  change_handler(line_output& out, block_writer& work, const unsigned char* to,
                 std::size_t to_length)
      : out_(out), work_(work), to_(to), to_length_(to_length) {}
  bool copy(const unsigned char* p, std::size_t n) override { return work_.put(p, n); }
  bool act(std::int64_t pos, const unsigned char*, std::size_t) override {
    static constexpr char lead[] = "         hex address [0X";
    char* p = out_.reserve(sizeof lead + 16 + 2);
    std::memcpy(p, lead, sizeof lead - 1);
    p += sizeof lead - 1;
    // The "0X" prefix counts towards the six digits of the precision: four remain.
    p = put_hex(p, static_cast<std::uint64_t>(pos), 4);
    *p++ = ']';
    *p++ = '\r';
    out_.commit(p);
    return work_.put(to_, to_length_);
  }
  bool needs_rest() const override { return true; }

 private:
  line_output& out_;
  block_writer& work_;
  const unsigned char* to_;
  std::size_t to_length_;
};

// Neither find nor change: the walk only counts the blocks it acts on.
class silent_handler final : public match_handler {
 public:
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t, const unsigned char*, std::size_t) override { return true; }
  bool needs_rest() const override { return false; }
};

// The summary's "%s => %s": hex mode shows the converted bytes as hex digits, text mode
// the texts as typed.
std::string summary_value(const unsigned char* value, std::size_t n, bool given) {
  if (flag_set(slot_hex)) return given ? bytes_to_hex(value, n) : std::string();
  const auto* end = static_cast<const unsigned char*>(std::memchr(value, 0, value_capacity));
  const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - value) : value_capacity;
  return std::string(reinterpret_cast<const char*>(value), len);
}

void close_files() {
  file_plan.work.close();
  file_plan.sources[0].close();
  file_plan.sources[1].close();
}

}  // namespace

void run_engine() {
  const bool find_mode = flag_set(slot_find);
  const bool change_mode = !find_mode && flag_set(slot_change);
  const std::string& source = run_settings.source_files[0];

  const unsigned char* work_val = nullptr;
  if (run_settings.cmd_flags[slot_find] == 1) {
    work_val = run_settings.find_value;
  } else if (run_settings.cmd_flags[slot_change] == 1) {
    work_val = run_settings.change_value;
  }
  if (work_val == nullptr && !flag_set(slot_offset)) {
    std::printf(" * %s was having error(variable work_val is NULL)(command ghange or find)",
                run_settings.program_name.c_str());
    terminate_run();
    close_files();
    return;
  }
  // In a change run search_len is the change value's own length; the summary shows it.
  const auto change_len = static_cast<std::size_t>(search_len);
  if (search_len == 0) search_len = 1;

  walk_rules rules;
  rules.block_len = static_cast<std::size_t>(search_len);
  std::unique_ptr<caseless_finder> finder;
  if (work_val != nullptr) {
    finder = std::make_unique<caseless_finder>(work_val, rules.block_len);
    rules.finder = finder.get();
  }
  rules.has_offset = flag_set(slot_offset);
  if (rules.has_offset) rules.offset = offset_position(run_settings.offset_text);
  rules.has_counter = flag_set(slot_counter);
  rules.counter = run_settings.counter;

  line_output lines;
  block_writer writer(file_plan.work);
  std::unique_ptr<match_handler> handler;
  if (find_mode) {
    handler = std::make_unique<listing_handler>(lines, run_settings.cmd_flags[slot_find] == 2);
  } else if (change_mode) {
    handler = std::make_unique<change_handler>(lines, writer, run_settings.to_value,
                                               static_cast<std::size_t>(to_len));
  } else {
    handler = std::make_unique<silent_handler>();
  }

  platform::file& input = file_plan.sources[0];
  input.advise_sequential();
  walk_outcome result = run_walk(input, rules, *handler);
  if (result.end == walk_end::ok && change_mode && !writer.flush()) {
    result.end = walk_end::write_failed;
  }
  lines.flush();

  if (result.end != walk_end::ok) {
    // Nothing is placed from a walk that did not finish: the work file is incomplete.
    if (result.end == walk_end::read_failed) {
      out_text(" * ERROR");
      sys_error_report(source);
    } else {
      out_text(" * ERROR:");
      sys_error_report(file_plan.work_path);
    }
    terminate_run();
    close_files();
    return;
  }

  if (result.match_count > 0) {
    if (change_mode) {
      const std::string from =
          summary_value(run_settings.change_value, change_len,
                        run_settings.cmd_flags[slot_change] == 1);
      const std::string to = summary_value(run_settings.to_value,
                                           static_cast<std::size_t>(to_len), true);
      char last[40];
      char* end = put_hex(last, static_cast<std::uint64_t>(result.last_match_pos), 0);
      *end = '\0';
      out_text("\n" + from + " => " + to + "\n");
      out_text(std::string("Last changes at the offset [0x") + last + "]\n");
      place_result();
    } else if (find_mode && flag_set(slot_chksum)) {
      out_flush();
      fix_chsum(run_settings.cmd_flags[slot_chksum], source);
    }
  }
  close_files();

  if (result.match_count == 0) {
    if (flag_set(slot_chksum)) {
      out_flush();
      if (fix_chsum(run_settings.cmd_flags[slot_chksum], source)) return;
    }
    out_text("\r                                                                \rCan`t work.\n");
    exit_status = 2;
  }
}

}  // namespace niblo
