// Where the program's texts go. Everything the run prints passes through one writer: by
// default standard output for the program's own texts and the standard error stream for
// the system error report and the notes; a test hands in a writer of its own and reads
// what was said from its buffers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "job/messages.hpp"

namespace niblo {

class output_writer {
 public:
  virtual ~output_writer() = default;
  // Standard output, byte for byte.
  virtual void out(const void* bytes, std::size_t n) = 0;
  // The standard error stream; what went to standard output before is handed on first, so
  // that the two keep their order on one screen.
  virtual void err(std::string_view text) = 0;
  virtual void flush() = 0;
  // Hands on what is left and tells whether everything written to standard output
  // arrived; when not, `why` says what the system said.
  virtual bool finish(std::string& why) = 0;
};

// Standard output: unbuffered on a terminal so that progress shows at once, fully
// buffered in large blocks otherwise. The standard streams' writer is the default.
void init_output();

// A writer that keeps both streams in strings; while one lives, every text goes there.
class captured_output final : public output_writer {
 public:
  captured_output();
  ~captured_output() override;
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;

  void out(const void* bytes, std::size_t n) override;
  void err(std::string_view text) override;
  void flush() override {}
  bool finish(std::string&) override { return true; }

  std::string out_text;  // what went to standard output
  std::string err_text;  // what went to the standard error stream

 private:
  output_writer* before_;
};

// A message of the catalogue on standard output, its `%s` filled in order.
void say(const message& m, std::initializer_list<std::string_view> args = {});
// A note on the standard error stream (an argument that was ignored).
void note(const message& m, std::initializer_list<std::string_view> args = {});
// The system error report: what failed (a path, or a text that names one), ": ", the
// system's description of the most recent error and a line feed, on the standard error
// stream.
void sys_error_report(std::string_view what);
// The same with a description taken earlier, where the failure happened.
void sys_error_report(std::string_view what, std::string_view why);
// The report of a failure about a file that the message does not name: the message,
// ": ", the path as the run uses it, ": ", the description and a line feed, so that the
// user learns which of the files it is.
void sys_error_report(const message& what, std::string_view path);
void sys_error_report(const message& what, std::string_view path, std::string_view why);
// " * PROGRAMM TERMINATE.\n": the line that follows every error that stops the run; the
// step that prints it ends with run_status::error.
void terminate_run();
// Standard output, byte for byte. These, and the error stream's reports, erase a progress
// meter's line first.
void out_text(std::string_view text);
void out_bytes(const void* bytes, std::size_t n);
void out_flush();
// Hands on what standard output holds and tells whether everything written to it so far
// arrived, saying nothing: a run that stops for it leaves the report to out_finish.
bool out_delivered();
// Hands on what is left and tells whether everything written to standard output arrived;
// when not (a full disk, a closed pipe), says so on the standard error stream, naming
// `placed`, the result a change run placed all the same, when there is one.
bool out_finish(const std::string& placed = {});

}  // namespace niblo
