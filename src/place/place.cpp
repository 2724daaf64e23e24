#include "place/place.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "job/settings.hpp"
#include "place/paths.hpp"
#include "place/plan.hpp"
#include "place/repair.hpp"
#include "platform/platform.hpp"

// The source path must hold the complete old file or the complete new one at every
// instant, whatever happens to the process or the disk. So the result is made complete
// (its checksum repaired, the source's owner, mode, extended attributes and time given to
// it through its own handle) and flushed to disk as a file of its own beside the source,
// and then renamed over it in one step; only a directory that refuses new files, or a
// rename the system refuses across mounts, makes the program write over the source itself,
// and then only from a complete result already on disk. When placing fails, the work file
// holds the only copy of the result and is kept.
//
// Nothing is done through a path that someone else may swap: what the source carries is
// read from the handle opened at the start, a backup is a new file of the program's own
// renamed over NAME.BAK (a link there is replaced, never followed), and a source that is
// no longer the file that was read is not replaced.

namespace niblo {

namespace {

constexpr std::size_t copy_block = std::size_t{1} << 20;

// Why a copy stopped: whether reading failed (else writing did), and the system's
// description, taken where it failed.
struct copy_failure {
  bool reading = false;
  std::string why;
};
copy_failure failed_reading() { return {true, reason_now()}; }
copy_failure failed_writing() { return {false, reason_now()}; }

// Copies everything of `from` (from its start) to the current position of `to`; why not,
// when it could not. A read error is never taken for the end. With keep_holes, `to` is a
// new empty file that takes `from`'s holes: they are passed over, neither read nor
// written, and stay holes that take no room on the disk.
std::optional<copy_failure> copy_contents(platform::file& from, platform::file& to,
                                          std::int64_t& copied, bool keep_holes = false) {
  std::vector<unsigned char> buf(copy_block);
  copied = 0;
  std::int64_t data_end = keep_holes ? 0 : INT64_MAX;  // where the data being copied ends
  for (;;) {
    if (copied >= data_end) {
      const std::int64_t next = from.data_from(copied);
      if (next > copied) {
        copied = next;
        if (!to.seek(copied)) return failed_writing();
      }
      data_end = from.hole_from(copied);
      // A file that changed meanwhile may say so; its data is read, as elsewhere.
      if (data_end <= copied) data_end = copied + static_cast<std::int64_t>(buf.size());
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), data_end - copied));
    const std::int64_t got = from.pread(buf.data(), want, copied);
    if (got < 0) return failed_reading();
    // A hole at the end is the file's size, not a byte written.
    if (got == 0) {
      if (keep_holes && !to.set_size(copied)) return failed_writing();
      return std::nullopt;
    }
    if (!to.write(buf.data(), static_cast<std::size_t>(got))) return failed_writing();
    copied += got;
  }
}

// The line that ends a placement that failed; the work file holds the result and stays,
// also when a signal ends the run now.
fault keep_result(run_files& files) {
  files.work.keep();
  return fault::line(msg::result_kept, {files.work.path()});
}

// A placement stops at what the system refused about `path`; the result is kept.
stop refused(run_files& files, const std::string& path, std::string why) {
  return stop(fault::of_path(path, std::move(why))).then(keep_result(files));
}

// True when `path` still names the file that was opened at the start, unchanged: another
// run, an editor or someone who swapped the file meanwhile is not overwritten in silence.
bool source_unchanged(const std::string& path, const run_files& files) {
  platform::file_status now;
  return platform::path_status(path, now) && now.unchanged_since(files.sources.status[0]);
}

stop source_changed(run_files& files) { return stop_source_changed(files, true); }

// The attribute word or mode a result that replaces its source takes. Where an attribute
// reset exists, the source's own was saved before -s reset it; elsewhere nothing changed
// it, and it is the mode read from the source's handle.
std::uint32_t source_mode(const placement_request& change, const run_files& files) {
  if (platform::attribute_reset_exists && change.source_attributes.valid) {
    return change.source_attributes.value;
  }
  return files.sources.status[0].mode;
}

// The result's last steps, the same in both placements.
std::optional<stop> report_placed(run_files& files, const std::string& shown, printer& out) {
  files.placed_path = shown;
  out.result(shown);
  return std::nullopt;
}

// The repair of a change's result, on the finished work file before it is placed: the
// result appears complete with its checksum, and a read-only result needs no write
// permission. The printer is told of the place the result goes to.
void repair_of_result(const placement_request& change, run_files& files, const std::string& shown,
                      printer& out) {
  if (change.chksum == chksum_kind::none) return;
  repair_result(change.chksum, files.work.file(), shown, out);
}

// ---- the backup -------------------------------------------------------------------------

// QuickCopy's line for a destination it could not make, then the system's reason, naming
// the file it is about.
fault cannot_create(const std::string& to, std::string why) {
  return fault::lead(said(msg::cannot_create, {to}), to, std::move(why));
}

// Fills the backup's new file from the source's handle and puts it on disk; false after
// the message. The backup is the old file: it takes the source's owner and group where
// the process may, its extended attributes and access ACL, its mode (narrowed where the
// owner or group could not be taken, so that nobody gains access the source did not
// give) and its time. Where the file system shares blocks between the two, the backup is
// a clone: it costs no space and no writing until the source or the backup is changed;
// a nocow source is copied, and its backup is nocow too. A copy keeps the source's holes.
std::optional<fault> fill_backup(run_files& files, bool share_blocks, const std::string& source,
                                 platform::file& fresh, const std::string& to) {
  platform::file& from = files.sources.file[0];
  const platform::file_status& status = files.sources.status[0];
  platform::user_flags flags;
  from.read_user_flags(flags);
  fresh.prepare_user_flags(flags.of_copy());
  std::int64_t copied = 0;
  const bool cloned = share_blocks && !flags.no_cow && platform::clone_file(from, fresh);
  if (std::optional<copy_failure> f =
          cloned ? std::nullopt : copy_contents(from, fresh, copied, true)) {
    // A read error is not the end of the file: the copy is not complete, and the run
    // stops before anything is placed.
    if (f->reading) return fault::lead(said(msg::error_lead), source, f->why);
    return fault::lead(said(msg::write_error, {to}), to, f->why);
  }
  // Ownership first: it clears set-id bits, which the mode then sets again.
  fresh.set_owner(status);
  fresh.copy_extended_attributes(from);
  // Where attributes are reset (Windows), the source's own word was reset by -s: the
  // backup keeps the one it was made with.
  if (!platform::attribute_reset_exists) {
    fresh.set_mode(fresh.mode_within_owners(status.mode, status));
  }
  fresh.set_time(status.modified);
  if (!fresh.sync() || !fresh.close()) {
    return fault::lead(said(msg::write_error, {to}), to, reason_now());
  }
  return std::nullopt;
}

}  // namespace

source_state source_now(const std::string& path, run_files& files) {
  // The handle tells a cut even when the path names another file by now; one that cannot
  // say is taken for a cut, as nothing read through it can be vouched for.
  platform::file_status held;
  if (!files.sources.file[0].status(held) || held.size < files.sources.status[0].size) {
    return source_state::cut;
  }
  return source_unchanged(path, files) ? source_state::unchanged : source_state::changed;
}

stop stop_source_changed(run_files& files, bool whole) {
  stop s(fault::line(msg::source_changed));
  if (whole) return s.then(keep_result(files));
  files.work.discard();
  return s;
}

std::optional<fault> QuickCopy(run_files& files, const run_environment& env,
                               const std::string& source, const std::string& to) {
  // A source that is itself the backup's name cannot be its own backup.
  if (platform::same_file(to, source)) return cannot_create(to, "is the source itself");
  owned_file fresh;
  const std::string dir = directory_of(to);
  if (!fresh.create(dir, [&files] { return files.names.next(); })) {
    return cannot_create(to, reason_now());
  }
  if (auto f = fill_backup(files, env.share_blocks, source, fresh.file(), to)) return f;
  // A read-only old backup is replaced (Windows will not rename over one).
  if (platform::file_exists(to)) platform::clear_readonly(to);
  // A directory or another file that will not be replaced at NAME.BAK is said as a
  // destination that cannot be created.
  if (!fresh.commit(to)) return cannot_create(to, reason_now());
  platform::sync_directory(dir);
  return std::nullopt;
}

std::optional<stop> make_backup(const std::string& source, const run_environment& env,
                                run_files& files, printer& out) {
  std::string name;
  split_path(name, source, part_name);
  // The separator is always added, as the backup's name has always been made.
  const std::string backup = env.current_dir + platform::path_separator + name + ".BAK";
  if (std::optional<fault> f = QuickCopy(files, env, source, backup)) return stop(std::move(*f));
  out.backup(backup);
  return std::nullopt;
}

namespace {

// ---- in place ---------------------------------------------------------------------------

// Gives the finished result what the source carried, through its own handle, and puts it
// on disk. Ownership first: it clears set-id bits, which the mode then sets again. The
// handle stays open: should the source have to be written over in place, the result is
// read from it, never from a name that someone else may swap meanwhile. An owner, mode or
// time the result cannot take is said (the system's report names the work file, which
// the caller keeps): a result other than its source is never put in its place. The
// system's reason when it could not.
std::optional<std::string> finish_result(const placement_request& change, run_files& files) {
  platform::file& work = files.work.file();
  const platform::file_status& source = files.sources.status[0];
  work.set_user_flags(files.sources.flags);
  bool done = work.set_owner(source);  // where the process may
  if (done) {
    work.copy_extended_attributes(files.sources.file[0]);
    done = work.set_mode(work.mode_within_owners(source_mode(change, files), source)) &&
           work.set_time(source.modified) && work.sync();
  }
  if (!done) return reason_now();
  return std::nullopt;
}

// Copies `from` over `to`, which holds the same number of bytes: only the blocks that
// differ are written, so that a change of a few bytes writes a few blocks. Why not, when it
// could not.
std::optional<copy_failure> copy_changed_blocks(platform::file& from, platform::file& to,
                                                std::int64_t size) {
  std::vector<unsigned char> want(copy_block);
  std::vector<unsigned char> have(copy_block);
  for (std::int64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(copy_block, size - at));
    const std::int64_t got = from.pread(want.data(), n, at);
    if (got != static_cast<std::int64_t>(n)) return failed_reading();
    const std::int64_t old = to.pread(have.data(), n, at);
    if (old < 0) return failed_writing();
    if (old != got || std::memcmp(want.data(), have.data(), n) != 0) {
      if (!to.pwrite(want.data(), n, at)) return failed_writing();
    }
    at += got;
  }
  return std::nullopt;
}

// Writes the complete result over the source itself, for a directory that takes no new
// file or a rename refused across mounts. The work file is on disk in full before the
// source is touched and is read through the handle the run wrote it with; the file written
// is the one that was read; the user is told first where the complete result is; and a
// signal that can wait does so until the source is whole again.
std::optional<stop> overwrite_source(const placement_request& change, const run_environment& env,
                                     run_files& files, const std::string& target, printer& out) {
  platform::file& result = files.work.file();
  const std::string& work_path = files.work.path();
  const std::int64_t size = result.size();
  if (size < 0) return refused(files, work_path, reason_now());
  platform::file over;
  platform::file_status now;
  if (!over.open(target, platform::open_mode::read_write) || !over.status(now)) {
    return refused(files, target, reason_now());
  }
  if (!now.unchanged_since(files.sources.status[0])) return source_changed(files);
  out.note(said(msg::writing_over,
                {change.sources[0],
                 is_absolute_path(work_path) ? work_path : join_path(env.current_dir, work_path)}));
  const platform::signals_held held;
  std::optional<copy_failure> failed;
  if (size == now.size) {
    failed = copy_changed_blocks(result, over, size);
  } else {
    std::int64_t written = 0;
    failed = copy_contents(result, over, written);
    if (!failed && !over.set_size(written)) failed = failed_writing();
  }
  if (failed) return refused(files, failed->reading ? work_path : target, failed->why);
  if (!over.set_mode(source_mode(change, files)) ||
      !over.set_time(files.sources.status[0].modified) || !over.sync() || !over.close()) {
    return refused(files, target, reason_now());
  }
  return std::nullopt;
}

std::optional<stop> place_in_place(const placement_request& change, const run_environment& env,
                                   run_files& files, printer& out) {
  const std::string& source = change.sources[0];
  // A source given through a symbolic link: the file it names is replaced, the link stays.
  const std::string target = platform::resolve_links(source);
  const std::string dir = directory_of(target);
  files.sources.file[1].close();

  if (change.backup != backup_kind::none) {
    if (auto s = make_backup(source, env, files, out)) return s;
  }
  repair_of_result(change, files, source, out);
  if (std::optional<std::string> why = finish_result(change, files)) {
    return refused(files, files.work.path(), *why);
  }
  files.sources.file[0].close();
  if (!source_unchanged(target, files)) return source_changed(files);

  if (files.work.commit(target, owned_file::over::source)) {
    platform::sync_directory(dir);
  } else if (platform::error_is_denied() || platform::error_is_cross_device()) {
    // The directory takes no new file, or a bind mount hides that it lies elsewhere.
    if (auto s = overwrite_source(change, env, files, target, out)) return s;
  } else {
    return refused(files, target, reason_now());
  }
  return report_placed(files, source, out);
}

// ---- into the output directory ---------------------------------------------------------

// Moves the finished work file to the result path in one step; a file there (the source
// itself, written another way, too) is replaced, never deleted first. Where an attribute
// reset exists, it lets a system that will not replace a read-only file do so. The
// system's reason when it could not.
std::optional<std::string> move_to_result(run_files& files, const std::string& result) {
  platform::saved_attributes before;
  if (platform::attribute_reset_exists) {
    before = platform::save_attributes(result);
    if (before.valid) platform::reset_attributes(result);
  }
  if (!files.work.commit(result)) {
    std::string why = reason_now();
    if (before.valid) platform::restore_attributes(result, before);
    return why;
  }
  platform::sync_directory(directory_of(result));
  return std::nullopt;
}

std::optional<stop> place_to_output_dir(const placement_request& change, const run_environment& env,
                                        const placement_plan& where, run_files& files,
                                        attribute_resets& resets, printer& out) {
  const std::string& result = where.output_path;
  const std::string& source = change.sources[0];
  files.sources.file[1].close();
  // -d naming the source's own directory another way: the result replaces the source, so
  // the backup is made first and the source must still be the file that was read.
  const bool replaces_source = platform::same_file(result, source);
  if (replaces_source && change.backup != backup_kind::none) {
    if (auto s = make_backup(source, env, files, out)) return s;
  }
  repair_of_result(change, files, result, out);
  // A new file in the output directory gets the mode a copy gets, as cp makes one, and
  // is no wider than its source: the source's group where the process may give it, and
  // its access ACL (set first: the mode then narrows the ACL's mask as it narrows the
  // group's bits). A group, mode or time the result cannot take is said, and the result
  // is kept.
  platform::file& work = files.work.file();
  bool given = work.set_group(files.sources.status[0]);
  if (given) {
    work.copy_access_acl(files.sources.file[0]);
    given = work.set_mode_of_copy(files.sources.status[0]) &&
            work.set_time(files.sources.status[0].modified);
  }
  files.sources.file[0].close();
  if (!given || !work.sync() || !work.close())
    return refused(files, files.work.path(), reason_now());
  if (replaces_source && !source_unchanged(result, files)) return source_changed(files);
  if (std::optional<std::string> why = move_to_result(files, result)) {
    return refused(files, result, *why);
  }
  resets.forget(result);
  return report_placed(files, result, out);
}

}  // namespace

std::optional<stop> place_result(const placement_request& change, const run_environment& env,
                                 const placement_plan& where, run_files& files,
                                 attribute_resets& resets, printer& out) {
  out.flush();
  if (where.placement == placement_kind::to_output_dir) {
    return place_to_output_dir(change, env, where, files, resets, out);
  }
  std::optional<stop> stopped = place_in_place(change, env, files, out);
  // Only where attributes are reset is there a record to forget (and a path to resolve).
  if (!stopped && platform::attribute_reset_exists) {
    resets.forget(platform::resolve_links(change.sources[0]));
  }
  return stopped;
}

run_end repair_only(const checksum_command& repair, const run_environment& env, run_files& files,
                    printer& out) {
  const std::string& source = repair.sources[0];
  if (repair.dry_run) {
    files.close_files();
    const expected<repair_end> would =
        repair_source(repair.chksum, source, files.sources, out, repair_step::check);
    if (!would) return stopped(out, would.error());
    // A failure's message ends without a line break; the printer ends it.
    out.mark(run_mark::dry_run_done);
    if (*would == repair_end::written) return {run_status::ok, run_outcome::done};
    return {run_status::error, run_outcome::error};
  }
  // The backup is copied from the handle the plan opened, before anything is written.
  if (repair.backup != backup_kind::none) {
    if (auto s = make_backup(source, env, files, out)) {
      files.close_files();
      return stopped(out, *s);
    }
  }
  files.close_files();
  const expected<repair_end> done = repair_source(repair.chksum, source, files.sources, out);
  if (!done) return stopped(out, done.error());
  if (*done == repair_end::written) return {run_status::ok, run_outcome::done};
  return {run_status::error, run_outcome::error};
}

}  // namespace niblo
