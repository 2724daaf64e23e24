// The colour printer: a printf-like printer whose %V and %v directives set the colour of
// what follows, writing cell by cell to the console.
//
// Directive grammar, in this fixed order after '%': an optional '-' (left-justify), an
// optional '0' (zero fill), decimal digits (width), an optional 'l' (no effect: every
// number is 32 bits), the conversion: s S c d i u o x X V v. Anything else in the place
// of the conversion prints '?' and that character; a format that ends inside a directive
// ends the output there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace niblo {

// The colour ordinary characters are written in; only %V and %v change it after start-up.
extern std::uint8_t current_color;

// One argument of color_printf: a string, or a 32-bit value (a character or an integer).
// A directive that meets the other kind, or no argument at all, reads an empty string or 0.
class color_arg {
 public:
  color_arg() = default;
  color_arg(const char* text) : text_(text != nullptr ? text : ""), is_text_(true) {}
  color_arg(const std::string& text) : text_(text.c_str()), is_text_(true) {}
  color_arg(int value) : value_(static_cast<std::uint32_t>(value)) {}
  color_arg(unsigned value) : value_(value) {}
  color_arg(char value) : value_(static_cast<std::uint32_t>(static_cast<int>(value))) {}

  const char* text() const { return is_text_ ? text_ : ""; }
  std::uint32_t value() const { return is_text_ ? 0 : value_; }

 private:
  const char* text_ = "";
  std::uint32_t value_ = 0;
  bool is_text_ = false;
};

// Where the directive walk sends its results.
class directive_sink {
 public:
  virtual void put(char c) = 0;
  virtual void set_color(std::uint8_t color) = 0;

 protected:
  ~directive_sink() = default;
};

// Walks a format by the grammar above.
void format_directives(const char* format, std::span<const color_arg> args, directive_sink& sink);

// Records the console's colour as current_color; the entry calls it before any output.
void init_colors();
// Writes one character in current_color: a line feed starts the next row, a tab is six
// blanks in the attribute last applied.
void put_color_char(char c);
// Formats from the cursor's place and writes every character through put_color_char.
void color_printf_args(const char* format, std::span<const color_arg> args);

inline void color_printf(const char* format, std::initializer_list<color_arg> args = {}) {
  color_printf_args(format, std::span<const color_arg>(args.begin(), args.size()));
}

}  // namespace niblo
