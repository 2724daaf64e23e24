// The three runs that walk the first source: find lists the matches it acts on, count only
// counts them, change writes the patched copy into the work file and has it placed.
#pragma once

#include "job/command.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"

namespace niblo {

// Each opens its source (a change makes its files), walks it and tells the printer what it
// met, its stop included: error when the walk failed, nothing_done when no match was acted
// on and no checksum repaired, else ok or the placement's status.
run_end run_find(const find_command& find, run_files& files, printer& out);
run_end run_count(const count_command& count, run_files& files, printer& out);
run_end run_change(const change_command& change, const run_environment& env, run_files& files,
                   attribute_resets& resets, printer& out);

}  // namespace niblo
