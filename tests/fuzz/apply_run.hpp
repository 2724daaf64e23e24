// An apply run as the fuzz targets make it: the program's own run on files in the scratch
// directory, its text output captured, and what a run must leave behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "job/command.hpp"
#include "job/settings.hpp"
#include "patch/patch.hpp"
#include "place/plan.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"

namespace niblo::fuzz {

struct apply_outcome {
  run_status status = run_status::ok;
  std::string out;  // what the run printed, as the text printer writes it
};

inline apply_outcome run_captured_apply(const apply_command& apply) {
  run_environment env;
  run_files held;
  attribute_resets resets;
  apply_outcome o;
  captured_output captured;
  text_printer printer(captured, false);
  o.status = run_apply(apply, env, held, resets, printer).status;
  printer.flush();
  o.out = captured.out_text;
  return o;
}

// A refused run ends with the line that says the run stopped.
inline bool ends_terminated(const std::string& out) {
  static constexpr std::string_view term = " * PROGRAMM TERMINATE.\n";
  return out.size() > term.size() &&
         out.compare(out.size() - term.size(), term.size(), term) == 0;
}

// The files in the directory of `path`: the source and the patch, and nothing else once a
// run has ended, whatever it did.
inline std::size_t files_beside(const std::string& path) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    ++files;
  }
  return files;
}

}  // namespace niblo::fuzz
