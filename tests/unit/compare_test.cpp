#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "values/codec.hpp"

namespace niblo {
namespace {

// The offset text names the one position written that way in lowercase hex without
// leading zeros, letters in either case; anything else names no position.
TEST(OffsetPosition, MatchesOnlyTheWayAPositionIsWritten) {
  struct offset_case {
    const char* text;
    std::optional<std::uint64_t> position;
  };
  const std::vector<offset_case> cases = {
      {"0", 0},
      {"5", 5},
      {"1a", 0x1A},
      {"1A", 0x1A},
      {"fFfFfF", 0xFFFFFF},
      {"1000000", 0x1000000},
      {"100000002", 0x100000002},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFF},
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"01a", std::nullopt},
      {"1G", std::nullopt},
      {"0x1a", std::nullopt},
      {" 1a", std::nullopt},
      {"1a ", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offset_position(c.text), c.position) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace niblo
