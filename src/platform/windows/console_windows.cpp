// Windows console: the Win32 console's own screen buffer and input queue, reached through
// CONOUT$ and CONIN$ so that redirected standard streams do not take the screens with
// them. The buffer is read back by the system, so the layer keeps no cursor of its own.
//
// What the layer changes in the console (the cursor's visibility, the input mode while a
// key is read) is put back by con_close, at exit, and by a control handler when Ctrl+C,
// Ctrl+Break or closing the window ends the program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/console_io.hpp"
#include "platform/platform.hpp"

namespace niblo::platform {

namespace {

// A held key repeats in one input record; more presses than this from one record are
// dropped, so a stuck key cannot fill memory.
constexpr DWORD max_repeat = 64;
// Records taken from the input queue in one look.
constexpr DWORD peek_batch = 64;

// What the control handler reads. It runs on a thread of its own: the handles and saved
// states are set before it is installed, and the two flags say what is left to restore;
// whoever takes a flag (InterlockedExchange) restores that thing, so it happens once.
HANDLE out_handle = INVALID_HANDLE_VALUE;
HANDLE in_handle = INVALID_HANDLE_VALUE;
CONSOLE_CURSOR_INFO saved_cursor{};
DWORD saved_in_mode = 0;
volatile LONG cursor_hidden = 0;
volatile LONG mode_changed = 0;
// The row a status line stands on, -1 when none is shown; the control handler blanks it.
volatile LONG status_row = -1;

struct console_state {
  bool tried = false;
  bool open = false;
  bool no_color = false;
  bool input_dead = false;  // no input queue, or reading it failed: nothing to wait for
  bool input_used = false;  // the layer looked at the keys
  bool handler = false;
  WORD start_attr = 0x07;
  std::uint8_t attr = 0x07;
  std::deque<int> keys;  // presses taken from the queue, scan codes after their 0
};

console_state con;

bool buffer_info(CONSOLE_SCREEN_BUFFER_INFO& info) {
  return con.open && ::GetConsoleScreenBufferInfo(out_handle, &info) != FALSE;
}

// The attribute cells are written with: with NO_COLOR, the console's own.
WORD pen() { return con.no_color ? con.start_attr : static_cast<WORD>(con.attr); }

// Blanks the status line's row in the console's own colours; the cursor goes to its start.
void blank_status_row() {
  const LONG row = ::InterlockedExchange(&status_row, -1);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (row < 0 || !::GetConsoleScreenBufferInfo(out_handle, &info)) return;
  const COORD at{0, static_cast<SHORT>(row)};
  DWORD done = 0;
  ::FillConsoleOutputCharacterA(out_handle, ' ', static_cast<DWORD>(info.dwSize.X), at, &done);
  ::FillConsoleOutputAttribute(out_handle, con.start_attr, static_cast<DWORD>(info.dwSize.X), at,
                               &done);
  ::SetConsoleCursorPosition(out_handle, at);
}

void restore_console() {
  blank_status_row();
  if (::InterlockedExchange(&mode_changed, 0) != 0) ::SetConsoleMode(in_handle, saved_in_mode);
  if (::InterlockedExchange(&cursor_hidden, 0) != 0) {
    ::SetConsoleCursorInfo(out_handle, &saved_cursor);
  }
}

BOOL WINAPI on_console_event(DWORD) {
  restore_console();
  // Not handled: the system's own handler ends the program as it would have.
  return FALSE;
}

void guard_console() {
  if (con.handler) return;
  con.handler = true;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void at_exit() { con_close(); }

// A press of Shift, Ctrl or Alt alone (either side) is no key press.
bool modifier_only(WORD vk) {
  switch (vk) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU: return true;
    default: return false;
  }
}

bool is_key_press(const INPUT_RECORD& r) {
  return r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown != FALSE &&
         !modifier_only(r.Event.KeyEvent.wVirtualKeyCode);
}

// The presses one record stands for: the character sign-extended from 8 bits, or 0 and
// the PC scan code for a key without one.
void take_presses(const KEY_EVENT_RECORD& k) {
  DWORD repeat = k.wRepeatCount == 0 ? 1 : k.wRepeatCount;
  if (repeat > max_repeat) repeat = max_repeat;
  const int c = static_cast<signed char>(k.uChar.AsciiChar);
  for (DWORD i = 0; i < repeat; ++i) {
    con.keys.push_back(c);
    if (c == 0) con.keys.push_back(static_cast<int>(k.wVirtualScanCode & 0xFF));
  }
}

// Takes the records that are no key presses off the front of the queue (releases, lone
// modifiers, mouse, focus and size events), so that the queue does not grow while the
// screens wait; true when a key press then stands at the front.
bool press_at_front() {
  for (;;) {
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(in_handle, &count)) {
      con.input_dead = true;
      return false;
    }
    if (count == 0) return false;
    INPUT_RECORD records[peek_batch];
    DWORD got = 0;
    if (!::PeekConsoleInputA(in_handle, records, peek_batch, &got)) {
      con.input_dead = true;
      return false;
    }
    DWORD skip = 0;
    while (skip < got && !is_key_press(records[skip])) ++skip;
    if (skip < got) {
      if (skip == 0) return true;
    } else if (got == 0) {
      return false;
    }
    DWORD dropped = 0;
    if (!::ReadConsoleInputA(in_handle, records, skip, &dropped) || dropped == 0) {
      con.input_dead = true;
      return false;
    }
  }
}

// Moves the cursor one row down in column x; on the last row the buffer scrolls up one
// row and the uncovered row is blank in the pen.
void line_down(SHORT& y, SHORT w, SHORT h) {
  if (y < h - 1) {
    ++y;
    return;
  }
  CHAR_INFO fill;
  fill.Char.AsciiChar = ' ';
  fill.Attributes = pen();
  if (h < 2) {
    DWORD done = 0;
    ::FillConsoleOutputCharacterA(out_handle, ' ', static_cast<DWORD>(w), COORD{0, 0}, &done);
    ::FillConsoleOutputAttribute(out_handle, pen(), static_cast<DWORD>(w), COORD{0, 0}, &done);
    return;
  }
  // Rows 2 to H move to row 1; the last row, which nothing covers then, takes the fill.
  // (A destination above the buffer would say the same, but not every console takes one.)
  const SMALL_RECT below_first{0, 1, static_cast<SHORT>(w - 1), static_cast<SHORT>(h - 1)};
  ::ScrollConsoleScreenBufferA(out_handle, &below_first, nullptr, COORD{0, 0}, &fill);
}

}  // namespace

// ---- services ------------------------------------------------------------------------------

bool con_open() {
  if (con.tried) return con.open;
  con.tried = true;
  HANDLE out =
      ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(out, &info) || info.dwSize.X < 1 || info.dwSize.Y < 1) {
    ::CloseHandle(out);
    return false;
  }
  HANDLE in = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && !::GetConsoleMode(in, &mode)) {
    ::CloseHandle(in);
    in = INVALID_HANDLE_VALUE;
  }
  // Without an input queue the screens still draw; nothing waits for a key.
  con.input_dead = in == INVALID_HANDLE_VALUE;
  if (!::GetConsoleCursorInfo(out, &saved_cursor)) {
    saved_cursor.dwSize = 25;
    saved_cursor.bVisible = TRUE;
  }
  out_handle = out;
  in_handle = in;
  con.start_attr = info.wAttributes;
  con.attr = static_cast<std::uint8_t>(info.wAttributes & 0xFF);
  std::string value;
  con.no_color = get_env("NO_COLOR", value) && !value.empty();
  con.open = true;
  std::atexit(at_exit);
  return true;
}

void con_close() {
  if (!con.open) return;
  restore_console();
  // A key that ended a screen is left unread by design; it must not reach the shell.
  if (con.input_used && in_handle != INVALID_HANDLE_VALUE) ::FlushConsoleInputBuffer(in_handle);
  con.open = false;
  con.keys.clear();
  HANDLE out = out_handle;
  HANDLE in = in_handle;
  out_handle = INVALID_HANDLE_VALUE;
  in_handle = INVALID_HANDLE_VALUE;
  if (con.handler) {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    con.handler = false;
  }
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  ::CloseHandle(out);
}

std::uint8_t con_get_attr() { return con.attr; }

void con_set_attr(std::uint8_t attr) { con.attr = attr; }

int con_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  return buffer_info(info) ? info.dwSize.X : 80;
}

int con_height() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  return buffer_info(info) ? info.dwSize.Y : 25;
}

int con_where_x() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  return buffer_info(info) ? info.dwCursorPosition.X + 1 : 1;
}

int con_where_y() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  return buffer_info(info) ? info.dwCursorPosition.Y + 1 : 1;
}

void con_goto(int x, int y) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!buffer_info(info)) return;
  if (x < 1 || x > info.dwSize.X || y < 1 || y > info.dwSize.Y) return;
  ::SetConsoleCursorPosition(out_handle,
                             COORD{static_cast<SHORT>(x - 1), static_cast<SHORT>(y - 1)});
}

void con_clear_screen() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!buffer_info(info)) return;
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  const COORD origin{0, 0};
  DWORD done = 0;
  ::FillConsoleOutputCharacterA(out_handle, ' ', cells, origin, &done);
  ::FillConsoleOutputAttribute(out_handle, pen(), cells, origin, &done);
  ::SetConsoleCursorPosition(out_handle, origin);
}

void con_clear_eol() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!buffer_info(info)) return;
  const COORD at = info.dwCursorPosition;
  if (at.X >= info.dwSize.X) return;
  const auto cells = static_cast<DWORD>(info.dwSize.X - at.X);
  DWORD done = 0;
  ::FillConsoleOutputCharacterA(out_handle, ' ', cells, at, &done);
  ::FillConsoleOutputAttribute(out_handle, pen(), cells, at, &done);
}

void con_write(const char* text, std::size_t n) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (n == 0 || !buffer_info(info)) return;
  const SHORT w = info.dwSize.X;
  const SHORT h = info.dwSize.Y;
  SHORT x = info.dwCursorPosition.X < w ? info.dwCursorPosition.X : static_cast<SHORT>(w - 1);
  SHORT y = info.dwCursorPosition.Y < h ? info.dwCursorPosition.Y : static_cast<SHORT>(h - 1);
  const WORD attr = pen();
  std::vector<WORD> attrs;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      line_down(y, w, h);
      ++i;
      continue;
    }
    if (c == '\r') {
      x = 0;
      ++i;
      continue;
    }
    // The characters up to a control byte or the end of the row go out in one call; they
    // are stored as they are, in the console's code page.
    std::size_t run = 0;
    while (i + run < n && text[i + run] != '\n' && text[i + run] != '\r' &&
           static_cast<std::size_t>(x) + run < static_cast<std::size_t>(w)) {
      ++run;
    }
    const COORD at{x, y};
    DWORD done = 0;
    attrs.assign(run, attr);
    ::WriteConsoleOutputCharacterA(out_handle, text + i, static_cast<DWORD>(run), at, &done);
    ::WriteConsoleOutputAttribute(out_handle, attrs.data(), static_cast<DWORD>(run), at, &done);
    i += run;
    x = static_cast<SHORT>(x + static_cast<SHORT>(run));
    if (x >= w) {
      x = 0;
      line_down(y, w, h);
    }
  }
  ::SetConsoleCursorPosition(out_handle, COORD{x, y});
}

void con_hide_cursor() {
  if (!con.open) return;
  guard_console();
  CONSOLE_CURSOR_INFO hidden;
  hidden.dwSize = 1;
  hidden.bVisible = FALSE;
  ::InterlockedExchange(&cursor_hidden, 1);
  ::SetConsoleCursorInfo(out_handle, &hidden);
}

bool con_key_waiting() {
  if (!con.open) return true;
  if (!con.keys.empty() || con.input_dead) return true;
  con.input_used = true;
  return press_at_front() || con.input_dead;
}

int con_read_key() {
  if (!con.open) return 0;
  if (con.keys.empty() && !con.input_dead) {
    con.input_used = true;
    DWORD mode = 0;
    const bool have_mode = ::GetConsoleMode(in_handle, &mode) != FALSE;
    if (have_mode) {
      // Raw for the one read: no echo, no line editing, no wait for Enter. Ctrl+C is a
      // key then, so the handler is there for closing the window only.
      guard_console();
      saved_in_mode = mode;
      ::InterlockedExchange(&mode_changed, 1);
      ::SetConsoleMode(in_handle, 0);
    }
    while (con.keys.empty()) {
      INPUT_RECORD r;
      DWORD got = 0;
      if (!::ReadConsoleInputA(in_handle, &r, 1, &got) || got == 0) {
        con.input_dead = true;
        break;
      }
      if (is_key_press(r)) take_presses(r.Event.KeyEvent);
    }
    if (have_mode && ::InterlockedExchange(&mode_changed, 0) != 0) {
      ::SetConsoleMode(in_handle, mode);
    }
  }
  if (con.keys.empty()) return 0;
  const int key = con.keys.front();
  con.keys.pop_front();
  return key;
}

// The console knows its cursor: nothing to learn again.
void con_stdout_written() {}

void con_show_status(const char* text, std::size_t n) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!buffer_info(info)) return;
  guard_console();
  const LONG shown = status_row;
  const SHORT y = shown >= 0 ? static_cast<SHORT>(shown) : info.dwCursorPosition.Y;
  const auto w = static_cast<std::size_t>(info.dwSize.X);
  std::string row(text, n < w ? n : w);
  for (char& c : row) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  row.resize(w, ' ');
  const COORD at{0, y};
  DWORD done = 0;
  ::WriteConsoleOutputCharacterA(out_handle, row.data(), static_cast<DWORD>(w), at, &done);
  ::FillConsoleOutputAttribute(out_handle, con.start_attr, static_cast<DWORD>(w), at, &done);
  const SHORT x = static_cast<SHORT>(n < w ? n : w - 1);
  ::SetConsoleCursorPosition(out_handle, COORD{x, y});
  ::InterlockedExchange(&status_row, y);
}

void con_clear_status() {
  if (!con.open || status_row < 0) return;
  blank_status_row();
}

}  // namespace niblo::platform
