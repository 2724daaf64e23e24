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
#include "platform/platform.hpp"
#include "values/codec.hpp"
#include "values/finder.hpp"

// The walk examines the source one position at a time: at each it compares a block of
// search_len bytes with the value; a match is consumed whole (the next position is the
// one behind it), a mismatch moves on by one byte. Offset, counter and match_state decide
// which matches are acted on. Reading one block per position would read the file
// search_len times over, so the walk here reads the file once in large blocks and lets
// the finder propose the next position where the value starts: every position before it
// is a mismatch, which is all the walk needs to know about them.

namespace niblo {

namespace {

constexpr std::size_t read_block = std::size_t{1} << 20;
constexpr std::size_t write_block = std::size_t{1} << 20;
constexpr std::size_t listing_block = std::size_t{1} << 16;

enum class match_state { idle, armed, active, done };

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
    if (used_ + n > buf_.size() && !flush()) return false;
    if (n >= buf_.size()) return file_.write(p, n);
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

class match_handler {
 public:
  virtual ~match_handler() = default;
  // Bytes the walk passes over unchanged (mismatches and matches not acted on).
  virtual bool copy(const unsigned char* p, std::size_t n) = 0;
  // A match acted on at position pos, with its n bytes.
  virtual bool act(std::int64_t pos, const unsigned char* block, std::size_t n) = 0;
  // False when nothing that follows the last match acted on matters (no copy is made).
  virtual bool needs_rest() const = 0;
  virtual bool finish() { return true; }
};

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
  bool finish() override { return work_.flush(); }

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

// ---- the walk ---------------------------------------------------------------------------

struct walk_rules {
  std::size_t block_len = 1;                     // search_len, at least 1
  const caseless_finder* finder = nullptr;       // none: every full block matches
  bool has_offset = false;
  std::int64_t offset = -1;                      // -1: the offset text names no position
  bool has_counter = false;
  std::int64_t counter = 0;
};

enum class walk_end { ok, read_failed, write_failed };

struct walk_outcome {
  walk_end end = walk_end::ok;
  std::int64_t match_count = 0;
  std::int64_t last_match_pos = 0;
};

// The position offset_text arms: the walk writes a position as lowercase hex without
// leading zeros and compares it with the text without regard to case, so only a text in
// exactly that form (any case) names a position; any other text never arms.
std::int64_t offset_position(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > 16 || (n > 1 && text[0] == '0')) return -1;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!is_hex_digit(c)) return -1;
    const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                                : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    v = (v << 4) | d;
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(v);
}

class walker {
 public:
  walker(platform::file& source, const walk_rules& rules, match_handler& handler)
      : source_(source), rules_(rules), handler_(handler), buf_(read_block + 64) {}

  walk_outcome run() {
    if (!fill(0)) return fail(walk_end::read_failed);
    const std::size_t len = rules_.block_len;
    for (;;) {
      if (nothing_left_to_act_on()) {
        if (!handler_.needs_rest()) return out_;
        if (!handler_.copy(buf_.data() + cur_, avail_ - cur_)) return fail(walk_end::write_failed);
        return copy_rest();
      }
      // Before the offset, with every full block a match, the blocks up to the offset are
      // passed over whole: none of them can be acted on.
      if (rules_.finder == nullptr && rules_.has_offset && base_ + pos(cur_) < rules_.offset) {
        const std::size_t room = (avail_ - cur_) / len;
        const auto to_offset = static_cast<std::uint64_t>(rules_.offset - (base_ + pos(cur_))) / len;
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(room, to_offset));
        if (skip != 0) {
          if (!handler_.copy(buf_.data() + cur_, skip * len)) return fail(walk_end::write_failed);
          cur_ += skip * len;
          continue;
        }
      }
      const std::size_t at = next_match();
      if (at == caseless_finder::npos) {
        // No value starts in the rest of the block. At the end of the file the rest is a
        // tail of mismatches; otherwise the last len-1 bytes may begin a match that the
        // next block completes, and stay.
        const std::size_t keep = eof_ ? 0 : std::min(avail_ - cur_, len - 1);
        const std::size_t stop = avail_ - keep;
        if (stop > cur_) {
          if (!handler_.copy(buf_.data() + cur_, stop - cur_)) return fail(walk_end::write_failed);
          mismatch();
        }
        if (eof_) return out_;
        cur_ = stop;
        if (!fill(stop)) return fail(walk_end::read_failed);
        continue;
      }
      if (at > cur_) {
        if (!handler_.copy(buf_.data() + cur_, at - cur_)) return fail(walk_end::write_failed);
        mismatch();
      }
      const std::int64_t p = base_ + pos(at);
      if (rules_.has_offset) {
        if (p == rules_.offset) state_ = match_state::armed;
      } else if (state_ == match_state::idle) {
        state_ = match_state::armed;
      }
      bool ok;
      if (state_ == match_state::armed || state_ == match_state::active) {
        state_ = match_state::active;
        out_.last_match_pos = p;
        ++out_.match_count;
        if (rules_.has_offset && !rules_.has_counter) state_ = match_state::done;
        if (rules_.has_counter && out_.match_count == rules_.counter) state_ = match_state::done;
        ok = handler_.act(p, buf_.data() + at, len);
      } else {
        ok = handler_.copy(buf_.data() + at, len);
      }
      if (!ok) return fail(walk_end::write_failed);
      cur_ = at + len;
    }
  }

 private:
  static std::int64_t pos(std::size_t i) { return static_cast<std::int64_t>(i); }

  // A run of one or more mismatching positions: with an offset the state falls back to
  // idle (an offset among them armed it only to lose it again at once).
  void mismatch() {
    if (rules_.has_offset) state_ = match_state::idle;
  }

  // Positions only grow, so once the state is done, or idle behind the offset, no later
  // match is acted on.
  bool nothing_left_to_act_on() const {
    if (state_ == match_state::done) return true;
    return rules_.has_offset && state_ == match_state::idle && base_ + pos(cur_) > rules_.offset;
  }

  std::size_t next_match() const {
    const std::size_t len = rules_.block_len;
    if (rules_.finder == nullptr) return avail_ - cur_ >= len ? cur_ : caseless_finder::npos;
    return rules_.finder->find(buf_.data(), avail_, cur_);
  }

  // Moves the bytes from `keep` on to the front and reads behind them.
  bool fill(std::size_t keep) {
    const std::size_t kept = avail_ - keep;
    if (kept != 0 && keep != 0) std::memmove(buf_.data(), buf_.data() + keep, kept);
    base_ += pos(keep);
    cur_ -= keep;  // the caller has moved cur_ to keep or behind it
    avail_ = kept;
    const std::int64_t got = source_.read(buf_.data() + avail_, read_block - avail_);
    if (got < 0) return false;
    if (got == 0) eof_ = true;
    avail_ += static_cast<std::size_t>(got);
    return true;
  }

  walk_outcome copy_rest() {
    while (!eof_) {
      const std::int64_t got = source_.read(buf_.data(), read_block);
      if (got < 0) return fail(walk_end::read_failed);
      if (got == 0) break;
      if (!handler_.copy(buf_.data(), static_cast<std::size_t>(got))) {
        return fail(walk_end::write_failed);
      }
    }
    return out_;
  }

  walk_outcome fail(walk_end e) {
    out_.end = e;
    return out_;
  }

  platform::file& source_;
  const walk_rules& rules_;
  match_handler& handler_;
  std::vector<unsigned char> buf_;
  std::size_t avail_ = 0;   // bytes in buf_
  std::size_t cur_ = 0;     // the next position to examine, as an index into buf_
  std::int64_t base_ = 0;   // the file position of buf_[0]
  bool eof_ = false;
  match_state state_ = match_state::idle;
  walk_outcome out_;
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
  walk_outcome result = walker(input, rules, *handler).run();
  if (result.end == walk_end::ok && !handler->finish()) result.end = walk_end::write_failed;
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
