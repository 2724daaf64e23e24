// Between the POSIX console and the signal handlers: one handler for each signal that
// ends the process removes the program's unplaced files and gives the terminal back.
#pragma once

namespace niblo::platform::posix {

// Installs the handlers of the signals that end the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals, ...) once; a signal that the caller
// chose to ignore (nohup, a background job) stays ignored.
void guard_fatal_signals();

// Puts back what the console changed in the terminal. Async-signal-safe; defined by the
// console (console_posix.cpp).
void restore_terminal();

}  // namespace niblo::platform::posix
