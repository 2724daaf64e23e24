#include "checksum/sections.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "checksum/chsum.hpp"

namespace niblo {

namespace {

// Behind the "PE\0\0" signature: NumberOfSections at 6, SizeOfOptionalHeader at 20, the
// optional header from 24 with SizeOfHeaders at 60 in it (PE32 and PE32+ alike).
constexpr std::int64_t sections_count_at = 6;
constexpr std::int64_t optional_size_at = 20;
constexpr std::int64_t optional_at = 24;
constexpr std::int64_t header_size_at = optional_at + 60;
// A section header: VirtualAddress at 12, SizeOfRawData at 16, PointerToRawData at 20.
constexpr std::size_t section_header_size = 40;

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_exact(platform::file& f, unsigned char* p, std::size_t n, std::int64_t at) {
  return f.pread(p, n, at) == static_cast<std::int64_t>(n);
}

}  // namespace

std::optional<std::uint64_t> pe_layout::offset_of(std::uint64_t rva) const {
  if (rva < header_size) return rva;
  for (const pe_section& s : sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
      return s.raw_pointer + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> pe_layout::rva_of(std::uint64_t offset) const {
  if (offset < header_size) return offset;
  for (const pe_section& s : sections) {
    if (offset >= s.raw_pointer && offset - s.raw_pointer < s.raw_size) {
      return s.virtual_address + (offset - s.raw_pointer);
    }
  }
  return std::nullopt;
}

std::optional<pe_layout> read_pe_layout(platform::file& f) {
  std::int64_t nt = 0;
  if (!image_at(f, 0, nt)) return std::nullopt;
  unsigned char field[4];
  if (!read_exact(f, field, 2, nt + sections_count_at)) return std::nullopt;
  const auto count = static_cast<std::size_t>(le(field, 2));
  if (!read_exact(f, field, 2, nt + optional_size_at)) return std::nullopt;
  const auto optional_size = static_cast<std::int64_t>(le(field, 2));
  if (!read_exact(f, field, 4, nt + header_size_at)) return std::nullopt;
  pe_layout layout;
  layout.header_size = le(field, 4);
  std::vector<unsigned char> table(count * section_header_size);
  const std::int64_t got = f.pread(table.data(), table.size(), nt + optional_at + optional_size);
  if (got < 0) return std::nullopt;
  const std::size_t whole = static_cast<std::size_t>(got) / section_header_size;
  for (std::size_t i = 0; i < whole; ++i) {
    const unsigned char* h = table.data() + i * section_header_size;
    layout.sections.push_back({le(h + 12, 4), le(h + 16, 4), le(h + 20, 4)});
  }
  return layout;
}

}  // namespace niblo
