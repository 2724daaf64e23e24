// The patch-file runs: apply (a patch file's edits made in the source, or taken back, and
// the result placed as a change places its own) and patch (the edits that turn one file
// into another, written as a patch file).
#pragma once

#include "job/command.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"

namespace niblo {

// Each tells the printer what it met, its stop included, and how it ended.
run_end run_apply(const apply_command& apply, const run_environment& env, run_files& files,
                  attribute_resets& resets, printer& out);

run_end run_patch(const patch_command& patch, const run_environment& env, run_files& files,
                  printer& out);

}  // namespace niblo
