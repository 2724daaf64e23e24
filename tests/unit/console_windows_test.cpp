// The console services on a real Win32 console: what they write is read back from the
// screen buffer cell by cell, and key presses are put into the console's input queue as
// the keyboard would. The tests need a console of their own; without one (standard
// streams redirected, no console window) they are skipped. Under wine a pseudo-terminal
// gives the program such a console. Windows only.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/console_io.hpp"

namespace niblo {
namespace {

namespace pc = platform;

HANDLE open_device(const char* name) {
  return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// A handler installed before the layer's, so it runs after it (the last installed runs
// first): while a test takes the events it answers them, and the test program goes on
// where a program would end.
HANDLE event_seen = nullptr;
volatile LONG take_events = 0;

BOOL WINAPI test_handler(DWORD) {
  if (take_events == 0) return FALSE;
  ::SetEvent(event_seen);
  return TRUE;
}

class WindowsConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    event_seen = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(test_handler, TRUE);
    // The colours are what these tests read back.
    ::SetEnvironmentVariableA("NO_COLOR", nullptr);
    out_ = open_device("CONOUT$");
    in_ = open_device("CONIN$");
  }
  static void TearDownTestSuite() {
    ::SetConsoleCtrlHandler(test_handler, FALSE);
    if (event_seen != nullptr) ::CloseHandle(event_seen);
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
    if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
  }
  void SetUp() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out_ == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(out_, &info) ||
        !pc::con_open()) {
      // The run on a pseudo-terminal sets NIBLO_CONSOLE_TESTS: there a missing console
      // is a fault, not a reason to skip.
      if (std::getenv("NIBLO_CONSOLE_TESTS") != nullptr) FAIL() << "no console";
      GTEST_SKIP() << "no console";
    }
    w_ = pc::con_width();
    h_ = pc::con_height();
    ASSERT_EQ(w_, info.dwSize.X);
    ASSERT_EQ(h_, info.dwSize.Y);
    ::FlushConsoleInputBuffer(in_);
  }

  // The characters of row y from column x on, n of them (1-based).
  static std::string text_at(int x, int y, int n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterA(out_, s.data(), static_cast<DWORD>(n),
                                  COORD{static_cast<SHORT>(x - 1), static_cast<SHORT>(y - 1)},
                                  &got);
    s.resize(got);
    return s;
  }
  static std::vector<WORD> attrs_at(int x, int y, int n) {
    std::vector<WORD> a(static_cast<std::size_t>(n), 0);
    DWORD got = 0;
    ::ReadConsoleOutputAttribute(out_, a.data(), static_cast<DWORD>(n),
                                 COORD{static_cast<SHORT>(x - 1), static_cast<SHORT>(y - 1)}, &got);
    a.resize(got);
    return a;
  }
  static std::pair<int, int> cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    ::GetConsoleScreenBufferInfo(out_, &info);
    return {info.dwCursorPosition.X + 1, info.dwCursorPosition.Y + 1};
  }

  static INPUT_RECORD key(WORD vk, WORD scan, char ch, bool down, WORD repeat = 1) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = repeat;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.wVirtualScanCode = scan;
    r.Event.KeyEvent.uChar.AsciiChar = ch;
    return r;
  }
  static void type(const std::vector<INPUT_RECORD>& records) {
    DWORD done = 0;
    ASSERT_TRUE(
        ::WriteConsoleInputA(in_, records.data(), static_cast<DWORD>(records.size()), &done));
    ASSERT_EQ(done, records.size());
  }
  static DWORD queued() {
    DWORD n = 0;
    ::GetNumberOfConsoleInputEvents(in_, &n);
    return n;
  }

  static HANDLE out_;
  static HANDLE in_;
  int w_ = 0;
  int h_ = 0;
};

HANDLE WindowsConsole::out_ = INVALID_HANDLE_VALUE;
HANDLE WindowsConsole::in_ = INVALID_HANDLE_VALUE;

TEST_F(WindowsConsole, WritesInTheAttributeWithLineFeedCarriageReturnAndWrap) {
  pc::con_set_attr(0x1E);
  for (int y = 2; y <= 6; ++y) {
    pc::con_goto(1, y);
    pc::con_clear_eol();
  }
  pc::con_goto(3, 2);
  // A line feed keeps the column; a carriage return goes to column 1.
  pc::con_write("ab\ncd\rE", 7);
  EXPECT_EQ(text_at(3, 2, 3), "ab ");
  EXPECT_EQ(text_at(1, 3, 7), "E   cd ");
  EXPECT_EQ(attrs_at(3, 2, 2), (std::vector<WORD>{0x1E, 0x1E}));
  EXPECT_EQ(cursor(), (std::pair<int, int>{2, 3}));
  EXPECT_EQ(pc::con_where_x(), 2);
  EXPECT_EQ(pc::con_where_y(), 3);

  // Past the last column the next character goes to column 1 of the next row, and the
  // cursor shows where the one after it goes.
  pc::con_set_attr(0x2F);
  pc::con_goto(w_ - 1, 4);
  pc::con_write("xyz", 3);
  EXPECT_EQ(text_at(w_ - 1, 4, 2), "xy");
  EXPECT_EQ(text_at(1, 5, 1), "z");
  EXPECT_EQ(attrs_at(1, 5, 1), (std::vector<WORD>{0x2F}));
  EXPECT_EQ(cursor(), (std::pair<int, int>{2, 5}));
  // Bytes above 0x7F and control bytes other than the two are stored as they are.
  pc::con_goto(1, 6);
  pc::con_write("\xC4\x07", 2);
  EXPECT_EQ(text_at(1, 6, 2), "\xC4\x07");
}

TEST_F(WindowsConsole, ALineFeedOnTheLastRowScrollsInTheAttribute) {
  pc::con_set_attr(0x07);
  pc::con_goto(1, h_ - 1);
  pc::con_clear_eol();
  pc::con_write("upper", 5);
  pc::con_goto(1, h_);
  pc::con_clear_eol();
  pc::con_write("lower", 5);
  pc::con_set_attr(0x4A);
  pc::con_write("\n", 1);
  EXPECT_EQ(text_at(1, h_ - 2, 5), "upper");
  EXPECT_EQ(text_at(1, h_ - 1, 5), "lower");
  EXPECT_EQ(text_at(1, h_, 8), std::string(8, ' '));
  EXPECT_EQ(attrs_at(1, h_, 3), (std::vector<WORD>(3, 0x4A)));
  EXPECT_EQ(cursor(), (std::pair<int, int>{6, h_}));
  // A wrap on the last row scrolls the same way and the text goes on in the new row.
  pc::con_goto(w_, h_);
  pc::con_write("pq", 2);
  EXPECT_EQ(text_at(w_, h_ - 1, 1), "p");
  EXPECT_EQ(text_at(1, h_, 2), "q ");
  EXPECT_EQ(cursor(), (std::pair<int, int>{2, h_}));
}

TEST_F(WindowsConsole, ClearsAndIgnoresMovesOutsideTheArea) {
  pc::con_set_attr(0x5C);
  pc::con_clear_screen();
  EXPECT_EQ(cursor(), (std::pair<int, int>{1, 1}));
  EXPECT_EQ(text_at(1, h_, w_), std::string(static_cast<std::size_t>(w_), ' '));
  EXPECT_EQ(attrs_at(1, h_, w_), (std::vector<WORD>(static_cast<std::size_t>(w_), 0x5C)));

  pc::con_set_attr(0x07);
  pc::con_write("0123456789", 10);
  pc::con_goto(4, 1);
  pc::con_set_attr(0x30);
  pc::con_clear_eol();
  EXPECT_EQ(text_at(1, 1, 6), "012   ");
  EXPECT_EQ(attrs_at(3, 1, 2), (std::vector<WORD>{0x07, 0x30}));
  EXPECT_EQ(attrs_at(w_, 1, 1), (std::vector<WORD>{0x30}));
  EXPECT_EQ(cursor(), (std::pair<int, int>{4, 1}));

  const std::pair<int, int> outside[] = {{0, 1}, {w_ + 1, 1}, {1, 0}, {1, h_ + 1}, {-5, -5}};
  for (const auto& [x, y] : outside) {
    pc::con_goto(x, y);
    EXPECT_EQ(cursor(), (std::pair<int, int>{4, 1})) << x << "," << y;
  }
  pc::con_goto(w_, h_);
  EXPECT_EQ(cursor(), (std::pair<int, int>{w_, h_}));
}

TEST_F(WindowsConsole, ModifiersAloneAndReleasesAreNoKeyPresses) {
  type({key(VK_SHIFT, 0x2A, 0, true), key(VK_CONTROL, 0x1D, 0, true), key(VK_MENU, 0x38, 0, true),
        key('A', 0x1E, 'a', false), key(VK_SHIFT, 0x2A, 0, false)});
  EXPECT_FALSE(pc::con_key_waiting());
  // What is no key press is taken out of the queue, so waiting does not let it grow.
  EXPECT_EQ(queued(), 0u);

  type({key(VK_SHIFT, 0x2A, 0, true), key('X', 0x2D, 'X', true), key('X', 0x2D, 'X', false)});
  EXPECT_TRUE(pc::con_key_waiting());
  EXPECT_TRUE(pc::con_key_waiting());  // the press stays waiting
  EXPECT_EQ(pc::con_read_key(), 'X');
  EXPECT_FALSE(pc::con_key_waiting());
}

TEST_F(WindowsConsole, ReadsCharactersAndScanCodesWithTheInputModeKept) {
  struct row {
    const char* what;
    INPUT_RECORD press;
    std::vector<int> keys;
  };
  const row rows[] = {
      {"a letter", key('Q', 0x10, 'q', true), {'q'}},
      {"a byte above 0x7F, sign-extended", key(0, 0, '\xE9', true), {-23}},
      {"a function key: 0, then its scan code", key(VK_F1, 0x3B, 0, true), {0, 0x3B}},
      {"a cursor key", key(VK_LEFT, 0x4B, 0, true), {0, 0x4B}},
      {"a held key repeats", key('Z', 0x2C, 'z', true, 3), {'z', 'z', 'z'}},
      {"Escape", key(VK_ESCAPE, 0x01, '\x1b', true), {27}},
  };
  DWORD mode_before = 0;
  ASSERT_TRUE(::GetConsoleMode(in_, &mode_before));
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    type({key(VK_SHIFT, 0x2A, 0, true), r.press});
    for (int want : r.keys) {
      EXPECT_TRUE(pc::con_key_waiting());
      EXPECT_EQ(pc::con_read_key(), want);
    }
    EXPECT_FALSE(pc::con_key_waiting());
    DWORD mode_after = 0;
    ASSERT_TRUE(::GetConsoleMode(in_, &mode_after));
    EXPECT_EQ(mode_after, mode_before);
  }
}

TEST_F(WindowsConsole, CtrlCShowsTheHiddenCursorAgain) {
  ::ResetEvent(event_seen);
  CONSOLE_CURSOR_INFO before;
  ASSERT_TRUE(::GetConsoleCursorInfo(out_, &before));
  pc::con_hide_cursor();
  take_events = 1;
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_EQ(::WaitForSingleObject(event_seen, 60000), WAIT_OBJECT_0);
  take_events = 0;
  CONSOLE_CURSOR_INFO after;
  ASSERT_TRUE(::GetConsoleCursorInfo(out_, &after));
  EXPECT_EQ(after.bVisible, before.bVisible);
  EXPECT_EQ(after.dwSize, before.dwSize);
}

TEST_F(WindowsConsole, StatusLineStandsOnTheCursorRowAndIsBlankedAgain) {
  pc::con_set_attr(0x07);
  pc::con_goto(1, 7);
  pc::con_clear_eol();
  pc::con_write("progress line", 13);
  pc::con_goto(1, 7);
  // Over the row's own text, from column 1; the cursor stands behind the text.
  pc::con_show_status("12.0 MiB of 40.0 MiB", 20);
  EXPECT_EQ(text_at(1, 7, 22), "12.0 MiB of 40.0 MiB  ");
  EXPECT_EQ(cursor(), (std::pair<int, int>{21, 7}));
  // Drawn again, it stays on its row and a shorter text leaves nothing of the longer.
  pc::con_show_status("9\x01", 2);
  EXPECT_EQ(text_at(1, 7, 22), "9?" + std::string(20, ' '));
  EXPECT_EQ(cursor(), (std::pair<int, int>{3, 7}));
  pc::con_clear_status();
  EXPECT_EQ(text_at(1, 7, w_), std::string(static_cast<std::size_t>(w_), ' '));
  EXPECT_EQ(cursor(), (std::pair<int, int>{1, 7}));
  // Without a status line there is nothing to blank.
  pc::con_write("kept", 4);
  pc::con_clear_status();
  EXPECT_EQ(text_at(1, 7, 4), "kept");
}

// Runs last: closing the console is for good.
TEST_F(WindowsConsole, ZClosingShowsTheHiddenCursorAgain) {
  CONSOLE_CURSOR_INFO before;
  ASSERT_TRUE(::GetConsoleCursorInfo(out_, &before));
  pc::con_hide_cursor();
  CONSOLE_CURSOR_INFO hidden;
  ASSERT_TRUE(::GetConsoleCursorInfo(out_, &hidden));
  EXPECT_FALSE(hidden.bVisible);
  EXPECT_EQ(hidden.dwSize, 1u);
  // A screen ends on a key it leaves waiting.
  type({key('K', 0x25, 'k', true)});
  EXPECT_TRUE(pc::con_key_waiting());
  pc::con_close();
  CONSOLE_CURSOR_INFO after;
  ASSERT_TRUE(::GetConsoleCursorInfo(out_, &after));
  EXPECT_EQ(after.bVisible, before.bVisible);
  EXPECT_EQ(after.dwSize, before.dwSize);
  // The key that ended a screen does not reach whatever reads the console next.
  EXPECT_EQ(queued(), 0u);
  // Closed, the services are those of a program without a console: nothing waits.
  EXPECT_TRUE(pc::con_key_waiting());
  EXPECT_EQ(pc::con_read_key(), 0);
}

}  // namespace
}  // namespace niblo

#endif  // _WIN32
