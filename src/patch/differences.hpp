// The bytes in which two files differ, found by reading both once, side by side, in
// blocks: what it costs in memory is the same for one difference or a million.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "place/plan.hpp"
#include "platform/read_ahead.hpp"

namespace niblo {

namespace differences_detail {

inline constexpr std::size_t block_size = std::size_t{1} << 20;
// The piece memcmp is asked about before the bytes of a piece are looked at one by one.
inline constexpr std::size_t skip_stretch = 4096;

// Whether a block of the two files holds the same bytes, found by the thread that read it.
struct halves_alike {
  bool same;
};
using alike_look = platform::read_ahead::look<halves_alike>;

}  // namespace differences_detail

// How a reading of both files ended.
struct scan_end {
  int failed = -1;           // the file whose read failed (its error recorded), or -1
  bool stopped = false;      // the caller stopped it
  std::uint64_t length = 0;  // how far both files were compared
};

// Calls `each(offset, a, b)` for every byte in which the two sources of the plan differ,
// in ascending order, until it answers false. The reading ends where either file ends
// (sizes: as they were opened): a file that was cut meanwhile ends it early, and the
// length compared tells.
template <typename Each>
scan_end each_difference(file_plan_t& plan, std::int64_t size0, std::int64_t size1, Each&& each) {
  using namespace differences_detail;
  scan_end end;
  for (int i = 0; i < 2; ++i) {
    if (!plan.sources[i].seek(0)) {
      end.failed = i;
      return end;
    }
  }
  platform::read_ahead::options o;
  o.block_size = block_size;
  o.inspect = alike_look::with(
      [](const unsigned char* const data[], const std::size_t sizes[], std::size_t) {
        return halves_alike{sizes[0] == sizes[1] && std::memcmp(data[0], data[1], sizes[0]) == 0};
      });
  platform::read_ahead reader(plan.sources[0], size0, plan.sources[1], size1, std::move(o));
  for (;;) {
    reader.next();
    const platform::read_ahead::block got[2] = {reader.part(0), reader.part(1)};
    for (int i = 0; i < 2; ++i) {
      if (got[i].failed) {
        end.failed = i;
        return end;
      }
    }
    const std::size_t n = std::min(got[0].size, got[1].size);
    const std::optional<halves_alike> look = alike_look::of(got[0]);
    if (!(look && look->same)) {
      for (std::size_t at = 0; at < n; at += skip_stretch) {
        const std::size_t len = std::min(skip_stretch, n - at);
        if (std::memcmp(got[0].data + at, got[1].data + at, len) == 0) continue;
        for (std::size_t i = at; i < at + len; ++i) {
          if (got[0].data[i] != got[1].data[i] &&
              !each(end.length + i, got[0].data[i], got[1].data[i])) {
            end.stopped = true;
            return end;
          }
        }
      }
    }
    end.length += n;
    if (got[0].last || got[1].last || n == 0) return end;
  }
}

template <typename Each>
scan_end each_difference(file_plan_t& plan, std::int64_t size, Each&& each) {
  return each_difference(plan, size, size, std::forward<Each>(each));
}

}  // namespace niblo
