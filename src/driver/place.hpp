// Putting a patched result in place: over the source (with an optional backup) or into
// the output directory.
#pragma once

#include <string>

#include "driver/plan.hpp"
#include "driver/settings.hpp"

namespace niblo {

// Places the work file of a change run that acted on a match. A result that replaced a
// path reset by -s takes that path out of `resets`: it has its attributes on purpose.
run_status place_result(const run_job& job, file_plan_t& plan, attribute_resets& resets);

// The backup NAME.BAK of the first source in the current directory; false when the run
// stops (a source that could not be read), true otherwise, made or not.
bool make_backup(const run_job& job);

// How a copy ended: made, failed with its message (the run goes on), or stopped by a read
// error of the source (reported with the run's end).
enum class copy_outcome { ok, failed, read_failed };
// Copies a whole file in blocks, with its last-write time and attributes.
copy_outcome QuickCopy(const std::string& from, const std::string& to);

}  // namespace niblo
