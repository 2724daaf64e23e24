// POSIX implementation of the platform services: generic UNIX calls only (Linux first).
#include "platform/platform.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>  // FICLONE
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>  // fstatfs
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace niblo::platform {

namespace {

// The most recent error. Process-wide, like errno itself: it describes the last call the
// process made, not the run.
// The program's own errors have no errno of their own; they are kept apart so that
// error_text() can describe them. 0 means "use last_errno". Each thread keeps its own: a
// read-ahead thread's failure is handed over with current_error() and restore_error().
thread_local int last_errno = 0;
thread_local const char* own_error_message = nullptr;

void record_errno() {
  last_errno = errno;
  own_error_message = nullptr;
}

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

file_time time_of(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

void fill_status(const struct stat& st, file_status& s) {
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified = time_of(st.st_mtim);
  s.changed = time_of(st.st_ctim);
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  s.owner = static_cast<std::uint32_t>(st.st_uid);
  s.group = static_cast<std::uint32_t>(st.st_gid);
}

// A directory, FIFO, socket or device found where a file was expected: recorded as the
// error that tells the user why it is not one. False for a regular file.
bool refuse_non_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return false;
  set_error(S_ISDIR(st.st_mode) ? own_error::is_directory : own_error::not_regular);
  return true;
}

// True for a file of a file system whose files the kernel makes up as they are read
// (Linux: proc, sysfs, debugfs, tracefs): they call themselves regular, give a size that
// means nothing, and a read of one may never end (/proc/kmsg, trace_pipe).
bool made_up_by_kernel(int fd) {
#ifdef __linux__
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<std::int64_t>(fs.f_type);
  for (const std::int64_t made_up : {PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC}) {
    if (type == made_up) return true;
  }
  return false;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

std::string error_text() { return describe(current_error()); }

std::string describe(const error_record& e) {
  if (e.own != nullptr) return e.own;
  // strerror's text is copied at once, and only the program's own thread describes errors.
  return std::strerror(static_cast<int>(e.code));  // NOLINT(concurrency-mt-unsafe)
}

namespace {

// The system's own number for each error the program finds itself, where the system has
// one; the others are the program's own texts.
int errno_of(own_error e) {
  switch (e) {
    case own_error::is_directory: return EISDIR;
    case own_error::not_found:
    case own_error::dir_not_found: return ENOENT;
    case own_error::not_directory: return ENOTDIR;
    case own_error::no_space: return ENOSPC;
    case own_error::io: return EIO;
    case own_error::too_large: return EFBIG;
    case own_error::no_memory: return ENOMEM;
    case own_error::not_regular:
    case own_error::file_empty: return 0;
  }
  return 0;
}

}  // namespace

void set_error(own_error e) {
  if (e == own_error::not_regular) {
    own_error_message = "is not a regular file";
  } else if (e == own_error::file_empty) {
    own_error_message = "file is empty";
  } else {
    last_errno = errno_of(e);
    own_error_message = nullptr;
  }
}

error_record current_error() { return {last_errno, own_error_message}; }

void restore_error(const error_record& e) {
  last_errno = static_cast<int>(e.code);
  own_error_message = e.own;
}

bool error_is_exists() { return own_error_message == nullptr && last_errno == EEXIST; }

bool error_is_cross_device() { return own_error_message == nullptr && last_errno == EXDEV; }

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

bool file::open(const std::string& path, open_mode mode, file_status* status_out) {
  close();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the file is looked at first,
  // and only a regular file is kept. The program's own new files are its owner's only.
  int flags = O_CLOEXEC | O_NOCTTY;
  mode_t perms = 0666;
  switch (mode) {
    case open_mode::read: flags |= O_RDONLY | O_NONBLOCK; break;
    case open_mode::read_write: flags |= O_RDWR | O_NONBLOCK; break;
    case open_mode::create_new:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      perms = 0600;
      break;
    case open_mode::create_truncate: flags |= O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK; break;
    case open_mode::read_to_end: {
      // A named pipe is opened as a reader of pipes opens one, waiting for its writer, so
      // that the writer's data is there to read; anything else is looked at first, as
      // the other modes do, before its open can wait (a device's may).
      struct stat named;
      flags |= O_RDONLY;
      if (::stat(path.c_str(), &named) != 0 || !S_ISFIFO(named.st_mode)) flags |= O_NONBLOCK;
      break;
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perms);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    record_errno();
    return false;
  }
  // A file this call created (O_EXCL) is a new regular file: there is nothing to look at
  // unless its status is asked for.
  if (mode == open_mode::create_new && status_out == nullptr) {
    handle_ = fd;
    return true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    record_errno();
    ::close(fd);
    return false;
  }
  const bool pipe = mode == open_mode::read_to_end && S_ISFIFO(st.st_mode);
  if (!pipe && refuse_non_regular(st)) {
    ::close(fd);
    return false;
  }
  if (mode == open_mode::read_to_end && !pipe && made_up_by_kernel(fd)) {
    set_error(own_error::not_regular);
    ::close(fd);
    return false;
  }
  if (status_out != nullptr) fill_status(st, *status_out);
  if ((flags & O_NONBLOCK) != 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  handle_ = fd;
  return true;
}

bool file::is_open() const { return handle_ >= 0; }

bool file::is_pipe() const {
  struct stat st;
  return handle_ >= 0 && ::fstat(fd_of(handle_), &st) == 0 && S_ISFIFO(st.st_mode);
}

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
  const int fd = fd_of(handle_);
  if (::futimens(fd, ts) == 0) return true;
  const int why = errno;
  // Refused, but the file has that time already: nothing is other than asked.
  struct stat st;
  if (::fstat(fd, &st) == 0 && time_of(st.st_mtim) == t) return true;
  errno = why;
  record_errno();
  return false;
}

void file::advise_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void file::forget_cached(std::int64_t pos, std::int64_t length) {
#ifdef POSIX_FADV_DONTNEED
  (void)::posix_fadvise(fd_of(handle_), static_cast<off_t>(pos), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
#else
  (void)pos;
  (void)length;
#endif
}

bool file::status(file_status& s) {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) {
    record_errno();
    return false;
  }
  fill_status(st, s);
  return true;
}

namespace {

// Whether the process may give a file to any owner and group: Linux, where it holds
// CAP_CHOWN (root does, unless its capabilities were taken away); elsewhere, as root.
bool may_give_away() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) == 0) {
    return (data[0].effective & (1U << CAP_CHOWN)) != 0;
  }
#endif
  return ::geteuid() == 0;
}

// Whether the process may give a file of its own the group `gid`: one it is in, or any
// where it may give files away.
bool may_give_group(gid_t gid) {
  if (gid == ::getegid() || may_give_away()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// After the system refused to give the file the owner and group of `of` (the owner only
// when `owner_asked`): false, with the refusal's error recorded, when the file is left
// with an owner or group other than the source's that the process may give it. What the
// process may not give (a user giving a file away, or a group it is not in) is no fault:
// mode_within_owners narrows the mode for it instead. `owner_why` is the error of giving
// both, `group_why` that of giving the group alone (0 when it went through).
bool owners_as_far_as_allowed(int fd, const file_status& of, bool owner_asked, int owner_why,
                              int group_why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    record_errno();
    return false;
  }
  int why = 0;
  if (owner_asked && static_cast<std::uint32_t>(st.st_uid) != of.owner && may_give_away()) {
    why = owner_why;
  } else if (static_cast<std::uint32_t>(st.st_gid) != of.group &&
             may_give_group(static_cast<gid_t>(of.group))) {
    why = group_why != 0 ? group_why : owner_why;
  }
  if (why == 0) return true;
  errno = why;
  record_errno();
  return false;
}

}  // namespace

bool file::set_owner(const file_status& of) {
  const int fd = fd_of(handle_);
  if (::fchown(fd, static_cast<uid_t>(of.owner), static_cast<gid_t>(of.group)) == 0) return true;
  const int owner_why = errno;
  // A user who may not give the file away may still give it a group of their own.
  const int group_why =
      ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(of.group)) == 0 ? 0 : errno;
  return owners_as_far_as_allowed(fd, of, true, owner_why, group_why);
}

bool file::set_mode(std::uint32_t mode) {
  const int fd = fd_of(handle_);
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) return true;
  const int why = errno;
  // Refused, but the file has that mode already: nothing is other than asked.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == (mode & 07777)) return true;
  errno = why;
  record_errno();
  return false;
}

bool file::set_mode_of_copy(const file_status& source) {
  // The umask can only be read by setting it; the program has one thread.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return set_mode(
      mode_within_owners(source.mode & 0777 & ~static_cast<std::uint32_t>(mask), source));
}

bool file::set_group(const file_status& of) {
  const int fd = fd_of(handle_);
  if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(of.group)) == 0) return true;
  const int why = errno;
  return owners_as_far_as_allowed(fd, of, false, why, why);
}

std::uint32_t file::mode_within_owners(std::uint32_t mode, const file_status& source) {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) {
    record_errno();
    return mode & 0700;  // nothing known: the owner's bits only
  }
  if (static_cast<std::uint32_t>(st.st_gid) != source.group) mode &= ~std::uint32_t{02070};
  if (static_cast<std::uint32_t>(st.st_uid) != source.owner) mode &= ~std::uint32_t{04000};
  return mode;
}

std::int64_t file::data_from(std::int64_t pos) {
#ifdef SEEK_DATA
  const int fd = fd_of(handle_);
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  const off_t at = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  const int why = errno;
  if (here >= 0) (void)::lseek(fd, here, SEEK_SET);
  if (at >= 0) return static_cast<std::int64_t>(at);
  if (why == ENXIO) {  // a hole up to the end, or a position past it
    struct stat st;
    if (::fstat(fd, &st) == 0) return std::max<std::int64_t>(pos, st.st_size);
  }
#endif
  return pos;
}

std::int64_t file::hole_from(std::int64_t pos) {
#ifdef SEEK_HOLE
  const int fd = fd_of(handle_);
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  const off_t at = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
  if (here >= 0) (void)::lseek(fd, here, SEEK_SET);
  if (at >= 0) return static_cast<std::int64_t>(at);
#endif
  return INT64_MAX;
}

namespace {

// The names of a file's extended attributes, each ending with a zero byte; false when
// they cannot be listed (a file system without them answers an empty list).
bool xattr_names(int fd, std::vector<char>& names) {
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) {
        names.clear();
        return true;
      }
      record_errno();
      return false;
    }
    names.resize(static_cast<std::size_t>(n));
    if (n == 0) return true;
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) {  // ERANGE: the list grew meanwhile
      record_errno();
      return false;
    }
  }
}

// An attribute's value through `get(buffer, size)`, fgetxattr's or getxattr's answer;
// false with errno set when there is none or it cannot be read.
template <typename Get>
bool read_xattr(Get get, std::vector<char>& value) {
  for (;;) {
    const ssize_t n = get(nullptr, 0);
    if (n < 0) return false;
    value.resize(static_cast<std::size_t>(n));
    if (n == 0) return true;
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the value grew meanwhile
  }
}

bool xattr_value(int fd, const char* name, std::vector<char>& value) {
  return read_xattr(
      [fd, name](void* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); }, value);
}

bool xattr_value(const std::string& path, const char* name, std::vector<char>& value) {
  return read_xattr(
      [&path, name](void* buf, std::size_t size) {
        return ::getxattr(path.c_str(), name, buf, size);
      },
      value);
}

bool listed(const std::vector<char>& names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::string_view n(names.data() + at);
    if (n == name) return true;
    at += n.size() + 1;
  }
  return false;
}

}  // namespace

bool file::copy_extended_attributes(file& from) {
  const int src = fd_of(from.handle_);
  const int dst = fd_of(handle_);
  std::vector<char> names;
  std::vector<char> have;
  if (!xattr_names(src, names) || !xattr_names(dst, have)) return false;
  bool all = true;
  // A new file may have inherited attributes (a directory's default ACL) the source lacks.
  for (std::size_t at = 0; at < have.size();) {
    const char* name = have.data() + at;
    at += std::strlen(name) + 1;
    if (!listed(names, name) && ::fremovexattr(dst, name) != 0 && errno != ENODATA) {
      record_errno();
      all = false;
    }
  }
  // Each attribute the process may read and set; others (trusted.*, security.* for a
  // user) are left, and the result is told.
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (!xattr_value(src, name, value) ||
        ::fsetxattr(dst, name, value.data(), value.size(), 0) != 0) {
      record_errno();
      all = false;
    }
  }
  return all;
}

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// Sets the access ACL that was read (`found`, its value in `value`) on `dst`, or takes off
// the one the new file inherited from its directory when the source has none (errno
// from the failed read says so).
bool set_access_acl(int dst, bool found, const std::vector<char>& value) {
  if (!found) {
    if (errno != ENODATA && errno != ENOTSUP) {
      record_errno();
      return false;
    }
    if (::fremovexattr(dst, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP) {
      record_errno();
      return false;
    }
    return true;
  }
  if (::fsetxattr(dst, access_acl, value.data(), value.size(), 0) != 0) {
    record_errno();
    return false;
  }
  return true;
}

}  // namespace

bool file::copy_access_acl(file& from) {
  std::vector<char> value;
  const bool found = xattr_value(fd_of(from.handle_), access_acl, value);
  return set_access_acl(fd_of(handle_), found, value);
}

bool file::copy_access_acl_of(const std::string& path) {
  std::vector<char> value;
  const bool found = xattr_value(path, access_acl, value);
  return set_access_acl(fd_of(handle_), found, value);
}

// ---- what a user set on a file -------------------------------------------------------------

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)

namespace {

// The inode flags a result takes from its source: each says how the file is to be kept
// or written, and its owner may set it. Append-only and immutable would refuse the
// replacement; the others (extents, inline data, encryption, verity, ...) belong to the
// file system, which sets them itself.
constexpr std::uint32_t kept_inode_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOTAIL_FL |
                                           FS_NOCOMP_FL;
// Those that decide how the blocks are written, set while the file is still empty:
// btrfs takes nocow only then, and compresses only what is written after +c.
constexpr std::uint32_t layout_inode_flags = FS_COMPR_FL | FS_NOCOMP_FL;

bool get_inode_flags(int fd, std::uint32_t& flags) {
  int word = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &word) != 0) return false;
  flags = static_cast<std::uint32_t>(word);
  return true;
}

bool put_inode_flags(int fd, std::uint32_t flags) {
  int word = static_cast<int>(flags);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &word) == 0;
}

// Adds `wanted` to the file's flags (and takes off the kept ones it should not have): all
// at once, or, where the system refuses one of them, each that it takes.
void take_inode_flags(int fd, std::uint32_t wanted, std::uint32_t among) {
  std::uint32_t now = 0;
  if (!get_inode_flags(fd, now)) return;
  const std::uint32_t goal = (now & ~among) | (wanted & among);
  if (goal == now || put_inode_flags(fd, goal)) return;
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((goal & bit) == (now & bit) || (among & bit) == 0) continue;
    if (put_inode_flags(fd, (now & ~bit) | (goal & bit))) now = (now & ~bit) | (goal & bit);
  }
}

}  // namespace

bool file::read_user_flags(user_flags& f) {
  f = user_flags{};
  const int fd = fd_of(handle_);
  std::uint32_t word = 0;
  const bool have_flags = get_inode_flags(fd, word);
  if (have_flags) {
    f.flags = word & kept_inode_flags;
    f.no_cow = (word & FS_NOCOW_FL) != 0;
  }
#if defined(FS_IOC_FSGETXATTR) && defined(FS_XFLAG_EXTSIZE)
  struct fsxattr a;
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &a) == 0 && (a.fsx_xflags & FS_XFLAG_EXTSIZE) != 0) {
    f.extent_size = a.fsx_extsize;
  }
#endif
  return have_flags || f.extent_size != 0;
}

void file::prepare_user_flags(const user_flags& f) {
  const int fd = fd_of(handle_);
  const std::uint32_t wanted = (f.flags & layout_inode_flags) | (f.no_cow ? FS_NOCOW_FL : 0);
  if (wanted != 0) take_inode_flags(fd, wanted, wanted);
#if defined(FS_IOC_FSGETXATTR) && defined(FS_XFLAG_EXTSIZE)
  // XFS takes an extent size hint only on a file that holds no blocks yet.
  struct fsxattr a;
  if (f.extent_size != 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &a) == 0) {
    a.fsx_xflags |= FS_XFLAG_EXTSIZE;
    a.fsx_extsize = f.extent_size;
    (void)::ioctl(fd, FS_IOC_FSSETXATTR, &a);
  }
#endif
}

void file::set_user_flags(const user_flags& f) {
  take_inode_flags(fd_of(handle_), f.flags | (f.no_cow ? FS_NOCOW_FL : 0),
                   kept_inode_flags | (f.no_cow ? FS_NOCOW_FL : 0));
}

#else

bool file::read_user_flags(user_flags& f) {
  f = user_flags{};
  return false;
}
void file::prepare_user_flags(const user_flags&) {}
void file::set_user_flags(const user_flags&) {}

#endif

// ---- shared blocks ------------------------------------------------------------------------

bool clone_file(file& from, file& to) {
#if defined(__linux__) && defined(FICLONE)
  const int dst = fd_of(to.native());
  int rc;
  do {
    rc = ::ioctl(dst, FICLONE, fd_of(from.native()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // A clone that failed part-way may have left blocks behind: the copy that does the work
  // instead starts from an empty file, and a shorter result keeps no tail of the source.
  const int saved = errno;
  while (::ftruncate(dst, 0) != 0 && errno == EINTR) {
  }
  errno = saved;
#else
  (void)from;
  (void)to;
#endif
  return false;
}

#if defined(__linux__) && defined(FS_IOC_FSSETXATTR) && defined(FS_XFLAG_COWEXTSIZE)

exact_clone_writes::exact_clone_writes(file& f) : file_(f) {
  const int fd = fd_of(file_.native());
  struct fsxattr a;
  struct statvfs vfs;
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &a) != 0 || ::fstatvfs(fd, &vfs) != 0) return;
  saved_flags_ = a.fsx_xflags;
  saved_size_ = a.fsx_cowextsize;
  // One block of the file system: a hint must be a whole number of them.
  a.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
  a.fsx_cowextsize = static_cast<std::uint32_t>(vfs.f_bsize);
  changed_ = ::ioctl(fd, FS_IOC_FSSETXATTR, &a) == 0;
}

exact_clone_writes::~exact_clone_writes() {
  if (!changed_ || !file_.is_open()) return;
  const int fd = fd_of(file_.native());
  struct fsxattr a;
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &a) != 0) return;
  constexpr std::uint32_t hint = FS_XFLAG_COWEXTSIZE;
  a.fsx_xflags = (a.fsx_xflags & ~hint) | (saved_flags_ & hint);
  a.fsx_cowextsize = saved_size_;
  (void)::ioctl(fd, FS_IOC_FSSETXATTR, &a);
}

#else

exact_clone_writes::exact_clone_writes(file& f) : file_(f) {}
exact_clone_writes::~exact_clone_writes() = default;

#endif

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

bool clear_readonly(const std::string&) { return true; }

bool reset_attributes(const std::string&) { return true; }

// ---- names and directories ----------------------------------------------------------------

bool file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return false;
  }
  return !refuse_non_regular(st);
}

bool path_status(const std::string& path, file_status& s) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return false;
  }
  fill_status(st, s);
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

path_kind kind_of_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    record_errno();
    return path_kind::nothing;
  }
  return S_ISREG(st.st_mode) ? path_kind::regular_file : path_kind::other;
}

namespace {

bool under(const std::string& path, std::string_view top) {
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

bool in_system_tree(const std::string& path) {
  // Each name on the way is looked at where it really lies: its directory with every link
  // resolved, and the name itself, which may be a link to the next name. As many links as
  // the system follows itself (its SYMLOOP_MAX on Linux).
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    const std::size_t cut = at.find_last_of('/');
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : at.substr(0, cut);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return false;  // nothing is there to write over
    std::string full(real);
    std::free(real);
    if (full.back() != '/') full.push_back('/');
    full.append(cut == std::string::npos ? at : at.substr(cut + 1));
    if (under(full, "/dev") || under(full, "/proc")) return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;  // no link
    target.resize(static_cast<std::size_t>(n));
    at = target.front() == '/' ? target : full.substr(0, full.find_last_of('/') + 1) + target;
  }
  return false;
}

bool others_may_replace_in(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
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

bool replace_source(const std::string& from, const std::string& to) {
  return rename_replace(from, to);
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
  // Nothing in the program changes the environment, and only its own thread reads it.
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr) return false;
  value = v;
  return true;
}

// ---- streams and locale -----------------------------------------------------------------

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void set_binary_stdio() {}

std::string argument_utf8(int /*argc*/, int /*index*/, const char* narrow) { return narrow; }

bool locale_is_utf8() {
  // The locale is set once at start-up, before any other thread exists.
  const char* cs = ::nl_langinfo(CODESET);  // NOLINT(concurrency-mt-unsafe)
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
