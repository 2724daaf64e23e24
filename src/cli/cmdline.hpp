// The command line's grammar: which words set which slots of the record, and the -s steps.
#pragma once

#include <optional>
#include <vector>

#include "job/fault.hpp"
#include "job/settings.hpp"

namespace niblo {

enum class parse_outcome {
  proceed,    // every argument read; validation comes next
  help,       // a help request: show the help screen, status 0
  help_text,  // --help: the help as plain text on standard output, status 0
  version,    // --version: name and version, status 0
  stop,       // an error was reported; status 1
};

// What reading the command line came to: the notes on the arguments it passed over, in
// order, and, when it stopped, why.
struct arguments_read {
  parse_outcome outcome = parse_outcome::proceed;
  std::vector<said> notes;
  std::optional<stop> stopped;  // with parse_outcome::stop
};

// Reads argv[1..argc-1] into `settings`; the -s steps record what they reset in `resets`.
arguments_read read_arguments(int argc, char** argv, run_settings_t& settings,
                              attribute_resets& resets);

// Whether `--json` stands anywhere among the arguments: it decides how the run reports
// before anything else is read.
bool asks_for_json(int argc, char** argv);

// The usage text the help screen shows (718 bytes, 23 line feeds).
extern const char usage_text[];
// What --help prints after the usage text and a blank line: the switches and commands that
// the usage text does not name, one a line.
extern const char additions_text[];

}  // namespace niblo
