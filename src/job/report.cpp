#include "job/report.hpp"

#include <cstdio>
#include <string>

#include "console/meter.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

// The standard streams, through the C library's buffers.
class stdio_writer final : public output_writer {
 public:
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

 private:
  bool lost_ = false;
  std::string lost_why_;
};

stdio_writer standard_streams;
output_writer* writer = &standard_streams;

}  // namespace

std::string fill(const message& m, std::initializer_list<std::string_view> args) {
  std::string text;
  const std::string_view format = m.text;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != args.end()) {
      text.append(*next++);
      ++i;
    } else {
      text.push_back(format[i]);
    }
  }
  return text;
}

void init_output() {
  platform::set_binary_stdio();
  if (platform::stdout_is_terminal()) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    // Standard output's buffer lives as long as the process's standard output.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
}

captured_output::captured_output() : before_(writer) { writer = this; }
captured_output::~captured_output() { writer = before_; }
void captured_output::out(const void* bytes, std::size_t n) {
  out_text.append(static_cast<const char*>(bytes), n);
}
void captured_output::err(std::string_view text) { err_text.append(text); }

void say(const message& m, std::initializer_list<std::string_view> args) {
  out_text(fill(m, args));
}

void note(const message& m, std::initializer_list<std::string_view> args) {
  erase_meter();
  writer->err(fill(m, args));
}

void sys_error_report(std::string_view what) {
  // The description must be taken before any output call can disturb the error code.
  sys_error_report(what, platform::error_text());
}

void sys_error_report(std::string_view what, std::string_view why) {
  erase_meter();
  writer->err(fill(msg::system_error, {what, why}));
}

void sys_error_report(const message& what, std::string_view path) {
  sys_error_report(what, path, platform::error_text());
}

void sys_error_report(const message& what, std::string_view path, std::string_view why) {
  erase_meter();
  writer->err(fill(msg::system_error_about, {what.text, path, why}));
}

void terminate_run() { say(msg::terminate); }

// A progress meter on the console is erased before anything else can reach it.
void out_text(std::string_view text) {
  erase_meter();
  writer->out(text.data(), text.size());
}
void out_bytes(const void* bytes, std::size_t n) {
  erase_meter();
  writer->out(bytes, n);
}
void out_flush() { writer->flush(); }

bool out_delivered() {
  std::string why;
  return writer->finish(why);
}

bool out_finish(const std::string& placed) {
  std::string why;
  if (writer->finish(why)) return true;
  erase_meter();
  // The listing was lost; a change was not, and the user learns where its result is.
  writer->err(placed.empty() ? fill(msg::output_lost, {why})
                             : fill(msg::output_lost_result_saved, {why, placed}));
  return false;
}

}  // namespace niblo
