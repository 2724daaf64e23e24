// CRC-32 against its definition, bit by bit, whichever way the processor lets it be
// computed (tables, 16 or 64 bytes folded at once), at every length and alignment around
// the points where the ways change; and the algebra that joins pieces and moves a register
// past zero bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch/crc32.hpp"

namespace niblo {
namespace {

std::uint32_t by_definition(std::uint32_t reg, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1U) != 0 ? (reg >> 1) ^ 0xEDB88320U : reg >> 1;
  }
  return reg;
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (unsigned char& c : v) c = static_cast<unsigned char>(rng());
  return v;
}

TEST(Crc32, IsTheChecksumOfZipAndPng) {
  EXPECT_EQ(crc32::of(std::string_view("123456789")), 0xCBF43926U);
  EXPECT_EQ(crc32::of(std::string_view("")), 0U);
}

TEST(Crc32, EveryLengthAndAlignmentAgreesWithTheDefinition) {
  const std::vector<unsigned char> data = random_bytes(5000, 1);
  for (std::size_t n = 0; n < 2200; n += n < 300 ? 1 : 7) {
    for (std::size_t offset : {0U, 1U, 13U}) {
      const std::uint32_t reg = 0x12345678U + static_cast<std::uint32_t>(n);
      ASSERT_EQ(crc32::update(reg, data.data() + offset, n),
                by_definition(reg, data.data() + offset, n))
          << n << " at " << offset;
    }
  }
  const std::vector<unsigned char> big = random_bytes(std::size_t{1} << 20, 2);
  EXPECT_EQ(crc32::update(0xFFFFFFFFU, big.data(), big.size()),
            by_definition(0xFFFFFFFFU, big.data(), big.size()));
}

TEST(Crc32, PiecesJoinAndZerosShift) {
  const std::vector<unsigned char> data = random_bytes(300000, 3);
  const std::uint32_t whole = crc32::update(0xFFFFFFFFU, data.data(), data.size());
  for (std::size_t cut : {0U, 1U, 31U, 32U, 4096U, 250001U, 300000U}) {
    const std::uint32_t first = crc32::update(0xFFFFFFFFU, data.data(), cut);
    const std::uint32_t second = crc32::update(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32::join(first, second, data.size() - cut), whole) << cut;
  }
  const std::vector<unsigned char> zeros(200000, 0);
  for (std::size_t n : {0U, 1U, 31U, 32U, 33U, 1000U, 65536U, 199999U}) {
    EXPECT_EQ(crc32::shift(0xDEADBEEFU, n), crc32::update(0xDEADBEEFU, zeros.data(), n)) << n;
  }
}

}  // namespace
}  // namespace niblo
