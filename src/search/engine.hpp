// The search-and-replace engine: walks the first source, lists the matches it acts on
// (find) or writes the patched copy into the work file (change) and has it placed.
#pragma once

#include "place/plan.hpp"
#include "job/settings.hpp"

namespace niblo {

// Runs the walk with the files the plan opened: error (reported), nothing_done when no
// match was acted on and no checksum repaired, else ok or the placement's status.
run_status run_engine(const run_job& job, file_plan_t& plan, attribute_resets& resets);

}  // namespace niblo
