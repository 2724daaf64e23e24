// The working files: the temporary and current directories found at start-up, the names
// of the program's own files, the file plan that decides where a result goes and opens the
// files, and the removal of the work file at the end of the run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "job/command.hpp"
#include "place/owned_file.hpp"
#include "platform/platform.hpp"

namespace niblo {

enum class placement_kind { in_place, to_output_dir };

struct file_plan_t {
  tmp_names names;
  std::string output_path;  // out_dir joined with source_name; only with -d
  placement_kind placement = placement_kind::in_place;
  std::string work_dir;
  std::string chosen_work_path;  // the name chosen for the work file before it is made
  platform::file sources[2];
  // The first source as it was opened: its identity, size and times, to see whether it
  // changed before a result replaces it, and the mode, owner and time the result takes.
  platform::file_status source_status;
  // The second source of a comparison as it was opened, to see whether it changed while
  // the two were compared.
  platform::file_status second_status;
  // What a user set on the first source besides its mode (chattr's flags, XFS's extent
  // size hint), read once the work file is made: a nocow source is copied, not cloned.
  platform::user_flags source_flags;
  // The sizes of the sources as they were opened, so that nobody has to ask again.
  std::int64_t source_sizes[2] = {-1, -1};
  owned_file work;          // a change run's result until it is placed
  std::string placed_path;  // where the result was placed, once it was

  void close_files() {
    work.file().close();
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
// Opens the sources of a run that places nothing: each must be a file that is not empty.
// error when the run was stopped (reported).
run_status open_sources(const source_list& sources, file_plan_t& plan);
// True when both sources of a run that read two (`paths`, as open_sources opened them) are
// still the files that were opened, neither written, cut nor grown since: each is looked
// at again through its path, where a file swapped in is another file, and through the
// open handle that was read.
bool sources_unchanged(const std::array<std::string, 2>& paths, file_plan_t& plan);
// A change run: chooses the placement, opens the sources and creates the work file (an
// owned file). A run whose output directory cannot take the result stops here, before
// anything is written. A dry run probes nothing and creates no work file: there the output
// directory only has to exist. error when the run was stopped (reported).
// A run that opened and read its source before (an applied patch, whose bytes are checked
// before anything is made) hands in the open source, so that the result is made from the
// very file that was checked.
enum class source_opened { not_yet, already };
run_status plan_change(const placement_request& change, const run_environment& env,
                       file_plan_t& plan, source_opened opened = source_opened::not_yet);

}  // namespace niblo
