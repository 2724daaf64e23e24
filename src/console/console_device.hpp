// The console the colour printer and the screens draw on. Normally the platform's console
// (platform/console_io.hpp); a test puts a screen model of its own in its place, so that
// what the printer and the animations write can be read back cell by cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace niblo {

class console_device {
 public:
  virtual ~console_device() = default;
  virtual bool present() = 0;
  virtual std::uint8_t get_attr() = 0;
  virtual void set_attr(std::uint8_t attr) = 0;
  virtual int width() = 0;
  virtual int height() = 0;
  virtual int where_x() = 0;
  virtual int where_y() = 0;
  virtual void go_to(int x, int y) = 0;
  virtual void clear_screen() = 0;
  virtual void clear_eol() = 0;
  virtual void write(const char* text, std::size_t n) = 0;
  virtual void hide_cursor() = 0;
  virtual bool key_waiting() = 0;
  virtual int read_key() = 0;
  // Text of the standard formatted printer (the usage text, the typed prompt): standard
  // output, which may show on this same console.
  virtual void std_write(const char* text, std::size_t n) = 0;
  // The progress meter's line on the cursor's row, and its erasure (nothing when none
  // is shown).
  virtual void show_status(const char* text, std::size_t n) = 0;
  virtual void clear_status() = 0;
};

// Replaces the console for what follows; nullptr goes back to the platform's console.
void use_console_device(console_device* device);

// The console services, on the console in use.
bool con_present();
std::uint8_t con_get_attr();
void con_set_attr(std::uint8_t attr);
int con_width();
int con_height();
int con_where_x();
int con_where_y();
void con_goto(int x, int y);
void con_clear_screen();
void con_clear_eol();
void con_write(const char* text, std::size_t n);
void con_write(const std::string& text);
void con_hide_cursor();
bool con_key_waiting();
// con_read_key is declared in console.hpp, for the entry's pause.
void con_show_status(const std::string& text);
void con_clear_status();

// Standard output, written at once (each character of the typed prompt shows as it comes).
void std_write(const std::string& text);

}  // namespace niblo
