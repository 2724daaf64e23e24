// POSIX console: the controlling terminal (/dev/tty), driven with VT/ANSI sequences and
// termios. Generic UNIX calls only.
//
// A terminal cannot be read back like the Win32 screen buffer, so the layer keeps the
// cursor itself and asks the terminal (a cursor position report) only when something else
// may have moved it: at the first use, and after standard output wrote to the same
// terminal. Whatever the layer changes in the terminal (input mode, cursor visibility,
// colours) is put back by con_close, at exit, and on the signals that end or stop the
// program.
#include "platform/console_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/platform.hpp"
#include "platform/posix/fatal_signals.hpp"
#include "platform/terminal_keys.hpp"

namespace niblo::platform {

namespace {

// The terminal's own colours stand for the attribute a Windows console usually starts
// with: light grey on black.
constexpr std::uint8_t terminal_attr = 0x07;
// How long a lone ESC waits for the rest of an escape sequence before it counts as the
// Escape key. Terminals send a sequence in one write, so this is only a safety margin.
constexpr int escape_wait_ms = 40;
// How long a cursor position report may take; a terminal that does not answer is asked
// no more, and the layer relies on its own count.
constexpr int report_wait_ms = 1500;

// What the signal handlers read: plain globals set before any handler is installed.
volatile sig_atomic_t tty_fd = -1;
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t cursor_hidden = 0;
volatile sig_atomic_t colour_used = 0;
volatile sig_atomic_t status_shown = 0;  // a status line stands on the cursor's row
struct termios saved_mode;
struct termios raw_mode;

struct console_state {
  bool tried = false;
  bool open = false;
  bool no_color = false;
  bool stdout_here = false;  // standard output is this same terminal
  bool handlers = false;
  bool reports_work = true;
  bool dead = false;  // input reached end of file or failed: nothing more to wait for
  std::uint8_t attr = terminal_attr;
  int x = 1;
  int y = 1;
  bool position_known = false;
  std::string input;     // bytes read and not yet decoded into keys
  std::deque<int> keys;  // decoded key codes, scan codes after their 0
  std::string out;       // output gathered by one service call
};

console_state con;

// ---- raw output -------------------------------------------------------------------------

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void flush_out() {
  if (!con.out.empty()) write_all(tty_fd, con.out.data(), con.out.size());
  con.out.clear();
}

void put_number(int v) { con.out += std::to_string(v); }

}  // namespace

// ---- putting the terminal back ---------------------------------------------------------

// Async-signal-safe: only write() and tcsetattr() on what the globals hold. CAN first
// cancels an escape sequence the interrupted program may have been in the middle of. The
// handlers of the signals that end the program (signals_posix.cpp) call it.
void posix::restore_terminal() {
  const int fd = tty_fd;
  if (fd < 0) return;
  if (status_shown) {
    static const char blank[] = "\r\x1b[K";
    write_all(fd, blank, sizeof blank - 1);
  }
  if (colour_used) {
    static const char reset[] = "\x18\x1b[0m";
    write_all(fd, reset, sizeof reset - 1);
  }
  if (cursor_hidden) {
    static const char show[] = "\x18\x1b[?25h";
    write_all(fd, show, sizeof show - 1);
  }
  if (raw_active) ::tcsetattr(fd, TCSANOW, &saved_mode);
}

namespace {

void install_handler(int sig, void (*handler)(int));

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  posix::restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Stops here until the shell continues the program; then the screen state comes back.
  // The program's own thread runs this handler; the reading thread never takes the signal.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // NOLINT(concurrency-mt-unsafe)
  install_handler(sig, on_stop_signal);
  const int fd = tty_fd;
  if (fd >= 0) {
    if (raw_active) ::tcsetattr(fd, TCSANOW, &raw_mode);
    if (cursor_hidden) {
      static const char hide[] = "\x1b[?25l";
      write_all(fd, hide, sizeof hide - 1);
    }
  }
  errno = saved_errno;
}

void install_handler(int sig, void (*handler)(int)) {
  struct sigaction old;
  if (::sigaction(sig, nullptr, &old) != 0) return;
  // A signal the caller chose to ignore (nohup, a background job) stays ignored.
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// Installed before the first change to the terminal, so that nothing is changed that a
// signal could leave behind.
void guard_terminal() {
  if (con.handlers) return;
  con.handlers = true;
  posix::guard_fatal_signals();
  install_handler(SIGTSTP, on_stop_signal);
}

void at_exit() { con_close(); }

// Non-canonical, no echo: each key press can be read at once. Ctrl-C keeps its signal, and
// output processing stays, so standard output's line feeds still start a new line.
void enter_raw() {
  if (raw_active || !con.open) return;
  guard_terminal();
  if (::tcgetattr(tty_fd, &saved_mode) != 0) return;
  raw_mode = saved_mode;
  raw_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  raw_mode.c_cc[VMIN] = 1;
  raw_mode.c_cc[VTIME] = 0;
  if (::tcsetattr(tty_fd, TCSANOW, &raw_mode) == 0) raw_active = 1;
}

// ---- size and colours ------------------------------------------------------------------

void screen_size(int& w, int& h) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  w = 80;
  h = 25;
  if (con.open && ::ioctl(tty_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    w = ws.ws_col;
    h = ws.ws_row;
  }
}

// The attribute byte numbers its colour bits blue, green, red; ANSI numbers them red,
// green, blue. The intensity bit selects the bright half of the 16 colours.
int ansi_index(int nibble) {
  return ((nibble & 4) ? 1 : 0) | ((nibble & 2) ? 2 : 0) | ((nibble & 1) ? 4 : 0);
}

// Sets the terminal's pen to the current attribute. The terminal's own colours stand for
// 0x07, and its own background for black, so the screens look right on a light terminal
// as well. Returns true when a colour was set that end_colour() must take back.
bool begin_colour() {
  if (con.no_color || con.attr == terminal_attr) return false;
  guard_terminal();
  const int fg = con.attr & 0x0F;
  const int bg = (con.attr >> 4) & 0x0F;
  con.out += "\x1b[0;";
  put_number((fg & 8) ? 90 + ansi_index(fg) : 30 + ansi_index(fg));
  con.out += ';';
  put_number(bg == 0 ? 49 : ((bg & 8) ? 100 + ansi_index(bg) : 40 + ansi_index(bg)));
  con.out += 'm';
  colour_used = 1;
  return true;
}

// Standard output shares the terminal and keeps the terminal's own colours.
void end_colour(bool set) {
  if (set) con.out += "\x1b[0m";
}

// ---- keys --------------------------------------------------------------------------------

// Waits up to timeout_ms (-1: for ever) for input and appends what is there. False when
// nothing came; marks the input dead when it ended or failed.
bool read_input(int timeout_ms) {
  if (con.dead) return false;
  struct pollfd p;
  p.fd = tty_fd;
  p.events = POLLIN;
  p.revents = 0;
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR && timeout_ms < 0);
  if (r <= 0) return false;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(tty_fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    con.dead = true;
    return false;
  }
  con.input.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Takes whatever input is there without waiting, and gives an unfinished escape sequence
// a moment to complete.
void gather_keys() {
  while (read_input(0)) {
  }
  decode_terminal_keys(con.input, false, con.keys);
  if (!con.input.empty()) {
    read_input(escape_wait_ms);
    decode_terminal_keys(con.input, true, con.keys);
  }
}

// ---- cursor --------------------------------------------------------------------------------

// Finds "ESC [ row ; col R" in the input, takes it out and stores the position.
bool take_position_report() {
  std::string& in = con.input;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\x1b' || i + 1 >= in.size() || in[i + 1] != '[') continue;
    std::size_t j = i + 2;
    int row = 0;
    int col = 0;
    int* target = &row;
    bool digits = false;
    bool separator = false;
    for (; j < in.size(); ++j) {
      const char c = in[j];
      if (c >= '0' && c <= '9') {
        if (*target < 100000) *target = *target * 10 + (c - '0');
        digits = true;
      } else if (c == ';' && !separator) {
        separator = true;
        target = &col;
      } else {
        break;
      }
    }
    if (j < in.size() && in[j] == 'R' && separator && digits) {
      in.erase(i, j + 1 - i);
      con.y = row > 0 ? row : 1;
      con.x = col > 0 ? col : 1;
      return true;
    }
  }
  return false;
}

void learn_position() {
  if (con.position_known || !con.open) return;
  con.position_known = true;
  if (!con.reports_work) return;
  enter_raw();
  flush_out();
  static const char ask[] = "\x1b[6n";
  write_all(tty_fd, ask, sizeof ask - 1);
  const std::uint64_t deadline = monotonic_ms() + report_wait_ms;
  for (;;) {
    if (take_position_report()) return;
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline || con.dead) break;
    read_input(static_cast<int>(deadline - now));
  }
  // No answer: keep counting from where the layer believes the cursor is.
  con.reports_work = false;
}

// One row down; at the last row the terminal scrolls (IND keeps the column and fills the
// new row with the pen's background).
void line_down(int h) {
  con.out +=
      "\x1b"
      "D";
  if (con.y < h) ++con.y;
}

}  // namespace

// ---- services ------------------------------------------------------------------------------

bool con_open() {
  if (con.tried) return con.open;
  con.tried = true;
  int fd;
  do {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  if (::isatty(fd) != 1) {
    ::close(fd);
    return false;
  }
  tty_fd = fd;
  con.open = true;
  std::string value;
  con.no_color = get_env("NO_COLOR", value) && !value.empty();
  // /dev/tty names no device of its own, so standard output is compared by session: a
  // terminal whose session is ours is the controlling terminal. When that cannot be told,
  // the layer takes it for the same terminal, which costs no more than a few questions.
  if (::isatty(STDOUT_FILENO) == 1) {
    const pid_t sid = ::tcgetsid(STDOUT_FILENO);
    con.stdout_here = sid < 0 || sid == ::getsid(0);
  }
  std::atexit(at_exit);
  return true;
}

void con_close() {
  if (!con.open) return;
  flush_out();
  // A key that ended a screen is left unread by design; it must not reach the shell.
  if (raw_active) ::tcflush(tty_fd, TCIFLUSH);
  posix::restore_terminal();
  raw_active = 0;
  cursor_hidden = 0;
  colour_used = 0;
  status_shown = 0;
  const int fd = tty_fd;
  tty_fd = -1;
  con.open = false;
  ::close(fd);
}

std::uint8_t con_get_attr() { return con.attr; }

void con_set_attr(std::uint8_t attr) { con.attr = attr; }

int con_width() {
  int w, h;
  screen_size(w, h);
  return w;
}

int con_height() {
  int w, h;
  screen_size(w, h);
  return h;
}

int con_where_x() {
  learn_position();
  return con.x;
}

int con_where_y() {
  learn_position();
  return con.y;
}

void con_goto(int x, int y) {
  if (!con.open) return;
  int w, h;
  screen_size(w, h);
  if (x < 1 || x > w || y < 1 || y > h) return;
  con.out += "\x1b[";
  put_number(y);
  con.out += ';';
  put_number(x);
  con.out += 'H';
  flush_out();
  con.x = x;
  con.y = y;
  con.position_known = true;
}

void con_clear_screen() {
  if (!con.open) return;
  const bool set = begin_colour();
  con.out += "\x1b[H\x1b[2J";
  end_colour(set);
  flush_out();
  con.x = 1;
  con.y = 1;
  con.position_known = true;
}

void con_clear_eol() {
  if (!con.open) return;
  const bool set = begin_colour();
  con.out += "\x1b[K";
  end_colour(set);
  flush_out();
}

void con_write(const char* text, std::size_t n) {
  if (!con.open || n == 0) return;
  learn_position();
  int w, h;
  screen_size(w, h);
  if (con.x > w) con.x = w;
  if (con.y > h) con.y = h;
  const bool utf8 = locale_is_utf8();
  const bool set = begin_colour();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line_down(h);
    } else if (c == '\r') {
      con.out += '\r';
      con.x = 1;
    } else {
      // Control bytes would be taken as commands by the terminal, and a lone byte above
      // 0x7F is no character in UTF-8; both show as '?'.
      const bool plain = c >= 0x20 && c != 0x7f && !(utf8 && c >= 0x80);
      con.out += plain ? static_cast<char>(c) : '?';
      if (++con.x > w) {
        // The terminal would hold the cursor in the last column until the next character;
        // the console moves on at once, so the cursor shows where the next one goes.
        con.out += '\r';
        con.x = 1;
        line_down(h);
      }
    }
  }
  end_colour(set);
  flush_out();
}

void con_hide_cursor() {
  if (!con.open) return;
  guard_terminal();
  cursor_hidden = 1;
  con.out += "\x1b[?25l";
  flush_out();
}

bool con_key_waiting() {
  if (!con.open) return true;
  if (!con.keys.empty()) return true;
  enter_raw();
  gather_keys();
  return !con.keys.empty() || con.dead;
}

int con_read_key() {
  if (!con.open) return 0;
  enter_raw();
  while (con.keys.empty()) {
    if (con.dead) return 0;
    read_input(-1);
    decode_terminal_keys(con.input, false, con.keys);
    if (con.keys.empty() && !con.input.empty()) {
      read_input(escape_wait_ms);
      decode_terminal_keys(con.input, true, con.keys);
    }
  }
  const int key = con.keys.front();
  con.keys.pop_front();
  return key;
}

void con_stdout_written() {
  if (con.stdout_here) con.position_known = false;
}

void con_show_status(const char* text, std::size_t n) {
  if (!con.open) return;
  guard_terminal();
  const bool utf8 = locale_is_utf8();
  con.out += '\r';
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = c >= 0x20 && c != 0x7f && !(utf8 && c >= 0x80);
    con.out += plain ? static_cast<char>(c) : '?';
  }
  // Blanks what a longer text or the row's own text left behind the new one.
  con.out += "\x1b[K";
  flush_out();
  status_shown = 1;
  con.x = static_cast<int>(n) + 1;
}

void con_clear_status() {
  if (!status_shown || !con.open) return;
  con.out += "\r\x1b[K";
  flush_out();
  status_shown = 0;
  con.x = 1;
}

}  // namespace niblo::platform
