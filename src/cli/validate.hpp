// The validation: checks the record the grammar filled, in order, converts its values and
// makes the run's command, one value per kind of run.
#pragma once

#include <optional>
#include <vector>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"

namespace niblo {

// What the validation came to: the notes on the arguments the run understood but passes
// over, in the order given, and the run's command or why there is none.
struct validation {
  std::vector<said> notes;
  std::optional<command> cmd;
  std::optional<stop> stopped;  // when there is no command
};

// Every rule that needs no file is decided here, before any file is opened: first the
// arguments the run understood but passes over are named, and last a run that writes stops
// when any argument was named, by the reader or here.
validation validate_settings(const run_settings_t& settings, const run_environment& env);

// The kind of run the command line names, once it is read; none where apply or patch
// stand beside what they cannot join.
std::optional<run_kind> kind_named(const run_settings_t& settings);

}  // namespace niblo
