#include "checksum/sections.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "checksum/chsum.hpp"

namespace niblo {

namespace {

// Behind the "PE\0\0" signature: NumberOfSections at 6, SizeOfOptionalHeader at 20, the
// optional header from 24 with FileAlignment at 36 and SizeOfHeaders at 60 in it (PE32 and
// PE32+ alike; the header checks make sure the optional header reaches past both).
constexpr std::int64_t sections_count_at = 6;
constexpr std::int64_t optional_size_at = 20;
constexpr std::int64_t optional_at = 24;
constexpr std::int64_t file_alignment_at = optional_at + 36;
constexpr std::int64_t header_size_at = optional_at + 60;
// A section header: VirtualAddress at 12, SizeOfRawData at 16, PointerToRawData at 20.
constexpr std::size_t section_header_size = 40;
// The loader reads raw data in sectors of this size once the file is aligned to them.
constexpr std::uint64_t sector = 0x200;

using stretch = pe_layout::stretch;

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_exact(platform::file& f, unsigned char* p, std::size_t n, std::int64_t at) {
  return f.pread(p, n, at) == static_cast<std::int64_t>(n);
}

// Cuts stretches that may overlap into disjoint ones, in ascending order: each piece that
// some stretch covers goes to the stretch that `before` puts first there (of two it ranks
// alike, the earlier in `in`). One sweep over the stretches' ends, so the cost grows with
// their number, never with the size of what they cover.
template <typename Before>
std::vector<stretch> first_cover(const std::vector<stretch>& in, Before before) {
  struct edge {
    std::uint64_t at;
    std::size_t index;
    bool opens;
  };
  std::vector<edge> edges;
  edges.reserve(2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].from >= in[i].to) continue;
    edges.push_back({in[i].from, i, true});
    edges.push_back({in[i].to, i, false});
  }
  std::sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) { return a.at < b.at; });
  auto first = [&in, &before](std::size_t a, std::size_t b) {
    if (before(in[a], in[b])) return true;
    return !before(in[b], in[a]) && a < b;
  };
  std::set<std::size_t, decltype(first)> open(first);
  std::vector<stretch> out;
  std::uint64_t last = 0;
  for (std::size_t k = 0; k < edges.size();) {
    const std::uint64_t at = edges[k].at;
    if (!open.empty() && last < at) {
      const stretch& w = in[*open.begin()];
      const std::uint64_t other = w.other + (last - w.from);
      stretch* prev = out.empty() ? nullptr : &out.back();
      if (prev != nullptr && prev->to == last && prev->other + (last - prev->from) == other) {
        prev->to = at;  // the same stretch goes on behind an end that another one had
      } else {
        out.push_back({last, at, other});
      }
    }
    for (; k < edges.size() && edges[k].at == at; ++k) {
      if (edges[k].opens) {
        open.insert(edges[k].index);
      } else {
        open.erase(edges[k].index);
      }
    }
    last = at;
  }
  return out;
}

// The stretch of `in` (sorted, disjoint) that holds v, mapped; none when none does.
std::optional<std::uint64_t> look_up(const std::vector<stretch>& in, std::uint64_t v) {
  auto it = std::upper_bound(in.begin(), in.end(), v,
                             [](std::uint64_t x, const stretch& s) { return x < s.from; });
  if (it == in.begin()) return std::nullopt;
  --it;
  if (v >= it->to) return std::nullopt;
  return it->other + (v - it->from);
}

}  // namespace

pe_layout::pe_layout(std::uint64_t header_size, std::uint64_t file_alignment,
                     std::uint64_t file_size, const std::vector<pe_section>& sections) {
  // Each section as the RVAs it holds, in table order, which decides where sections meet
  // in memory. The fields are 32-bit, so the sums below stay far from wrapping.
  std::vector<stretch> held;
  held.reserve(sections.size());
  std::uint64_t first_raw = std::numeric_limits<std::uint64_t>::max();
  for (const pe_section& s : sections) {
    const std::uint64_t start =
        file_alignment >= sector ? s.raw_pointer / sector * sector : s.raw_pointer;
    const std::uint64_t bytes = start < file_size ? std::min(s.raw_size, file_size - start) : 0;
    held.push_back({s.virtual_address, s.virtual_address + bytes, start});
    if (bytes > 0) first_raw = std::min(first_raw, start);
  }
  by_rva_ = first_cover(held, [](const stretch&, const stretch&) { return false; });

  // The headers fill what the sections leave free below their end, each byte its own.
  const std::uint64_t headers_end = std::min({header_size, first_raw, file_size});
  std::vector<stretch> headers;
  std::uint64_t at = 0;
  for (const stretch& s : by_rva_) {
    if (at >= headers_end) break;
    if (at < s.from) headers.push_back({at, std::min(s.from, headers_end), at});
    at = std::max(at, s.to);
  }
  if (at < headers_end) headers.push_back({at, headers_end, at});
  by_rva_.insert(by_rva_.end(), headers.begin(), headers.end());
  std::sort(by_rva_.begin(), by_rva_.end(),
            [](const stretch& a, const stretch& b) { return a.from < b.from; });

  // The way back: every stretch seen from the file, and where several hold an offset, the
  // one that gives it the lowest RVA. Every RVA of by_rva_ leads to its own offset, so the
  // one chosen leads back to the offset it was chosen for.
  std::vector<stretch> seen;
  seen.reserve(by_rva_.size());
  for (const stretch& s : by_rva_) seen.push_back({s.other, s.other + (s.to - s.from), s.from});
  by_offset_ = first_cover(seen, [](const stretch& a, const stretch& b) {
    // a's RVA at any offset both hold is below b's: a.other - a.from < b.other - b.from.
    return a.other + b.from < b.other + a.from;
  });
}

std::optional<std::uint64_t> pe_layout::offset_of(std::uint64_t rva) const {
  return look_up(by_rva_, rva);
}

std::optional<std::uint64_t> pe_layout::rva_of(std::uint64_t offset) const {
  return look_up(by_offset_, offset);
}

std::optional<pe_layout> read_pe_layout(platform::file& f) {
  std::int64_t nt = 0;
  if (!image_at(f, 0, nt)) return std::nullopt;
  const std::int64_t file_size = f.size();
  if (file_size < 0) return std::nullopt;
  unsigned char field[4];
  if (!read_exact(f, field, 2, nt + sections_count_at)) return std::nullopt;
  const auto count = static_cast<std::size_t>(le(field, 2));
  if (!read_exact(f, field, 2, nt + optional_size_at)) return std::nullopt;
  const auto optional_size = static_cast<std::int64_t>(le(field, 2));
  if (!read_exact(f, field, 4, nt + file_alignment_at)) return std::nullopt;
  const std::uint64_t file_alignment = le(field, 4);
  if (!read_exact(f, field, 4, nt + header_size_at)) return std::nullopt;
  const std::uint64_t header_size = le(field, 4);
  std::vector<unsigned char> table(count * section_header_size);
  const std::int64_t got = f.pread(table.data(), table.size(), nt + optional_at + optional_size);
  if (got < 0) return std::nullopt;
  const std::size_t whole = static_cast<std::size_t>(got) / section_header_size;
  std::vector<pe_section> sections;
  sections.reserve(whole);
  for (std::size_t i = 0; i < whole; ++i) {
    const unsigned char* h = table.data() + i * section_header_size;
    sections.push_back({le(h + 12, 4), le(h + 16, 4), le(h + 20, 4)});
  }
  return pe_layout(header_size, file_alignment, static_cast<std::uint64_t>(file_size), sections);
}

}  // namespace niblo
