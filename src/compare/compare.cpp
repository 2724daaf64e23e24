#include "compare/compare.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/meter.hpp"
#include "job/report.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

// Both sources are read a block at a time; equal stretches are skipped with memcmp, which
// is far faster than the caseless rule applied byte by byte.
constexpr std::size_t block_size = std::size_t{1} << 20;
// The piece memcmp is asked about: small enough that a single difference costs little
// byte-by-byte work, large enough that the call itself costs nothing.
constexpr std::size_t skip_stretch = 4096;
// Rows are put together by hand in this buffer and written in one piece.
constexpr std::size_t rows_capacity = std::size_t{1} << 18;
// The longest row: 16 position digits, style 2 with three-byte glyphs and the mark.
constexpr std::size_t max_row = 64;

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

// The box-drawing characters of the header and of styles 2 and 4: code page 437's single
// bytes, which a UTF-8 terminal would show as garbage, so there they are written in UTF-8.
struct glyphs {
  std::string_view vertical;
  std::string_view horizontal;
  std::string_view cross;
};
constexpr glyphs oem_glyphs{"\xB3", "\xC4", "\xC5"};
constexpr glyphs utf8_glyphs{"\xE2\x94\x82", "\xE2\x94\x80", "\xE2\x94\xBC"};

// Two hex digits per byte value, upper case for positions and lower case for the bytes,
// so that a row costs a few table reads instead of a printf call.
struct digit_pairs {
  char upper[512];
  char lower[512];
  constexpr digit_pairs() : upper(), lower() {
    constexpr char up[] = "0123456789ABCDEF";
    constexpr char low[] = "0123456789abcdef";
    for (std::size_t v = 0; v < 256; ++v) {
      upper[2 * v] = up[v >> 4];
      upper[2 * v + 1] = up[v & 15];
      lower[2 * v] = low[v >> 4];
      lower[2 * v + 1] = low[v & 15];
    }
  }
};
constexpr digit_pairs pairs;

// The position as "%4.6X" prints it: at least six upper-case digits, more when needed.
inline char* put_position(char* p, std::uint64_t pos) {
  if (pos < (std::uint64_t{1} << 24)) {
    std::memcpy(p, &pairs.upper[2 * ((pos >> 16) & 0xFF)], 2);
    std::memcpy(p + 2, &pairs.upper[2 * ((pos >> 8) & 0xFF)], 2);
    std::memcpy(p + 4, &pairs.upper[2 * (pos & 0xFF)], 2);
    return p + 6;
  }
  const int digits = static_cast<int>((std::bit_width(pos) + 3) / 4);
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = pairs.upper[2 * (pos & 15) + 1];
    pos >>= 4;
  }
  return p + digits;
}

inline char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The two renderings, each right-aligned in three columns behind a blank (" %3s %3s");
// styles 2 and 4 put the vertical line, right-aligned in three columns, before each
// (" %3c %3s %3c %3s").
template <bool boxed>
inline char* put_bytes(char* p, unsigned char a, unsigned char b, const glyphs& g) {
  if constexpr (boxed) {
    p = put_text(put_text(p, "   "), g.vertical);
  }
  p = put_text(p, "  ");
  std::memcpy(p, &pairs.lower[std::size_t{2} * a], 2);
  p += 2;
  if constexpr (boxed) {
    p = put_text(put_text(p, "   "), g.vertical);
  }
  p = put_text(p, "  ");
  std::memcpy(p, &pairs.lower[std::size_t{2} * b], 2);
  return p + 2;
}

// One row of a style.
template <int style>
inline char* put_row(char* p, std::uint64_t pos, unsigned char a, unsigned char b, bool differ,
                     const glyphs& g) {
  p = put_position(p, pos);
  if constexpr (style != 5) p = put_bytes < style == 2 || style == 4 > (p, a, b, g);
  if constexpr (style == 1 || style == 2) {
    if (differ) p = put_text(p, "   *");
  }
  *p++ = '\n';
  return p;
}

// The rows written so far, handed to standard output in large pieces, or to a text when
// one is given (compare_rows).
class row_buffer {
 public:
  explicit row_buffer(std::string* into = nullptr)
      : data_(new char[rows_capacity]), end_(data_.get()), into_(into) {}
  // Where the next row goes; the rows so far are written first when the room is short.
  char* room() {
    if (static_cast<std::size_t>(end_ - data_.get()) > rows_capacity - max_row) flush();
    return end_;
  }
  void done(char* end) { end_ = end; }
  void flush() {
    const auto n = static_cast<std::size_t>(end_ - data_.get());
    if (n != 0 && into_ != nullptr) {
      into_->append(data_.get(), n);
    } else if (n != 0) {
      out_bytes(data_.get(), n);
    }
    end_ = data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  char* end_;
  std::string* into_;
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

// Styles 1 and 2: a row for every position of the block.
template <int style, bool exact>
void list_every(const unsigned char* a, const unsigned char* b, std::size_t n, std::uint64_t pos,
                const glyphs& g, row_buffer& rows) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool differ = bytes_differ<exact>(a[i], b[i]);
    rows.done(put_row<style>(rows.room(), pos + i, a[i], b[i], differ, g));
  }
}

// Styles 3 to 5: rows for the differing positions only. Equal stretches are passed over
// by memcmp and then eight bytes at a time; the caseless rule is applied only to bytes
// that are not identical, since identical bytes can never differ under it.
template <int style, bool exact>
void list_differing(const unsigned char* a, const unsigned char* b, std::size_t n,
                    std::uint64_t pos, const glyphs& g, row_buffer& rows) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = i + std::min(n - i, skip_stretch);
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
        if (bytes_differ<exact>(a[i], b[i])) {
          rows.done(put_row<style>(rows.room(), pos + i, a[i], b[i], true, g));
        }
      }
    }
  }
}

using block_lister = void (*)(const unsigned char*, const unsigned char*, std::size_t,
                              std::uint64_t, const glyphs&, row_buffer&);

template <bool exact>
block_lister lister_for(int style) {
  switch (style) {
    case 1: return list_every<1, exact>;
    case 2: return list_every<2, exact>;
    case 3: return list_differing<3, exact>;
    case 4: return list_differing<4, exact>;
    case 5: return list_differing<5, exact>;
    default: return nullptr;
  }
}

// The positions that are listed: [first, end). The window opens at the offset position
// (or at 0) and takes `counter` positions, or only the offset position when an offset
// came without a counter; a counter of 0 never closes it.
// What the thread that read a block of both files found: whether the bytes of their common
// length are the same (the caseless rule aside: alike blocks need no row; any other block
// is compared byte by byte by the caller).
struct halves_alike {
  bool same;
};
using alike_look = platform::read_ahead::look<halves_alike>;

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

// A source could not be read: the run stops with what was listed so far.
run_status read_failed(const compare_command& job, int which, row_buffer* rows) {
  if (rows != nullptr) rows->flush();
  say(msg::error_lead);
  sys_error_report(job.sources[static_cast<std::size_t>(which)]);
  terminate_run();
  return run_status::error;
}

void print_header(const glyphs& g) {
  std::string line = " offset   ";
  line.append(g.vertical).append("  f-1  ").append(g.vertical).append("  f-2 \n");
  for (int i = 0; i < 10; ++i) line.append(g.horizontal);
  line.append(g.cross);
  for (int i = 0; i < 7; ++i) line.append(g.horizontal);
  line.append(g.cross);
  for (int i = 0; i < 6; ++i) line.append(g.horizontal);
  line += '\n';
  out_text(line);
}

bool lists_differing_only(int style) { return style >= 3 && style <= 5; }

// Lists the rows of the window, block by block, to the end of the shorter file as the
// reads find it.
run_status list_window(const compare_command& job, platform::file* const sources[2],
                       const std::int64_t sizes[2], const window& w, block_lister lister,
                       const glyphs& g) {
  row_buffer rows;
  for (int i = 0; i < 2; ++i) {
    sources[i]->advise_sequential();
    if (w.first != 0 && !sources[i]->seek(static_cast<std::int64_t>(w.first))) {
      return read_failed(job, i, &rows);
    }
  }
  // Both files are read to the end of the window or of the shorter one.
  const auto common =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(sizes[0], sizes[1])));
  const std::uint64_t listed = std::min(w.end, common) - std::min(w.first, common);
  progress_meter meter(static_cast<std::int64_t>(listed));
  // A window shorter than the files needs no more than its own length read.
  const auto left = [&](int i) {
    return std::min(sizes[i] - static_cast<std::int64_t>(w.first),
                    static_cast<std::int64_t>(listed));
  };
  // Where only differing bytes are listed, the thread that reads a block also tells
  // whether its two halves are the same bytes: most blocks of two like files then need
  // nothing more.
  platform::read_ahead::options o;
  o.block_size = block_size;
  if (lists_differing_only(job.style)) {
    o.inspect = alike_look::with(
        [](const unsigned char* const data[], const std::size_t size[], std::size_t) {
          const std::size_t n = std::min(size[0], size[1]);
          return halves_alike{std::memcmp(data[0], data[1], n) == 0};
        });
  }
  platform::read_ahead reader(*sources[0], left(0), *sources[1], left(1), std::move(o));
  std::uint64_t pos = w.first;
  while (pos < w.end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_size, w.end - pos));
    reader.next();
    const platform::read_ahead::block got[2] = {reader.part(0), reader.part(1)};
    for (int i = 0; i < 2; ++i) {
      if (got[i].failed) return read_failed(job, i, &rows);
    }
    const std::size_t n = std::min({got[0].size, got[1].size, want});
    const std::optional<halves_alike> look = alike_look::of(got[0]);
    const bool same = look && look->same;
    if (!same) lister(got[0].data, got[1].data, n, pos, g, rows);
    // Rows found in this block go out now, so that a terminal shows them as they come.
    rows.flush();
    pos += n;
    meter.update(static_cast<std::int64_t>(pos - w.first));
    if (n < want || got[0].last || got[1].last) break;
  }
  return run_status::ok;
}

// What was compared is only what the files held then: a source that changed during the
// run is said, after whatever was listed, and the run fails.
run_status checked_end(const compare_command& job, file_plan_t& plan, run_status status) {
  if (status == run_status::error || sources_unchanged(job.sources, plan)) return status;
  say(msg::source_changed);
  terminate_run();
  return run_status::error;
}

// Lists what the comparison's style asks for; the status before the sources are checked.
run_status compare_listing(const compare_command& job, file_plan_t& plan) {
  platform::file* const sources[2] = {&plan.sources[0], &plan.sources[1]};
  // The sizes the sources had when they were opened; asked for only when the plan has none.
  std::int64_t sizes[2];
  for (int i = 0; i < 2; ++i) {
    sizes[i] = plan.source_sizes[i] >= 0 ? plan.source_sizes[i] : sources[i]->size();
    if (sizes[i] < 0) return read_failed(job, i, nullptr);
  }
  const run_status status = sizes[0] != sizes[1] ? run_status::sizes_differ : run_status::ok;

  const block_lister lister =
      job.exact ? lister_for<true>(job.style) : lister_for<false>(job.style);
  // Any other style is a comparison that lists nothing: there is nothing to read for.
  if (lister == nullptr) return status;

  const glyphs& g = platform::locale_is_utf8() ? utf8_glyphs : oem_glyphs;
  if (job.style == 2 || job.style == 4) print_header(g);

  const window w = window_of_run(job);
  const auto common = static_cast<std::uint64_t>(std::min(sizes[0], sizes[1]));
  if (w.empty || w.first >= common) return status;
  const run_status listed = list_window(job, sources, sizes, w, lister, g);
  return listed == run_status::ok ? status : listed;
}

}  // namespace

run_status compare_sources(const compare_command& job, file_plan_t& plan) {
  return checked_end(job, plan, compare_listing(job, plan));
}

std::string compare_rows(const compare_command& job, const unsigned char* a, std::size_t a_size,
                         const unsigned char* b, std::size_t b_size, bool utf8) {
  std::string text;
  const block_lister lister =
      job.exact ? lister_for<true>(job.style) : lister_for<false>(job.style);
  const window w = window_of_run(job);
  const std::uint64_t common = std::min(a_size, b_size);
  if (lister == nullptr || w.empty || w.first >= common) return text;
  const std::uint64_t end = std::min(w.end, common);
  const auto first = static_cast<std::size_t>(w.first);
  row_buffer rows(&text);
  lister(a + first, b + first, static_cast<std::size_t>(end - w.first), w.first,
         utf8 ? utf8_glyphs : oem_glyphs, rows);
  rows.flush();
  return text;
}

}  // namespace niblo
