// A library preloaded into the program under test to make reads of one file fail, as a
// failing disk would: NIBLO_FAIL_READ="name:offset" makes every read of a file whose path
// ends in "/name" stop short at `offset` and then fail with EIO. NIBLO_FAIL_READ_AFTER=
// "name:count" lets `count` reads of such a file through and fails every later one with
// EIO; NIBLO_END_READ_AFTER="name:count" makes every later one find the end of the file,
// as a file cut meanwhile would. NIBLO_SLOW_READ=
// "name:ms" makes every read of such a file wait `ms` milliseconds first, as a slow disk
// or network share would. Reads of other files are passed through untouched.
//
// Two change the file itself at a chosen read, as another program that writes it during
// the run would, at a moment no clock decides: NIBLO_CUT_BEFORE_READ="name:count:length"
// cuts the file to `length` bytes just before read number `count` of it (counted from 0),
// and NIBLO_FLIP_BEFORE_READ="name:count:offset" inverts the byte at `offset` there. The
// reads are counted over all threads, so a file of more than one block can meet them in
// another order from run to run: give them files that one read and its end take whole.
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

void wait_if_slow(int fd) {
  const long long ms = setting_for(fd, "NIBLO_SLOW_READ");
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A change of the file made once, before the read it names ("name:count:number").
struct change_at_read {
  const char* variable;
  std::atomic<long long> seen{0};
  // The number when fd is the named file and this is read `count` of it; its path in `path`.
  bool due(int fd, char (&path)[PATH_MAX], long long& number) {
    const char* setting = getenv(variable);
    if (setting == nullptr) return false;
    const char* last = strrchr(setting, ':');
    if (last == nullptr || last == setting) return false;
    const char* middle = last - 1;
    while (middle > setting && *middle != ':') --middle;
    if (*middle != ':' || !is_named(fd, setting, static_cast<size_t>(middle - setting), path)) {
      return false;
    }
    number = atoll(last + 1);
    return seen++ == atoll(middle + 1);
  }
};

change_at_read cut_read{"NIBLO_CUT_BEFORE_READ"};
change_at_read flip_read{"NIBLO_FLIP_BEFORE_READ"};

// Another program's writes: through the system's own calls, never the ones above, and
// with errno left as the read found it.
void change_before_read(int fd) {
  static auto real_pread = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  static auto real_pwrite = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const int saved = errno;
  char path[PATH_MAX];
  long long number = 0;
  if (cut_read.due(fd, path, number) && truncate(path, static_cast<off_t>(number)) != 0) {
    perror("read_fault: cut");
  }
  if (flip_read.due(fd, path, number)) {
    const int w = open(path, O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    if (w < 0 || real_pread(w, &byte, 1, number) != 1) {
      perror("read_fault: flip");
    } else {
      byte = static_cast<unsigned char>(~byte);
      if (real_pwrite(w, &byte, 1, number) != 1) perror("read_fault: flip");
    }
    if (w >= 0) close(w);
  }
  errno = saved;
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
  change_before_read(fd);
  wait_if_slow(fd);
  const int counted = after_count(fd);
  if (counted <= 0) return counted;
  const ssize_t n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n));
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t pos) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  change_before_read(fd);
  wait_if_slow(fd);
  const int counted = after_count(fd);
  if (counted <= 0) return counted;
  const ssize_t n = allowed(fd, pos, count);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<size_t>(n), pos);
}

ssize_t pread(int fd, void* buf, size_t count, off_t pos) { return pread64(fd, buf, count, pos); }

}  // extern "C"
