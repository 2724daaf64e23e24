// The banner, the help screen and the pause as a user at a terminal sees them: NIBLO runs
// on an 80x25 pseudo-terminal that is its controlling terminal, and the screen is read
// back from a terminal emulator. Every wait is for a screen state, with a generous bound.
//
// Pressing Shift (or Ctrl, or Alt) alone sends no bytes to a terminal, so there is nothing
// to type for it here; what it must not do, end a screen, is checked as "nothing ends the
// banner until a key arrives": a whole slide and prompt cycle runs without input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "cli/cmdline.hpp"
#include "console/animation.hpp"
#include "terminal_session.hpp"

namespace {

using niblo_test::scratch_file;
using niblo_test::terminal_session;
using namespace std::chrono_literals;

constexpr int bright_white = 15;
constexpr int dark_grey = 8;
constexpr int terminal_colour = -1;  // the terminal's own colours stand for light grey

const char banner_text[] = "NIBLO v1.99 b";
const char prompt[] = "PRESS KEY 'H' TO SHOW HELP, OR ANY KEY TO CLOSE THIS PROGRAAMM...";

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> usage_lines() {
  std::vector<std::string> lines;
  std::istringstream in(niblo::usage_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#define OPEN_OR_SKIP(session)                                                           \
  do {                                                                                  \
    if (!(session).open()) GTEST_SKIP() << "no pseudo-terminal: " << (session).error(); \
  } while (0)

// The terminal as the program found it: line editing, echo, a visible cursor.
void expect_terminal_restored(terminal_session& s) {
  const struct termios now = s.mode();
  const struct termios& before = s.initial_mode();
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN),
            before.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_EQ(now.c_iflag & (ICRNL | IXON), before.c_iflag & (ICRNL | IXON));
  EXPECT_TRUE(s.cursor_visible()) << "the cursor was left hidden";
}

void expect_exit_status(terminal_session& s, int status) {
  ASSERT_TRUE(s.wait_exit()) << "still running:\n" << s.dump();
  ASSERT_TRUE(WIFEXITED(s.wait_status())) << "ended by signal " << WTERMSIG(s.wait_status());
  EXPECT_EQ(WEXITSTATUS(s.wait_status()), status);
}

// The slid text on row y, somewhere right of column 1 (a frame of the slide).
bool sliding_on(terminal_session& s, int y) {
  const std::size_t at = s.row(y).find(banner_text);
  return at != std::string::npos && at > 0;
}

bool help_layout(terminal_session& s) {
  static const std::regex banner_row(
      R"(NIBLO v1\.99 b \[ \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d \]  .+ 0x0560)");
  if (!std::regex_match(rstrip(s.row(1)), banner_row)) return false;
  const auto lines = usage_lines();
  for (int y = 2; y <= 24; ++y) {
    if (rstrip(s.row(y)) != lines[static_cast<std::size_t>(y - 2)]) return false;
  }
  const std::string credit = s.row(25).substr(1, 29);
  return s.at(1, 25).ch == ' ' &&
         (credit == niblo::credit_texts[0] || credit == niblo::credit_texts[1]);
}

std::vector<int> credit_colours(terminal_session& s, int x0, int y) {
  std::vector<int> fg;
  for (int x = x0; x < x0 + 29; ++x) fg.push_back(s.at(x, y).fg);
  return fg;
}

// True once the colours were seen to step one group (two characters) towards the end.
auto moved_towards_end(terminal_session& s, int x0, int y) {
  return [&s, x0, y, previous = credit_colours(s, x0, y)]() mutable {
    const auto now = credit_colours(s, x0, y);
    if (now == previous) return false;
    bool shifted = true;
    for (std::size_t i = 2; i < now.size(); ++i) shifted = shifted && now[i] == previous[i - 2];
    previous = now;
    return shifted;
  };
}

// ---- the help screen --------------------------------------------------------------------

struct help_case {
  const char* name;
  std::vector<std::string> args;  // empty: the banner first
  std::string key_on_banner;      // the key that opens help from the banner
  bool no_color;
};

void PrintTo(const help_case& c, std::ostream* os) { *os << c.name; }

class HelpScreen : public ::testing::TestWithParam<help_case> {};

TEST_P(HelpScreen, ShowsUsageAndAMovingCreditLineUntilAKey) {
  const help_case& c = GetParam();
  terminal_session s;
  OPEN_OR_SKIP(s);
  std::vector<std::pair<std::string, std::string>> env;
  if (c.no_color) env.emplace_back("NO_COLOR", "1");
  ASSERT_TRUE(s.start(c.args, env));
  if (!c.key_on_banner.empty()) {
    ASSERT_TRUE(s.wait_for([&] { return sliding_on(s, 1); })) << s.dump();
    s.send(c.key_on_banner);
  }
  ASSERT_TRUE(s.wait_for([&] { return help_layout(s); })) << s.dump();
  EXPECT_FALSE(s.cursor_visible());

  for (int x = 1; x <= static_cast<int>(rstrip(s.row(1)).size()); ++x) {
    if (s.at(x, 1).ch == ' ') continue;
    EXPECT_EQ(s.at(x, 1).fg, c.no_color ? terminal_colour : dark_grey)
        << "banner row, column " << x;
  }
  for (int y = 2; y <= 24; ++y) {
    EXPECT_EQ(s.at(2, y).fg, terminal_colour) << "usage text row " << y;
  }
  if (c.no_color) {
    // Let a few frames pass: the wave never brings a colour.
    s.wait_for([] { return false; }, 700ms);
    for (int fg : credit_colours(s, 2, 25)) EXPECT_EQ(fg, terminal_colour);
  } else {
    EXPECT_TRUE(s.wait_for(moved_towards_end(s, 2, 25))) << s.dump();
    const auto colours = credit_colours(s, 2, 25);
    EXPECT_EQ(std::set<int>(colours.begin(), colours.end()),
              (std::set<int>{bright_white, terminal_colour, dark_grey}));
  }

  s.send("q");
  expect_exit_status(s, 0);
  EXPECT_TRUE(help_layout(s)) << "the screen stays as it was:\n" << s.dump();
  EXPECT_EQ(s.at(31, 25).ch, ' ') << "the key was echoed";
  // The cursor is back at the start of the credit line.
  int x = 0;
  int y = 0;
  s.cursor(x, y);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 25);
  expect_terminal_restored(s);
}

INSTANTIATE_TEST_SUITE_P(Terminal, HelpScreen,
                         ::testing::Values(help_case{"FromBannerWithUpperH", {}, "H", false},
                                           help_case{"FromBannerWithLowerH", {}, "h", false},
                                           help_case{"HelpRequest", {"-?"}, "", false},
                                           help_case{"HelpRequestWithoutColour", {"-h"}, "", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the banner -------------------------------------------------------------------------

TEST(Banner, NothingEndsItUntilAKeyArrives) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  ASSERT_TRUE(s.start({}));
  ASSERT_TRUE(s.wait_for([&] { return sliding_on(s, 1); })) << s.dump();
  EXPECT_FALSE(s.cursor_visible());
  const std::size_t at = s.row(1).find(banner_text);
  std::set<int> colours;
  for (std::size_t i = 0; i < sizeof banner_text - 1; ++i) {
    if (banner_text[i] != ' ') colours.insert(s.at(static_cast<int>(at + i) + 1, 1).fg);
  }
  for (int fg : colours) {
    EXPECT_TRUE(fg == bright_white || fg == terminal_colour || fg == dark_grey) << fg;
  }

  // The prompt is typed over the slid text from column 1, then the row is blanked.
  ASSERT_TRUE(s.wait_for([&] { return s.row(1).rfind(prompt, 0) == 0; })) << s.dump();
  ASSERT_TRUE(s.wait_for([&] { return rstrip(s.row(1).substr(0, 67)).empty(); })) << s.dump();
  ASSERT_TRUE(s.running());
  // The next cycle slides in on a row of its own.
  ASSERT_TRUE(s.wait_for([&] {
    for (int y = 1; y <= 25; ++y) {
      if (s.row(y).find('N') != std::string::npos) return true;
    }
    return false;
  })) << s.dump();

  s.send("x");
  expect_exit_status(s, 0);
  EXPECT_FALSE(help_layout(s));
  expect_terminal_restored(s);
}

struct closing_key {
  const char* name;
  std::string bytes;
};

void PrintTo(const closing_key& c, std::ostream* os) { *os << c.name; }

class BannerKey : public ::testing::TestWithParam<closing_key> {};

TEST_P(BannerKey, EndsTheRunWithoutHelp) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  ASSERT_TRUE(s.start({}));
  ASSERT_TRUE(s.wait_for([&] { return sliding_on(s, 1); })) << s.dump();
  s.send(GetParam().bytes);
  expect_exit_status(s, 0);
  // The slide stopped at once; its row is blanked over the prompt's columns.
  EXPECT_TRUE(rstrip(s.row(1).substr(0, 67)).empty()) << s.dump();
  for (int y = 2; y <= 25; ++y) EXPECT_TRUE(rstrip(s.row(y)).empty()) << s.dump();
  expect_terminal_restored(s);
}

INSTANTIATE_TEST_SUITE_P(Terminal, BannerKey,
                         ::testing::Values(closing_key{"Letter", "x"}, closing_key{"Enter", "\r"},
                                           closing_key{"CursorUp", "\x1b[A"},
                                           closing_key{"F5", "\x1b[15~"},
                                           closing_key{"Escape", "\x1b"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Banner, TermSignalRestoresTheTerminal) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  ASSERT_TRUE(s.start({}));
  ASSERT_TRUE(s.wait_for([&] { return sliding_on(s, 1) && !s.cursor_visible(); })) << s.dump();
  ::kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFSIGNALED(s.wait_status()));
  EXPECT_EQ(WTERMSIG(s.wait_status()), SIGTERM);
  expect_terminal_restored(s);
}

// ---- standard output elsewhere ------------------------------------------------------------

// What the program wrote to a file.
std::string read_whole(const char* path) {
  std::string written;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
    std::fclose(f);
  }
  return written;
}

TEST(HelpOutput, RedirectedOutputLeavesTheScreensOnTheTerminal) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  const std::string file = scratch_file();
  ASSERT_FALSE(file.empty());
  const char* const path = file.c_str();
  ASSERT_TRUE(s.start({"-?"}, {}, path));
  // The banner row on the terminal; the usage text went to the file, so the credit line
  // shimmers where the cursor stood: column 1 of row 2.
  ASSERT_TRUE(s.wait_for([&] {
    const std::string credit = s.row(2).substr(0, 29);
    return s.row(1).rfind(banner_text, 0) == 0 &&
           (credit == niblo::credit_texts[0] || credit == niblo::credit_texts[1]);
  })) << s.dump();
  EXPECT_TRUE(s.wait_for(moved_towards_end(s, 1, 2))) << s.dump();
  s.send(" ");
  expect_exit_status(s, 0);
  EXPECT_EQ(read_whole(path), std::string(niblo::usage_text) + " ");
  std::remove(path);
  expect_terminal_restored(s);
}

// ---- --help: plain text, wherever standard output goes ------------------------------------

std::string plain_help() { return std::string(niblo::usage_text) + "\n" + niblo::additions_text; }

// No key is ever sent: a run that waited for one would not end.
TEST(PlainHelp, OnTheTerminalIsPrintedAndWaitsForNoKey) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  ASSERT_TRUE(s.start({"--help"}));
  expect_exit_status(s, 0);
  // The text scrolled as plain lines do: its last lines fill rows 1 to 24 in the
  // terminal's own colours, and the cursor waits on the empty row below them.
  std::vector<std::string> lines;
  std::istringstream in(plain_help());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 24U);
  // Whatever is still on its way to the screen.
  s.wait_for([&] { return rstrip(s.row(24)) == lines.back(); });
  for (int y = 1; y <= 24; ++y) {
    const std::string& want = lines[lines.size() - 24 + static_cast<std::size_t>(y - 1)];
    EXPECT_EQ(rstrip(s.row(y)), want) << "row " << y << ":\n" << s.dump();
    for (int x = 1; x <= static_cast<int>(want.size()); ++x) {
      EXPECT_EQ(s.at(x, y).fg, terminal_colour) << "row " << y << ", column " << x;
    }
  }
  EXPECT_TRUE(rstrip(s.row(25)).empty()) << s.dump();
  int x = 0;
  int y = 0;
  s.cursor(x, y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 25);
  expect_terminal_restored(s);
}

// `niblo --help > file` and `niblo --help | less` on a terminal: the text goes to standard
// output whole, and the terminal is left alone.
TEST(PlainHelp, RedirectedGoesWholeToTheFileAndDrawsNothing) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  const std::string file = scratch_file();
  ASSERT_FALSE(file.empty());
  const char* const path = file.c_str();
  ASSERT_TRUE(s.start({"--help"}, {}, path));
  expect_exit_status(s, 0);
  EXPECT_EQ(read_whole(path), plain_help());
  std::remove(path);
  for (int y = 1; y <= terminal_session::rows; ++y) {
    EXPECT_TRUE(rstrip(s.row(y)).empty()) << "row " << y << ":\n" << s.dump();
  }
  int x = 0;
  int y = 0;
  s.cursor(x, y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  expect_terminal_restored(s);
}

// ---- the pause ------------------------------------------------------------------------------

TEST(Pause, WaitsForAKeyAndWipesItsPrompt) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  const std::string file = scratch_file("abc");
  ASSERT_FALSE(file.empty());
  const char* const path = file.c_str();
  ASSERT_TRUE(s.start({std::string("-s") + path, "-m:text", "find:b", "-p"}));
  int prompt_row = 0;
  ASSERT_TRUE(s.wait_for([&] {
    for (int y = 1; y <= 25; ++y) {
      if (s.row(y).find("Press any key to continue...") != std::string::npos) prompt_row = y;
    }
    return prompt_row != 0;
  })) << s.dump();
  // It waits: a whole second passes without an end.
  EXPECT_FALSE(s.wait_for([&] { return !s.running(); }, 1s));
  s.send("k");
  ASSERT_TRUE(s.wait_exit()) << s.dump();
  ASSERT_TRUE(WIFEXITED(s.wait_status()));
  EXPECT_NE(WEXITSTATUS(s.wait_status()), 1);
  EXPECT_TRUE(rstrip(s.row(prompt_row)).empty()) << "prompt not wiped:\n" << s.dump();
  std::remove(path);
  expect_terminal_restored(s);
}

TEST(Pause, IsSkippedAfterAnError) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  ASSERT_TRUE(s.start({"-p", "-m:text", "find:x"}));
  expect_exit_status(s, 1);
  for (int y = 1; y <= 25; ++y) EXPECT_EQ(s.row(y).find("Press any key"), std::string::npos);
  expect_terminal_restored(s);
}

}  // namespace
