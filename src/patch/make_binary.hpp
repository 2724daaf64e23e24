// The patch formats patch: writes, chosen by OUT's last extension, and what the writers of
// the binary ones (IPS, BPS) share with the text ones.
#pragma once

#include <string>

#include "job/command.hpp"
#include "job/settings.hpp"
#include "place/owned_file.hpp"
#include "place/plan.hpp"

namespace niblo {

enum class patch_kind { dot1337, dif, ips, bps };

// `.dif`, `.ips` and `.bps` without regard to case; any other (and "-") is `.1337`.
patch_kind kind_of_out(const std::string& out);

// Writes an IPS or BPS patch of the two sources to OUT (OUT was checked already).
run_status make_binary_patch(const patch_command& patch, const run_environment& env,
                             file_plan_t& plan, patch_kind kind);

// Gives the finished patch what the OUT it replaces had (its mode, owner and group where
// the process may, access ACL), or the mode a new file gets, and puts it in OUT's place.
// False with the system's description in `why`.
bool place_patch_file(owned_file& out, const std::string& out_path, std::string& why);

}  // namespace niblo
