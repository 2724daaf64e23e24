// The section table of a PE image: where each section's raw data lies in the file and
// where it is mapped in memory, so that a relative virtual address and a file offset can
// be turned into each other.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

struct pe_section {
  std::uint64_t virtual_address = 0;
  std::uint64_t raw_size = 0;     // SizeOfRawData
  std::uint64_t raw_pointer = 0;  // PointerToRawData
};

struct pe_layout {
  std::uint64_t header_size = 0;  // SizeOfHeaders: below it an address is its own offset
  std::vector<pe_section> sections;

  // The file offset of a relative virtual address: its own below SizeOfHeaders, else in
  // the raw data of the first section that covers it; none when no section does.
  std::optional<std::uint64_t> offset_of(std::uint64_t rva) const;
  // The other way: an offset below SizeOfHeaders is its own address, one in a section's
  // raw data the address it is mapped to there; none elsewhere.
  std::optional<std::uint64_t> rva_of(std::uint64_t offset) const;
};

// The layout of the image that begins the file (one that passes the checksum repair's
// header checks at offset 0); none when the file does not begin with one or cannot be
// read. Entries of the section table that the file cuts off are left out.
std::optional<pe_layout> read_pe_layout(platform::file& f);

}  // namespace niblo
