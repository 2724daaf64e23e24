// The binary patch formats as apply meets them: IPS (records of bytes to write) and BPS
// (the steps that build the result from the source, with CRC-32s of both). Apply knows a
// patch by its first bytes; these runs take the patch file as it was opened to look.
#pragma once

#include <optional>
#include <string>

#include "job/command.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"

namespace niblo {

// The patch file opened for reading to its end, with its first bytes read.
struct opened_patch {
  platform::file file;
  std::string first;   // the first bytes, up to 64 KiB
  bool whole = false;  // `first` holds the whole file
};

// Nothing, with the system's error recorded, when the file cannot be opened or read.
std::optional<opened_patch> open_patch(const std::string& path);

run_status apply_ips(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets, opened_patch& patch);
run_status apply_bps(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets, opened_patch& patch);

}  // namespace niblo
