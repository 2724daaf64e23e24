#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "checksum/sections.hpp"

// The mapping between RVAs and file offsets on layouts that no file of a test's size can
// hold: files of a terabyte, sections near the top of the 32-bit address space, raw sizes
// of 4 GiB, where a sum that wrapped would send an address to the start of the image.

namespace niblo {
namespace {

using u64 = std::uint64_t;

// The rule as it reads, one section at a time and every candidate tried.
struct plain_layout {
  u64 header_size, alignment, file_size;
  std::vector<pe_section> sections;

  u64 start(const pe_section& s) const {
    return alignment >= 0x200 ? s.raw_pointer / 0x200 * 0x200 : s.raw_pointer;
  }
  u64 held(const pe_section& s) const {
    return start(s) < file_size ? std::min(s.raw_size, file_size - start(s)) : 0;
  }
  std::optional<u64> offset_of(u64 rva) const {
    u64 headers_end = std::min(header_size, file_size);
    for (const pe_section& s : sections) {
      if (held(s) > 0) headers_end = std::min(headers_end, start(s));
    }
    for (const pe_section& s : sections) {
      if (rva >= s.virtual_address && rva < s.virtual_address + held(s)) {
        return start(s) + (rva - s.virtual_address);
      }
    }
    if (rva < headers_end) return rva;
    return std::nullopt;
  }
  std::optional<u64> rva_of(u64 offset) const {
    std::vector<u64> candidates{offset};
    for (const pe_section& s : sections) {
      if (offset >= start(s) && offset < start(s) + held(s)) {
        candidates.push_back(s.virtual_address + (offset - start(s)));
      }
    }
    std::optional<u64> lowest;
    for (u64 rva : candidates) {
      if (offset_of(rva) == offset && (!lowest || rva < *lowest)) lowest = rva;
    }
    return lowest;
  }
};

TEST(Sections, BothWaysAgreeWithThePlainRuleOnHugeLayouts) {
  std::mt19937_64 gen(7);
  auto pick = [&gen](std::initializer_list<u64> pool) {
    return *(pool.begin() + static_cast<std::size_t>(gen() % pool.size()));
  };
  for (int round = 0; round < 3000; ++round) {
    const u64 file_size = pick({0x1000, (u64{1} << 32) + 0x321, u64{1} << 40, 0x5FF});
    plain_layout p{pick({0, 0x200, 0x1000, 0xFFFFFFFF, gen() % 0x3000}),
                   pick({0, 0x1FF, 0x200, 0x1000, 0xFFFFFFFF}),
                   file_size,
                   {}};
    const int count = static_cast<int>(gen() % 7);
    for (int i = 0; i < count; ++i) {
      p.sections.push_back(
          {pick({0, 0x1000, 0x1100, 0x7FFFFFFF, 0xFFFFF000, 0xFFFFFFFF, gen() % 0x100000000}),
           pick({0, 0x200, 0x1000, 0xFFFFFE00, 0xFFFFFFFF, gen() % 0x2000}),
           pick({0, 0x200, 0x400, 0x601, 0xFFFFFE01, 0xFFFFFFFF, gen() % 0x100000000})});
    }
    const pe_layout layout(p.header_size, p.alignment, p.file_size, p.sections);
    // Where the rule changes: the edges of every section in memory and in the file, of
    // the headers and of the file, and a few places anywhere.
    std::vector<u64> places{
        0, 1, p.header_size, file_size - 1, file_size, u64{1} << 32, (u64{1} << 33) - 1, ~u64{0}};
    for (const pe_section& s : p.sections) {
      for (u64 edge : {s.virtual_address, s.virtual_address + p.held(s), p.start(s),
                       p.start(s) + p.held(s), s.raw_pointer}) {
        for (u64 near : {edge - 1, edge, edge + 1, edge + 0x10}) places.push_back(near);
      }
    }
    for (int i = 0; i < 8; ++i) places.push_back(gen() % (u64{1} << 34));
    for (u64 v : places) {
      ASSERT_EQ(layout.offset_of(v), p.offset_of(v)) << "round " << round << ", RVA " << v;
      ASSERT_EQ(layout.rva_of(v), p.rva_of(v)) << "round " << round << ", offset " << v;
    }
  }
}

TEST(Sections, TheLowestOfManySectionsOnOneStretchOfTheFile) {
  // Every section of a full table reads the same 0x200 bytes, the later ones lower in
  // memory: each offset's lowest RVA is in the last section.
  std::vector<pe_section> sections;
  for (u64 i = 0; i < 0xFFFF; ++i) sections.push_back({0x10000000 - i * 0x1000, 0x200, 0x400});
  const pe_layout layout(0x400, 0x200, 0x600, sections);
  const u64 last = 0x10000000 - u64{0xFFFE} * 0x1000;
  for (u64 offset = 0x400; offset < 0x600; ++offset) {
    ASSERT_EQ(layout.rva_of(offset), last + (offset - 0x400));
  }
  EXPECT_EQ(layout.offset_of(0x10000000 + 0x1FF), 0x5FFu);
  EXPECT_EQ(layout.offset_of(0x10000000 + 0x200), std::nullopt);
  EXPECT_EQ(layout.rva_of(0x3FF), 0x3FFu);
}

}  // namespace
}  // namespace niblo
