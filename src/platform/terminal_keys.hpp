// Key presses from the bytes a VT/ANSI terminal sends: plain characters, and the escape
// sequences of cursor, editing and function keys turned into the PC keyboard's pair of a 0
// and the key's scan code, as a Windows console reports them.
#pragma once

#include <deque>
#include <string>

namespace niblo::platform {

// Decodes the key presses at the front of `input` into `keys` and removes their bytes. An
// escape sequence that has not fully arrived stays in `input` unless `final` says that no
// more bytes are coming; then its ESC counts as the Escape key. Sequences that are no key
// press (focus and position reports) are dropped.
void decode_terminal_keys(std::string& input, bool final, std::deque<int>& keys);

}  // namespace niblo::platform
