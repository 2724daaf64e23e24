// The working files: the temporary and current directories found at start-up, the names
// of the program's own files, the file plan that decides where a result goes and opens the
// files, and the removal of the work file at the end of the run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "place/owned_file.hpp"
#include "platform/platform.hpp"

namespace niblo {

enum class placement_kind { in_place, to_output_dir };

// The sources as the run opened them: the handles everything is read through, and what
// each file was then (identity, size, times, mode, owner), to see whether it changed before
// a result replaces it and to give a result what its source carried.
struct opened_sources {
  platform::file file[2];
  platform::file_status status[2];
  // The sizes as they were opened, so that nobody has to ask again; -1 where none is open.
  std::int64_t size[2] = {-1, -1};
  // What a user set on the first source besides its mode (chattr's flags, XFS's extent
  // size hint), read once the work file is made: a nocow source is copied, not cloned.
  platform::user_flags flags;

  void close() {
    file[0].close();
    file[1].close();
  }
};

// Where a result goes and where its work file is made: decided once by plan_change, then
// only read.
struct placement_plan {
  placement_kind placement = placement_kind::in_place;
  std::string output_path;  // out_dir joined with source_name; only with -d
  std::string work_dir;
};

// What a run holds while it runs, each with one owner: the run's names for the files it
// makes, the sources it opened and the work file that becomes its result.
struct run_files {
  tmp_names names;
  opened_sources sources;
  owned_file work;          // a change's or an apply's result until it is placed
  std::string placed_path;  // where the result was placed, once it was

  void close_files() {
    work.file().close();
    sources.close();
  }
};

struct start_dirs {
  std::string temp_dir;  // empty when none was found
  std::string current_dir;
  std::vector<fault> faults;  // what went wrong on the way; the run goes on
};

// False when NIBLO_NO_CLONE is set: every result and backup is then a copy, as on a file
// system that cannot share blocks. A switch for the benchmarks, which measure what sharing
// saves on one file system; it changes no output and no result, only the cost.
bool may_share_blocks();
// The temporary and current directories; found once at start-up.
start_dirs init_dirs(const std::string& program_file, tmp_names& names);
// The temporary directory: the program's own when a file can be made there, else TMP,
// TEMP, RAMD or the system's default. The fault when no name could be made or the probe
// could not be removed.
std::optional<fault> find_temp_dir(const std::string& program_file, tmp_names& names,
                                   std::string& out);
// Creates a new file at path (never one that exists) and closes it: 0, or -1.
int can_create(const std::string& path);
// True when a new file can be created in dir (probed with a file of its own, removed
// again); when not, `why` (where given) is the system's description of the refusal.
bool probe_writable(const std::string& dir, std::string* why = nullptr);
// Opens the sources of a run: each must be a file that is not empty; the fault that stops
// the run when one is not.
std::optional<fault> open_sources(const source_list& paths, opened_sources& sources);
// True when both sources of a run that read two (`paths`, as open_sources opened them) are
// still the files that were opened, neither written, cut nor grown since: each is looked
// at again through its path, where a file swapped in is another file, and through the
// open handle that was read.
bool sources_unchanged(const std::array<std::string, 2>& paths, opened_sources& sources);
// A change run: chooses the placement, opens the sources and creates the work file (an
// owned file), and gives back where the result goes. A run whose output directory cannot
// take the result stops here, before anything is written. A dry run probes nothing and
// creates no work file: there the output directory only has to exist.
// A run that opened and read its source before (an applied patch, whose bytes are checked
// before anything is made) hands in the open source, so that the result is made from the
// very file that was checked.
enum class source_opened { not_yet, already };
expected<placement_plan> plan_change(const placement_request& change, const run_environment& env,
                                     run_files& files,
                                     source_opened opened = source_opened::not_yet);

}  // namespace niblo
