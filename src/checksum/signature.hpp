// Where the signature of a signed PE image lies, so that a run can tell whether what it
// writes breaks it. An Authenticode signature is made over the image without its CheckSum
// field and its certificate table (which holds the signature); a byte written anywhere
// else, or moved, leaves a signature that no longer matches the file. (The table's entry
// among the data directories is left out of the digest too, but a change there loses the
// table the signature is found by: it counts as covered.)
#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform.hpp"

namespace niblo {

struct signed_image {
  std::uint64_t checksum_at = 0;  // the CheckSum field, 4 bytes
  // The certificate table: data directory 4, whose address is a file offset (the table is
  // not mapped into memory).
  std::uint64_t table_at = 0;
  std::uint64_t table_size = 0;

  // True when the signature covers the byte at `offset`: it lies neither in the checksum
  // field nor in the certificate table.
  bool covers(std::uint64_t offset) const;
};

// The signature of the image that begins the file (one that passes the checksum repair's
// header checks at offset 0) when it carries one: a certificate table of more than 0
// bytes that lies in the file. None for any other file, and when the headers cannot be
// read.
std::optional<signed_image> read_signed_image(platform::file& f);

}  // namespace niblo
