#include "place/plan.hpp"

#include <cstdint>

#include "place/paths.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

bool same_path_text(const std::string& a, const std::string& b) {
  return platform::is_windows ? equal_nocase(a, b) : a == b;
}

// Why -d names no place for the result; nothing when it does. A dry run makes no probe
// file: there the directory only has to exist, and the reason it does not is the one the
// probe would have met.
std::optional<std::string> out_dir_unusable(const std::string& out_dir, bool dry_run) {
  if (!dry_run) {
    std::string why;
    if (probe_writable(out_dir, &why)) return std::nullopt;
    return why;
  }
  if (platform::is_directory(out_dir)) return std::nullopt;
  return platform::describe(platform::error_of(platform::path_exists(out_dir)
                                                   ? platform::own_error::not_directory
                                                   : platform::own_error::dir_not_found));
}

// The placement, and the name chosen for the work file before it is made.
struct planned {
  placement_plan where;
  std::string chosen_work_path;
};

// Where the result goes and where its work file is made; a dry run makes no work file and
// needs no name for it. The fault when the output directory cannot take the result: the
// source is not changed instead.
expected<planned> choose_placement(const placement_request& change, const run_environment& env,
                                   tmp_names& names) {
  const std::string& source = change.sources[0];
  planned made;
  placement_plan& plan = made.where;
  if (change.out_dir) plan.output_path = join_path(*change.out_dir, change.source_name);
  // -d naming the source's own directory, however it is written, is the in-place
  // placement: the result replaces the source and keeps all it carried.
  const bool own_directory =
      change.out_dir && (same_path_text(plan.output_path, source) ||
                         platform::same_file(*change.out_dir, directory_of(source)));
  if (change.out_dir && !own_directory) {
    if (std::optional<std::string> why = out_dir_unusable(*change.out_dir, change.dry_run)) {
      return fault::about(msg::bad_out_dir, *change.out_dir, *why);
    }
    plan.placement = placement_kind::to_output_dir;
    plan.work_dir = *change.out_dir;
  } else {
    plan.placement = placement_kind::in_place;
    // Without a temporary directory the work file goes beside the source.
    plan.work_dir = env.temp_dir.empty() ? directory_of(source) : env.temp_dir;
  }
  if (change.dry_run) return made;
  // A name already taken in the work directory belongs to someone else: it is passed
  // over, never deleted.
  for (int tries = 0; tries < max_name_tries; ++tries) {
    const std::string name = names.next();
    if (name.empty()) break;
    made.chosen_work_path = join_path(plan.work_dir, name);
    if (!platform::path_exists(made.chosen_work_path)) break;
  }
  return made;
}

}  // namespace

std::optional<fault> open_sources(const source_list& paths, opened_sources& sources) {
  for (std::size_t i = 0; i < paths.size() && i < 2; ++i) {
    const std::string& path = paths[i];
    platform::file& f = sources.file[i];
    platform::file_status status;
    std::optional<std::string> why;
    if (!f.open(path, platform::open_mode::read, &status)) {
      why = reason_now();
    } else if (status.size == 0) {
      why = platform::describe(platform::error_of(platform::own_error::file_empty));
    }
    if (why) {
      f.close();
      return fault::lead(said(msg::error_lead), path, *why);
    }
    sources.size[i] = status.size;
    sources.status[i] = status;
  }
  return std::nullopt;
}

bool sources_unchanged(const std::array<std::string, 2>& paths, opened_sources& sources) {
  for (std::size_t i = 0; i < 2; ++i) {
    const platform::file_status& opened = sources.status[i];
    platform::file_status by_path;
    platform::file_status by_handle;
    if (!platform::path_status(paths[i], by_path) || !by_path.unchanged_since(opened) ||
        !sources.file[i].status(by_handle) || !by_handle.unchanged_since(opened)) {
      return false;
    }
  }
  return true;
}

namespace {

// Creates the work file exclusively in dir. The name the plan chose is tried first when it
// lies in that directory; `chosen` is then the name tried last, and `why` the system's
// description of the refusal when none could be made.
bool create_work_file(run_files& files, const std::string& dir, std::string& chosen,
                      std::string& why) {
  const bool reuse = !chosen.empty() && program_dir(chosen) == program_dir(join_path(dir, "x"));
  bool first = true;
  auto next_name = [&]() -> std::string {
    if (first && reuse) {
      first = false;
      std::string name;
      split_path(name, chosen, part_name | part_ext);
      return name;
    }
    return files.names.next();
  };
  const bool created = files.work.create(dir, next_name);
  if (!created) why = reason_now();
  // The next directory tried takes the next name, not this one again.
  chosen = files.work.path();
  return created;
}

// A result that replaces the source is best made beside it: the finished work file is
// then renamed over the source in one step, never copied a second time. Only when that
// directory takes no new file does the work file go to the temporary directory.
std::optional<fault> make_work_file(const placement_request& change, const run_environment& env,
                                    run_files& files, planned& made) {
  placement_plan& plan = made.where;
  bool created = false;
  std::string why;
  if (plan.placement == placement_kind::in_place) {
    const std::string dir = directory_of(platform::resolve_links(change.sources[0]));
    if (create_work_file(files, dir, made.chosen_work_path, why)) {
      plan.work_dir = dir;
      created = true;
    }
  }
  if (!created) created = create_work_file(files, plan.work_dir, made.chosen_work_path, why);
  if (!created) {
    files.close_files();
    // The source's directory refused, and no temporary directory was safe to use.
    if (plan.placement == placement_kind::in_place && env.temp_dir.empty()) {
      return fault::line(msg::no_safe_directory);
    }
    return fault::lead(said(msg::error_colon_lead), files.work.path(), why);
  }
  // What decides how the result's blocks are laid out can be set only while the work file
  // is empty: a result that replaces the source takes it all, a copy elsewhere only nocow.
  files.sources.file[0].read_user_flags(files.sources.flags);
  const platform::user_flags& flags = files.sources.flags;
  files.work.file().prepare_user_flags(
      plan.placement == placement_kind::in_place ? flags : flags.of_copy());
  // The listing may go to a pipe that is closed midway: the change is then still placed,
  // and the lost output reported at the end.
  platform::survive_closed_pipe();
  return std::nullopt;
}

}  // namespace

int can_create(const std::string& path) {
  platform::file f;
  if (!f.open(path, platform::open_mode::create_new)) return -1;
  f.close();
  return 0;
}

bool probe_writable(const std::string& dir, std::string* why) {
  // A file of that name that was there before is someone else's: the next name is tried
  // instead of overwriting it.
  int n = 0;
  auto next_name = [&n]() {
    const int k = n++;
    return k == 0 ? std::string("$test$.$x$") : "$test$" + std::to_string(k) + ".$x$";
  };
  // The probe is the program's own file while it exists: a signal that ends the run
  // meanwhile removes it as it removes the work file.
  owned_file probe;
  // The separator is always added, as the probe's path has always been made.
  if (!probe.create(dir + platform::path_separator, next_name)) {
    if (why != nullptr) *why = reason_now();
    return false;
  }
  probe.discard();
  return true;
}

namespace {

// A directory where the work file may wait: one that others cannot rename things in. In a
// directory that another user may write and that lacks the sticky bit, that user could
// swap the finished result for a file of their own before it is placed.
bool safe_temp_dir(const std::string& dir) {
  return platform::is_directory(dir) && !platform::others_may_replace_in(dir);
}

// POSIX: the first of TMPDIR, TMP, TEMP and RAMD that names a safe directory, else /tmp
// when that is safe; empty when none is. The program's own directory is a system directory
// there (/usr/bin): it is never probed, let alone written.
std::string posix_temp_dir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "RAMD"}) {
    std::string value;
    if (platform::get_env(name, value) && !value.empty() && safe_temp_dir(value)) return value;
  }
  return safe_temp_dir("/tmp") ? "/tmp" : "";
}

// Windows: the program's own directory when a file can be made there (the probe is
// removed again), else TMP, TEMP, RAMD or C:, untested. The fault when the probe stays.
std::optional<fault> windows_temp_dir(const std::string& program_file, std::string first_name,
                                      tmp_names& names, std::string& candidate) {
  candidate = program_dir(program_file);
  auto next_name = [&]() {
    std::string n = first_name.empty() ? names.next() : first_name;
    first_name.clear();
    return n;
  };
  platform::file f;
  std::string probe;
  // The separator is always added, as the probe's path has always been made.
  if (create_exclusive(candidate + platform::path_separator, next_name, f, probe)) {
    f.close();
    if (!platform::remove_file(probe)) return fault::of_path(probe, reason_now());
  } else {
    std::string value;
    if (!platform::get_env("TMP", value) && !platform::get_env("TEMP", value) &&
        !platform::get_env("RAMD", value)) {
      value = "C:";
    }
    candidate = value + platform::path_separator;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fault> find_temp_dir(const std::string& program_file, tmp_names& names,
                                   std::string& out) {
  // The run's first name goes to the start-up probe, so the names of a run are the same
  // on every system.
  const std::string name = names.next();
  if (name.empty()) return fault::line(msg::no_temp_name);
  std::string candidate;
  if (platform::is_windows) {
    if (auto f = windows_temp_dir(program_file, name, names, candidate)) return f;
    if (!candidate.empty() && platform::is_separator(candidate.back())) candidate.pop_back();
  } else {
    candidate = posix_temp_dir();
  }
  out = candidate;
  return std::nullopt;
}

bool may_share_blocks() {
  std::string unused;
  return !platform::get_env("NIBLO_NO_CLONE", unused);
}

start_dirs init_dirs(const std::string& program_file, tmp_names& names) {
  start_dirs dirs;
  std::string temp;
  if (std::optional<fault> f = find_temp_dir(program_file, names, temp)) {
    dirs.faults.push_back(std::move(*f));
  } else {
    dirs.temp_dir = temp;
  }
  dirs.current_dir = platform::current_directory();
  return dirs;
}

expected<placement_plan> plan_change(const placement_request& change, const run_environment& env,
                                     run_files& files, source_opened opened) {
  expected<planned> made = choose_placement(change, env, files.names);
  if (!made) return std::move(made.error());
  if (opened == source_opened::not_yet) {
    if (std::optional<fault> f = open_sources(change.sources, files.sources)) return *f;
  }
  // A dry run writes nothing, not even a work file.
  if (!change.dry_run) {
    if (std::optional<fault> f = make_work_file(change, env, files, *made)) return *f;
  }
  return made->where;
}

}  // namespace niblo
