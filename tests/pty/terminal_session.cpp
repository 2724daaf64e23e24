/*
 * Runs the program under test on a pseudo-terminal and keeps a libvterm emulator of its screen, so
 * tests can read rows, cells, colours and the cursor. open() must come before start(): it makes
 * the pty pair, sets the window size and an interactive mode kept as the initial mode, and builds
 * the emulator. start() forks a child whose controlling terminal and standard streams are the
 * pty's slave end. Output reaches the emulator only through pump(), which wait_for(), running()
 * and wait_exit() call, so reads of the screen see only what was pumped.
 */
#include "terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace niblo_test {

namespace {

// Returns 1 for every property but stores only cursor visibility, into the bool given as user
// data.
int settermprop_cb(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    *static_cast<bool*>(user) = val->boolean != 0;
  }
  return 1;
}

// Maps a colour to the numbers the tests compare: -1 for the terminal's default, the palette index
// for an indexed colour (15 stays 15), and 1000 for any other colour.
int color_index(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return 1000;  // a colour the program never sets
}

}  // namespace

terminal_session::terminal_session() = default;

// A child not yet reaped is killed and waited for, so no test leaves a process behind.
terminal_session::~terminal_session() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (vt_ != nullptr) vterm_free(vt_);
}

// Each failure records error_ and returns false; descriptors already opened are closed by the
// destructor.
bool terminal_session::open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error_ = std::string("grantpt/unlockpt: ") + std::strerror(errno);
    return false;
  }
  const char* name = ::ptsname(master_);
  if (name == nullptr) {
    error_ = "ptsname failed";
    return false;
  }
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error_ = std::string("open ") + name + ": " + std::strerror(errno);
    return false;
  }
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(master_, TIOCSWINSZ, &ws);
  ::tcgetattr(slave_, &initial_);
  // The usual mode of an interactive terminal, whatever the pty started with.
  initial_.c_lflag |= ICANON | ECHO | ISIG;
  initial_.c_iflag |= ICRNL;
  // OPOST with ONLCR turns a written newline into carriage return plus newline, so the emulator's
  // cursor goes back to column 1; the mode is then read back so initial_ holds what the driver
  // kept.
  initial_.c_oflag |= OPOST | ONLCR;
  ::tcsetattr(slave_, TCSANOW, &initial_);
  ::tcgetattr(slave_, &initial_);

  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // Static so the table outlives this call, since libvterm keeps the pointer.
  static VTermScreenCallbacks callbacks{};
  callbacks.settermprop = settermprop_cb;
  vterm_screen_set_callbacks(screen_, &callbacks, &cursor_visible_);
  vterm_screen_reset(screen_, 1);
  return true;
}

// argv points into argv_text, and the child uses it after fork. The parent returns true once fork
// succeeds; a failed open or execv shows only as exit status 126 or 127.
bool terminal_session::start(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             const std::string& stdout_path) {
  std::vector<std::string> argv_text;
  argv_text.push_back(NIBLO_BINARY);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string slave_name = ::ptsname(master_);

  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // A session of its own, whose controlling terminal is the pty.
    ::setsid();
    // Ignored signals stay ignored across execv, so defaults are restored for tests that send
    // SIGTERM.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, SIG_DFL);
    const int fd = ::open(slave_name.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    // Only standard output is redirected, after the terminal dup, so input and standard error stay
    // on the pty.
    if (!stdout_path.empty()) {
      const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) ::_exit(126);
      ::dup2(out, 1);
      ::close(out);
    }
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    // Applied after NO_COLOR is cleared and TERM set, so a case can set them again; an empty value
    // unsets the name.
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return true;
}

// At most one read of 4096 bytes per call, waiting up to wait_ms; further output waits for the
// next call.
void terminal_session::pump(int wait_ms) {
  struct pollfd p {};
  p.fd = master_;
  p.events = POLLIN;
  if (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN) != 0) {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) vterm_input_write(vt_, buf, static_cast<size_t>(n));
  }
  // The emulator's answers (a cursor position report) go back as typed input.
  char reply[256];
  size_t r;
  while ((r = vterm_output_read(vt_, reply, sizeof reply)) > 0) {
    send(std::string(reply, r));
  }
}

// Once reaped, status_ is kept and later calls return false without another waitpid.
bool terminal_session::running() {
  if (exited_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
    // Whatever it wrote last is still on its way.
    for (int i = 0; i < 20; ++i) pump(5);
    return false;
  }
  return true;
}

bool terminal_session::wait_for(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // The predicate is tried once more at the deadline, so a state reached by the last pump still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    pump(10);
  }
}

bool terminal_session::wait_exit(std::chrono::milliseconds timeout) {
  return wait_for([this] { return !running(); }, timeout);
}

// Short writes are resumed and EINTR retried; any other error drops the rest of the bytes.
void terminal_session::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

cell terminal_session::at(int x, int y) {
  VTermScreenCell c;
  VTermPos pos;
  pos.row = y - 1;
  pos.col = x - 1;
  cell out;
  if (vterm_screen_get_cell(screen_, pos, &c) == 0) return out;
  // A blank cell reads as a space and a non-ASCII character as '?', so row() gives one char per
  // column.
  out.ch = c.chars[0] == 0 ? ' ' : static_cast<char>(c.chars[0] < 0x80 ? c.chars[0] : '?');
  out.fg = color_index(c.fg, true);
  out.bg = color_index(c.bg, false);
  return out;
}

std::string terminal_session::row(int y) {
  std::string text;
  for (int x = 1; x <= cols; ++x) text += at(x, y).ch;
  return text;
}

void terminal_session::cursor(int& x, int& y) {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  x = pos.col + 1;
  y = pos.row + 1;
}

struct termios terminal_session::mode() {
  struct termios t {};
  ::tcgetattr(slave_, &t);
  return t;
}

// Each row is prefixed with its number right-aligned to two places and a bar, e.g. " 3|".
std::string terminal_session::dump() {
  std::string text;
  for (int y = 1; y <= rows; ++y) {
    char label[8];
    std::snprintf(label, sizeof label, "%2d|", y);
    text += label;
    text += row(y);
    text += "|\n";
  }
  return text;
}

}  // namespace niblo_test
