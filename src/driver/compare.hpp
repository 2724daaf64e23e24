// The byte-by-byte comparison of the two sources in one of five table styles.
#pragma once

#include "driver/plan.hpp"
#include "driver/settings.hpp"

namespace niblo {

// Compares the two sources the plan opened and lists positions on standard output in the
// job's style. sizes_differ when their lengths differ, else ok; error after a read error,
// which has been reported.
run_status compare_sources(const run_job& job, file_plan_t& plan);

}  // namespace niblo
