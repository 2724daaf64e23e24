// Two files read side by side, and the positions at which they differ: the one scan that
// both the comparison and the making of a patch use. Both files are read once, in large
// blocks through platform::read_ahead, whose second thread also tells whether a block's
// two halves hold the same bytes, so that most blocks of two like files need nothing more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "job/fault.hpp"
#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"
#include "values/codec.hpp"

namespace niblo {

// Both files are read a block at a time.
inline constexpr std::size_t scan_block = std::size_t{1} << 20;

// How a reading of both files ended.
struct scan_end {
  int failed = -1;           // the file whose read failed, or -1
  std::string why;           // what the system said of that read
  bool stopped = false;      // the visitor stopped it
  std::uint64_t length = 0;  // how far both files were compared
};

// Two bytes differ unless they are equal, letters without regard to case; in exact mode
// unless they are equal.
template <bool exact>
inline bool bytes_differ(unsigned char a, unsigned char b) {
  if constexpr (exact) {
    return a != b;
  } else {
    return a != b && fold_case(a) != fold_case(b);
  }
}

// Calls each(pos + i, a[i], b[i]) for every i below n at which the two differ, in order,
// until it answers false (then false). Equal stretches are passed over by memcmp and then
// eight bytes at a time; the caseless rule is applied only to bytes that are not
// identical, since identical bytes can never differ under it.
template <bool exact, typename Each>
bool each_difference(const unsigned char* a, const unsigned char* b, std::size_t n,
                     std::uint64_t pos, Each&& each) {
  // The piece memcmp is asked about: small enough that a single difference costs little
  // byte-by-byte work, large enough that the call itself costs nothing.
  constexpr std::size_t stretch = 4096;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = i + std::min(n - i, stretch);
    if (std::memcmp(a + i, b + i, stop - i) == 0) {
      i = stop;
      continue;
    }
    while (i < stop) {
      if (stop - i >= 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x == y) {
          i += 8;
          continue;
        }
      }
      const std::size_t word_end = std::min(stop, i + 8);
      for (; i < word_end; ++i) {
        if (bytes_differ<exact>(a[i], b[i]) && !each(pos + i, a[i], b[i])) return false;
      }
    }
  }
  return true;
}

// What the thread that read a block of both files found: whether the bytes of their
// common length are the same, and the digest of the first file's part where one was asked.
struct halves_alike {
  bool same;
  bool digested;
  std::uint32_t digest;
};
using alike_look = platform::read_ahead::look<halves_alike>;

// A digest of a block's bytes (a patch's CRC-32 register), taken by the thread that read
// them while they are in its cache.
using block_digest = std::function<std::uint32_t(const unsigned char*, std::size_t)>;

// Where a scan reads: from `first` to `end` (or the end of the shorter file, as the reads
// find it); `lengths` are the bytes each file has from `first` on, as the status taken when
// it was opened says, no more than the scan needs. `look_alike`: the reading thread tells
// whether a block's halves are the same bytes. `digest_first`, when set: it also takes that
// digest of the first file's part.
struct scan_range {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::int64_t lengths[2] = {0, 0};
  bool look_alike = true;
  block_digest digest_first;
};

// What the reading thread found of the n bytes of a block it hands to a visit.
struct block_seen {
  bool alike = false;                   // both files' are the same (never when it did not look)
  std::optional<std::uint32_t> digest;  // the first file's, where it took one of them all
};

// The reading thread's look for a scan of `range`; none when the scan asks for nothing.
inline platform::read_ahead::inspector look_for(const scan_range& range) {
  if (!range.look_alike && !range.digest_first) return {};
  return alike_look::with(
      [alike = range.look_alike, digest = range.digest_first](
          const unsigned char* const data[], const std::size_t size[], std::size_t) {
        halves_alike h{false, static_cast<bool>(digest), 0};
        if (alike) h.same = std::memcmp(data[0], data[1], std::min(size[0], size[1])) == 0;
        if (digest) h.digest = digest(data[0], size[0]);
        return h;
      });
}

// Reads both files side by side and hands each block to visit(pos, a, b, n, seen), where
// `seen` tells what the reading thread found (block_seen); visit answers false to stop.
template <typename Visit>
scan_end scan_side_by_side(platform::file& one, platform::file& two, const scan_range& range,
                           Visit&& visit) {
  scan_end end;
  platform::file* const files[2] = {&one, &two};
  for (int i = 0; i < 2; ++i) {
    files[i]->advise_sequential();
    if (!files[i]->seek(static_cast<std::int64_t>(range.first))) {
      end.failed = i;
      end.why = reason_now();
      return end;
    }
  }
  platform::read_ahead::options o;
  o.block_size = scan_block;
  o.inspect = look_for(range);
  platform::read_ahead reader(one, range.lengths[0], two, range.lengths[1], std::move(o));
  std::uint64_t pos = range.first;
  while (pos < range.end) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(scan_block, range.end - pos));
    reader.next();
    const platform::read_ahead::block got[2] = {reader.part(0), reader.part(1)};
    for (int i = 0; i < 2; ++i) {
      if (got[i].failed) {
        end.failed = i;
        end.why = reason_now();
        return end;
      }
    }
    const std::size_t n = std::min({got[0].size, got[1].size, want});
    const std::optional<halves_alike> look = alike_look::of(got[0]);
    block_seen seen;
    seen.alike = look && look->same;
    // A digest of more bytes than the block's visit covers is of no use to it.
    if (look && look->digested && got[0].size == n) seen.digest = look->digest;
    if (!visit(pos, got[0].data, got[1].data, n, seen)) {
      end.stopped = true;
      return end;
    }
    pos += n;
    end.length += n;
    if (n < want || got[0].last || got[1].last) break;
  }
  return end;
}

// Calls each(offset, a, b) for every byte in which two files differ (exactly), in
// ascending order, until it answers false: the making of a patch. Both are read from their
// start to the end of the shorter one (`sizes`: as they were opened); a file that was cut
// meanwhile ends the reading early, and the length compared tells.
template <typename Each>
scan_end each_byte_difference(platform::file& one, platform::file& two, std::int64_t size0,
                              std::int64_t size1, Each&& each) {
  scan_range range;
  range.end = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(size0, size1)));
  range.lengths[0] = size0;
  range.lengths[1] = size1;
  return scan_side_by_side(one, two, range,
                           [&](std::uint64_t pos, const unsigned char* a, const unsigned char* b,
                               std::size_t n, const block_seen& seen) {
                             return seen.alike || each_difference<true>(a, b, n, pos, each);
                           });
}

}  // namespace niblo
