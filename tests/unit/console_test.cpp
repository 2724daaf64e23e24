// The colour printer's directives, the animations' colour choice and the small routines of
// the screens, on a screen model.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/cmdline.hpp"
#include "console/animation.hpp"
#include "console/color_printer.hpp"
#include "fake_console.hpp"

namespace {

using niblo::color_arg;
using niblo_test::fake_console;

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Attributes of the cells from column 1, two hex digits each.
std::string attrs_of(fake_console& con, int y, int count) {
  std::string out;
  for (int x = 1; x <= count; ++x) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[con.at(x, y).attr >> 4];
    out += digits[con.at(x, y).attr & 0xF];
    out += ' ';
  }
  return rstrip(out);
}

struct printf_case {
  const char* format;
  std::vector<color_arg> args;
  const char* shown;         // row 1 from column 1, trailing blanks aside
  std::uint8_t color_after;  // current_color afterwards (starts at 0x07)
};

void PrintTo(const printf_case& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class ColorPrintf : public ::testing::TestWithParam<printf_case> {};

TEST_P(ColorPrintf, PrintsByTheDirectiveGrammar) {
  const printf_case& c = GetParam();
  fake_console con;
  niblo::current_color = 0x07;
  niblo::color_printf_args(c.format, c.args);
  EXPECT_EQ(rstrip(con.row(1)), c.shown);
  EXPECT_EQ(niblo::current_color, c.color_after);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ColorPrintf,
    ::testing::Values(
        // Fields: right, left, never cut; zero fill goes before the sign.
        printf_case{"%5s|", {"ab"}, "   ab|", 0x07}, printf_case{"%-5s|", {"ab"}, "ab   |", 0x07},
        printf_case{"%2s|", {"abc"}, "abc|", 0x07}, printf_case{"%S", {"up"}, "up", 0x07},
        printf_case{"%05d", {42}, "00042", 0x07}, printf_case{"%05d", {-42}, "00-42", 0x07},
        printf_case{"%-05d|", {42}, "42   |", 0x07},
        printf_case{"%12d|", {INT_MIN}, " -2147483648|", 0x07},
        // Conversions: hex is lower case for X too; unsigned sees the 32 bits.
        printf_case{"%x %X", {255, 255}, "ff ff", 0x07},
        printf_case{"%o %o", {8, -1}, "10 37777777777", 0x07},
        printf_case{"%u %d %ld %li", {-1, -1, -7, 12}, "4294967295 -1 -7 12", 0x07},
        printf_case{"%04X", {0x560}, "0560", 0x07}, printf_case{"%5c|", {'x'}, "x|", 0x07},
        // Unrecognised conversions print '?' and the character; no argument is taken.
        printf_case{"%%%s", {"a"}, "?%a", 0x07}, printf_case{"%q%5q", {}, "?q?q", 0x07},
        printf_case{"%0-5d", {3}, "?-5d", 0x07}, printf_case{"%.2d %+d", {1, 2}, "?.2d ?+d", 0x07},
        // A format that ends inside a directive ends the output.
        printf_case{"abc%", {}, "abc", 0x07}, printf_case{"ab%-05l", {}, "ab", 0x07},
        // Missing arguments read as an empty string and 0.
        printf_case{"[%s%d]", {}, "[0]", 0x07}, printf_case{"[%s]", {5}, "[]", 0x07},
        // Colours: two characters read as hex; the rest is ignored.
        printf_case{"%V", {"0F"}, "", 0x0F}, printf_case{"%V", {"0f"}, "", 0x0F},
        printf_case{"%V", {"08 and more"}, "", 0x08}, printf_case{"%V", {"F"}, "", 0x0F},
        printf_case{"%V", {"1E"}, "", 0x1E}, printf_case{"%V", {"zz"}, "", 0x00},
        printf_case{"%v", {'c'}, "", 0x0C}, printf_case{"%v", {'g'}, "", 0x00}));

TEST(ColorPrintfCells, ColourAppliesToCharactersButNotToTabs) {
  fake_console con;
  niblo::current_color = 0x07;
  niblo::color_printf("a%V\tb%vc", {"0C", '9'});
  EXPECT_EQ(rstrip(con.row(1)), "a      bc");
  // The tab's six blanks keep the attribute applied last, not the new colour.
  EXPECT_EQ(attrs_of(con, 1, 9), "07 07 07 07 07 07 07 0C 09");
  EXPECT_EQ(niblo::current_color, 0x09);
}

TEST(ColorPrintfCells, LineFeedStartsTheNextRowAndScrollsAtTheBottom) {
  fake_console con;
  niblo::current_color = 0x0A;
  con.go_to(5, 24);
  niblo::color_printf("%c%s", {'\n', "x\ny"});
  // The line feed of %c moves to column 1 of row 25; the next one scrolls.
  EXPECT_EQ(rstrip(con.row(24)), "x");
  EXPECT_EQ(rstrip(con.row(25)), "y");
  EXPECT_EQ(con.x(), 2);
  EXPECT_EQ(con.y(), 25);
  // The row the scroll uncovered is blank in the attribute applied last.
  EXPECT_EQ(con.at(10, 25).attr, 0x0A);
}

TEST(ColorPrintfCells, OutputStartsAtTheCursorAndWrapsAtTheLastColumn) {
  fake_console con;
  niblo::current_color = 0x07;
  con.go_to(79, 3);
  niblo::color_printf("%s", {"abcd"});
  EXPECT_EQ(con.row(3).substr(78), "ab");
  EXPECT_EQ(rstrip(con.row(4)), "cd");
  EXPECT_EQ(con.x(), 3);
  EXPECT_EQ(con.y(), 4);
}

// ---- animations -------------------------------------------------------------------------

struct wave_case {
  const char* name;
  int group_size;
  int flags;
  int frames;
  const char* attrs;  // of "abcdef" after the last frame
};

void PrintTo(const wave_case& c, std::ostream* os) { *os << c.name; }

class Wave : public ::testing::TestWithParam<wave_case> {};

TEST_P(Wave, ColoursTheTextByGroupsAndReturnsToItsStart) {
  const wave_case& c = GetParam();
  fake_console con;
  con.go_to(3, 5);
  con.polls_before_key = c.frames;
  niblo::animate_text("abcdef", c.group_size, niblo::ANIM_WAVE | c.flags);
  EXPECT_EQ(con.row(5).substr(0, 9), "  abcdef ");
  std::string attrs;
  for (int x = 3; x < 9; ++x) {
    attrs += "0123456789ABCDEF"[con.at(x, 5).attr & 0xF];
  }
  EXPECT_EQ(attrs, c.attrs);
  EXPECT_EQ(con.x(), 3);
  EXPECT_EQ(con.y(), 5);
  EXPECT_TRUE(con.hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Console, Wave,
    ::testing::Values(
        // Colour string 1 is f787f787f87f787; string 2 is 123456789ABCDEF.
        wave_case{"PairsOfOneColour", 2, niblo::ANIM_COLORS_1, 1, "FF7788"},
        wave_case{"StepsRightWithTheFrames", 2, niblo::ANIM_COLORS_1 | niblo::ANIM_WAVE_RIGHT, 2,
                  "77FF77"},
        wave_case{"StepsLeftWithoutTheRightFlag", 1, niblo::ANIM_COLORS_2, 2, "234567"},
        wave_case{"StringOneWinsOverTwo", 1, niblo::ANIM_COLORS_1 | niblo::ANIM_COLORS_2, 1,
                  "F787F7"},
        wave_case{"GroupOfZeroTakesTheSecondDigit", 0, niblo::ANIM_COLORS_2, 1, "222222"},
        wave_case{"NegativeGroupTakesTheFirstDigit", -3, niblo::ANIM_COLORS_2, 1, "111111"},
        wave_case{"GroupAsLongAsTheTextIsOneColour", 6, niblo::ANIM_COLORS_2, 1, "111111"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Slide, AKeyDuringTheSlideBlanksThePromptColumnsOnly) {
  fake_console con;
  con.go_to(1, 7);
  // The cycle's own test, then frames 0 to 2, then the key.
  con.polls_before_key = 4;
  niblo::animate_text("NIBLO v1.99 b", 4, niblo::ANIM_COLORS_1);
  EXPECT_TRUE(con.hidden);
  EXPECT_TRUE(con.std_out.empty()) << "no prompt character is typed";
  // Frame 2 printed "NI" from column 78; columns 1 to 67 are blanked, the rest stays.
  EXPECT_EQ(con.row(7).substr(66), std::string(11, ' ') + "NI ");
  EXPECT_EQ(con.x(), 1);
  EXPECT_EQ(con.y(), 7);
}

// ---- small routines ---------------------------------------------------------------------

TEST(RotateText, MovesOneCharacterAroundTheEnds) {
  const struct {
    const char* in;
    int direction;
    const char* out;
  } cases[] = {{"abc", -1, "bca"}, {"abc", 1, "cab"}, {"abc", 0, "abc"}, {"abc", 2, "abc"},
               {"", -1, ""},       {"", 1, ""},       {"a", 1, "a"},     {"ab", -1, "ba"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    char* r = niblo::rotate_text(s.data(), c.direction);
    EXPECT_EQ(r, s.data());
    EXPECT_EQ(std::string(r), c.out) << c.in << " by " << c.direction;
  }
}

TEST(CountLines, CountsLineFeeds) {
  const struct {
    const char* text;
    int lines;
  } cases[] = {{"", 0}, {"no newline", 0}, {"one\ntwo\n", 2}, {"one\ntwo", 1}, {"\n\n\n", 3}};
  for (const auto& c : cases) EXPECT_EQ(niblo::count_lines(c.text), c.lines) << c.text;
  // The help body needs no padding: the usage text fills rows 2 to 24 by itself.
  EXPECT_EQ(niblo::count_lines(niblo::usage_text), 23);
}

TEST(Draws, FollowTheClassicGenerator) {
  // Seeding discards one draw, so seed 1 gives the well-known 130, 10982, 1090, 11656.
  const struct {
    std::uint32_t seed;
    std::vector<int> draws;
  } cases[] = {{1, {130, 10982, 1090, 11656}},
               {0, {346, 130, 10982}},
               {1234567890, {6149, 16333, 6851}},
               {0xFFFFFFFFu, {561, 22046, 20874}}};
  for (const auto& c : cases) {
    niblo::seed_draws(c.seed);
    std::vector<int> got;
    for (std::size_t i = 0; i < c.draws.size(); ++i) got.push_back(niblo::draw());
    EXPECT_EQ(got, c.draws) << "seed " << c.seed;
  }
}

TEST(Draws, PickTheCreditTextAndTheSlideRow) {
  for (int d : {0, 23, 100, 123, 32723}) {
    EXPECT_STREQ(niblo::pick_credit(d), niblo::credit_texts[1]) << d;
  }
  for (int d : {24, 99, 124, 32767}) {
    EXPECT_STREQ(niblo::pick_credit(d), niblo::credit_texts[0]) << d;
  }
  const struct {
    int draw;
    int row;
  } rows[] = {{0, 24}, {1, 1}, {23, 23}, {24, 24}, {25, 1}, {32767, 7}};
  for (const auto& r : rows) EXPECT_EQ(niblo::slide_row(r.draw), r.row) << r.draw;
  for (const char* credit : niblo::credit_texts) EXPECT_EQ(std::string(credit).size(), 29u);
}

}  // namespace
