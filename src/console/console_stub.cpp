// Placeholder console until the terminal layer lands: behaves as a run without a console.
#include <cstdio>

#include "console/console.hpp"
#include "driver/cmdline.hpp"

namespace niblo {

void init_colors() {}
bool console_available() { return false; }
void show_banner(const std::string& name, const std::string& version) {
  std::printf("%s %s\n", name.c_str(), version.c_str());
}
void show_help(const std::string& name, const std::string& version) {
  std::printf("%s %s [ %s %s ]  %s 0x%04X\n", name.c_str(), version.c_str(), __DATE__, __TIME__,
              "g++", 0x0560);
  std::printf("%s ", usage_text);
}
int con_read_key() { return 0; }
void console_shutdown() {}

}  // namespace niblo
