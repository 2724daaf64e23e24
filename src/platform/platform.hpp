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
constexpr bool is_separator(char c) { return c == '/' || (is_windows && c == '\\'); }

// ---- errors ---------------------------------------------------------------------------

// The description of the most recently recorded system error (strerror / FormatMessage).
std::string error_text();
// The most recent error as a value. The record is kept per thread: a failure met by a
// helper thread (the read-ahead) is handed to the thread that reports it.
struct error_record {
  std::int64_t code = 0;      // errno or the Win32 code
  const char* own = nullptr;  // one of the program's own texts, when set
};
error_record current_error();
void restore_error(const error_record& e);
// The description of a recorded error, as error_text() would have given it then. A failure
// is put into a value at once, where it happens, and described where it is reported.
std::string describe(const error_record& e);
// Records an error of the program's own as the most recent one, for failures that have no
// system error behind them (an empty file, a directory where a file was expected).
// not_regular: a FIFO, socket or device, which is never a file to work on.
enum class own_error {
  is_directory,
  not_regular,
  file_empty,
  not_found,
  dir_not_found,  // a directory on the way is not there (Windows: the path is not found)
  not_directory,  // a file stands where a directory is named
  no_space,
  io,
  too_large,  // more than the program can hold of a file (EFBIG)
  no_memory,  // the system gave no more memory (ENOMEM)
};
void set_error(own_error e);
// The record of an error of the program's own, without recording it as the most recent.
error_record error_of(own_error e);
// True when the most recent error says that a file of that name exists already (a
// create_new that met a taken name).
bool error_is_exists();
// True when the most recent error says that the place refuses the operation (no
// permission, a read-only file system or file), not that it failed on the way.
bool error_is_denied();
// True when the most recent error says that a rename crossed from one file system (or
// mount) to another, which a bind mount can hide from a comparison of devices.
bool error_is_cross_device();

// ---- files ----------------------------------------------------------------------------

// A file's last-write time, exact to what the file system keeps (nanoseconds on POSIX,
// 100 ns FILETIME ticks on Windows).
struct file_time {
  std::int64_t seconds = 0;      // since 1970-01-01 UTC
  std::int32_t nanoseconds = 0;  // 0 .. 999'999'999
  bool operator==(const file_time&) const = default;
};

// Only regular files are opened: a directory, FIFO, socket or device is refused (POSIX
// opens without waiting for a FIFO's other end, then looks); read_to_end takes a pipe too.
enum class open_mode {
  read,             // existing file, read only
  read_write,       // existing file, read and write
  create_new,       // a new file that must not exist yet (exclusive), read and write;
                    // POSIX: readable and writable by its owner only (0600)
  create_truncate,  // created, or emptied when it exists, read and write
  // An existing file read once, from its start to its end: a regular file or a pipe (a
  // named one waits for its writer, as a reader of a pipe does). A file whose contents
  // the system makes up as it is read is refused as not regular, as devices are: Linux's
  // /proc (and /sys, debugfs, tracefs) give files that look regular and may never end
  // (/proc/kmsg, trace_pipe) or differ from one read to the next.
  read_to_end,
};

// What a file is and carries, read through a handle or a path: its identity, size, times,
// permission mode and owner. Compared before a result replaces a source, so that a file
// changed or swapped during the run is not replaced in silence.
struct file_status {
  std::uint64_t device = 0;  // POSIX st_dev; Windows the volume serial number
  std::uint64_t inode = 0;   // POSIX st_ino; Windows the file index
  std::int64_t size = 0;
  file_time modified;
  file_time changed;        // the last change of contents or attributes (ctime, ChangeTime)
  std::uint32_t mode = 0;   // POSIX st_mode & 07777; Windows the attribute word
  std::uint32_t owner = 0;  // POSIX user and group; 0 on Windows
  std::uint32_t group = 0;

  bool same_file(const file_status& o) const { return device == o.device && inode == o.inode; }
  // The same file, not written or changed since `o` was read.
  bool unchanged_since(const file_status& o) const {
    return same_file(o) && size == o.size && modified == o.modified && changed == o.changed;
  }
};

// What a user set on a file besides its mode and attributes, which the result keeps:
// Linux's inode flags (chattr: nodump, noatime, compression, synchronous writes, ...) as
// far as a result may take them, and XFS's extent size hint. Empty on Windows.
struct user_flags {
  std::uint32_t flags = 0;        // FS_IOC_GETFLAGS' word, the flags a result takes
  std::uint32_t extent_size = 0;  // bytes; 0: no hint
  // The file's blocks are written where they lie, never copied on write (chattr +C on
  // btrfs): a clone would share them, so such a file is copied, and stays nocow.
  bool no_cow = false;

  // What a copy of the file keeps (a backup, a result in another directory): how its
  // blocks are written, nothing else.
  user_flags of_copy() const {
    user_flags c;
    c.no_cow = no_cow;
    return c;
  }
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

  // With status_out, the status of the opened file comes along, from the same look at
  // the open handle that tells a regular file from anything else.
  bool open(const std::string& path, open_mode mode, file_status* status_out = nullptr);
  bool is_open() const;
  // A pipe (read_to_end takes one): read once, from start to end, never at a position.
  bool is_pipe() const;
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
  // The last-write time; false only when the file is left with another (see set_owner).
  bool set_time(const file_time& t);
  bool status(file_status& s);

  // What a result takes from its source, set through the result's own handle just before
  // it is placed. POSIX: the owner and group where the process may set them (ownership
  // clears set-id bits, so the mode comes after it), the permission mode, every extended
  // attribute the process may read and set (the access ACL included; attributes the
  // source lacks are taken off the result). Windows: the attribute word, and what
  // ReplaceFileW keeps: the discretionary ACL, alternate data streams and creation time.
  // Each is false, with the error recorded, only when the file is left other than asked:
  // a refusal of what the file has already is no failure, nor, for the owner and group,
  // a refusal of what the process may not give (POSIX: a user may not give a file away,
  // nor give it a group the user is not in; mode_within_owners narrows the mode for that).
  bool set_owner(const file_status& of);
  bool set_mode(std::uint32_t mode);
  bool copy_extended_attributes(file& from);
  // The mode a copy gets (POSIX: the source's permission bits less the umask, without
  // set-user-ID and set-group-ID, as cp gives it, and without the group's bits where the
  // file's group is not the source's: mode_within_owners); Windows: as created.
  bool set_mode_of_copy(const file_status& source);
  // Gives the file the source's group where the process may (POSIX: a group the user is
  // in, or any as root); nothing on Windows. False as set_owner is.
  bool set_group(const file_status& of);
  // The source's access ACL alone (POSIX system.posix_acl_access, taken off the file when
  // the source has none; Windows the discretionary ACL).
  bool copy_access_acl(file& from);
  // The same, of the file that `path` names (links followed), which the process need not
  // be able to read: a file about to take the place of another keeps who may use it.
  bool copy_access_acl_of(const std::string& path);
  // `mode` as this file, which was to take the source's owner and group, may carry it:
  // where its group is not the source's (the process may not give it that one), without
  // the group's bits and set-group-ID, and where its owner is not the source's, without
  // set-user-ID. So no group and no one else gains access the source did not give: an
  // access ACL on the file keeps its named entries with an empty mask. Windows: `mode`.
  std::uint32_t mode_within_owners(std::uint32_t mode, const file_status& source);

  // What a user set on the source (user_flags), given to the work file in two steps,
  // since some can be set only while the file is empty. Each is done where the process
  // may and the file system can; what is refused is passed over.
  // False where there are none (Windows, a file system without them); `f` is then empty.
  bool read_user_flags(user_flags& f);
  // On the new, still empty file, before its first byte: what decides how its blocks
  // are laid out (nocow, compression, the extent size hint).
  void prepare_user_flags(const user_flags& f);
  // On the finished file: every flag the process may set. Append-only and immutable are
  // never taken (they would refuse the result's placement anyway).
  void set_user_flags(const user_flags& f);

  // Where the data of the file lies: the first position at or after `pos` that may hold
  // data (the file's end when only a hole is left), and the first that lies in a hole (the
  // file's end when none does). A hole reads as zeros and takes no room on the disk. Where
  // the system cannot tell, everything is data: data_from(pos) is pos, and hole_from lies
  // at or past the end.
  std::int64_t data_from(std::int64_t pos);
  std::int64_t hole_from(std::int64_t pos);
  // Tells the system the file will be read once from start to end.
  void advise_sequential();
  // Tells the system that [pos, pos + length) was read and will not be read again, so that
  // its cached pages may go back to the free memory a copy of it is written into. Clean
  // pages only are given up: nothing of the file is lost, a later read reads the disk.
  void forget_cached(std::int64_t pos, std::int64_t length);

  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// ---- shared blocks ----------------------------------------------------------------------

// Makes `to`, an empty file of the program's own open for writing, hold all of `from` by
// sharing its blocks, as a copy-on-write file system can (Linux FICLONE: XFS with reflink,
// btrfs, bcachefs): nothing is read or written, and a block is copied only when one of
// the two files writes it later. False where the file system cannot share blocks (ext4,
// tmpfs), where the two files lie on different file systems or mounts, and on Windows;
// `to` is then left empty, for a copy to fill. No error is recorded: a refusal is not a
// fault, only the end of a shortcut.
bool clone_file(file& from, file& to);

// While one lives, a write into blocks that the clone `f` shares copies the blocks it
// writes and no more. XFS otherwise sets aside room around each such write (its
// copy-on-write extent size hint: 128 KiB unless set) and gives it back only minutes
// later, so that a few changed bytes would hold megabytes of free space. The file's own
// setting comes back at the end, so the finished file carries nothing of it. Nothing is
// done where there is no such setting (btrfs, Windows).
class exact_clone_writes {
 public:
  explicit exact_clone_writes(file& f);
  ~exact_clone_writes();
  exact_clone_writes(const exact_clone_writes&) = delete;
  exact_clone_writes& operator=(const exact_clone_writes&) = delete;

 private:
  file& file_;  // must outlive this; a file closed meanwhile is left alone
  std::uint32_t saved_flags_ = 0;
  std::uint32_t saved_size_ = 0;
  bool changed_ = false;
};

// ---- attributes -----------------------------------------------------------------------

// Whether the attribute reset and the clearing of read-only exist here. On POSIX they do
// nothing: replacing or removing a file needs only its directory, and no input's mode is
// ever changed (a chmod through a path that someone swapped would change another file).
inline constexpr bool attribute_reset_exists = is_windows;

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
// read-only, hidden, system and archive; nothing on POSIX.
bool reset_attributes(const std::string& path);
// Clears the read-only bit, keeping the rest; nothing on POSIX.
bool clear_readonly(const std::string& path);

// ---- names and directories ------------------------------------------------------------

// True when a plain file matches: Windows searches the directory (wildcards allowed) and
// passes over hidden, system and directory entries; POSIX: a regular file, symbolic links
// followed. A directory, FIFO, socket or device is not a file and is not opened to see.
bool file_exists(const std::string& path);
// The status of what `path` finally names (links followed); false when there is nothing.
bool path_status(const std::string& path, file_status& s);
// True when the path names anything at all (file, directory, link).
bool path_exists(const std::string& path);
// What `path` finally names (links followed): nothing the process can see, a regular
// file, or anything else (a directory, FIFO, socket or device; Windows: a directory or a
// device such as NUL or CON).
enum class path_kind { nothing, regular_file, other };
path_kind kind_of_path(const std::string& path);
// True when `path`, or a name one of the symbolic links on its way leads to, lies under
// /dev or /proc: names the system gives its devices and its processes' streams, where a
// file written in place of one is never what was meant (POSIX). Never on Windows, whose
// device names are no files at all (kind_of_path tells them).
bool in_system_tree(const std::string& path);
bool is_directory(const std::string& path);
// True for a directory that users other than its owner may write and that lacks the
// sticky bit (POSIX): any of them may rename or replace what another put there. Never on
// Windows, whose directories say who may do what through their ACL.
bool others_may_replace_in(const std::string& dir);
// True when both paths name the same existing file (same device and inode / file index).
bool same_file(const std::string& a, const std::string& b);

bool remove_file(const std::string& path);
// Moves `from` to `to`, replacing a file already at `to` in one step. A symbolic link at
// `to` is replaced, never followed. Windows refuses to replace a hidden or system file, as
// it refuses to create a plain file over one.
bool rename_replace(const std::string& from, const std::string& to);
// Puts the finished result `from` in the place of the source `to` in one step, a result
// that already took what the source carried (file::copy_extended_attributes).
bool replace_source(const std::string& from, const std::string& to);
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

// ---- the end of the process by a signal -------------------------------------------------
//
// A signal that ends the process (POSIX: every one whose default action ends it and that
// can be caught, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals
// and the rest, except SIGPIPE and SIGXFSZ, which are ignored, and the signals of a fault
// in the program itself; Windows Ctrl+C, Ctrl+Break, closing the console) first removes
// the program's own files that are not in their place yet and gives the console back; the
// process then ends with the signal's usual status. The list is process-wide by nature,
// since a handler cannot be handed the run; it lives in the platform layer and holds at
// most a few paths.

// Puts a file on the list; the first call installs the handlers. False when the list is
// full (the file then stays behind if a signal comes).
bool remove_on_signal(const std::string& path);
// Takes a file off the list: it was placed, or the run removes it itself.
void keep_on_signal(const std::string& path);
// While one lives, the signals that end the process wait: a file is placed and taken off
// the list as one step, and a source being written over is never left half-written.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
};
// While one lives, a thread that this thread starts takes none of the signals that end
// the process (it starts with this thread's mask, and these in it): they keep reaching
// the program's own thread, the one that holds them back with signals_held. Nothing on
// Windows, where the console's events come on a thread of their own anyway.
class signals_kept_from_new_threads {
 public:
  signals_kept_from_new_threads();
  ~signals_kept_from_new_threads();
  signals_kept_from_new_threads(const signals_kept_from_new_threads&) = delete;
  signals_kept_from_new_threads& operator=(const signals_kept_from_new_threads&) = delete;

 private:
  bool unblock_ = false;  // this thread took them when it was made
};
// Names the calling thread where the system keeps such names (Linux: what `ps -L` and
// `top -H` show; at most 15 bytes are kept). Nothing elsewhere.
void name_this_thread(const char* name);
// From now on a write to a closed pipe fails with an error instead of ending the process:
// a change run goes on to place its result and reports the lost output at the end.
void survive_closed_pipe();
// From now on a write past the file-size limit (ulimit -f) fails with an error (EFBIG)
// instead of ending the process: the run reports it and removes its files as after any
// failed write. Nothing on Windows, which has no such limit.
void survive_file_size_limit();

// ---- streams and locale ---------------------------------------------------------------

bool stdout_is_terminal();
// Hands bytes to standard output through the C library's buffer; false when a write that
// this made failed, `why` then the system's description (the buffer's later failures are
// finish_stdout's to tell).
bool write_stdout(const void* bytes, std::size_t n, std::string& why);
// Hands on what standard output still buffers and tells whether everything written to it
// arrived; when not, `why` is the system's description (a full disk, a closed pipe).
bool finish_stdout(std::string& why);
// Binary standard streams (Windows: no newline translation); nothing on POSIX.
void set_binary_stdio();
// True when the locale's character set is UTF-8 (after setlocale(LC_CTYPE, "")).
bool locale_is_utf8();
// argv[index] of main's argc arguments as the user typed it, in UTF-8. POSIX: `narrow`
// itself, the bytes the program was given. Windows: main's argv holds the ANSI form, which
// turns a character its code page lacks into another, so the argument is taken again from
// the wide command line; a lone surrogate there becomes the three bytes it would have in
// UTF-8, which no UTF-8 text holds. `narrow` converted from the code page when the wide
// command line does not split into argc arguments.
std::string argument_utf8(int argc, int index, const char* narrow);

// ---- clocks ---------------------------------------------------------------------------

// Milliseconds since an arbitrary fixed point (the program's start or the boot).
std::uint64_t monotonic_ms();
// Sleeps until monotonic_ms() has reached `deadline`.
void sleep_until_ms(std::uint64_t deadline);
// Calendar time in seconds since 1970.
std::int64_t calendar_seconds();

}  // namespace niblo::platform
