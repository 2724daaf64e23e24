// Where the program's messages go: the standard output for its own texts, the standard
// error stream for the system error report.
#pragma once

#include <string>

namespace niblo {

// Standard output: unbuffered on a terminal so that progress shows at once, fully
// buffered in large blocks otherwise.
void init_output();
// The system error report: the text, ": ", the system's description of the most recent
// error and a line feed, on the standard error stream.
void sys_error_report(const std::string& text);
// The same with a description taken earlier, where the failure happened.
void sys_error_report(const std::string& text, const std::string& why);
// " * PROGRAMM TERMINATE.\n": the line that follows every error that stops the run; the
// step that prints it ends with run_status::error.
void terminate_run();
// Standard output, byte for byte. These, and the error stream's reports, erase a progress
// meter's line first.
void out_text(const char* text);
void out_text(const std::string& text);
void out_bytes(const void* bytes, std::size_t n);
void out_flush();
// A note on the standard error stream (an argument that was ignored); standard output is
// flushed first, so that the two keep their order on one screen.
void note_text(const std::string& text);
// Flushes standard output and tells whether everything written to it arrived; when not
// (a full disk, a closed pipe), says so on the standard error stream, naming `placed`,
// the result a change run placed all the same, when there is one.
bool out_finish(const std::string& placed = {});

}  // namespace niblo
