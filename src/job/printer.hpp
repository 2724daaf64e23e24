// What a run tells of itself, as typed values, and the printer it hands them to. A run
// never formats a line: it says that it found a match, made an edit, met a mismatch or a
// difference, wrote a checksum, a backup or a result, has a note, stopped at an error, and
// how it ended. The text printer (report/text_printer.hpp) turns these into the lines the
// program has always printed, the JSON printer (report/json_printer.hpp) into one object a
// line; a test hands in a printer of its own and looks at the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/command.hpp"
#include "job/fault.hpp"

namespace niblo {

// The kinds of run a command line can name.
enum class run_kind { find, count, change, compare, checksum, apply, revert, patch };

// The first thing every run says: what it is and what it works on.
struct run_begin {
  std::optional<run_kind> kind;  // none: the run stopped before its kind was known
  std::vector<std::string> sources;
  std::string version;
  bool dry_run = false;
};

using byte_span = std::span<const unsigned char>;

// A match a find acts on; `raw`: a find without a value, whose listing shows the bytes.
struct match_found {
  std::int64_t offset = 0;
  byte_span bytes;
  bool raw = false;
};

// Bytes a change, an apply or a revert writes (or would write, in a dry run) in place of
// others. `address`: where the patch said, when that is not the file offset (--rva).
struct edit_made {
  std::int64_t offset = 0;
  byte_span old_bytes;
  byte_span new_bytes;
  std::optional<std::uint64_t> address;
};

// A byte an apply expected and did not find.
struct mismatch_found {
  std::uint64_t offset = 0;
  unsigned char found = 0;
  unsigned char expected = 0;
  bool holds_new = false;  // the byte holds what the edit would write already
};

// A byte in which the two files differ: a comparison examined it, or a patch holds it.
struct difference_found {
  std::uint64_t offset = 0;
  unsigned char a = 0;
  unsigned char b = 0;
  std::optional<std::uint64_t> address;  // a patch's RVA (--rva)
};

// Positions a comparison examined and found alike (the same bytes, or letters that differ
// only in case where the comparison is not exact): listed by the styles that list every
// position, and no difference.
struct alike_found {
  std::uint64_t offset = 0;
  const unsigned char* a = nullptr;
  const unsigned char* b = nullptr;
  std::size_t size = 0;
};

// A checksum the repair wrote (or, in a dry run, would write).
struct checksum_made {
  std::string path;  // as the run names the file the repair is for
  std::uint32_t old_sum = 0;
  std::uint32_t new_sum = 0;
  bool written = false;
};

// What a change did, said once its walk is over.
struct change_summary {
  std::string from;  // the summary's two sides: hex digits in hex mode, the texts as typed
  std::string to;
  std::int64_t last_offset = 0;  // the last match acted on
};

// A patch file that was written (or would be, in a dry run).
struct patch_made {
  std::uint64_t edits = 0;
  std::string path;
  bool written = false;
};

// What an applied IPS or BPS made, told in place of edits: the result's size, an IPS's
// records (run-length ones included) or a BPS's CRC-32 of the result.
struct result_made {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> records;
  std::optional<std::uint32_t> crc32;
};

// Facts without values that a run meets on its way to its end.
enum class run_mark {
  nothing_acted,       // the walk acted on no match
  dry_run_done,        // a dry run wrote nothing
  applied_already,     // every byte of the patch holds its new value
  taken_back_already,  // every byte holds its old value (--revert)
  no_difference,       // the two files hold the same bytes: no patch
  stopped,             // the run stops at what it said last (an error, mismatches)
};

// How a run ended.
enum class run_outcome {
  done,
  no_match,
  applied_already,
  taken_back_already,
  mismatch,
  no_difference,
  sizes_differ,
  error,
};

// The last thing every run says.
struct run_end {
  run_end() = default;
  run_end(run_status s, run_outcome o) : status(s), outcome(o) {}

  run_status status = run_status::ok;
  run_outcome outcome = run_outcome::done;
  std::optional<std::int64_t> matches;
  std::optional<std::int64_t> edits;
  std::optional<std::int64_t> differences;
  std::optional<std::uint64_t> size;   // an applied IPS or BPS: the result's size
  std::optional<std::uint32_t> crc32;  // an applied BPS: the result's CRC-32
};

class printer {
 public:
  virtual ~printer() = default;

  virtual void begin(const run_begin& b) = 0;
  virtual void note(const said& n) = 0;
  virtual void match(const match_found& m) = 0;
  virtual void edit(const edit_made& e) = 0;
  virtual void mismatch(const mismatch_found& m) = 0;
  // A comparison lists in table style `style` (1 to 5) from here on.
  virtual void comparing(int style) = 0;
  virtual void alike(const alike_found& a) = 0;
  virtual void difference(const difference_found& d) = 0;
  // The checksum repair of `path` begins; a fault or checksum_made follows.
  virtual void repairing(const std::string& path) = 0;
  virtual void checksum(const checksum_made& c) = 0;
  virtual void backup(const std::string& path) = 0;
  // A file placed as the run's result.
  virtual void result(const std::string& path) = 0;
  virtual void patch(const patch_made& p) = 0;
  virtual void summary(const change_summary& s) = 0;
  // An apply's edits are all said: `count` of them; `held` bytes (--resume) held their
  // new value already and were passed over.
  virtual void patched(std::size_t count, std::size_t held) = 0;
  virtual void made(const result_made& m) = 0;
  // Whether the printer shows what each record of an applied IPS writes, as an edit of the
  // record's bytes: the run reads the source's bytes under each record again only then.
  virtual bool shows_records() const = 0;
  virtual void mark(run_mark m) = 0;
  // An error; when the run stops at it, run_mark::stopped follows.
  virtual void error(const fault& f) = 0;
  virtual void end(const run_end& e) = 0;

  // A read of `total` bytes begins, has come to `done` bytes, is over: the console may
  // show how far it has come.
  virtual void reading(std::int64_t total) = 0;
  virtual void progress(std::int64_t done) = 0;
  virtual void reading_done() = 0;

  // A patch's text for standard output (patch:-). False once standard output failed: the
  // run stops making a patch that cannot be delivered.
  virtual bool patch_text(std::string_view text) = 0;
  // Hands on what is held for standard output.
  virtual void flush() = 0;
  // Hands on what is held and tells whether everything written to standard output arrived;
  // when not, `why` says what the system said.
  virtual bool delivered(std::string& why) = 0;
};

// The errors of a stop, and that the run stops there.
inline void report(printer& out, const stop& s) {
  for (const fault& f : s.faults) out.error(f);
  out.mark(run_mark::stopped);
}

// A run that stops: its errors said, its end the stop's status.
inline run_end stopped(printer& out, const stop& s) {
  report(out, s);
  return {s.status,
          s.status == run_status::sizes_differ ? run_outcome::sizes_differ : run_outcome::error};
}

// A read that tells the printer how far it has come; over when this ends.
class read_progress {
 public:
  read_progress(printer& out, std::int64_t total) : out_(out) { out_.reading(total); }
  ~read_progress() { out_.reading_done(); }
  read_progress(const read_progress&) = delete;
  read_progress& operator=(const read_progress&) = delete;
  void update(std::int64_t done) { out_.progress(done); }

 private:
  printer& out_;
};

}  // namespace niblo
