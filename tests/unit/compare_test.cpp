#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compare/compare.hpp"
#include "compare_rows.hpp"
#include "job/settings.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"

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

// The rows of a comparison for two sources in memory: which positions each style lists,
// the mark of a difference, the glyphs, exactness and the window of offset and counter.
TEST(CompareRows, ListTheWindowInEachStyle) {
  struct rows_case {
    int style;
    bool exact;
    std::optional<std::uint64_t> offset;  // none: no offset given
    std::int64_t counter;                 // -1: no counter given
    bool utf8;
    std::string rows;
  };
  const std::string a = "abC!x";
  const std::string b = "aBc?";
  const std::vector<rows_case> cases = {
      {1,
       false,
       {},
       -1,
       true,
       "000000  61  61\n000001  62  42\n000002  43  63\n000003  21  3f   *\n"},
      {1,
       true,
       {},
       -1,
       true,
       "000000  61  61\n000001  62  42   *\n000002  43  63   *\n000003  21  3f   *\n"},
      {2, false, 3, -1, true, "000003   \xE2\x94\x82  21   \xE2\x94\x82  3f   *\n"},
      {3, true, {}, -1, true, "000001  62  42\n000002  43  63\n000003  21  3f\n"},
      {4, false, {}, -1, false, "000003   \xB3  21   \xB3  3f\n"},
      {5, true, 1, 2, true, "000001\n000002\n"},
      {5, true, 2, 0, true, "000002\n000003\n"},
      {1, false, 4, -1, true, ""},  // the offset lies past the shorter source
      {0, false, {}, -1, true, ""},
      {6, false, {}, -1, true, ""},
  };
  for (const auto& c : cases) {
    compare_command job;
    job.style = c.style;
    job.exact = c.exact;
    job.window.has_offset = c.offset.has_value();
    job.window.offset = c.offset;
    job.window.has_counter = c.counter >= 0;
    job.window.counter = c.counter < 0 ? 0 : c.counter;
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    EXPECT_EQ(compare_rows(job, pa, a.size(), pb, b.size(), c.utf8), c.rows)
        << "style " << c.style << " exact " << c.exact;
  }
  // An offset text that names no position lists nothing.
  compare_command job;
  job.style = 1;
  job.window.has_offset = true;
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  EXPECT_EQ(compare_rows(job, p, a.size(), p, a.size(), true), "");
}

}  // namespace
}  // namespace niblo
