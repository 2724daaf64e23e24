// Where the printers' bytes go: standard output and the standard error stream, or, in a
// test, two strings. A printer is made with the writer it writes through; nothing else in
// the program writes to either stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
  // Whether standard output is a terminal, where each line is handed on at once.
  virtual bool terminal() const = 0;
};

// The standard streams. Standard output is unbuffered on a terminal so that progress shows
// at once, fully buffered in large blocks otherwise; made once, by the program's start.
std::unique_ptr<output_writer> standard_streams();

// A writer that keeps both streams in strings, for tests.
class captured_output final : public output_writer {
 public:
  void out(const void* bytes, std::size_t n) override {
    out_text.append(static_cast<const char*>(bytes), n);
  }
  void err(std::string_view text) override { err_text.append(text); }
  void flush() override {}
  bool finish(std::string&) override { return true; }
  bool terminal() const override { return false; }

  std::string out_text;  // what went to standard output
  std::string err_text;  // what went to the standard error stream
};

}  // namespace niblo
