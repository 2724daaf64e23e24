// Windows implementation of the platform services: Win32 calls only (kernel32 and the C
// runtime's stream modes), for the 64-bit and the 32-bit build alike.
//
// NIBLO is a byte-string program: its paths arrive as the bytes of the command line in
// the ANSI code page, are printed back byte for byte and are joined and split as bytes.
// Every path is therefore converted from the ANSI code page to UTF-16 here, at the edge,
// and the wide functions are called; paths coming back from the system (the current
// directory, the program's own file) are converted to the ANSI code page. This is exactly
// what the ...A functions do internally, with one thing more: a path too long for the
// classic limit of 260 characters is handed to the system in its \\?\ form, so any path
// the file system accepts works.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace niblo::platform {

namespace {

// The most recent error, per thread like GetLastError itself: a Win32 code, or one of the
// program's own texts (then own_error_message is set and last_error is not used).
thread_local DWORD last_error = ERROR_SUCCESS;
thread_local const char* own_error_message = nullptr;

void record_error() {
  last_error = ::GetLastError();
  own_error_message = nullptr;
}

void record_error(DWORD code) {
  last_error = code;
  own_error_message = nullptr;
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// ---- text conversion ----

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The ANSI form of a wide text; `lossy` tells whether a character had no ANSI form.
std::string narrow(const std::wstring& w, bool* lossy = nullptr) {
  if (lossy != nullptr) *lossy = false;
  if (w.empty()) return {};
  BOOL used_default = FALSE;
  const int wn = static_cast<int>(w.size());
  const int n = ::WideCharToMultiByte(CP_ACP, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, w.data(), wn, s.data(), n, nullptr, &used_default);
  if (lossy != nullptr) *lossy = used_default != FALSE;
  return s;
}

// A path whose characters the ANSI code page cannot all hold is given in its short
// (8.3) form when the volume keeps one, which is plain ASCII and names the same file.
std::string narrow_path(const std::wstring& w) {
  bool lossy = false;
  std::string s = narrow(w, &lossy);
  if (!lossy) return s;
  const DWORD n = ::GetShortPathNameW(w.c_str(), nullptr, 0);
  if (n == 0) return s;
  std::wstring short_form(n, L'\0');
  const DWORD got = ::GetShortPathNameW(w.c_str(), short_form.data(), n);
  if (got == 0 || got >= n) return s;
  short_form.resize(got);
  bool still_lossy = false;
  std::string alt = narrow(short_form, &still_lossy);
  return still_lossy ? s : alt;
}

// The wide path handed to the system. Paths near or over the classic limit (248 is the
// limit for directories) are made absolute and given the \\?\ prefix, which lifts it.
std::wstring native_path(const std::string& path) {
  std::wstring w = widen(path);
  if (w.size() < 248 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD attributes_of(const std::string& path) {
  return ::GetFileAttributesW(native_path(path).c_str());
}

// ---- times ----

// FILETIME counts 100 ns ticks since 1601-01-01 UTC; this many lie before 1970-01-01.
constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
constexpr std::int64_t ticks_per_second = 10000000LL;

file_time from_filetime(const FILETIME& ft) {
  const std::uint64_t raw =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME is at most 0x7FFF... (the system refuses larger ones), so it fits.
  const std::int64_t ticks = static_cast<std::int64_t>(raw) - ticks_1601_to_1970;
  std::int64_t seconds = ticks / ticks_per_second;
  std::int64_t rest = ticks % ticks_per_second;
  if (rest < 0) {  // times before 1970: the fraction stays positive
    rest += ticks_per_second;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(rest * 100)};
}

bool to_filetime(const file_time& t, FILETIME& ft) {
  constexpr std::int64_t max_seconds = (INT64_MAX - ticks_1601_to_1970) / ticks_per_second - 1;
  constexpr std::int64_t min_seconds = -ticks_1601_to_1970 / ticks_per_second;
  if (t.seconds > max_seconds || t.seconds < min_seconds || t.nanoseconds < 0 ||
      t.nanoseconds > 999999999) {
    return false;
  }
  const std::int64_t ticks =
      t.seconds * ticks_per_second + t.nanoseconds / 100 + ticks_1601_to_1970;
  if (ticks < 0) return false;
  const auto raw = static_cast<std::uint64_t>(ticks);
  ft.dwLowDateTime = static_cast<DWORD>(raw & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(raw >> 32);
  return true;
}

// ---- file identity ----

// The attribute bits a program may set; the system ignores the others (directory,
// compressed, ...). A word with none of them left means a plain file.
DWORD settable(DWORD word) {
  word &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return word == 0 ? FILE_ATTRIBUTE_NORMAL : word;
}

file_time from_large(const LARGE_INTEGER& t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) >> 32);
  return from_filetime(ft);
}

// The status through a handle: identity, size, last-write time and attribute word from
// the file information, the change time from the basic information where the system
// keeps one (it does not count then, being 0 on both sides of a comparison).
bool handle_status(HANDLE h, file_status& s) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    record_error();
    return false;
  }
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  s.modified = from_filetime(info.ftLastWriteTime);
  s.mode = info.dwFileAttributes;
  s.owner = 0;
  s.group = 0;
  FILE_BASIC_INFO basic;
  s.changed = {};
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    s.changed = from_large(basic.ChangeTime);
  }
  return true;
}

// Opens a path for nothing but its attributes (a directory too) and reads its identity.
bool file_info(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = ::CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    record_error();
    return false;
  }
  const bool ok = ::GetFileInformationByHandle(h, &info) != FALSE;
  if (!ok) record_error();
  ::CloseHandle(h);
  return ok;
}

// The largest block handed to one ReadFile or WriteFile: its count is a 32-bit DWORD.
constexpr std::size_t max_io_block = 1u << 30;

}  // namespace

// ---- errors ---------------------------------------------------------------------------

std::string error_text() { return describe(current_error()); }

std::string describe(const error_record& e) {
  if (e.own != nullptr) return e.own;
  const auto code = static_cast<DWORD>(e.code);
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result;
  if (n != 0 && text != nullptr) result.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  // The system's messages end with a line break (and sometimes a blank); the report adds
  // its own line feed.
  while (!result.empty() &&
         (result.back() == '\r' || result.back() == '\n' || result.back() == ' ')) {
    result.pop_back();
  }
  if (result.empty()) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "system error %lu", static_cast<unsigned long>(code));
    result = buf;
  }
  return result;
}

void set_error(own_error e) {
  switch (e) {
    // Windows has no "is a directory" error of its own: opening one for data is refused as
    // access denied, which does not tell the user why.
    case own_error::is_directory: own_error_message = "is a directory"; break;
    case own_error::not_found: record_error(ERROR_FILE_NOT_FOUND); break;
    // A path through a missing directory or through a file: the path is not found.
    case own_error::dir_not_found:
    case own_error::not_directory: record_error(ERROR_PATH_NOT_FOUND); break;
    case own_error::no_space: record_error(ERROR_DISK_FULL); break;
    case own_error::io: record_error(ERROR_IO_DEVICE); break;
    case own_error::too_large: record_error(ERROR_FILE_TOO_LARGE); break;
    case own_error::no_memory: record_error(ERROR_NOT_ENOUGH_MEMORY); break;
    case own_error::not_regular: own_error_message = "is not a regular file"; break;
    case own_error::file_empty: own_error_message = "file is empty"; break;
  }
}

error_record current_error() { return {static_cast<std::int64_t>(last_error), own_error_message}; }

void restore_error(const error_record& e) {
  last_error = static_cast<DWORD>(e.code);
  own_error_message = e.own;
}

bool error_is_exists() {
  return own_error_message == nullptr &&
         (last_error == ERROR_FILE_EXISTS || last_error == ERROR_ALREADY_EXISTS);
}

bool error_is_cross_device() {
  return own_error_message == nullptr && last_error == ERROR_NOT_SAME_DEVICE;
}

bool error_is_denied() {
  return own_error_message == nullptr &&
         (last_error == ERROR_ACCESS_DENIED || last_error == ERROR_WRITE_PROTECT ||
          last_error == ERROR_PRIVILEGE_NOT_HELD);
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
  const std::wstring name = native_path(path);
  // Others may read, write, rename and delete while the file is open, as the C runtime's
  // own open allows reading and writing; deleting is shared too so that a finished result
  // can be moved over a file that some reader still holds.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case open_mode::read:
      // The time stamp may be set through a file opened for reading (as on POSIX, where
      // the owner may always do so); where that right is refused, reading is enough.
      access = GENERIC_READ | FILE_WRITE_ATTRIBUTES;
      break;
    case open_mode::read_write: break;
    case open_mode::create_new:
      // The program's own new file: it takes the security descriptor of the file it
      // will replace (copy_extended_attributes), which needs the right to set one.
      access |= WRITE_DAC;
      disposition = CREATE_NEW;
      break;
    case open_mode::create_truncate: disposition = CREATE_ALWAYS; break;
    case open_mode::read_to_end: access = GENERIC_READ; break;
  }
  if (mode == open_mode::create_truncate) {
    // Windows refuses to create a plain file over a hidden or system one; not every
    // system that runs Win32 programs does, so the rule is kept here, and a hidden file
    // is never overwritten unseen.
    const DWORD old = ::GetFileAttributesW(name.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
      record_error(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  HANDLE h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE && mode == open_mode::read &&
      ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A directory cannot be opened as a file at all; say so instead of "access denied".
    const DWORD attrs = ::GetFileAttributesW(name.c_str());
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      set_error(own_error::is_directory);
    } else {
      record_error(code);
    }
    return false;
  }
  // Only disk files are worked on; a device name (CON, NUL, a pipe) is not a file. A file
  // read to its end may be a pipe (\\.\pipe\NAME), whose reads end when its writer closes.
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK && !(mode == open_mode::read_to_end && type == FILE_TYPE_PIPE)) {
    ::CloseHandle(h);
    record_error(ERROR_INVALID_FUNCTION);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  if (status_out != nullptr && !status(*status_out)) {
    close();
    return false;
  }
  return true;
}

bool file::is_open() const { return handle_ != -1; }

bool file::is_pipe() const {
  return handle_ != -1 && ::GetFileType(handle_of(handle_)) == FILE_TYPE_PIPE;
}

bool file::close() {
  if (handle_ == -1) return true;
  const BOOL ok = ::CloseHandle(handle_of(handle_));
  handle_ = -1;
  if (!ok) {
    record_error();
    return false;
  }
  return true;
}

std::int64_t file::read(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = n - got < max_io_block ? n - got : max_io_block;
    DWORD r = 0;
    if (!::ReadFile(handle_of(handle_), p + got, static_cast<DWORD>(want), &r, nullptr)) {
      // A pipe whose writer has closed it has ended.
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      record_error(code);
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<std::int64_t>(got);
}

// ReadFile and WriteFile at an explicit offset move a synchronous handle's own position
// as well; the p* forms promise to leave it where it was, so it is put back.
std::int64_t file::pread(void* buf, std::size_t n, std::int64_t pos) {
  const std::int64_t here = tell();
  if (here < 0) return -1;
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = n - got < max_io_block ? n - got : max_io_block;
    const auto at = static_cast<std::uint64_t>(pos) + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    if (!::ReadFile(handle_of(handle_), p + got, static_cast<DWORD>(want), &r, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      record_error();
      seek(here);
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  if (!seek(here)) return -1;
  return static_cast<std::int64_t>(got);
}

bool file::write(const void* buf, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    const std::size_t chunk = n < max_io_block ? n : max_io_block;
    DWORD w = 0;
    if (!::WriteFile(handle_of(handle_), p, static_cast<DWORD>(chunk), &w, nullptr)) {
      record_error();
      return false;
    }
    if (w == 0) {
      set_error(own_error::no_space);
      return false;
    }
    p += w;
    n -= w;
  }
  return true;
}

bool file::pwrite(const void* buf, std::size_t n, std::int64_t pos) {
  const std::int64_t here = tell();
  if (here < 0) return false;
  const auto* p = static_cast<const unsigned char*>(buf);
  auto at = static_cast<std::uint64_t>(pos);
  while (n > 0) {
    const std::size_t chunk = n < max_io_block ? n : max_io_block;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD w = 0;
    if (!::WriteFile(handle_of(handle_), p, static_cast<DWORD>(chunk), &w, &ov)) {
      record_error();
      seek(here);
      return false;
    }
    if (w == 0) {
      set_error(own_error::no_space);
      seek(here);
      return false;
    }
    p += w;
    at += w;
    n -= w;
  }
  return seek(here);
}

bool file::seek(std::int64_t pos) {
  LARGE_INTEGER to;
  to.QuadPart = pos;
  if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) {
    record_error();
    return false;
  }
  return true;
}

std::int64_t file::tell() {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(handle_of(handle_), zero, &now, FILE_CURRENT)) {
    record_error();
    return -1;
  }
  return static_cast<std::int64_t>(now.QuadPart);
}

std::int64_t file::size() {
  LARGE_INTEGER n;
  if (!::GetFileSizeEx(handle_of(handle_), &n)) {
    record_error();
    return -1;
  }
  return static_cast<std::int64_t>(n.QuadPart);
}

bool file::sync() {
  if (!::FlushFileBuffers(handle_of(handle_))) {
    record_error();
    return false;
  }
  return true;
}

bool file::set_size(std::int64_t length) {
  const std::int64_t here = tell();
  if (here < 0 || !seek(length)) return false;
  if (!::SetEndOfFile(handle_of(handle_))) {
    record_error();
    seek(here);
    return false;
  }
  return seek(here);
}

bool file::get_time(file_time& t) {
  FILETIME written;
  if (!::GetFileTime(handle_of(handle_), nullptr, nullptr, &written)) {
    record_error();
    return false;
  }
  t = from_filetime(written);
  return true;
}

bool file::set_time(const file_time& t) {
  FILETIME written;
  if (!to_filetime(t, written)) {
    record_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Null for the creation and access times leaves them as they are.
  if (!::SetFileTime(handle_of(handle_), nullptr, nullptr, &written)) {
    record_error();
    return false;
  }
  return true;
}

// The hint would have to be given when the file is opened; the system's read-ahead
// already notices a file read from start to end.
void file::advise_sequential() {}

// The system cache keeps what it likes; no call gives back one range of one file.
void file::forget_cached(std::int64_t, std::int64_t) {}

// A volume that clones blocks (ReFS, a Dev Drive: FSCTL_DUPLICATE_EXTENTS_TO_FILE) could
// share them as Linux does; wine has no such volume to test it on, so every result is a
// copy here.
bool clone_file(file&, file&) { return false; }

exact_clone_writes::exact_clone_writes(file& f) : file_(f) {}
exact_clone_writes::~exact_clone_writes() = default;

bool file::status(file_status& s) { return handle_status(handle_of(handle_), s); }

// A new file's owner is the user who made it, as with ReplaceFileW; taking another's
// would need a privilege.
bool file::set_owner(const file_status&) { return true; }

bool file::set_mode(std::uint32_t mode) {
  // Zero times leave the times as they are; only the attribute word is set.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = settable(mode);
  if (!::SetFileInformationByHandle(handle_of(handle_), FileBasicInfo, &basic, sizeof basic)) {
    record_error();
    return false;
  }
  return true;
}

namespace {

// The final path of an open file, in the \\?\ form the wide functions take whole.
std::wstring path_of(HANDLE h) {
  std::wstring name(MAX_PATH, L'\0');
  DWORD got = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0);
  if (got >= name.size()) {
    name.resize(got);
    got = ::GetFinalPathNameByHandleW(h, name.data(), got, 0);
  }
  if (got == 0 || got >= name.size()) return {};
  name.resize(got);
  return name;
}

// The discretionary ACL of `from` on `to`: explicit entries as they are, inherited ones
// inherited again from the result's directory, unless the source's list is protected.
bool copy_dacl(HANDLE from, HANDLE to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    record_error(rc);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  rc = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    record_error(rc);
    return false;
  }
  return true;
}

// One named stream ("name:$DATA" behind the file's path) copied whole.
bool copy_stream(const std::wstring& from, const std::wstring& to) {
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE in = ::CreateFileW(from.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = ::CreateFileW(to.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, 0, nullptr);
  bool ok = out != INVALID_HANDLE_VALUE;
  char buf[1 << 16];
  for (DWORD got = 0; ok && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got != 0;) {
    DWORD put = 0;
    ok = ::WriteFile(out, buf, got, &put, nullptr) && put == got;
  }
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  ::CloseHandle(in);
  return ok;
}

// Every alternate data stream of `from` on `to`; a volume without streams has none.
bool copy_streams(HANDLE from, HANDLE to) {
  const std::wstring src = path_of(from);
  const std::wstring dst = path_of(to);
  if (src.empty() || dst.empty()) return false;
  WIN32_FIND_STREAM_DATA found;
  HANDLE find = ::FindFirstStreamW(src.c_str(), FindStreamInfoStandard, &found, 0);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    const std::wstring name = found.cStreamName;
    if (name != L"::$DATA") ok = copy_stream(src + name, dst + name) && ok;
  } while (::FindNextStreamW(find, &found));
  ::FindClose(find);
  return ok;
}

}  // namespace

// What ReplaceFileW keeps of the file it replaces, given to the result before it is
// moved over the source in one step (ReplaceFileW itself is not one step everywhere: a
// process ended inside it can leave neither file under the name): the discretionary ACL,
// the alternate data streams and the creation time.
bool file::copy_extended_attributes(file& from) {
  const HANDLE src = handle_of(from.handle_);
  const HANDLE dst = handle_of(handle_);
  bool ok = copy_dacl(src, dst);
  ok = copy_streams(src, dst) && ok;
  FILETIME created;
  if (::GetFileTime(src, &created, nullptr, nullptr)) {
    ok = ::SetFileTime(dst, &created, nullptr, nullptr) && ok;
  }
  return ok;
}

// A result in the output directory keeps the word it was created with.
bool file::set_mode_of_copy(const file_status&) { return true; }

// A new file's group is not the user's to choose here; its access is its ACL's.
bool file::set_group(const file_status&) { return true; }

bool file::copy_access_acl(file& from) {
  return copy_dacl(handle_of(from.handle_), handle_of(handle_));
}

bool file::copy_access_acl_of(const std::string& path) {
  // Reading the security descriptor needs no right to the file's data.
  HANDLE from = ::CreateFileW(native_path(path).c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (from == INVALID_HANDLE_VALUE) {
    record_error();
    return false;
  }
  const bool ok = copy_dacl(from, handle_of(handle_));
  ::CloseHandle(from);
  return ok;
}

// The attribute word says nothing of who may read the file.
std::uint32_t file::mode_within_owners(std::uint32_t mode, const file_status&) { return mode; }

// NTFS's attributes of that kind (compression, sparse, not indexed) are not carried.
bool file::read_user_flags(user_flags& f) {
  f = user_flags{};
  return false;
}
void file::prepare_user_flags(const user_flags&) {}
void file::set_user_flags(const user_flags&) {}

// A sparse NTFS file could say where its data lies (FSCTL_QUERY_ALLOCATED_RANGES), but a
// copy is not made sparse here: everything is data.
std::int64_t file::data_from(std::int64_t pos) { return pos; }
std::int64_t file::hole_from(std::int64_t) { return INT64_MAX; }

// ---- attributes -------------------------------------------------------------------------

std::int64_t attribute_word(const std::string& path) {
  const DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    record_error();
    return -1;
  }
  return static_cast<std::int64_t>(a);
}

saved_attributes save_attributes(const std::string& path) {
  const DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    record_error();
    return {};
  }
  return {static_cast<std::uint32_t>(a), true};
}

bool restore_attributes(const std::string& path, const saved_attributes& a) {
  if (!a.valid) return false;
  if (!::SetFileAttributesW(native_path(path).c_str(), settable(a.value))) {
    record_error();
    return false;
  }
  return true;
}

namespace {

// The attribute word of a file that is not a directory: both attribute changes are for
// files only, a directory keeps its attributes (it never counts as a file).
bool file_attributes(const std::wstring& name, DWORD& a) {
  a = ::GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    record_error();
    return false;
  }
  return (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool reset_attributes(const std::string& path) {
  const std::wstring name = native_path(path);
  DWORD a = 0;
  if (!file_attributes(name, a)) return false;
  if (!::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY)) {
    record_error();
    return false;
  }
  return true;
}

bool clear_readonly(const std::string& path) {
  DWORD a = 0;
  if (!file_attributes(native_path(path), a)) return false;
  if ((a & FILE_ATTRIBUTE_READONLY) == 0) return true;
  saved_attributes rest{a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), true};
  return restore_attributes(path, rest);
}

// ---- names and directories ----------------------------------------------------------------

bool file_exists(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(native_path(path).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    record_error();
    return false;
  }
  constexpr DWORD unseen = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  bool plain = false;
  bool saw_directory = false;
  do {
    if ((found.dwFileAttributes & unseen) == 0) {
      plain = true;
      break;
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) saw_directory = true;
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  if (!plain) {
    // Only hidden, system or directory entries matched: for the user that is no file.
    set_error(saw_directory ? own_error::is_directory : own_error::not_found);
  }
  return plain;
}

bool path_status(const std::string& path, file_status& s) {
  HANDLE h = ::CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    record_error();
    return false;
  }
  const bool ok = handle_status(h, s);
  ::CloseHandle(h);
  return ok;
}

bool path_exists(const std::string& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool others_may_replace_in(const std::string&) { return false; }

path_kind kind_of_path(const std::string& path) {
  HANDLE h = ::CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    record_error();
    return path_kind::nothing;
  }
  // A device (NUL, CON, a pipe) is no disk file; what cannot be told is not taken for one.
  path_kind kind = path_kind::other;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    kind = path_kind::regular_file;
  }
  ::CloseHandle(h);
  return kind;
}

bool in_system_tree(const std::string&) { return false; }

bool is_directory(const std::string& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool same_file(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  if (!file_info(a, ia) || !file_info(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool remove_file(const std::string& path) {
  if (!::DeleteFileW(native_path(path).c_str())) {
    record_error();
    return false;
  }
  return true;
}

namespace {

// Replacing is one step for the file system: `to` names the old file or the new one,
// never nothing; write-through returns only once the move is on disk.
bool move_replacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(native_path(from).c_str(), native_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    record_error();
    return false;
  }
  return true;
}

}  // namespace

bool rename_replace(const std::string& from, const std::string& to) {
  // A hidden or system file is never replaced unseen, as it is never created over.
  const DWORD old = attributes_of(to);
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      (old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    record_error(ERROR_ACCESS_DENIED);
    return false;
  }
  return move_replacing(from, to);
}

// The result already carries what ReplaceFileW would keep (copy_extended_attributes):
// one move puts it in place.
bool replace_source(const std::string& from, const std::string& to) {
  return move_replacing(from, to);
}

// Directory entries reach the disk with the move itself (write-through above).
bool sync_directory(const std::string&) { return true; }

bool same_filesystem(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  if (!file_info(a, ia) || !file_info(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber;
}

std::string resolve_links(const std::string& path) {
  const std::wstring name = native_path(path);
  const DWORD a = ::GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  // Opening the link without FILE_FLAG_OPEN_REPARSE_POINT opens the file it names.
  HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final_name(MAX_PATH, L'\0');
  DWORD got =
      ::GetFinalPathNameByHandleW(h, final_name.data(), static_cast<DWORD>(final_name.size()), 0);
  if (got >= final_name.size()) {
    final_name.resize(got);
    got = ::GetFinalPathNameByHandleW(h, final_name.data(), got, 0);
  }
  ::CloseHandle(h);
  if (got == 0 || got >= final_name.size()) return path;
  final_name.resize(got);
  if (final_name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final_name = L"\\\\" + final_name.substr(8);
  } else if (final_name.rfind(L"\\\\?\\", 0) == 0) {
    final_name.erase(0, 4);
  }
  return narrow_path(final_name);
}

std::string current_directory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  for (;;) {
    if (n == 0) {
      record_error();
      return {};
    }
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
    if (got == 0) {
      record_error();
      return {};
    }
    if (got < n) {
      buf.resize(got);
      return narrow_path(buf);
    }
    n = got;  // changed meanwhile: the size it needs now, terminator included
  }
}

std::string program_path(const char* argv0) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (got == 0) break;
    if (got < buf.size()) {
      buf.resize(got);
      // Long module paths come with the \\?\ prefix; the program's own text has none.
      if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        buf = L"\\\\" + buf.substr(8);
      } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
        buf.erase(0, 4);
      }
      return narrow_path(buf);
    }
    buf.resize(buf.size() * 2);  // cut off: try again with more room
  }
  return argv0 != nullptr ? std::string(argv0) : std::string();
}

bool get_env(const char* name, std::string& value) {
  const std::wstring wname = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value.clear();  // set, but empty
    return true;
  }
  for (;;) {
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();
      return true;
    }
    if (got < n) {
      buf.resize(got);
      value = narrow(buf);
      return true;
    }
    n = got;
  }
}

// ---- streams and locale -----------------------------------------------------------------

bool stdout_is_terminal() {
  // A console answers GetConsoleMode; a pipe, a file and the NUL device do not (the C
  // runtime's isatty would count NUL as a terminal).
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void set_binary_stdio() {
  // No newline translation: every byte written is the byte meant, on every stream.
  (void)::_setmode(::_fileno(stdin), _O_BINARY);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {

// UTF-16 to UTF-8, each unit pair that is no surrogate pair taken one unit at a time: a
// lone surrogate keeps its three-byte form, which every UTF-8 reader refuses.
std::string utf8_of(const wchar_t* w) {
  std::string out;
  for (std::size_t i = 0; w[i] != L'\0'; ++i) {
    char32_t cp = static_cast<char16_t>(w[i]);
    const auto next = static_cast<char16_t>(w[i + 1]);
    if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00u);
      ++i;
    }
    auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string argument_utf8(int argc, int index, const char* narrow) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string out;
  if (args != nullptr && count == argc && index >= 0 && index < count) {
    out = utf8_of(args[index]);
  } else {
    out = utf8_of(widen(narrow).c_str());
  }
  if (args != nullptr) ::LocalFree(args);
  return out;
}

bool locale_is_utf8() { return ::GetConsoleOutputCP() == CP_UTF8; }

// ---- clocks -----------------------------------------------------------------------------

std::uint64_t monotonic_ms() { return static_cast<std::uint64_t>(::GetTickCount64()); }

void sleep_until_ms(std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = monotonic_ms();
    if (now >= deadline) return;
    const std::uint64_t left = deadline - now;
    ::Sleep(static_cast<DWORD>(left > 0x7FFFFFFFu ? 0x7FFFFFFFu : left));
  }
}

std::int64_t calendar_seconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return from_filetime(now).seconds;
}

}  // namespace niblo::platform
