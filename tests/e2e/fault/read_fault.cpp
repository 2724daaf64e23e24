// A library preloaded into the program under test to make reads of one file fail, as a
// failing disk would: NIBLO_FAIL_READ="name:offset" makes every read of a file whose path
// ends in "/name" stop short at `offset` and then fail with EIO. Reads of other files are
// passed through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The failing offset when fd is the file named in the environment, else -1.
long long fault_offset(int fd) {
  const char* setting = getenv("NIBLO_FAIL_READ");
  if (setting == nullptr) return -1;
  const char* colon = strrchr(setting, ':');
  if (colon == nullptr) return -1;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return -1;
  path[len] = '\0';
  const size_t name_len = static_cast<size_t>(colon - setting);
  const size_t path_len = static_cast<size_t>(len);
  if (path_len <= name_len || path[path_len - name_len - 1] != '/' ||
      strncmp(path + path_len - name_len, setting, name_len) != 0) {
    return -1;
  }
  return atoll(colon + 1);
}

// How many of `count` bytes at `pos` may be read; -1 (errno EIO) when none may.
ssize_t allowed(int fd, long long pos, size_t count) {
  const long long limit = fault_offset(fd);
  if (limit < 0 || pos + static_cast<long long>(count) <= limit) return static_cast<ssize_t>(count);
  if (pos >= limit) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(limit - pos);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n));
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t pos) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  const ssize_t n = allowed(fd, pos, count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n), pos);
}

ssize_t pread(int fd, void* buf, size_t count, off_t pos) {
  return pread64(fd, buf, count, pos);
}

}  // extern "C"
