// The three runs that walk the first source: find lists the matches it acts on, count only
// counts them, change writes the patched copy into the work file and has it placed.
#pragma once

#include "job/command.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"

namespace niblo {

// Each walks the source the plan opened: error (reported) when the walk failed,
// nothing_done when no match was acted on and no checksum repaired, else ok or the
// placement's status.
run_status run_find(const find_command& find, file_plan_t& plan);
run_status run_count(const count_command& count, file_plan_t& plan);
run_status run_change(const change_command& change, const run_environment& env, file_plan_t& plan,
                      attribute_resets& resets);

}  // namespace niblo
