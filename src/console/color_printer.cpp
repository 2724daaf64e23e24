// The colour printer and its colour state.
#include "console/color_printer.hpp"

#include <cstdlib>
#include <cstring>

#include "console/console_device.hpp"
#include "values/hex.hpp"

namespace niblo {

// The console's colour as last set. Process-wide: it describes the console, not the run.
std::uint8_t current_color = 0;

namespace {

// A width beyond any screen; keeps a long run of digits from overflowing.
constexpr int max_width = 100000;

// The standard base-16 reading: leading blanks and a sign allowed, the first other
// character ends the number, no digits give 0.
std::uint8_t hex_color(const char* text) {
  return static_cast<std::uint8_t>(std::strtol(text, nullptr, 16) & 0xFF);
}

// Decimal or octal digits; hex digits come from the hex module.
std::string to_base(std::uint32_t v, unsigned base) {
  if (base == 16) return lower_hex(v);
  char buf[16];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % base);
    v /= base;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string signed_decimal(std::uint32_t bits) {
  const auto v = static_cast<std::int32_t>(bits);
  if (v >= 0) return to_base(bits, 10);
  // The magnitude of INT32_MIN does not fit an int32; the unsigned negation does.
  std::string text = to_base(0u - bits, 10);
  text.insert(text.begin(), '-');
  return text;
}

void fit(directive_sink& sink, const std::string& text, int width, bool left, bool zero) {
  const int n = width - static_cast<int>(text.size());
  if (!left) {
    for (int i = 0; i < n; ++i) sink.put(zero ? '0' : ' ');
  }
  for (char c : text) sink.put(c);
  if (left) {
    for (int i = 0; i < n; ++i) sink.put(' ');
  }
}

class console_sink final : public directive_sink {
 public:
  void put(char c) override { put_color_char(c); }
  void set_color(std::uint8_t color) override { current_color = color; }
};

}  // namespace

void format_directives(const char* format, std::span<const color_arg> args, directive_sink& sink) {
  std::size_t next = 0;
  const auto take = [&]() -> color_arg { return next < args.size() ? args[next++] : color_arg(); };
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink.put(*p++);
      continue;
    }
    ++p;
    bool left = false;
    bool zero = false;
    int width = 0;
    if (*p == '-') {
      left = true;
      ++p;
    }
    if (*p == '0') {
      zero = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') {
      if (width < max_width) width = width * 10 + (*p - '0');
      ++p;
    }
    if (width > max_width) width = max_width;
    if (*p == 'l') ++p;
    const char conv = *p;
    if (conv == '\0') return;
    ++p;
    switch (conv) {
      case 's':
      case 'S': fit(sink, take().text(), width, left, zero); break;
      case 'c': sink.put(static_cast<char>(take().value() & 0xFF)); break;
      case 'd':
      case 'i': fit(sink, signed_decimal(take().value()), width, left, zero); break;
      case 'u': fit(sink, to_base(take().value(), 10), width, left, zero); break;
      case 'o': fit(sink, to_base(take().value(), 8), width, left, zero); break;
      case 'x':
      case 'X': fit(sink, to_base(take().value(), 16), width, left, zero); break;
      case 'V': {
        const char* text = take().text();
        char two[3] = {0, 0, 0};
        std::strncpy(two, text, 2);
        sink.set_color(hex_color(two));
        break;
      }
      case 'v': {
        const char two[3] = {'0', static_cast<char>(take().value() & 0xFF), 0};
        sink.set_color(hex_color(two));
        break;
      }
      default:
        sink.put('?');
        sink.put(conv);
        break;
    }
  }
}

void init_colors() { current_color = con_get_attr(); }

void put_color_char(char c) {
  switch (c) {
    case '\n': con_write("\n\r", 2); break;
    case '\r': con_write("\r", 1); break;
    case '\t':
      // Always six blanks: the console has no tab stops. They keep the attribute applied
      // last, as the line feed's scroll does.
      con_write("      ", 6);
      break;
    default:
      con_set_attr(current_color);
      con_write(&c, 1);
      break;
  }
}

void color_printf_args(const char* format, std::span<const color_arg> args) {
  // Output begins at the cursor, wherever standard output may have left it.
  con_goto(con_where_x(), con_where_y());
  console_sink sink;
  format_directives(format, args, sink);
}

}  // namespace niblo
