#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compare/scan.hpp"
#include "job/fault.hpp"
#include "patch/crc32.hpp"
#include "patch/delta.hpp"
#include "patch/delta_search.hpp"
#include "platform/read_ahead.hpp"

// The walk of both files in step, through the one scan of two files: where the target holds
// the source's bytes at the same place, source reads; where a few bytes changed, target
// reads. Two files of one size with changes here and there are described so, read once side
// by side at the speed of their comparison, the CRC-32 of the source's blocks taken by the
// thread that read them and the target's following from it and the changed bytes. Where
// the target's bytes stop standing at the source's places (bytes inserted or removed, data
// that moved: a stretch of changes that goes on, or the target going on past the source's
// end), the search takes over from the first byte of that stretch; it indexes the source,
// which only it needs.

namespace niblo::delta {

namespace {

// Equal bytes that end a stretch of changes: fewer stand at the same place by chance in
// data that moved.
constexpr std::uint64_t settled = 32;
// A stretch of changes longer than this is data that moved, not bytes changed in place.
constexpr std::uint64_t longest_change = 1024;
// Equal bytes between changes that go with the new bytes: a source read of them and the
// next new bytes' own length would cost a byte each.
constexpr std::uint64_t absorbed = 2;
// The new bytes the walk gives before the search takes over: where stretches of changes end
// often by chance, moved data goes to the search all the same, having cost at most this
// much more than the search would have made of it (and a thousandth of what was walked).
constexpr std::uint64_t new_bytes_base = std::uint64_t{16} << 10;
// Past the source's end, a target that goes on for no more than this ends in new bytes.
constexpr std::uint64_t short_tail = longest_change;

// The CRC-32 register of the target before the byte at `at`.
struct mark {
  std::uint64_t at = 0;
  std::uint32_t reg = 0xFFFFFFFFU;
};

class in_step_walk {
 public:
  explicit in_step_walk(action_sink& sink) : sink_(sink) {}

  // The n bytes of both files at `pos`, as the scan hands them over. False stops the scan:
  // the sink refused an action (refused()), or the search takes over (ended() says where).
  bool block(std::uint64_t pos, const unsigned char* a, const unsigned char* b, std::size_t n,
             const block_seen& seen) {
    block_at_ = pos;
    block_ = b;
    difference_ = 0;
    counted_ = 0;
    note_mark(pos);
    const auto each = [this](std::uint64_t p, unsigned char x, unsigned char y) {
      return differ(p, x, y);
    };
    if (!seen.alike && !each_difference<true>(a, b, n, pos, each)) return false;
    const std::uint64_t end = pos + n;
    if (region_ && end - region_end_ >= settled) {
      if (!close_region()) return false;
    } else if (region_) {
      keep(end);
    }
    const std::uint32_t crc_a = seen.digest ? *seen.digest : crc32::update(0, a, n);
    // The target's block is the source's XOR the changes: its register is the source's
    // XOR that of the changes, counted as zeros where nothing changed.
    const std::uint32_t crc_b = crc_a ^ crc32::shift(difference_, n - counted_);
    reg_[0] = crc32::join(reg_[0], crc_a, n);
    reg_[1] = crc32::join(reg_[1], crc_b, n);
    walked_ = end;
    return true;
  }

  // The scan ended, having compared `walked` bytes of both (`whole`: all it was to
  // compare). Where the search takes over, from where; otherwise the rest is the walk's, and
  // the target is described to `walked` (unless the sink refused).
  std::optional<std::uint64_t> ended(std::uint64_t walked, bool whole, std::uint64_t target_size) {
    if (hand_over_ || refused_) return hand_over_;
    note_mark(walked);
    // A file that ended before its size (cut meanwhile) is the search's to read as far as it
    // goes, as is a target that goes on far past the source.
    if (!whole || target_size - std::min(target_size, walked) > short_tail) {
      return region_ ? region_start_ : walked;
    }
    if (region_ && !close_region()) return hand_over_;
    source_read(walked);
    return std::nullopt;
  }

  // The source's bytes from `described_` to `to`, which equal the target's.
  bool source_read(std::uint64_t to) {
    const std::uint64_t n = to - std::min(to, described_);
    described_ = std::max(described_, to);
    return n == 0 || sink_.source_read(n) || refuse();
  }
  bool new_bytes(const unsigned char* data, std::size_t n) {
    described_ += n;
    return n == 0 || sink_.target_read(data, n) || refuse();
  }

  bool refused() const { return refused_; }
  bool differs() const { return differs_; }
  std::uint64_t walked() const { return walked_; }
  std::uint32_t& reg(int i) { return reg_[i]; }
  // The latest point at or before `at` where the target's register is known.
  mark mark_before(std::uint64_t at) const {
    for (int i = 2; i >= 0; --i) {
      if (marks_[i].at <= at) return marks_[i];
    }
    return mark{};
  }

 private:
  struct gap {
    std::uint64_t at;
    std::uint64_t length;
  };

  // The byte at `p` differs: it joins the stretch of changes open, or opens one.
  bool differ(std::uint64_t p, unsigned char x, unsigned char y) {
    differs_ = true;
    const std::uint64_t in_block = p - block_at_;
    const auto changed = static_cast<unsigned char>(x ^ y);
    difference_ = crc32::update(crc32::shift(difference_, in_block - counted_), &changed, 1);
    counted_ = in_block + 1;
    if (region_ && p - region_end_ >= settled && !close_region()) return false;
    if (!region_) {
      region_ = true;
      region_start_ = region_end_ = covered_ = p;
      gaps_.clear();
      bytes_.clear();
    } else if (p - region_end_ > absorbed) {
      gaps_.push_back({region_end_, p - region_end_});
    }
    keep(p + 1);
    region_end_ = p + 1;
    if (region_end_ - region_start_ > longest_change) {
      hand_over_ = region_start_;
      return false;
    }
    return true;
  }

  // The target's bytes of the open stretch to `to`, from the block: the next block may end
  // it, or a change in it go on with it.
  void keep(std::uint64_t to) {
    const auto from = static_cast<std::size_t>(covered_ - block_at_);
    bytes_.insert(bytes_.end(), block_ + from, block_ + static_cast<std::size_t>(to - block_at_));
    covered_ = to;
  }

  // Describes the stretch of changes (source reads for its long gaps), unless its new bytes
  // would pass what the walk may give: the search then takes over from its start.
  bool close_region() {
    std::uint64_t fresh = region_end_ - region_start_;
    for (const gap& g : gaps_) fresh -= g.length;
    if (given_ + fresh > new_bytes_base + region_start_ / 1024) {
      hand_over_ = region_start_;
      return false;
    }
    given_ += fresh;
    region_ = false;
    if (!source_read(region_start_)) return false;
    std::uint64_t at = region_start_;
    for (const gap& g : gaps_) {
      if (!new_bytes(bytes_.data() + static_cast<std::size_t>(at - region_start_),
                     static_cast<std::size_t>(g.at - at)) ||
          !source_read(g.at + g.length)) {
        return false;
      }
      at = g.at + g.length;
    }
    return new_bytes(bytes_.data() + static_cast<std::size_t>(at - region_start_),
                     static_cast<std::size_t>(region_end_ - at));
  }

  void note_mark(std::uint64_t at) {
    if (marks_[2].at == at) {
      marks_[2].reg = reg_[1];
      return;
    }
    marks_[0] = marks_[1];
    marks_[1] = marks_[2];
    marks_[2] = {at, reg_[1]};
  }

  bool refuse() {
    refused_ = true;
    return false;
  }

  action_sink& sink_;
  std::uint64_t described_ = 0;  // actions were handed over for the target's bytes to here
  std::uint64_t walked_ = 0;     // the blocks of both were looked at to here
  std::uint64_t given_ = 0;      // new bytes described
  std::uint32_t reg_[2] = {0xFFFFFFFFU, 0xFFFFFFFFU};  // CRC-32 registers to walked_
  // The target's register at the last three blocks' starts: a stretch of changes is
  // shorter than a block, and every block but the last is whole, so the start of one of
  // them lies at or before any place the search may take over from.
  mark marks_[3];
  bool differs_ = false;
  bool refused_ = false;
  std::optional<std::uint64_t> hand_over_;

  // The block being walked, and the register (from 0) of its changes to counted_.
  std::uint64_t block_at_ = 0;
  const unsigned char* block_ = nullptr;
  std::uint32_t difference_ = 0;
  std::uint64_t counted_ = 0;

  // The open stretch of changes: from region_start_ to region_end_ (after its last
  // change), the target's bytes to covered_ in bytes_, the equal bytes within it that go
  // as source reads in gaps_.
  bool region_ = false;
  std::uint64_t region_start_ = 0;
  std::uint64_t region_end_ = 0;
  std::uint64_t covered_ = 0;
  std::vector<unsigned char> bytes_;
  std::vector<gap> gaps_;
};

// Reads file `which` from `from` to `to` (as far as the reads find it), each block to
// each(data, n); what was read, or the failure in `out`.
template <typename Each>
std::uint64_t read_rest(platform::file& f, int which, std::uint64_t from, std::uint64_t to,
                        outcome& out, Each&& each) {
  if (from >= to) return from;
  if (!f.seek(static_cast<std::int64_t>(from))) {
    out.failed = which;
    out.why = reason_now();
    return from;
  }
  platform::read_ahead reader(f, static_cast<std::int64_t>(to - from), 0, scan_block);
  while (from < to) {
    const platform::read_ahead::block b = reader.next();
    if (b.failed) {
      out.failed = which;
      out.why = reason_now();
      return from;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size, to - from));
    if (!each(b.data, n)) return from;
    from += n;
    if (b.last || n == 0) break;
  }
  return from;
}

// The walk's end where the search does not take over: the target's tail as new bytes, the
// rest of the source for its CRC.
outcome finish_walk(platform::file& source, std::uint64_t source_size, platform::file& target,
                    std::uint64_t target_size, in_step_walk& walk) {
  outcome out;
  out.stopped = walk.refused();
  const std::uint64_t walked = walk.walked();
  out.target_length = walked;
  out.source_length = walked;
  if (!out.stopped) {
    out.target_length =
        read_rest(target, 1, walked, target_size, out, [&](const unsigned char* d, std::size_t n) {
          walk.reg(1) = crc32::update(walk.reg(1), d, n);
          return walk.new_bytes(d, n);
        });
    out.stopped = walk.refused();
  }
  if (!out.stopped && out.failed < 0) {
    out.source_length =
        read_rest(source, 0, walked, source_size, out, [&](const unsigned char* d, std::size_t n) {
          walk.reg(0) = crc32::update(walk.reg(0), d, n);
          return true;
        });
  }
  out.source_crc32 = ~walk.reg(0);
  out.target_crc32 = ~walk.reg(1);
  out.differs = walk.differs() || out.source_length != out.target_length;
  return out;
}

}  // namespace

outcome find_actions(platform::file& source, std::int64_t source_size, platform::file& target,
                     std::int64_t target_size, action_sink& sink, const options& o) {
  const std::uint64_t sizes[2] = {
      static_cast<std::uint64_t>(std::max<std::int64_t>(source_size, 0)),
      static_cast<std::uint64_t>(std::max<std::int64_t>(target_size, 0))};
  in_step_walk walk(sink);
  scan_range range;
  range.end = std::min(sizes[0], sizes[1]);
  range.lengths[0] = static_cast<std::int64_t>(sizes[0]);
  range.lengths[1] = static_cast<std::int64_t>(sizes[1]);
  range.digest_first = [](const unsigned char* data, std::size_t n) {
    return crc32::update(0, data, n);
  };
  const scan_end end = scan_side_by_side(
      source, target, range,
      [&walk](std::uint64_t pos, const unsigned char* a, const unsigned char* b, std::size_t n,
              const block_seen& seen) { return walk.block(pos, a, b, n, seen); });
  if (end.failed >= 0) {
    outcome out;
    out.failed = end.failed;
    out.why = end.why;
    return out;
  }
  const std::optional<std::uint64_t> from =
      walk.ended(end.length, end.length == range.end, sizes[1]);
  if (!from || !walk.source_read(*from)) {
    return finish_walk(source, sizes[0], target, sizes[1], walk);
  }
  const mark m = walk.mark_before(*from);
  outcome out = search(source, source_size, target, target_size, sink, o, {m.at, m.reg, *from});
  out.differs = out.differs || walk.differs();
  out.searched_from = *from;
  return out;
}

}  // namespace niblo::delta
