// A library preloaded into the program under test to make reads of one file fail, as a
// failing disk would: NIBLO_FAIL_READ="name:offset" makes every read of a file whose path
// ends in "/name" stop short at `offset` and then fail with EIO. NIBLO_FAIL_READ_AFTER=
// "name:count" lets `count` reads of such a file through and fails every later one with
// EIO; NIBLO_END_READ_AFTER="name:count" makes every later one find the end of the file,
// as a file cut meanwhile would. NIBLO_SLOW_READ=
// "name:ms" makes every read of such a file wait `ms` milliseconds first, as a slow disk
// or network share would. NIBLO_CHANGE_AT_READ="name:count" changes such a file for real
// just before its read number `count` (from 0) as someone else would meanwhile, at a moment
// no clock decides, as NIBLO_CHANGE_TO says: a number of bytes cuts or grows it to that
// size (truncate), "flip:offset" inverts the byte at that offset, and "replace" renames the
// file of its path with ".new" added over it. The reads are counted over all threads, so a
// file of more than one block can meet the change in another order from run to run: give
// it files that one read and its end take whole. Reads of other files are passed through
// untouched.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// True when fd is the file whose path ends in "/" and the first `name_len` bytes of
// `name`; its path then in `path`.
bool is_named(int fd, const char* name, size_t name_len, char (&path)[PATH_MAX]) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return false;
  path[len] = '\0';
  const size_t path_len = static_cast<size_t>(len);
  return path_len > name_len && path[path_len - name_len - 1] == '/' &&
         strncmp(path + path_len - name_len, name, name_len) == 0;
}

// The number behind the name when fd is the file named in the environment variable
// `variable` ("name:number"), else -1.
long long setting_for(int fd, const char* variable) {
  const char* setting = getenv(variable);
  if (setting == nullptr) return -1;
  const char* colon = strrchr(setting, ':');
  char path[PATH_MAX];
  if (colon == nullptr || !is_named(fd, setting, static_cast<size_t>(colon - setting), path)) {
    return -1;
  }
  return atoll(colon + 1);
}

long long fault_offset(int fd) { return setting_for(fd, "NIBLO_FAIL_READ"); }

// Reads of the named files so far, across threads.
std::atomic<long long> reads_seen{0};

// -1 (errno EIO) when the read must fail, 0 when it must find the end, else 1.
int after_count(int fd) {
  const long long fail_after = setting_for(fd, "NIBLO_FAIL_READ_AFTER");
  const long long end_after = setting_for(fd, "NIBLO_END_READ_AFTER");
  if (fail_after < 0 && end_after < 0) return 1;
  const long long seen = reads_seen++;
  if (fail_after >= 0 && seen >= fail_after) {
    errno = EIO;
    return -1;
  }
  if (end_after >= 0 && seen >= end_after) return 0;
  return 1;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Reads of the file NIBLO_CHANGE_AT_READ names so far, across threads.
std::atomic<long long> change_reads_seen{0};

void change_if_due(int fd) {
  const long long at = setting_for(fd, "NIBLO_CHANGE_AT_READ");
  if (at < 0 || change_reads_seen++ != at) return;
  const char* how = getenv("NIBLO_CHANGE_TO");
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t len = readlink(link, path, sizeof path - 1);
  if (how == nullptr || len <= 0) abort();
  path[len] = '\0';
  const int saved = errno;
  if (strcmp(how, "replace") == 0) {
    char fresh[PATH_MAX + 8];
    snprintf(fresh, sizeof fresh, "%s.new", path);
    if (rename(fresh, path) != 0) abort();
  } else if (strncmp(how, "flip:", 5) == 0) {
    // Through the system's own calls, never the ones of this library.
    static auto real_pread = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    static auto real_pwrite = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const off64_t where = atoll(how + 5);
    const int w = open(path, O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    if (w < 0 || real_pread(w, &byte, 1, where) != 1) abort();
    byte = static_cast<unsigned char>(~byte);
    if (real_pwrite(w, &byte, 1, where) != 1) abort();
    close(w);
  } else if (truncate(path, atoll(how)) != 0) {
    abort();
  }
  errno = saved;
}

void wait_if_slow(int fd) {
  const long long ms = setting_for(fd, "NIBLO_SLOW_READ");
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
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

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  change_if_due(fd);
  wait_if_slow(fd);
  const int counted = after_count(fd);
  if (counted <= 0) return counted;
  const ssize_t n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n));
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t pos) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  change_if_due(fd);
  wait_if_slow(fd);
  const int counted = after_count(fd);
  if (counted <= 0) return counted;
  const ssize_t n = allowed(fd, pos, count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n), pos);
}

ssize_t pread(int fd, void* buf, size_t count, off_t pos) { return pread64(fd, buf, count, pos); }

}  // extern "C"
