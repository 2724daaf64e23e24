// The few operating-system services NIBLO needs: files, attributes, times, paths, the
// environment and the clocks. One implementation per system lives in posix/ and windows/;
// nothing outside src/platform/ includes a system header.
//
// Every call that can fail records the system's error code; error_text() describes the
// most recent one, as the program's error reports print it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace niblo::platform {

#ifdef _WIN32
inline constexpr bool is_windows = true;
inline constexpr char path_separator = '\\';
#else
inline constexpr bool is_windows = false;
inline constexpr char path_separator = '/';
#endif

// True for the characters that end a directory part of a path on this system.
constexpr bool is_separator(char c) {
  return c == '/' || (is_windows && c == '\\');
}

// ---- errors ---------------------------------------------------------------------------

// The description of the most recently recorded system error (strerror / FormatMessage).
std::string error_text();
// Records an error of the program's own as the most recent one, for failures that have no
// system error behind them (an empty file, a directory where a file was expected).
enum class own_error { is_directory, file_empty, not_found, no_space, io };
void set_error(own_error e);
// True when the most recent error says that a file of that name exists already (a
// create_new that met a taken name).
bool error_is_exists();
// True when the most recent error says that the place refuses the operation (no
// permission, a read-only file system or file), not that it failed on the way.
bool error_is_denied();

// ---- files ----------------------------------------------------------------------------

// A file's last-write time, exact to what the file system keeps (nanoseconds on POSIX,
// 100 ns FILETIME ticks on Windows).
struct file_time {
  std::int64_t seconds = 0;      // since 1970-01-01 UTC
  std::int32_t nanoseconds = 0;  // 0 .. 999'999'999
};

enum class open_mode {
  read,             // existing file, read only
  read_write,       // existing file, read and write
  create_new,       // a new file that must not exist yet (exclusive), read and write
  create_truncate,  // created, or emptied when it exists, read and write
};

// An open file. Positions and lengths are 64-bit. Reads and writes move the file's own
// position; the p* forms leave it alone. Move-only; the destructor closes.
class file {
 public:
  file() = default;
  ~file();
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool open(const std::string& path, open_mode mode);
  bool is_open() const;
  // Closes the file; false when the system reported an error on close (a write that
  // failed late). Closing a closed file is a no-op that answers true.
  bool close();

  // Up to n bytes; 0 at end of file; -1 on error. Retries interrupted and partial reads
  // until n bytes or end of file, so a short count means end of file.
  std::int64_t read(void* buf, std::size_t n);
  std::int64_t pread(void* buf, std::size_t n, std::int64_t pos);
  // All n bytes or false (a full disk is an error, not a short success).
  bool write(const void* buf, std::size_t n);
  bool pwrite(const void* buf, std::size_t n, std::int64_t pos);
  bool seek(std::int64_t pos);
  std::int64_t tell();
  std::int64_t size();  // -1 on error
  bool sync();          // data to disk
  // Cuts or extends the file to `length` bytes.
  bool set_size(std::int64_t length);
  bool get_time(file_time& t);
  bool set_time(const file_time& t);
  // Tells the system the file will be read once from start to end.
  void advise_sequential();

  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// ---- attributes -----------------------------------------------------------------------

// The attribute word: on Windows the real one; on POSIX a synthesised one: 0x10 for a
// directory, 0x1 when the owner may not write, 0x80 when neither. -1 when unreachable.
std::int64_t attribute_word(const std::string& path);

// What is saved and put back to keep a file's attributes: the attribute word on Windows,
// the whole permission mode (st_mode & 07777) on POSIX.
struct saved_attributes {
  std::uint32_t value = 0;
  bool valid = false;
};
saved_attributes save_attributes(const std::string& path);
bool restore_attributes(const std::string& path, const saved_attributes& a);

// The attribute reset: Windows sets the word to 0x180 (normal | temporary), which clears
// read-only, hidden, system and archive; POSIX adds the owner's write permission.
bool reset_attributes(const std::string& path);
// Clears the read-only bit (POSIX: adds the owner's write permission), keeping the rest.
bool clear_readonly(const std::string& path);

// Gives `to` the owner and group of `from` where the process may (POSIX); a no-op on
// Windows, where a replaced file's security follows its directory.
bool copy_owner(const std::string& from, const std::string& to);

// ---- names and directories ------------------------------------------------------------

// True when a plain file matches: Windows searches the directory (wildcards allowed) and
// passes over hidden, system and directory entries; POSIX: an existing non-directory.
bool file_exists(const std::string& path);
// True when the path names anything at all (file, directory, link).
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// True when both paths name the same existing file (same device and inode / file index).
bool same_file(const std::string& a, const std::string& b);

bool remove_file(const std::string& path);
// Moves `from` to `to`, replacing a file already at `to` in one step.
bool rename_replace(const std::string& from, const std::string& to);
// Flushes a directory's entries to disk (POSIX fsync on the directory; no-op on Windows).
bool sync_directory(const std::string& dir);
// True when both paths lie on the same file system (a rename between them can work).
bool same_filesystem(const std::string& a, const std::string& b);

// The path of the file that `path` finally names, symbolic links followed; the path
// itself when it cannot be resolved. A result replaces that file, not the link to it.
std::string resolve_links(const std::string& path);

std::string current_directory();
// The running program's own file: /proc/self/exe or GetModuleFileName, else argv0.
std::string program_path(const char* argv0);

// The value of an environment variable; false when it is not set (set but empty: true).
bool get_env(const char* name, std::string& value);

// ---- streams and locale ---------------------------------------------------------------

bool stdout_is_terminal();
// Binary standard streams (Windows: no newline translation); nothing on POSIX.
void set_binary_stdio();
// True when the locale's character set is UTF-8 (after setlocale(LC_CTYPE, "")).
bool locale_is_utf8();

// ---- clocks ---------------------------------------------------------------------------

// Milliseconds since an arbitrary fixed point (the program's start or the boot).
std::uint64_t monotonic_ms();
// Sleeps until monotonic_ms() has reached `deadline`.
void sleep_until_ms(std::uint64_t deadline);
// Calendar time in seconds since 1970.
std::int64_t calendar_seconds();

}  // namespace niblo::platform
