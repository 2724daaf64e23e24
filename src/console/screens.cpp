// The two screens the program shows instead of working: the no-argument banner and the
// help screen.
#include <cstdio>
#include <string>

#include "console/animation.hpp"
#include "console/color_printer.hpp"
#include "console/console.hpp"
#include "console/console_device.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

// The compiler that built the program and its version, as the compiler reports them.
#if defined(__clang__)
constexpr const char* toolchain_name = __VERSION__;  // "... Clang x.y.z"
#elif defined(__GNUC__)
constexpr const char* toolchain_name = "GCC " __VERSION__;
#elif defined(_MSC_VER)
#define NIBLO_STR2(x) #x
#define NIBLO_STR(x) NIBLO_STR2(x)
constexpr const char* toolchain_name = "MSVC " NIBLO_STR(_MSC_FULL_VER);
#else
constexpr const char* toolchain_name = "C++";
#endif
constexpr unsigned toolchain_version = 0x0560;

class text_sink final : public directive_sink {
 public:
  void put(char c) override { text += c; }
  void set_color(std::uint8_t) override {}
  std::string text;
};

// The banner row, in three parts, each in dark grey on black.
template <class Print>
void banner_row(const std::string& name, const std::string& version, Print print) {
  print("%V%s %s", {"08", name, version});
  print("%V [ %s %s ] ", {"08", __DATE__, __TIME__});
  print("%V %s 0x%04X\n", {"08", toolchain_name, toolchain_version});
}

// The usage text with line feeds added up to 23, so the credit line lands on row 25.
std::string help_body(const char* usage) {
  std::string body = usage;
  const int missing = 23 - count_lines(usage);
  if (missing > 0) body.append(static_cast<std::size_t>(missing), '\n');
  return body;
}

}  // namespace

void show_banner(const std::string& name, const std::string& version, const char* usage) {
  if (!con_present()) {
    // Nothing to animate and no key to wait for.
    std_write(name + " " + version + "\n");
    return;
  }
  animate_text(name + " " + version, 4, ANIM_COLORS_1);
  const int key = con_read_key();
  if (key == 'H' || key == 'h') show_help(name, version, usage);
}

void show_help(const std::string& name, const std::string& version, const char* usage) {
  if (!con_present()) {
    text_sink row;
    banner_row(name, version, [&](const char* format, std::initializer_list<color_arg> args) {
      format_directives(format, std::span<const color_arg>(args.begin(), args.size()), row);
    });
    std_write(row.text);
    std_write(help_body(usage) + " ");
    return;
  }
  con_clear_screen();
  seed_draws(static_cast<std::uint32_t>(platform::calendar_seconds()));
  const char* credit = pick_credit(draw());
  const std::string body = help_body(usage);
  banner_row(name, version, [](const char* format, std::initializer_list<color_arg> args) {
    color_printf(format, args);
  });
  con_goto(con_where_x(), 2);
  std_write(body + " ");
  animate_text(credit, 2, ANIM_COLORS_1 | ANIM_WAVE | ANIM_WAVE_RIGHT);
}

}  // namespace niblo
