// The end of standard output, through the C library on every system.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.hpp"

namespace niblo::platform {

bool finish_stdout(std::string& why) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int err = errno;
  // Only the program's own thread writes standard output and describes its errors.
  why = err != 0 ? std::strerror(err) : "write error";  // NOLINT(concurrency-mt-unsafe)
  return false;
}

}  // namespace niblo::platform
