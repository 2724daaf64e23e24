#include "search/walk.hpp"

#include <algorithm>
#include <optional>

#include "platform/read_ahead.hpp"

// The walk examines the source one position at a time: at each it compares a block of
// search_len bytes with the value; a match is consumed whole (the next position is the
// one behind it), a mismatch moves on by one byte. Offset, counter and match_state decide
// which matches are acted on. Reading one block per position would read the file
// search_len times over, so the walk here reads the file once in large blocks and lets
// the finder propose the next position where the value starts: every position before it
// is a mismatch, which is all the walk needs to know about them.

namespace niblo {

namespace {

enum class match_state { idle, armed, active, done };

// What the thread that read a block found in it: the first match that starts in the
// block's own bytes (`at`, from the block's first byte; npos when none does). A match that
// starts in the kept bytes before the block is not looked for there: the walk does that.
struct first_match {
  std::size_t at;
};
using match_look = platform::read_ahead::look<first_match>;

class walker {
 public:
  // The reader keeps the last len-1 bytes of one block in the room before the next one,
  // and the thread that reads a block looks in it for the first match.
  walker(platform::file& source, const walk_rules& rules, match_handler& handler)
      : rules_(rules), handler_(handler), reader_(source, rules.source_size, reading(rules)) {}

  walk_outcome run() {
    if (!fill(0)) return fail(walk_end::read_failed);
    const std::size_t len = rules_.block_len;
    for (;;) {
      if (nothing_left_to_act_on()) {
        if (!handler_.needs_rest()) return out_;
        if (!handler_.copy(buf_ + cur_, avail_ - cur_)) return fail(walk_end::write_failed);
        return copy_rest();
      }
      // Before the offset, with every full block a match, the blocks up to the offset are
      // passed over whole: none of them can be acted on.
      if (rules_.finder == nullptr && rules_.has_offset && base_ + pos(cur_) < rules_.offset) {
        const std::size_t room = (avail_ - cur_) / len;
        const auto to_offset =
            static_cast<std::uint64_t>(rules_.offset - (base_ + pos(cur_))) / len;
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(room, to_offset));
        if (skip != 0) {
          if (!handler_.copy(buf_ + cur_, skip * len)) return fail(walk_end::write_failed);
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
          if (!handler_.copy(buf_ + cur_, stop - cur_)) return fail(walk_end::write_failed);
          mismatch();
        }
        if (eof_) return out_;
        cur_ = stop;
        if (!fill(stop)) return fail(walk_end::read_failed);
        continue;
      }
      if (at > cur_) {
        if (!handler_.copy(buf_ + cur_, at - cur_)) return fail(walk_end::write_failed);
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
        ok = handler_.act(p, buf_ + at, len);
      } else {
        ok = handler_.copy(buf_ + at, len);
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

  static platform::read_ahead::options reading(const walk_rules& rules) {
    platform::read_ahead::options o;
    o.keep_room = rules.block_len - 1;
    o.block_size = rules.read_size;
    if (const caseless_finder* f = rules.finder) {
      o.inspect =
          match_look::with([f](const unsigned char* const data[], const std::size_t size[],
                               std::size_t) { return first_match{f->find(data[0], size[0], 0)}; });
    }
    return o;
  }

  std::size_t next_match() const {
    const std::size_t len = rules_.block_len;
    if (rules_.finder == nullptr) return avail_ - cur_ >= len ? cur_ : caseless_finder::npos;
    if (hint_known_ && cur_ <= hint_) {
      // The reading thread looked at every position from the block's own first byte on;
      // only those in the kept bytes before it, whose matches reach into the block, are
      // left to look at.
      if (cur_ < kept_) {
        const std::size_t at = rules_.finder->find(buf_, std::min(avail_, kept_ + len - 1), cur_);
        if (at != caseless_finder::npos) return at;
      }
      return hint_;
    }
    return rules_.finder->find(buf_, avail_, cur_);
  }

  // Reads the next block; the bytes from `keep` on, which the reader keeps in the room
  // before it, and the block are one piece.
  bool fill(std::size_t keep) {
    const std::size_t kept = avail_ - keep;
    const platform::read_ahead::block b = reader_.next();
    if (b.failed) return false;
    buf_ = b.data - kept;
    base_ += pos(keep);
    cur_ -= keep;  // the caller has moved cur_ to keep or behind it
    avail_ = kept + b.size;
    kept_ = kept;
    const std::optional<first_match> look = match_look::of(b);
    hint_known_ = look.has_value();
    hint_ = !look || look->at == caseless_finder::npos ? caseless_finder::npos : kept + look->at;
    eof_ = b.last;
    read_to(b.size);
    return true;
  }

  walk_outcome copy_rest() {
    reader_.stop_inspecting();
    while (!eof_) {
      const platform::read_ahead::block b = reader_.next();
      if (b.failed) return fail(walk_end::read_failed);
      eof_ = b.last;
      read_to(b.size);
      if (b.size != 0 && !handler_.copy(b.data, b.size)) return fail(walk_end::write_failed);
    }
    return out_;
  }

  void read_to(std::size_t got) {
    read_total_ += pos(got);
    if (rules_.progress != nullptr) rules_.progress->update(read_total_);
    if (eof_ && read_total_ < rules_.source_size) out_.ended_early = true;
  }

  // The reason is taken at once: the failed read or write was the last call made.
  walk_outcome fail(walk_end e) {
    out_.end = e;
    out_.why = reason_now();
    return out_;
  }

  const walk_rules& rules_;
  match_handler& handler_;
  platform::read_ahead reader_;
  unsigned char* buf_ = nullptr;  // the kept bytes and the current block, in one piece
  std::size_t avail_ = 0;         // bytes in buf_
  std::size_t cur_ = 0;           // the next position to examine, as an index into buf_
  std::size_t kept_ = 0;          // bytes in buf_ before the current block's own
  // When the reading thread has looked at the current block: the index into buf_ of the
  // first match that starts in the block's own bytes, or npos when none does.
  bool hint_known_ = false;
  std::size_t hint_ = 0;
  std::int64_t base_ = 0;        // the file position of buf_[0]
  std::int64_t read_total_ = 0;  // bytes read from the source so far
  bool eof_ = false;
  match_state state_ = match_state::idle;
  walk_outcome out_;
};

}  // namespace

std::int64_t walk_offset(const std::optional<std::uint64_t>& position) {
  if (!position || *position > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(*position);
}

walk_outcome run_walk(platform::file& source, const walk_rules& rules, match_handler& handler) {
  return walker(source, rules, handler).run();
}

}  // namespace niblo
