// The command line: the argument grammar, the -s steps and the validation that turns the
// values into bytes.
#pragma once

namespace niblo {

enum class parse_outcome {
  proceed,  // every argument read; validation comes next
  help,     // a help request: show the help screen, status 0
  version,  // --version: name and version, status 0
  stop,     // an error was reported; status 1
};

// Reads argv[1..argc-1] into run_settings.
parse_outcome read_arguments(int argc, char** argv);
// Validates and converts the values; false when the run was stopped with status 1.
bool validate_settings();

// The usage text the help screen shows (718 bytes, 23 line feeds).
extern const char usage_text[];

}  // namespace niblo
