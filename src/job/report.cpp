#include "job/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/meter.hpp"
#include "platform/platform.hpp"

namespace niblo {

void init_output() {
  platform::set_binary_stdio();
  if (platform::stdout_is_terminal()) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    // Standard output's buffer lives as long as the process's standard output.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
}

void sys_error_report(const std::string& text) {
  // The description must be taken before any output call can disturb the error code.
  sys_error_report(text, platform::error_text());
}

void sys_error_report(const std::string& text, const std::string& why) {
  erase_meter();
  // Keeps the two streams in order when both go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", text.c_str(), why.c_str());
  std::fflush(stderr);
}

void terminate_run() {
  out_text(" * PROGRAMM TERMINATE.\n");
}

// A progress meter on the console is erased before anything else can reach it.
void out_text(const char* text) {
  erase_meter();
  std::fputs(text, stdout);
}
void out_text(const std::string& text) {
  erase_meter();
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void out_bytes(const void* bytes, std::size_t n) {
  erase_meter();
  std::fwrite(bytes, 1, n, stdout);
}

void note_text(const std::string& text) {
  erase_meter();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
void out_flush() { std::fflush(stdout); }

}  // namespace niblo

namespace niblo {

bool out_finish(const std::string& placed) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int err = errno;
  erase_meter();
  const char* why = err != 0 ? std::strerror(err) : "write error";
  if (placed.empty()) {
    std::fprintf(stderr, " * ERROR: standard output: %s\n", why);
  } else {
    // The listing was lost, the change was not: the user learns where the result is.
    std::fprintf(stderr, " * ERROR: standard output: %s; result was saved at %s\n", why,
                 placed.c_str());
  }
  std::fflush(stderr);
  return false;
}

}  // namespace niblo
