// The patch reader on random and mutated patch files: it never crashes; it reads a file
// given in pieces as it reads it whole; a patch it takes has edits in ascending order of
// address, each address once, that read back the same when written out again; a patch it
// refuses has no edits, and an apply run given it says why, ends with the terminate line
// and leaves the source as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "apply_run.hpp"
#include "fuzz_support.hpp"
#include "job/command.hpp"
#include "job/settings.hpp"
#include "patch/format.hpp"
#include "patch/patch.hpp"
#include "place/plan.hpp"

namespace niblo::fuzz {
namespace {

constexpr std::string_view source_name = "a.exe";
constexpr char source_bytes[] = "MZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void check_taken(const patch_contents& p) {
  check(!p.edits.empty(), "a patch taken without an edit");
  std::string again = ">other\n";
  for (std::size_t i = 0; i < p.edits.size(); ++i) {
    const patch_edit& e = p.edits[i];
    check(i == 0 || p.edits[i - 1].address < e.address, "edits not in ascending order");
    check(e.line >= 1, "an edit without its line");
    again += edit_line(e.address, e.old_byte, e.new_byte);
  }
  const patch_contents reread = read_patch(again, "anything");
  check(reread.fault == patch_fault::none, "the written patch is refused");
  check(reread.edits.size() == p.edits.size(), "the written patch has other edits");
  for (std::size_t i = 0; i < p.edits.size(); ++i) {
    const patch_edit& a = p.edits[i];
    const patch_edit& b = reread.edits[i];
    check(a.address == b.address && a.old_byte == b.old_byte && a.new_byte == b.new_byte,
          "an edit reads back otherwise");
  }
}

// The file read in pieces of `piece` bytes gives what it gives read whole.
void check_pieces(std::string_view text, std::size_t piece, const patch_contents& whole) {
  patch_reader reader(source_name);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.read(text.substr(at, piece))) break;
  }
  const patch_contents p = reader.finish();
  check(p.fault == whole.fault && p.line == whole.line && p.line_text == whole.line_text &&
            p.address == whole.address && p.edits.size() == whole.edits.size(),
        "a patch read in pieces reads otherwise");
  for (std::size_t i = 0; i < p.edits.size(); ++i) {
    const patch_edit& a = p.edits[i];
    const patch_edit& b = whole.edits[i];
    check(a.address == b.address && a.old_byte == b.old_byte && a.new_byte == b.new_byte &&
              a.line == b.line,
          "an edit read in pieces reads otherwise");
  }
  check(p.line_text.size() <= max_patch_line_bytes + 1, "more of a line kept than it may have");
}

// An apply run of a refused patch: the reason and the terminate line, nothing written.
void check_refused_run(const std::uint8_t* data, std::size_t size, bool revert, bool rva) {
  const std::string source = scratch().put(
      "a.exe", reinterpret_cast<const unsigned char*>(source_bytes), sizeof source_bytes - 1);
  apply_command apply;
  apply.sources = {source};
  apply.source_name = std::string(source_name);
  apply.patch_path = scratch().put("p", data, size);
  apply.revert = revert;
  apply.rva = rva;
  apply.backup = backup_kind::yes;
  apply.chksum = chksum_kind::normal;
  const apply_outcome run = run_captured_apply(apply);
  check(run.status == run_status::error, "a refused patch did not stop the run");
  check(ends_terminated(run.out), "a refused patch did not say so");
  check(read_all(source) == std::string(source_bytes), "a refused patch changed the source");
  check(files_beside(source) == 2, "a refused patch left a file behind");
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const patch_contents p = read_patch(text, fuzz::source_name);
  fuzz::check_pieces(text, (flags >> 2) + 1U, p);
  if (p.fault == patch_fault::none) {
    fuzz::check_taken(p);
  } else {
    fuzz::check(p.edits.empty(), "a refused patch kept edits");
    fuzz::check_refused_run(data + 1, size - 1, (flags & 1) != 0, (flags & 2) != 0);
  }
  return 0;
}
