// Standard output's writes and its end, through the C library on every system.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.hpp"

namespace niblo::platform {

namespace {

// Only the program's own thread writes standard output and describes its errors.
std::string description(int err) {
  return err != 0 ? std::strerror(err) : "write error";  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

bool write_stdout(const void* bytes, std::size_t n, std::string& why) {
  errno = 0;
  if (std::fwrite(bytes, 1, n, stdout) == n) return true;
  why = description(errno);
  return false;
}

bool finish_stdout(std::string& why) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  why = description(errno);
  return false;
}

}  // namespace niblo::platform
