// The working files: the temporary and current directories found at start-up, the file
// plan that decides where a result goes and opens the files, and the removal of the work
// file at the end of the run.
#pragma once

#include <string>

#include "platform/platform.hpp"

namespace niblo {

enum class placement_kind { in_place, to_output_dir };

struct file_plan_t {
  std::string output_path;  // out_dir joined with source_name; only with -d
  placement_kind placement = placement_kind::in_place;
  std::string work_dir;
  std::string work_path;  // empty until the plan has made it
  platform::file sources[2];
  platform::file work;
  bool work_created = false;  // this run created the file at work_path
  bool work_kept = false;     // a failed placement left the only copy of the result there
};

extern file_plan_t file_plan;

// Fills temp_dir and current_dir; run once at start-up.
void init_dirs(const std::string& program_file);
// The temporary directory: the program's own when a file can be made there, else TMP,
// TEMP, RAMD or the system's default. False when no name could be made or the probe could
// not be removed.
bool find_temp_dir(const std::string& program_file, std::string& out);
// The path's drive and directory without one trailing separator.
std::string program_dir(const std::string& path);
// The next "TMPn.$$$" that names nothing in the current directory; empty when the names
// are used up.
std::string next_tmp_name();
// Creates a new file at path (never one that exists) and closes it: 0, or -1.
int can_create(const std::string& path);
// True when a new file can be created in dir (probed with a file of its own, removed again).
bool probe_writable(const std::string& dir);
// Chooses the placement, makes the work path, opens the sources and, in a change run,
// creates the work file. False when the run was stopped with status 1.
bool plan_files();
// Deletes the work file this run created, unless it holds a result that could not be placed.
void remove_work_file();

}  // namespace niblo
