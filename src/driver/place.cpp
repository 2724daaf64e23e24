#include "driver/place.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "driver/paths.hpp"
#include "driver/plan.hpp"
#include "driver/repair.hpp"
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
run_status keep_result(file_plan_t& plan) {
  plan.work.close();
  plan.work_kept = true;
  std::printf(" * ERROR: result kept at %s\n", plan.work_path.c_str());
  terminate_run();
  return run_status::error;
}

// The result's last steps, the same in both placements.
run_status report_placed(const run_job& job, const std::string& shown) {
  if (job.chksum != chksum_kind::none) {
    out_flush();
    fix_chsum(job.chksum, shown);
  }
  std::printf("Result was saved at %s\n", shown.c_str());
  return run_status::ok;
}

// A new file of the program's own in dir, exclusively created; its path in `path`.
bool create_beside(file_plan_t& plan, const std::string& dir, platform::file& f,
                   std::string& path) {
  return create_exclusive(dir, [&plan] { return plan.names.next(); }, f, path);
}

// Gives a finished result the source's owner and attributes (the time is set through the
// handle before it is closed).
void give_source_attributes(const run_job& job, const std::string& source,
                            const std::string& result) {
  platform::copy_owner(source, result);  // may clear set-id bits, so the mode comes after
  platform::restore_attributes(result, job.source_attributes);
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
bool overwrite_source(const run_job& job, file_plan_t& plan, const std::string& target,
                      const platform::file_time* time) {
  platform::file& work = plan.work;
  if (work.is_open() && (!work.sync() || !work.close())) {
    sys_error_report(plan.work_path);
    return false;
  }
  platform::file result;
  if (!result.open(plan.work_path, platform::open_mode::read)) {
    sys_error_report(plan.work_path);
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
    sys_error_report(read_failed ? plan.work_path : target);
    return false;
  }
  if (!finish_file(over, time, target)) return false;
  platform::restore_attributes(target, job.source_attributes);
  return true;
}

// The work file, made beside the source already, is the result: it is moved, not copied.
bool move_work_over(const run_job& job, file_plan_t& plan, const std::string& target,
                    const std::string& dir, const platform::file_time* time, bool& denied) {
  if (!finish_file(plan.work, time, plan.work_path)) return false;
  give_source_attributes(job, target, plan.work_path);
  if (!platform::rename_replace(plan.work_path, target)) {
    denied = platform::error_is_denied();
    if (!denied) sys_error_report(target);
    return false;
  }
  plan.work_created = false;
  platform::sync_directory(dir);
  const std::string work_dir = directory_of(plan.work_path);
  if (!platform::same_file(work_dir, dir)) platform::sync_directory(work_dir);
  return true;
}

// The result beside the source under a name of its own, complete and on disk, then
// renamed over it. False with `denied` set when the directory takes no new file.
bool replace_by_rename(const run_job& job, file_plan_t& plan, const std::string& target,
                       const std::string& dir, const platform::file_time* time, bool& denied) {
  denied = false;
  if (platform::same_filesystem(plan.work_path, dir)) {
    return move_work_over(job, plan, target, dir, time, denied);
  }
  platform::file fresh;
  std::string fresh_path;
  if (!create_beside(plan, dir, fresh, fresh_path)) {
    denied = platform::error_is_denied();
    if (!denied) sys_error_report(fresh_path.empty() ? dir : fresh_path);
    return false;
  }
  std::int64_t copied = 0;
  bool read_failed = false;
  bool ok = copy_contents(plan.work, fresh, copied, read_failed);
  if (!ok) sys_error_report(read_failed ? plan.work_path : fresh_path);
  ok = ok && finish_file(fresh, time, fresh_path);
  if (ok) {
    give_source_attributes(job, target, fresh_path);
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

run_status place_in_place(const run_job& job, file_plan_t& plan, attribute_resets& resets) {
  const std::string& source = job.sources[0];
  // A source given through a symbolic link: the file it names is replaced, the link stays.
  const std::string target = platform::resolve_links(source);
  const std::string dir = directory_of(target);

  platform::file_time stamp;
  const bool have_stamp = plan.sources[0].get_time(stamp);
  const platform::file_time* time = have_stamp ? &stamp : nullptr;
  plan.sources[0].close();
  plan.sources[1].close();

  // A source that could not be read for its backup is not replaced.
  if (job.backup != backup_kind::none && !make_backup(job)) return run_status::error;

  bool denied = false;
  if (!replace_by_rename(job, plan, target, dir, time, denied)) {
    if (!denied || !overwrite_source(job, plan, target, time)) return keep_result(plan);
  }
  resets.forget(target);
  return report_placed(job, source);
}

run_status place_to_output_dir(const run_job& job, file_plan_t& plan, attribute_resets& resets) {
  const std::string& result = plan.output_path;
  platform::file_time stamp;
  const bool have_stamp = plan.sources[0].get_time(stamp);
  plan.sources[0].close();
  plan.sources[1].close();
  if (!finish_file(plan.work, have_stamp ? &stamp : nullptr, plan.work_path)) {
    return keep_result(plan);
  }
  // A file already at the result path (the source itself, written another way, too) is
  // replaced by the rename in one step, never deleted first. The reset lets a system that
  // will not replace a read-only file do so.
  const platform::saved_attributes before = platform::save_attributes(result);
  if (before.valid) platform::reset_attributes(result);
  if (!platform::rename_replace(plan.work_path, result)) {
    sys_error_report(result);
    if (before.valid) platform::restore_attributes(result, before);
    return keep_result(plan);
  }
  plan.work_created = false;
  platform::sync_directory(directory_of(result));
  resets.forget(result);
  return report_placed(job, result);
}

}  // namespace

bool make_backup(const run_job& job) {
  const std::string& source = job.sources[0];
  std::string name;
  split_path(name, source, part_name);
  // The separator is always added, as the backup's name has always been made.
  const std::string backup = job.current_dir + platform::path_separator + name + ".BAK";
  // A source that is itself the backup's name cannot be its own backup: deleting the old
  // backup would delete the source.
  if (platform::same_file(backup, source)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot create destination file", backup.c_str());
    return true;
  }
  if (platform::file_exists(backup)) {
    platform::clear_readonly(backup);
    platform::remove_file(backup);
  }
  const copy_outcome copied = QuickCopy(source, backup);
  if (copied == copy_outcome::ok) std::printf("Backup copy was saved at %s\n", backup.c_str());
  return copied != copy_outcome::read_failed;
}

run_status place_result(const run_job& job, file_plan_t& plan, attribute_resets& resets) {
  out_flush();
  if (plan.placement == placement_kind::to_output_dir) {
    return place_to_output_dir(job, plan, resets);
  }
  return place_in_place(job, plan, resets);
}

copy_outcome QuickCopy(const std::string& from, const std::string& to) {
  platform::file in;
  if (!in.open(from, platform::open_mode::read)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot open source file", from.c_str());
    return copy_outcome::failed;
  }
  platform::file out;
  if (!out.open(to, platform::open_mode::create_truncate)) {
    std::printf("%s  %s\n", "QuickCopy:Cannot create destination file", to.c_str());
    return copy_outcome::failed;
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
      return copy_outcome::read_failed;
    }
    if (got == 0) break;
    if (!out.write(buf.data(), static_cast<std::size_t>(got))) {
      std::printf("%s - %s\n", "QuickCopy:Write error on destination file.", to.c_str());
      out.close();
      platform::remove_file(to);
      return copy_outcome::failed;
    }
  }
  platform::file_time stamp;
  if (in.get_time(stamp)) out.set_time(stamp);
  in.close();
  if (!out.close()) {
    std::printf("%s - %s\n", "QuickCopy:Write error on destination file.", to.c_str());
    platform::remove_file(to);
    return copy_outcome::failed;
  }
  platform::restore_attributes(to, platform::save_attributes(from));
  return copy_outcome::ok;
}

}  // namespace niblo
