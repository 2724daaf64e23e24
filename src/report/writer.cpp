#include "report/writer.hpp"

#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace niblo {

namespace {

// The standard streams, through the C library's buffers.
class stdio_writer final : public output_writer {
 public:
  stdio_writer() : terminal_(platform::stdout_is_terminal()) {
    platform::set_binary_stdio();
    if (terminal_) {
      std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
      // Standard output's buffer lives as long as the process's standard output.
      static char buffer[1 << 16];
      std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
  }
  void out(const void* bytes, std::size_t n) override {
    std::string why;
    if (!platform::write_stdout(bytes, n, why) && !lost_) {
      lost_ = true;
      lost_why_ = why;
    }
  }
  void err(std::string_view text) override {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  void flush() override { std::fflush(stdout); }
  // Standard output that failed once stays failed; the reason is kept from the first
  // failure, which a later look would no longer find.
  bool finish(std::string& why) override {
    if (!lost_ && platform::finish_stdout(lost_why_)) return true;
    lost_ = true;
    why = lost_why_;
    return false;
  }
  bool terminal() const override { return terminal_; }

 private:
  bool terminal_;
  bool lost_ = false;
  std::string lost_why_;
};

}  // namespace

std::unique_ptr<output_writer> standard_streams() { return std::make_unique<stdio_writer>(); }

}  // namespace niblo
