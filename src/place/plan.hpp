// The working files: the temporary and current directories found at start-up, the names
// of the program's own files, the file plan that decides where a result goes and opens the
// files, and the removal of the work file at the end of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "job/settings.hpp"
#include "platform/platform.hpp"

namespace niblo {

// How many names a generator offers before giving up: every TMPn.$$$ once.
inline constexpr int max_name_tries = 65535;

// The run's temporary names, TMP1.$$$, TMP2.$$$, ...: one counter for the whole run, so
// the probe made at start-up and the files of the plan never share a name.
class tmp_names {
 public:
  // The next "TMPn.$$$" that names nothing in the current directory; empty when the names
  // are used up.
  std::string next();

 private:
  std::uint16_t counter_ = 0;  // 0 is never handed out
};

// Creates a new file of the program's own in `dir` (never one that exists: a taken name is
// passed over for the next one `next_name` gives); its path in `path`, the last name
// tried when it fails. False, with the system's error recorded, when the directory
// refuses or the names run out.
bool create_exclusive(const std::string& dir, const std::function<std::string()>& next_name,
                      platform::file& f, std::string& path);

enum class placement_kind { in_place, to_output_dir };

struct file_plan_t {
  tmp_names names;
  std::string output_path;  // out_dir joined with source_name; only with -d
  placement_kind placement = placement_kind::in_place;
  std::string work_dir;
  std::string work_path;  // the name the work file gets, or got
  platform::file sources[2];
  // The first source as it was opened: its identity, size and times, to see whether it
  // changed before a result replaces it, and the mode, owner and time the result takes.
  platform::file_status source_status;
  // The sizes of the sources as they were opened, so that nobody has to ask again.
  std::int64_t source_sizes[2] = {-1, -1};
  platform::file work;
  // A file of the program's own may begin as a clone that shares the source's blocks
  // (platform::clone_file); false only where the benchmarks ask (may_share_blocks).
  bool share_blocks = true;
  bool work_created = false;  // this run created the file at work_path
  bool work_kept = false;     // a failed placement left the only copy of the result there
  std::string placed_path;    // where the result was placed, once it was

  void close_files() {
    work.close();
    sources[0].close();
    sources[1].close();
  }
};

struct start_dirs {
  std::string temp_dir;  // empty when none was found
  std::string current_dir;
};

// False when NIBLO_NO_CLONE is set: every result and backup is then a copy, as on a file
// system that cannot share blocks. A switch for the benchmarks, which measure what sharing
// saves on one file system; it changes no output and no result, only the cost.
bool may_share_blocks();
// The temporary and current directories; found once at start-up.
start_dirs init_dirs(const std::string& program_file, tmp_names& names);
// The temporary directory: the program's own when a file can be made there, else TMP,
// TEMP, RAMD or the system's default. False when no name could be made or the probe could
// not be removed.
bool find_temp_dir(const std::string& program_file, tmp_names& names, std::string& out);
// Creates a new file at path (never one that exists) and closes it: 0, or -1.
int can_create(const std::string& path);
// True when a new file can be created in dir (probed with a file of its own, removed again).
bool probe_writable(const std::string& dir);
// Chooses the placement, opens the sources and, in a change run, creates the work file
// (readable by its owner only, removed by a signal that ends the run). A change run
// whose output directory cannot take the result stops here, before anything is written.
// A dry run probes nothing and creates no work file: there the output directory only has
// to exist.
// error when the run was stopped (reported).
run_status plan_files(const run_job& job, file_plan_t& plan);
// Deletes the work file this run created, unless it holds a result that could not be placed.
void remove_work_file(file_plan_t& plan);

}  // namespace niblo
