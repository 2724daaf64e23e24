// The search for where the target's stretches stand in the source, anywhere in it, as the
// walk of both files in step hands it over: from the first target byte the walk did not
// describe. Only the delta module's own files and its tests use it.
#pragma once

#include <cstdint>

#include "patch/delta.hpp"
#include "platform/platform.hpp"

namespace niblo::delta {

// Where the search takes over. The target's bytes before `describe_from` were described
// already; it reads the target again from `read_from` (at or before that: where the walk
// knew the CRC-32 register, `target_reg`), so that the target's CRC goes on from there.
struct resume {
  std::uint64_t read_from = 0;
  std::uint32_t target_reg = 0xFFFFFFFFU;
  std::uint64_t describe_from = 0;
};

// Reads the whole source (its CRC and its index) and the target from `r` on, and hands the
// actions for the target's bytes from `r.describe_from` on to `sink`. The outcome's
// `differs` tells of those actions alone.
outcome search(platform::file& source, std::int64_t source_size, platform::file& target,
               std::int64_t target_size, action_sink& sink, const options& o, const resume& r = {});

}  // namespace niblo::delta
