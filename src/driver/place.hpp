// Putting a patched result in place: over the source (with an optional backup) or into
// the output directory.
#pragma once

#include <string>

namespace niblo {

// Places the work file of a change run that acted on a match.
void place_result();
// Copies a whole file in blocks, with its last-write time and attributes; false (after
// its message) when anything failed.
bool QuickCopy(const std::string& from, const std::string& to);

}  // namespace niblo
