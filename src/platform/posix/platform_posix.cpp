// POSIX implementation of the platform services: generic UNIX calls only (Linux first).
#include "platform/platform.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace niblo::platform {

namespace {

// The most recent error. Process-wide, like errno itself: it describes the last call the
// process made, not the run.
// The program's own errors have no errno of their own; they are kept apart so that
// error_text() can describe them. 0 means "use last_errno".
int last_errno = 0;
const char* own_error_message = nullptr;

void record_errno() {
  last_errno = errno;
  own_error_message = nullptr;
}

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

std::string error_text() {
  if (own_error_message != nullptr) return own_error_message;
  return std::strerror(last_errno);
}

void set_error(own_error e) {
  switch (e) {
    case own_error::is_directory: last_errno = EISDIR; own_error_message = nullptr; break;
    case own_error::not_found: last_errno = ENOENT; own_error_message = nullptr; break;
    case own_error::no_space: last_errno = ENOSPC; own_error_message = nullptr; break;
    case own_error::io: last_errno = EIO; own_error_message = nullptr; break;
    case own_error::file_empty: own_error_message = "file is empty"; break;
  }
}

bool error_is_exists() { return own_error_message == nullptr && last_errno == EEXIST; }

bool error_is_denied() {
  return own_error_message == nullptr &&
         (last_errno == EACCES || last_errno == EPERM || last_errno == EROFS);
}

// ---- file -------------------------------------------------------------------------------

file::~file() { close(); }

file::file(file&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool file::open(const std::string& path, open_mode mode) {
  close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case open_mode::read: flags |= O_RDONLY; break;
    case open_mode::read_write: flags |= O_RDWR; break;
    case open_mode::create_new: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case open_mode::create_truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    record_errno();
    return false;
  }
  // A directory opens read-only on POSIX; it is never a file to work on.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    set_error(own_error::is_directory);
    return false;
  }
  handle_ = fd;
  return true;
}

bool file::is_open() const { return handle_ >= 0; }

bool file::close() {
  if (handle_ < 0) return true;
  const int rc = ::close(fd_of(handle_));
  handle_ = -1;
  if (rc != 0 && errno != EINTR) {
    record_errno();
    return false;
  }
  return true;
}

std::int64_t file::read(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_of(handle_), p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

std::int64_t file::pread(void* buf, std::size_t n, std::int64_t pos) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_of(handle_), p + got, n - got,
                              static_cast<off_t>(pos) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

bool file::write(const void* buf, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd_of(handle_), p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return false;
    }
    if (r == 0) {
      set_error(own_error::no_space);
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool file::pwrite(const void* buf, std::size_t n, std::int64_t pos) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pwrite(fd_of(handle_), p, n, static_cast<off_t>(pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return false;
    }
    if (r == 0) {
      set_error(own_error::no_space);
      return false;
    }
    p += r;
    pos += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool file::seek(std::int64_t pos) {
  if (::lseek(fd_of(handle_), static_cast<off_t>(pos), SEEK_SET) < 0) {
    record_errno();
    return false;
  }
  return true;
}

std::int64_t file::tell() {
  const off_t r = ::lseek(fd_of(handle_), 0, SEEK_CUR);
  if (r < 0) {
    record_errno();
    return -1;
  }
  return static_cast<std::int64_t>(r);
}

std::int64_t file::size() {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) {
    record_errno();
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool file::sync() {
  if (::fsync(fd_of(handle_)) != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool file::set_size(std::int64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_of(handle_), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool file::get_time(file_time& t) {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) {
    record_errno();
    return false;
  }
  t.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  t.nanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return true;
}

bool file::set_time(const file_time& t) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;  // the access time is not ours to change
  ts[1].tv_sec = static_cast<time_t>(t.seconds);
  ts[1].tv_nsec = t.nanoseconds;
  if (::futimens(fd_of(handle_), ts) != 0) {
    record_errno();
    return false;
  }
  return true;
}

void file::advise_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

// ---- attributes -------------------------------------------------------------------------

std::int64_t attribute_word(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return -1;
  }
  if (S_ISDIR(st.st_mode)) return 0x10;
  if ((st.st_mode & S_IWUSR) == 0) return 0x1;
  return 0x80;
}

saved_attributes save_attributes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return {};
  }
  return {static_cast<std::uint32_t>(st.st_mode & 07777), true};
}

bool restore_attributes(const std::string& path, const saved_attributes& a) {
  if (!a.valid) return false;
  if (::chmod(path.c_str(), static_cast<mode_t>(a.value)) != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool clear_readonly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return false;
  }
  if (S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWUSR) != 0) return true;
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool reset_attributes(const std::string& path) { return clear_readonly(path); }

bool copy_owner(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    record_errno();
    return false;
  }
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
    record_errno();
    return false;
  }
  return true;
}

// ---- names and directories ----------------------------------------------------------------

bool file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    set_error(own_error::is_directory);
    return false;
  }
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    record_errno();
    return false;
  }
  return true;
}

bool sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    record_errno();
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) record_errno();
  ::close(fd);
  return ok;
}

bool same_filesystem(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

std::string resolve_links(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string r(real);
  std::free(real);
  return r;
}

std::string current_directory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) {
      record_errno();
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string program_path(const char* argv0) {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return argv0 != nullptr ? std::string(argv0) : std::string();
}

bool get_env(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  value = v;
  return true;
}

// ---- streams and locale -----------------------------------------------------------------

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void set_binary_stdio() {}

bool locale_is_utf8() {
  const char* cs = ::nl_langinfo(CODESET);
  if (cs == nullptr) return false;
  return std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0;
}

// ---- clocks -----------------------------------------------------------------------------

std::uint64_t monotonic_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_until_ms(std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline) return;
    const std::uint64_t left = deadline - now;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000u);
    ts.tv_nsec = static_cast<long>((left % 1000u) * 1000000u);
    ::nanosleep(&ts, nullptr);
  }
}

std::int64_t calendar_seconds() { return static_cast<std::int64_t>(::time(nullptr)); }

}  // namespace niblo::platform
