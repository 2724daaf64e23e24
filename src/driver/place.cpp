#include "driver/place.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "checksum/chsum.hpp"
#include "driver/paths.hpp"
#include "driver/plan.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"
#include "platform/platform.hpp"

// The source path must hold the complete old file or the complete new one at every
// instant, whatever happens to the process or the disk. So the result is made complete
// and flushed to disk as a file of its own beside the source and then renamed over it in
// one step; only a directory that refuses new files makes the program write over the
// source itself, and then only from a complete result already on disk. When placing
// fails, the work file holds the only copy of the result and is kept.

namespace niblo {

namespace {

constexpr std::size_t copy_block = std::size_t{1} << 20;

// The directory a file lies in: "." for a bare name, the root kept as it is.
std::string directory_of(const std::string& path) {
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (platform::is_separator(path[i])) last = i;
  }
  const std::size_t drive = (platform::is_windows && path.size() >= 2 && path[1] == ':') ? 2 : 0;
  if (last == std::string::npos) return drive != 0 ? path.substr(0, 2) : std::string(".");
  if (last == drive) return path.substr(0, last + 1);
  return path.substr(0, last);
}

// Copies everything of `from` (from its start) to the current position of `to`; false
// with the failing side's error recorded. A read error is never taken for the end.
bool copy_contents(platform::file& from, platform::file& to, std::int64_t& copied,
                   bool& read_failed) {
  std::vector<unsigned char> buf(copy_block);
  copied = 0;
  read_failed = false;
  for (;;) {
    const std::int64_t got = from.pread(buf.data(), buf.size(), copied);
    if (got < 0) {
      read_failed = true;
      return false;
    }
    if (got == 0) return true;
    if (!to.write(buf.data(), static_cast<std::size_t>(got))) return false;
    copied += got;
  }
}

// The two lines of a placement that failed; the work file holds the result and stays.
void keep_result() {
  file_plan.work.close();
  file_plan.work_kept = true;
  std::printf(" * ERROR: result kept at %s\n", file_plan.work_path.c_str());
  terminate_run();
}

// The result's last steps, the same in both placements.
void report_placed(const std::string& shown) {
  if (flag_set(slot_chksum)) {
    out_flush();
    fix_chsum(run_settings.cmd_flags[slot_chksum], shown);
  }
  std::printf("Result was saved at %s\n", shown.c_str());
}

void make_backup(const std::string& source) {
  std::string name;
  split_path(name, source, part_name);
  // The separator is always added, as the backup's name has always been made.
  const std::string backup = run_settings.current_dir + platform::path_separator + name + ".BAK";
  // A source that is itself the backup's name cannot be its own backup: deleting the old
  // backup would delete the source.
  if (platform::same_file(backup, source)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot create destination file", backup.c_str());
    return;
  }
  if (platform::file_exists(backup)) {
    platform::clear_readonly(backup);
    platform::remove_file(backup);
  }
  if (QuickCopy(source, backup)) std::printf("Backup copy was saved at %s\n", backup.c_str());
}

// A new file of the program's own in dir, exclusively created; its path in `path`.
bool create_beside(const std::string& dir, platform::file& f, std::string& path) {
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string name = next_tmp_name();
    if (name.empty()) return false;
    path = join_path(dir, name);
    if (f.open(path, platform::open_mode::create_new)) return true;
    if (!platform::error_is_exists()) return false;
  }
  return false;
}

// Gives a finished result the source's owner and attributes (the time is set through the
// handle before it is closed).
void give_source_attributes(const std::string& source, const std::string& result) {
  platform::copy_owner(source, result);  // may clear set-id bits, so the mode comes after
  platform::restore_attributes(result, source_attributes);
}

bool finish_file(platform::file& f, const platform::file_time* stamp, const std::string& path) {
  if (stamp != nullptr) f.set_time(*stamp);
  if (!f.sync() || !f.close()) {
    sys_error_report(path);
    return false;
  }
  return true;
}

// Writes the complete result over the source itself, for a directory that takes no new
// file. The work file is on disk in full before the source is touched.
bool overwrite_source(const std::string& target, const platform::file_time* time) {
  platform::file& work = file_plan.work;
  if (work.is_open() && (!work.sync() || !work.close())) {
    sys_error_report(file_plan.work_path);
    return false;
  }
  platform::file result;
  if (!result.open(file_plan.work_path, platform::open_mode::read)) {
    sys_error_report(file_plan.work_path);
    return false;
  }
  platform::file over;
  if (!over.open(target, platform::open_mode::read_write)) {
    sys_error_report(target);
    return false;
  }
  std::int64_t copied = 0;
  bool read_failed = false;
  if (!copy_contents(result, over, copied, read_failed) || !over.set_size(copied)) {
    sys_error_report(read_failed ? file_plan.work_path : target);
    return false;
  }
  if (!finish_file(over, time, target)) return false;
  platform::restore_attributes(target, source_attributes);
  return true;
}

// The result beside the source under a name of its own, complete and on disk, then
// renamed over it. False with `denied` set when the directory takes no new file.
bool replace_by_rename(const std::string& target, const std::string& dir,
                       const platform::file_time* time, bool& denied) {
  denied = false;
  platform::file& work = file_plan.work;
  if (platform::same_filesystem(file_plan.work_path, dir)) {
    // The work file is the result already: it is moved, not copied.
    if (!finish_file(work, time, file_plan.work_path)) return false;
    give_source_attributes(target, file_plan.work_path);
    if (!platform::rename_replace(file_plan.work_path, target)) {
      denied = platform::error_is_denied();
      if (!denied) sys_error_report(target);
      return false;
    }
    file_plan.work_created = false;
    platform::sync_directory(dir);
    const std::string work_dir = directory_of(file_plan.work_path);
    if (!platform::same_file(work_dir, dir)) platform::sync_directory(work_dir);
    return true;
  }
  platform::file fresh;
  std::string fresh_path;
  if (!create_beside(dir, fresh, fresh_path)) {
    denied = platform::error_is_denied();
    if (!denied) sys_error_report(fresh_path.empty() ? dir : fresh_path);
    return false;
  }
  std::int64_t copied = 0;
  bool read_failed = false;
  bool ok = copy_contents(work, fresh, copied, read_failed);
  if (!ok) sys_error_report(read_failed ? file_plan.work_path : fresh_path);
  ok = ok && finish_file(fresh, time, fresh_path);
  if (ok) {
    give_source_attributes(target, fresh_path);
    ok = platform::rename_replace(fresh_path, target);
    if (!ok) sys_error_report(target);
  }
  if (!ok) {
    fresh.close();
    platform::remove_file(fresh_path);
    return false;
  }
  platform::sync_directory(dir);
  return true;
}

void place_in_place() {
  const std::string& source = run_settings.source_files[0];
  // A source given through a symbolic link: the file it names is replaced, the link stays.
  const std::string target = platform::resolve_links(source);
  const std::string dir = directory_of(target);

  platform::file_time stamp;
  const bool have_stamp = file_plan.sources[0].get_time(stamp);
  const platform::file_time* time = have_stamp ? &stamp : nullptr;
  file_plan.sources[0].close();
  file_plan.sources[1].close();

  if (flag_set(slot_backup)) {
    make_backup(source);
    if (exit_status == 1) return;  // the source could not be read: nothing is placed
  }

  bool denied = false;
  if (!replace_by_rename(target, dir, time, denied)) {
    if (!denied || !overwrite_source(target, time)) return keep_result();
  }
  forget_reset_paths(target);
  report_placed(source);
}

void place_to_output_dir() {
  const std::string& result = file_plan.output_path;
  platform::file_time stamp;
  const bool have_stamp = file_plan.sources[0].get_time(stamp);
  file_plan.sources[0].close();
  file_plan.sources[1].close();
  if (!finish_file(file_plan.work, have_stamp ? &stamp : nullptr, file_plan.work_path)) {
    return keep_result();
  }
  // A file already at the result path (the source itself, written another way, too) is
  // replaced by the rename in one step, never deleted first. The reset lets a system that
  // will not replace a read-only file do so.
  const platform::saved_attributes before = platform::save_attributes(result);
  if (before.valid) platform::reset_attributes(result);
  if (!platform::rename_replace(file_plan.work_path, result)) {
    sys_error_report(result);
    if (before.valid) platform::restore_attributes(result, before);
    return keep_result();
  }
  file_plan.work_created = false;
  platform::sync_directory(directory_of(result));
  forget_reset_paths(result);
  report_placed(result);
}

}  // namespace

void place_result() {
  out_flush();
  if (file_plan.placement == placement_kind::to_output_dir) {
    place_to_output_dir();
  } else {
    place_in_place();
  }
}

bool QuickCopy(const std::string& from, const std::string& to) {
  platform::file in;
  if (!in.open(from, platform::open_mode::read)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot open source file", from.c_str());
    return false;
  }
  platform::file out;
  if (!out.open(to, platform::open_mode::create_truncate)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot create destination file", to.c_str());
    return false;
  }
  std::vector<unsigned char> buf(copy_block);
  for (;;) {
    const std::int64_t got = in.read(buf.data(), buf.size());
    if (got < 0) {
      // A read error is not the end of the file: the copy is not complete, and the run
      // stops before anything is placed.
      out_text(" * ERROR");
      sys_error_report(from);
      terminate_run();
      out.close();
      platform::remove_file(to);
      return false;
    }
    if (got == 0) break;
    if (!out.write(buf.data(), static_cast<std::size_t>(got))) {
      std::printf("%s - %s\n", "QuickCopy:Write error on destination file.", to.c_str());
      out.close();
      platform::remove_file(to);
      return false;
    }
  }
  platform::file_time stamp;
  if (in.get_time(stamp)) out.set_time(stamp);
  in.close();
  if (!out.close()) {
    std::printf("%s - %s\n", "QuickCopy:Write error on destination file.", to.c_str());
    platform::remove_file(to);
    return false;
  }
  platform::restore_attributes(to, platform::save_attributes(from));
  return true;
}

}  // namespace niblo
