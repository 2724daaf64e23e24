#include "compare/compare.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "compare/scan.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

// The positions that are listed: [first, end). The window opens at the offset position
// (or at 0) and takes `counter` positions, or only the offset position when an offset
// came without a counter; a counter of 0 never closes it.
struct window {
  std::uint64_t first = 0;
  std::uint64_t end = no_end;
  bool empty = false;
};

window window_of_run(const compare_command& job) {
  const acting_window& acting = job.window;
  window w;
  if (acting.has_offset) {
    if (!acting.offset) {
      w.empty = true;
      return w;
    }
    w.first = *acting.offset;
  }
  std::uint64_t count = no_end;
  if (acting.has_counter) {
    if (acting.counter > 0) count = static_cast<std::uint64_t>(acting.counter);
  } else if (acting.has_offset) {
    count = 1;
  }
  w.end = count > no_end - w.first ? no_end : w.first + count;
  return w;
}

// Styles 1 and 2 list every position, the others only those that differ; one above 5
// lists nothing, and so reads nothing.
bool lists_every(int style) { return style == 1 || style == 2; }
bool lists_anything(int style) { return style >= 1 && style <= 5; }

// Tells the printer of a block's positions: each difference, and, where the style lists
// every position, the alike stretches between them. Counts the differences.
template <bool exact>
void tell_block(const unsigned char* a, const unsigned char* b, std::size_t n, std::uint64_t pos,
                bool every, printer& out, std::int64_t& differences) {
  std::size_t told = 0;  // the positions before this one are told
  each_difference<exact>(a, b, n, pos, [&](std::uint64_t at, unsigned char x, unsigned char y) {
    const auto i = static_cast<std::size_t>(at - pos);
    if (every && i > told) out.alike({pos + told, a + told, b + told, i - told});
    out.difference({at, x, y, std::nullopt});
    ++differences;
    told = i + 1;
    return true;
  });
  if (every && n > told) out.alike({pos + told, a + told, b + told, n - told});
}

void tell(const compare_command& job, const unsigned char* a, const unsigned char* b, std::size_t n,
          std::uint64_t pos, printer& out, std::int64_t& differences) {
  const bool every = lists_every(job.style);
  if (job.exact) {
    tell_block<true>(a, b, n, pos, every, out, differences);
  } else {
    tell_block<false>(a, b, n, pos, every, out, differences);
  }
}

// Lists the rows of the window, block by block, to the end of the shorter file as the
// reads find it.
std::optional<stop> list_window(const compare_command& job, run_files& files,
                                const std::int64_t sizes[2], const window& w, printer& out,
                                std::int64_t& differences) {
  // Both files are read to the end of the window or of the shorter one.
  const auto common =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(sizes[0], sizes[1])));
  const std::uint64_t listed = std::min(w.end, common) - std::min(w.first, common);
  read_progress progress(out, static_cast<std::int64_t>(listed));
  scan_range range;
  range.first = w.first;
  range.end = w.end;
  // A window shorter than the files needs no more than its own length read.
  for (int i = 0; i < 2; ++i) {
    range.lengths[i] =
        std::min(sizes[i] - static_cast<std::int64_t>(w.first), static_cast<std::int64_t>(listed));
  }
  // Where every position is listed, every block is looked at anyway.
  range.look_alike = !lists_every(job.style);
  const scan_end end =
      scan_side_by_side(files.sources.file[0], files.sources.file[1], range,
                        [&](std::uint64_t pos, const unsigned char* a, const unsigned char* b,
                            std::size_t n, const block_seen& seen) {
                          if (!seen.alike) tell(job, a, b, n, pos, out, differences);
                          progress.update(static_cast<std::int64_t>(pos + n - w.first));
                          return true;
                        });
  if (end.failed < 0) return std::nullopt;
  return stop(fault::lead(said(msg::error_lead), job.sources[static_cast<std::size_t>(end.failed)],
                          end.why));
}

}  // namespace

run_end compare_sources(const compare_command& job, run_files& files, printer& out) {
  if (std::optional<fault> f = open_sources({job.sources[0], job.sources[1]}, files.sources)) {
    return stopped(out, *f);
  }
  const std::int64_t sizes[2] = {files.sources.size[0], files.sources.size[1]};
  run_end end;
  if (sizes[0] != sizes[1]) end = {run_status::sizes_differ, run_outcome::sizes_differ};
  std::int64_t differences = 0;
  const window w = window_of_run(job);
  // Any other style is a comparison that lists nothing: there is nothing to read for.
  if (lists_anything(job.style)) {
    out.comparing(job.style);
    const auto common = static_cast<std::uint64_t>(std::min(sizes[0], sizes[1]));
    if (!w.empty && w.first < common) {
      if (std::optional<stop> s = list_window(job, files, sizes, w, out, differences)) {
        end = stopped(out, *s);
      }
    }
    end.differences = differences;
  }
  // What was compared is only what the files held then: a source that changed during the
  // run is said, after whatever was listed, and the run fails.
  if (end.status != run_status::error && !sources_unchanged(job.sources, files.sources)) {
    end = stopped(out, stop(fault::line(msg::source_changed)));
    end.differences = differences;
  }
  return end;
}

void compare_buffers(const compare_command& job, const unsigned char* a, std::size_t a_size,
                     const unsigned char* b, std::size_t b_size, printer& out) {
  if (!lists_anything(job.style)) return;
  out.comparing(job.style);
  const window w = window_of_run(job);
  const std::uint64_t common = std::min(a_size, b_size);
  if (w.empty || w.first >= common) return;
  const std::uint64_t end = std::min(w.end, common);
  const auto first = static_cast<std::size_t>(w.first);
  std::int64_t differences = 0;
  tell(job, a + first, b + first, static_cast<std::size_t>(end - w.first), w.first, out,
       differences);
}

}  // namespace niblo
