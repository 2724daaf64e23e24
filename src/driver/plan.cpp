#include "driver/plan.hpp"

#include <cstdint>
#include <cstdio>

#include "driver/paths.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"

namespace niblo {

file_plan_t file_plan;

namespace {

// The temporary-name counter of the run; 0 is never handed out.
std::uint16_t tmp_counter = 0;

// How many names of a generator are tried before giving up: every TMPn.$$$ once.
constexpr int max_name_tries = 65535;

bool same_path_text(const std::string& a, const std::string& b) {
  if (!platform::is_windows) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Creates the work file exclusively in dir: a name someone else's file holds is passed
// over. `path` holds the last name tried.
bool create_work_file(const std::string& dir, std::string& path) {
  for (int tries = 0; tries < max_name_tries; ++tries) {
    if (tries != 0 || path.empty() || program_dir(path) != program_dir(join_path(dir, "x"))) {
      const std::string name = next_tmp_name();
      if (name.empty()) return false;
      path = join_path(dir, name);
    }
    if (file_plan.work.open(path, platform::open_mode::create_new)) return true;
    if (!platform::error_is_exists()) return false;
  }
  return false;
}

}  // namespace

std::string next_tmp_name() {
  for (int tries = 0; tries < max_name_tries; ++tries) {
    tmp_counter = static_cast<std::uint16_t>(tmp_counter == 65535 ? 1 : tmp_counter + 1);
    std::string name = "TMP" + std::to_string(tmp_counter) + ".$$$";
    if (!platform::path_exists(name)) return name;
  }
  return {};
}

std::string program_dir(const std::string& path) {
  std::string drive;
  std::string dir;
  split_path(drive, path, part_drive);
  std::string full;
  // The directory alone: split_path's directory bit also takes the name of a path without
  // an extension, so the name is cut off by hand.
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (platform::is_separator(path[i])) last = i;
  }
  if (last != std::string::npos) dir = path.substr(drive.size(), last + 1 - drive.size());
  full = drive + dir;
  if (!full.empty() && platform::is_separator(full.back())) full.pop_back();
  return full;
}

int can_create(const std::string& path) {
  platform::file f;
  if (!f.open(path, platform::open_mode::create_new)) return -1;
  f.close();
  return 0;
}

bool probe_writable(const std::string& dir) {
  // A file of that name that was there before is someone else's: the next name is tried
  // instead of overwriting it.
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? "$test$.$x$" : "$test$" + std::to_string(n) + ".$x$";
    const std::string probe = dir + platform::path_separator + name;
    platform::file f;
    if (f.open(probe, platform::open_mode::create_new)) {
      f.close();
      platform::remove_file(probe);
      return true;
    }
    if (!platform::error_is_exists()) return false;
  }
  return false;
}

bool find_temp_dir(const std::string& program_file, std::string& out) {
  std::string name = next_tmp_name();
  if (name.empty()) {
    out_text("Unable to create temp file name.\n");
    return false;
  }
  std::string candidate = program_dir(program_file);
  std::string probe;
  bool created = false;
  for (int tries = 0; tries < max_name_tries && !name.empty(); ++tries) {
    probe = candidate + platform::path_separator + name;
    if (can_create(probe) == 0) {
      created = true;
      break;
    }
    if (!platform::error_is_exists()) break;
    name = next_tmp_name();
  }
  if (!created) {
    std::string value;
    if (!platform::get_env("TMP", value) && !platform::get_env("TEMP", value) &&
        !platform::get_env("RAMD", value)) {
      value = platform::is_windows ? "C:" : "/tmp";
    }
    candidate = value + platform::path_separator;
  } else if (!platform::remove_file(probe)) {
    sys_error_report(probe);
    return false;
  }
  if (!candidate.empty() && platform::is_separator(candidate.back())) candidate.pop_back();
  out = candidate;
  return true;
}

void init_dirs(const std::string& program_file) {
  std::string temp;
  if (find_temp_dir(program_file, temp)) run_settings.temp_dir = temp;
  run_settings.current_dir = platform::current_directory();
}

bool plan_files() {
  const std::string& source = run_settings.source_files[0];
  if (run_settings.out_dir_given) file_plan.output_path = join_path(run_settings.out_dir, source_name);

  if (!flag_set(slot_compare)) {
    if (!run_settings.out_dir_given || !probe_writable(run_settings.out_dir) ||
        same_path_text(file_plan.output_path, source)) {
      file_plan.placement = placement_kind::in_place;
      file_plan.work_dir = run_settings.temp_dir;
      // Without a temporary directory the work file goes beside the source.
      if (file_plan.work_dir.empty()) {
        file_plan.work_dir = program_dir(source);
        if (file_plan.work_dir.empty()) {
          const bool rooted = !source.empty() && platform::is_separator(source[0]);
          file_plan.work_dir.assign(1, rooted ? platform::path_separator : '.');
        }
      }
    } else {
      file_plan.placement = placement_kind::to_output_dir;
      file_plan.work_dir = run_settings.out_dir;
    }
    // A name already taken in the work directory belongs to someone else: it is passed
    // over, never deleted.
    for (int tries = 0; tries < max_name_tries; ++tries) {
      const std::string name = next_tmp_name();
      if (name.empty()) break;
      file_plan.work_path = join_path(file_plan.work_dir, name);
      if (!platform::path_exists(file_plan.work_path)) break;
    }
  }

  for (int i = 0; i < run_settings.source_count; ++i) {
    const std::string& path = run_settings.source_files[i];
    platform::file& f = file_plan.sources[i];
    bool ok = f.open(path, platform::open_mode::read);
    if (ok) {
      const std::int64_t size = f.size();
      if (size == 0) platform::set_error(platform::own_error::file_empty);
      ok = size > 0;
    }
    if (!ok) {
      f.close();
      out_text(" * ERROR");
      sys_error_report(path);
      terminate_run();
      return false;
    }
  }

  if (!flag_set(slot_find) && !flag_set(slot_compare)) {
    // A result that replaces the source is best made beside it: the finished work file is
    // then renamed over the source in one step, never copied a second time. Only when
    // that directory takes no new file does the work file go to the temporary directory.
    bool created = false;
    if (file_plan.placement == placement_kind::in_place) {
      const std::string beside = program_dir(platform::resolve_links(source));
      const std::string dir = beside.empty() ? std::string(".") : beside;
      if (create_work_file(dir, file_plan.work_path)) {
        file_plan.work_dir = dir;
        created = true;
      }
    }
    if (!created) created = create_work_file(file_plan.work_dir, file_plan.work_path);
    if (!created) {
      out_text(" * ERROR:");
      sys_error_report(file_plan.work_path);
      terminate_run();
      file_plan.sources[0].close();
      file_plan.sources[1].close();
      return false;
    }
    file_plan.work_created = true;
  }
  return true;
}

void remove_work_file() {
  if (!file_plan.work_created || file_plan.work_kept) return;
  file_plan.work.close();
  if (platform::file_exists(file_plan.work_path)) {
    platform::clear_readonly(file_plan.work_path);
    platform::remove_file(file_plan.work_path);
  }
  file_plan.work_created = false;
}

}  // namespace niblo
