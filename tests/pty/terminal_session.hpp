// Runs the program on a pseudo-terminal of 80x25, as its controlling terminal, and keeps a
// terminal emulator (libvterm) fed with everything it writes, so that a test reads the
// screen as a user would see it: characters, colours and the cursor. The emulator's answers
// (cursor position reports) go back to the program like a real terminal's.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace niblo_test {

struct cell {
  char ch = ' ';
  int fg = -1;  // palette index 0..15; -1 the terminal's default colour
  int bg = -1;
};

class terminal_session {
 public:
  static constexpr int cols = 80;
  static constexpr int rows = 25;

  terminal_session();
  ~terminal_session();
  terminal_session(const terminal_session&) = delete;
  terminal_session& operator=(const terminal_session&) = delete;

  // False (with the reason in error()) when no pseudo-terminal can be had here.
  bool open();
  const std::string& error() const { return error_; }

  // Starts the program. env: names to set (an empty value removes the name).
  // stdout_path: standard output goes to this file instead of the terminal.
  bool start(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {},
             const std::string& stdout_path = "");

  // Feeds the emulator until pred holds or the time is up (a generous bound, not a timing
  // expectation). Returns pred's last answer.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the program to end; false when it did not within the time.
  bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  int wait_status() const { return status_; }
  pid_t pid() const { return pid_; }

  void send(const std::string& bytes);

  // 1-based, as the program counts.
  std::string row(int y);
  cell at(int x, int y);
  bool cursor_visible() const { return cursor_visible_; }
  void cursor(int& x, int& y);

  // The terminal's mode as the line discipline holds it.
  struct termios mode();
  // The mode the terminal had before the program started.
  const struct termios& initial_mode() const { return initial_; }

  // Text of the whole screen, for failure messages.
  std::string dump();

 private:
  void pump(int wait_ms);

  int master_ = -1;
  int slave_ = -1;  // kept open so the line discipline outlives the program
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursor_visible_ = true;
  struct termios initial_ {};
  std::string error_;
};

// A name pattern for mkstemp or mkdtemp in the temporary directory (TMPDIR where it is
// set, else /tmp): "DIR/PREFIX-XXXXXX".
inline std::string temp_pattern(const std::string& prefix) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
}

// A new file of the test's own in the temporary directory, holding `contents`: its path,
// or "" when it could not be made.
inline std::string scratch_file(const std::string& contents = "") {
  std::string path = temp_pattern("niblo-pty");
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  const bool written =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  if (!written) {
    std::remove(path.c_str());
    return "";
  }
  return path;
}

}  // namespace niblo_test
