// The platform's console as the default device, and the services that forward to the
// device in use.
#include "console/console_device.hpp"

#include <cstdio>

#include "console/console.hpp"
#include "platform/console_io.hpp"

namespace niblo {

namespace {

// Forwards every device call to the platform layer unchanged, except get_attr, which opens the
// console first, and std_write, which goes through the C standard output stream.
class platform_console final : public console_device {
 public:
  // Asking whether a console is present is also what opens it.
  bool present() override { return platform::con_open(); }
  std::uint8_t get_attr() override {
    // The first question opens the console, so its colour is the one of start-up.
    platform::con_open();
    return platform::con_get_attr();
  }
  void set_attr(std::uint8_t attr) override { platform::con_set_attr(attr); }
  int width() override { return platform::con_width(); }
  int height() override { return platform::con_height(); }
  int where_x() override { return platform::con_where_x(); }
  int where_y() override { return platform::con_where_y(); }
  void go_to(int x, int y) override { platform::con_goto(x, y); }
  void clear_screen() override { platform::con_clear_screen(); }
  void clear_eol() override { platform::con_clear_eol(); }
  void write(const char* text, std::size_t n) override { platform::con_write(text, n); }
  void hide_cursor() override { platform::con_hide_cursor(); }
  bool key_waiting() override { return platform::con_key_waiting(); }
  int read_key() override { return platform::con_read_key(); }
  // The flush makes each piece show at once, such as each character of the typed prompt; only
  // after it is the platform layer told that standard output was written.
  void std_write(const char* text, std::size_t n) override {
    std::fwrite(text, 1, n, stdout);
    std::fflush(stdout);
    platform::con_stdout_written();
  }
  void show_status(const char* text, std::size_t n) override { platform::con_show_status(text, n); }
  void clear_status() override { platform::con_clear_status(); }
};

// The device the console services draw on. Process-wide, as the console is; the tests
// swap in a fake screen.
platform_console the_platform_console;
// Starts on the platform console; only use_console_device changes it.
console_device* active = &the_platform_console;

}  // namespace

// A null argument falls back to the platform console, so active is never null and the services
// below call through it without a check.
void use_console_device(console_device* device) {
  active = device != nullptr ? device : &the_platform_console;
}

// Each service asks whichever device is active at the moment of the call, so a swap affects only
// later calls.
bool con_present() { return active->present(); }
std::uint8_t con_get_attr() { return active->get_attr(); }
void con_set_attr(std::uint8_t attr) { active->set_attr(attr); }
int con_width() { return active->width(); }
int con_height() { return active->height(); }
int con_where_x() { return active->where_x(); }
int con_where_y() { return active->where_y(); }
void con_goto(int x, int y) { active->go_to(x, y); }
void con_clear_screen() { active->clear_screen(); }
void con_clear_eol() { active->clear_eol(); }
void con_write(const char* text, std::size_t n) { active->write(text, n); }
void con_write(const std::string& text) { active->write(text.data(), text.size()); }
void con_hide_cursor() { active->hide_cursor(); }
bool con_key_waiting() { return active->key_waiting(); }
int con_read_key() { return active->read_key(); }
void std_write(const std::string& text) { active->std_write(text.data(), text.size()); }
void con_show_status(const std::string& text) { active->show_status(text.data(), text.size()); }
void con_clear_status() { active->clear_status(); }

// Follows the device in use, so a test device that answers true makes the screens animate instead
// of printing plain text.
bool console_available() { return con_present(); }

// Pending standard output is flushed before the platform console is closed; the close goes to the
// platform directly, not through the active device.
void console_shutdown() {
  std::fflush(stdout);
  platform::con_close();
}

}  // namespace niblo
