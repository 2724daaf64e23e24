// What the rest of the program uses of the console: the colour state at start-up, the two
// screens, and one key read for the pause. Without a console nothing waits: the screens
// print their text on standard output and return.
#pragma once

#include <string>

namespace niblo {

// Records the console's colour; called first, before anything is printed.
void init_colors();
// True when the program has a console (a controlling terminal) to draw on and read from.
bool console_available();
// The no-argument screen: the name and version slide in, a prompt is typed; 'H' or 'h'
// opens the help screen with `usage` as its body.
void show_banner(const std::string& name, const std::string& version, const char* usage);
// The help screen: banner row, the usage text it is given, animated credit line; returns
// on a key press.
void show_help(const std::string& name, const std::string& version, const char* usage);
// Waits for one key press without echo and returns it.
int con_read_key();
// Puts the console back as the program found it (terminal mode, visible cursor).
void console_shutdown();

}  // namespace niblo
