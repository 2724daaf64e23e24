// The validation: checks the record the grammar filled, in order, converts its values and
// makes the run's command, one value per kind of run.
#pragma once

#include <optional>

#include "job/command.hpp"
#include "job/settings.hpp"

namespace niblo {

// The run's command; nothing when the run was stopped (reported, status 1). Every rule
// that needs no file is decided here, before any file is opened: first the arguments the
// run understood but passes over are named, and last a run that writes stops when any
// argument was named, by the reader or here.
std::optional<command> validate_settings(const run_settings_t& settings,
                                         const run_environment& env);

}  // namespace niblo
