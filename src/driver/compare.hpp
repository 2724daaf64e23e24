// The byte-by-byte comparison of the two sources in one of five table styles.
#pragma once

#include <cstdint>

namespace niblo {

// Compares the two sources the plan opened and lists positions on standard output in the
// style of the compare command. Returns 3 when their lengths differ, else 0; 1 after a
// read error, which has been reported and ends the run.
int compare_sources();

// The position whose lowercase hex text without leading zeros equals `text` regardless of
// case, as the offset command selects it. False when no position is written that way
// (empty text, a character that is not a hex digit, a leading zero, more than 16 digits).
bool offset_position(const char* text, std::uint64_t& position);

}  // namespace niblo
