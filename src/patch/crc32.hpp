// CRC-32 (the polynomial 0x04C11DB7, bits reflected: the checksum of zip, PNG and BPS
// patches), computed over large files fast enough that checking one costs little more than
// reading it: with the processor's carry-less multiplication where it has one, by tables
// elsewhere. Besides the checksum of bytes, the algebra that lets pieces be checked apart:
// the register moved past n zero bytes, which joins the checksums of two pieces and tells
// what a few changed bytes change in the checksum of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace niblo::crc32 {

// The register after `n` more bytes, from `reg` (no inversion on either side: the CRC-32
// of bytes is ~update(~0, ...)).
std::uint32_t update(std::uint32_t reg, const unsigned char* data, std::size_t n);

inline std::uint32_t update(std::uint32_t reg, std::string_view bytes) {
  return update(reg, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The CRC-32 of bytes, as the formats store it.
inline std::uint32_t of(const unsigned char* data, std::size_t n) {
  return ~update(0xFFFFFFFFU, data, n);
}
inline std::uint32_t of(std::string_view bytes) { return ~update(0xFFFFFFFFU, bytes); }

// The register `reg` moved past n zero bytes: update(reg, zeros, n), in time that grows
// with the number of bits of n, not with n.
std::uint32_t shift(std::uint32_t reg, std::uint64_t n);

// The register after a piece, from the one before it and the piece's own register from 0:
// update(reg, piece) == join(reg, update(0, piece), size of the piece).
inline std::uint32_t join(std::uint32_t reg, std::uint32_t piece_from_zero, std::uint64_t n) {
  return shift(reg, n) ^ piece_from_zero;
}

// Whether update() uses the processor's carry-less multiplication (for the benchmarks).
bool uses_clmul();

}  // namespace niblo::crc32
