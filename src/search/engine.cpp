#include "search/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/meter.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "place/repair.hpp"
#include "job/report.hpp"
#include "job/settings.hpp"
#include "search/walk.hpp"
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

// The progress line's text without its carriage return: "%20s [%#4.6X]" with "hex
// address" and the position. The "0X" prefix counts towards the six digits of the
// precision: four remain.
char* put_progress(char* p, std::int64_t pos) {
  static constexpr char lead[] = "         hex address [0X";
  std::memcpy(p, lead, sizeof lead - 1);
  p += sizeof lead - 1;
  p = put_hex(p, static_cast<std::uint64_t>(pos), 4);
  *p++ = ']';
  return p;
}
constexpr std::size_t progress_room = 24 + 16 + 1;

// Two lowercase hex digits per byte; a wildcard byte shows as "??".
char* put_bytes_hex(char* p, const unsigned char* bytes, std::size_t n,
                    const std::vector<bool>& wild = {}) {
  static constexpr char lower_digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    if (i < wild.size() && wild[i]) {
      *p++ = '?';
      *p++ = '?';
    } else {
      *p++ = lower_digits[bytes[i] >> 4];
      *p++ = lower_digits[bytes[i] & 0xF];
    }
  }
  return p;
}

// The bytes a change writes for a match: the to value, each wildcard of it replaced by the
// match's byte at the same index (validation made sure the match has one).
class replacement {
 public:
  replacement(const std::vector<unsigned char>& to, const std::vector<bool>& wild)
      : to_(to), wild_(wild), bytes_(to) {}
  const std::vector<unsigned char>& for_match(const unsigned char* block) {
    if (wild_.empty()) return to_;
    for (std::size_t i = 0; i < wild_.size(); ++i) {
      if (wild_[i]) bytes_[i] = block[i];
    }
    return bytes_;
  }

 private:
  const std::vector<unsigned char>& to_;
  const std::vector<bool>& wild_;
  std::vector<unsigned char> bytes_;
};

// ---- output -----------------------------------------------------------------------------

// Listing and progress lines, collected in a block and handed to standard output whole;
// on a terminal each line is handed over at once, so that progress shows as it happens.
class line_output {
 public:
  line_output() : buf_(new char[listing_block]), terminal_(platform::stdout_is_terminal()) {}
  ~line_output() { flush(); }
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;

  // Room for one line of at most `need` bytes.
  char* reserve(std::size_t need) {
    if (used_ + need > listing_block) flush();
    return buf_.get() + used_;
  }
  void commit(char* end) {
    used_ = static_cast<std::size_t>(end - buf_.get());
    if (terminal_) flush();
  }
  void flush() {
    if (used_ != 0) out_bytes(buf_.get(), used_);
    used_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;  // not cleared: only what was put in is written
  std::size_t used_ = 0;
  bool terminal_;
};

// The work file, written in large blocks; a long unchanged stretch goes straight from the
// read block to the file. The buffer is no larger than the source needs (a longer result
// is only written in more pieces), and is made when the first bytes come.
class block_writer {
 public:
  block_writer(platform::file& f, std::int64_t source_size)
      : file_(f),
        capacity_(static_cast<std::size_t>(std::clamp<std::int64_t>(
            source_size, std::int64_t{4096}, static_cast<std::int64_t>(write_block)))) {}

  bool put(const unsigned char* p, std::size_t n) {
    if (n == 0) return true;  // an empty to value has no bytes, and maybe no buffer
    // A stretch this long is written as it is: copying it first would only cost time.
    if (n >= std::min(direct_write, capacity_)) return flush() && file_.write(p, n);
    if (used_ + n > capacity_ && !flush()) return false;
    if (!buf_) buf_.reset(new unsigned char[capacity_]);
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    const bool ok = file_.write(buf_.get(), used_);
    used_ = 0;
    return ok;
  }

 private:
  platform::file& file_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buf_;  // not cleared: only what was put in is written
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
      p = put_bytes_hex(p, block, n);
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

// A change's progress line for a match at pos, ended by a carriage return.
void show_progress(line_output& out, std::int64_t pos) {
  char* p = put_progress(out.reserve(progress_room + 1), pos);
  *p++ = '\r';
  out.commit(p);
}

// Change: a progress line per match and the to value in the work file in its place.
class change_handler final : public match_handler {
 public:
  change_handler(line_output& out, block_writer& work, replacement& to)
      : out_(out), work_(work), to_(to) {}
  bool copy(const unsigned char* p, std::size_t n) override { return work_.put(p, n); }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t) override {
    show_progress(out_, pos);
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    return work_.put(bytes.data(), bytes.size());
  }
  bool needs_rest() const override { return true; }

 private:
  line_output& out_;
  block_writer& work_;
  replacement& to_;
};

// A dry run of a change: in place of each progress line a line that shows the position,
// the bytes found and the bytes that would be written; nothing is written anywhere.
class dry_run_handler final : public match_handler {
 public:
  dry_run_handler(line_output& out, replacement& to) : out_(out), to_(to) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    char* p = put_progress(out_.reserve(progress_room + 2 * n + 4 + 2 * bytes.size() + 1), pos);
    *p++ = ' ';
    p = put_bytes_hex(p, block, n);
    std::memcpy(p, " => ", 4);
    p = put_bytes_hex(p + 4, bytes.data(), bytes.size());
    *p++ = '\n';
    out_.commit(p);
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  line_output& out_;
  replacement& to_;
};

// Change into a work file that began as a clone of the source and shares its blocks
// (platform::clone_file): only what changes is written, so a change costs what it
// changes. A to value of the search value's length goes over the match at its own
// position; every other byte is in the clone already, so the walk need not hand them on
// nor read past the last match it can act on. A to value of another length moves what
// follows the first match acted on: the clone is cut there (the blocks before it stay
// shared), and from there on the work file is written as change_handler writes a copy.
// The bytes written for a match are the ones change_handler writes (replacement).
class clone_handler final : public match_handler {
 public:
  clone_handler(line_output& out, block_writer& work, file_plan_t& plan, replacement& to,
                bool same_length)
      : out_(out), work_(work), file_(plan.work), source_(plan.sources[0]), to_(to),
        same_length_(same_length) {}
  bool copy(const unsigned char* p, std::size_t n) override { return !cut_ || work_.put(p, n); }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    show_progress(out_, pos);
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    if (same_length_) {
      // Bytes that stay as they are would only cost a block of their own.
      return std::memcmp(block, bytes.data(), n) == 0 || put_in_place(pos, bytes.data(), n);
    }
    if (!cut_) {
      if (!file_.set_size(pos) || !file_.seek(pos)) return false;
      cut_ = true;
    }
    return work_.put(bytes.data(), bytes.size());
  }
  bool needs_rest() const override { return cut_; }

 private:
  // The clone shares the source's blocks but not their cached pages: a write of a few
  // bytes would first read the rest of its block from the disk. So the blocks a match
  // touches are written whole, from the source's bytes, which the walk has just read into
  // the cache. A block written so already is cached, and takes its bytes alone.
  bool put_in_place(std::int64_t pos, const unsigned char* to, std::size_t n) {
    const auto len = static_cast<std::int64_t>(n);
    const std::int64_t end = (pos + len + patch_unit - 1) / patch_unit * patch_unit;
    const std::int64_t from = std::max(pos / patch_unit * patch_unit, written_to_);
    if (from >= end) return file_.pwrite(to, n, pos);
    // The bytes of the to value that fall before `from`, in a block written already.
    const auto head = static_cast<std::size_t>(std::max<std::int64_t>(from - pos, 0));
    unit_.resize(static_cast<std::size_t>(end - from));
    const std::int64_t got = source_.pread(unit_.data(), unit_.size(), from);
    // A source shorter than what the walk read changed under the run: its result is
    // never placed, and stopping here says the work file could not be made.
    if (got < pos + len - from) return false;
    std::memcpy(unit_.data() + (pos + static_cast<std::int64_t>(head) - from), to + head,
                n - head);
    if (head > 0 && !file_.pwrite(to, head, pos)) return false;
    written_to_ = end;
    return file_.pwrite(unit_.data(), static_cast<std::size_t>(got), from);
  }

  // The block size of nearly every file system, and the page size of most systems.
  static constexpr std::int64_t patch_unit = 4096;

  line_output& out_;
  block_writer& work_;
  platform::file& file_;
  platform::file& source_;
  replacement& to_;
  bool same_length_;
  bool cut_ = false;             // the clone ends at the first match acted on; a copy follows
  std::int64_t written_to_ = 0;  // the end of the last blocks written whole
  std::vector<unsigned char> unit_;
};

// Neither find nor change: the walk only counts the blocks it acts on.
class silent_handler final : public match_handler {
 public:
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t, const unsigned char*, std::size_t) override { return true; }
  bool needs_rest() const override { return false; }
};

// The bytes of a value as hex digits, a wildcard as "??".
std::string value_hex(const std::vector<unsigned char>& bytes, const std::vector<bool>& wild) {
  std::string text(2 * bytes.size(), '\0');
  put_bytes_hex(text.data(), bytes.data(), bytes.size(), wild);
  return text;
}

// The summary's "%s => %s": hex mode shows the converted bytes as hex digits (a wildcard
// as "??"), text mode the texts as typed.
std::string summary_line(const run_job& job) {
  std::string from;
  std::string to;
  if (job.hex) {
    if (job.change == value_kind::value) from = value_hex(job.change_bytes, job.change_wild);
    to = value_hex(job.to_bytes, job.to_wild);
  } else {
    from = job.change_text;
    to = job.to_text;
  }
  return "\n" + from + " => " + to + "\n";
}

walk_rules rules_of(const run_job& job, const caseless_finder* finder) {
  walk_rules rules;
  rules.block_len = job.block_len;
  rules.finder = finder;
  rules.has_offset = job.has_offset;
  if (rules.has_offset) rules.offset = walk_offset(job.offset);
  rules.has_counter = job.has_counter;
  rules.counter = job.counter;
  return rules;
}

// A change whose work file `cloned` the source patches it; any other writes a copy.
std::unique_ptr<match_handler> handler_for(const run_job& job, line_output& lines,
                                           block_writer& writer, replacement& to,
                                           file_plan_t& plan, bool cloned) {
  switch (job.mode) {
    case run_mode::find:
      return std::make_unique<listing_handler>(lines, job.find == value_kind::raw);
    case run_mode::change:
      if (job.dry_run) return std::make_unique<dry_run_handler>(lines, to);
      if (cloned) {
        return std::make_unique<clone_handler>(lines, writer, plan, to,
                                               job.to_bytes.size() == job.block_len);
      }
      return std::make_unique<change_handler>(lines, writer, to);
    default:
      return std::make_unique<silent_handler>();
  }
}

// Walks the first source with the handler of the run's mode. A value of wildcards only
// starts everywhere, like no value at all: the walk needs no finder for it.
walk_outcome walk_source(const run_job& job, file_plan_t& plan) {
  std::unique_ptr<caseless_finder> finder;
  if (job.has_work_val) {
    finder = std::make_unique<caseless_finder>(job.work_val.data(), job.block_len, job.work_wild,
                                               job.exact);
    if (finder->matches_anything()) finder.reset();
  }
  platform::file& input = plan.sources[0];
  // The status taken when the source was opened tells its size; nobody asks again.
  const std::int64_t size = plan.source_status.size;
  progress_meter meter(size);
  walk_rules rules = rules_of(job, finder.get());
  rules.meter = &meter;
  rules.source_size = size;
  line_output lines;
  block_writer writer(plan.work, size);
  replacement to(job.to_bytes, job.to_wild);
  // Where the file system shares blocks, a change's work file starts as the whole source.
  const bool cloned = job.mode == run_mode::change && !job.dry_run && plan.share_blocks &&
                      platform::clone_file(input, plan.work);
  std::optional<platform::exact_clone_writes> exact;
  if (cloned) exact.emplace(plan.work);
  const std::unique_ptr<match_handler> handler =
      handler_for(job, lines, writer, to, plan, cloned);
  input.advise_sequential();
  walk_outcome result = run_walk(input, rules, *handler);
  if (result.end == walk_end::ok && job.mode == run_mode::change && !job.dry_run &&
      !writer.flush()) {
    result.end = walk_end::write_failed;
  }
  lines.flush();
  return result;
}

// Nothing is placed from a walk that did not finish: the work file is incomplete.
run_status report_walk_failure(const run_job& job, file_plan_t& plan, walk_end end) {
  if (end == walk_end::read_failed) {
    out_text(" * ERROR");
    sys_error_report(job.sources[0]);
  } else {
    out_text(" * ERROR:");
    sys_error_report(plan.work_path);
  }
  terminate_run();
  plan.close_files();
  return run_status::error;
}

// A walk that acted on matches: a change run's summary and placement, a find run's repair.
// A dry run places nothing and repairs nothing.
run_status finish_acted(const run_job& job, file_plan_t& plan, attribute_resets& resets,
                        const walk_outcome& result) {
  run_status status = run_status::ok;
  if (job.mode == run_mode::change) {
    char last[40];
    char* end = put_hex(last, static_cast<std::uint64_t>(result.last_match_pos), 0);
    *end = '\0';
    out_text(summary_line(job));
    out_text(std::string("Last changes at the offset [0x") + last + "]\n");
    if (!job.dry_run) status = place_result(job, plan, resets);
  } else if (job.mode == run_mode::find && job.chksum != chksum_kind::none && !job.dry_run) {
    out_flush();
    fix_chsum(job.chksum, job.sources[0]);
  }
  plan.close_files();
  return status;
}

// A walk that acted on nothing may still repair the checksum of the source; when it does,
// it did something. A dry run only checks that the repair would succeed.
run_status finish_idle(const run_job& job, file_plan_t& plan) {
  plan.close_files();
  if (job.chksum != chksum_kind::none) {
    out_flush();
    const repair_step step = job.dry_run ? repair_step::check_quietly : repair_step::write;
    if (fix_chsum(job.chksum, job.sources[0], step)) return run_status::ok;
  }
  out_text("\r                                                                \rCan`t work.\n");
  return run_status::nothing_done;
}

run_status walk_and_finish(const run_job& job, file_plan_t& plan, attribute_resets& resets) {
  const walk_outcome result = walk_source(job, plan);
  if (result.end != walk_end::ok) return report_walk_failure(job, plan, result.end);
  if (result.match_count > 0) return finish_acted(job, plan, resets, result);
  return finish_idle(job, plan);
}

}  // namespace

run_status run_engine(const run_job& job, file_plan_t& plan, attribute_resets& resets) {
  if (!job.has_work_val && !job.has_offset) {
    std::printf(" * %s was having error(variable work_val is NULL)(command ghange or find)",
                job.program_name.c_str());
    terminate_run();
    plan.close_files();
    return run_status::error;
  }
  const run_status status = walk_and_finish(job, plan, resets);
  // A dry run of a change says last that it wrote nothing; so does a find that would
  // have repaired a checksum.
  if (job.dry_run && (job.mode == run_mode::change || job.chksum != chksum_kind::none)) {
    out_text("Dry run: nothing was written.\n");
  }
  return status;
}

}  // namespace niblo
