// The section table of a PE image: where each section's raw data lies in the file and
// where it is mapped in memory, so that a relative virtual address and a file offset can
// be turned into each other, one way exactly as the other.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

// One entry of the section table, as the image gives it.
struct pe_section {
  std::uint64_t virtual_address = 0;
  std::uint64_t raw_size = 0;     // SizeOfRawData
  std::uint64_t raw_pointer = 0;  // PointerToRawData
};

// The mapping the loader makes of an image (in a file of `file_size` bytes):
// - a section's raw data starts at its PointerToRawData, rounded down to a multiple of
//   0x200 when FileAlignment is 0x200 or more (the loader reads whole sectors), and holds
//   as many of its SizeOfRawData bytes as the file has;
// - an RVA lies in the first section, in table order, whose raw data covers it from its
//   VirtualAddress on;
// - an RVA that no section holds is its own offset only below SizeOfHeaders, below the
//   start of every section's raw data (the headers end where the first raw data begins)
//   and inside the file. A section that holds no byte has no raw data to begin.
// Every other RVA lies in no section. Sums are taken in 64 bits, where a VirtualAddress
// near 4 GiB plus a section's size cannot wrap round to low addresses.
//
// The way back gives for an offset the lowest RVA that leads to that same offset, so that
// an address written from an offset is read as that offset again: sections that overlap
// in memory or in the file hide some of each other's bytes, and an offset that no RVA
// reaches has none.
//
// Both ways are made once as sorted, disjoint stretches, so that a lookup costs a binary
// search whatever the number of sections and however they overlap.
class pe_layout {
 public:
  pe_layout(std::uint64_t header_size, std::uint64_t file_alignment, std::uint64_t file_size,
            const std::vector<pe_section>& sections);

  // The file offset an RVA is read from; none when it lies in no section.
  std::optional<std::uint64_t> offset_of(std::uint64_t rva) const;
  // The lowest RVA that offset_of turns into `offset`; none when no RVA does.
  std::optional<std::uint64_t> rva_of(std::uint64_t offset) const;

  // [from, to) in one space corresponds, byte for byte, to [other, other + to - from) in
  // the other.
  struct stretch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t other = 0;
  };

 private:
  std::vector<stretch> by_rva_;     // RVAs to offsets, ascending
  std::vector<stretch> by_offset_;  // offsets to their lowest RVAs, ascending
};

// The layout of the image that begins the file (one that passes the checksum repair's
// header checks at offset 0); none when the file does not begin with one or cannot be
// read. Entries of the section table that the file cuts off are left out.
std::optional<pe_layout> read_pe_layout(platform::file& f);

}  // namespace niblo
