// NIBLO: finds a value in a file and lists where it occurs, or writes a patched copy in
// which each occurrence is replaced; compares two files; repairs a PE checksum.
#include <clocale>
#include <cstdio>

#include "console/console.hpp"
#include "driver/cmdline.hpp"
#include "driver/compare.hpp"
#include "driver/engine.hpp"
#include "driver/plan.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"
#include "platform/platform.hpp"

using namespace niblo;

namespace {

// The steps every run that got past the start-up ends with.
int end_of_run() {
  remove_work_file();
  restore_reset_attributes();
  // A listing that did not arrive is a failed run, whatever the run itself found.
  if (!out_finish()) exit_status = 1;
  if (run_settings.pause_at_end && exit_status != 1 && console_available()) {
    out_text("Press any key to continue...");
    out_flush();
    con_read_key();
    out_text("\r                                    \r");
  }
  out_flush();
  console_shutdown();
  return exit_status;
}

// The screens end the run with status 0, whatever was read before them.
int end_with_screen(bool banner) {
  if (banner) {
    show_banner(run_settings.program_name, run_settings.program_version);
  } else {
    show_help(run_settings.program_name, run_settings.program_version);
  }
  restore_reset_attributes();
  const bool delivered = out_finish();
  console_shutdown();
  return delivered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  clear_run_settings();
  std::setlocale(LC_CTYPE, "");
  init_output();
  init_colors();
  run_settings.program_name = "NIBLO";
  run_settings.program_version = "v1.99 b";
  init_dirs(platform::program_path(argc > 0 ? argv[0] : nullptr));

  if (argc < 2) return end_with_screen(true);

  switch (read_arguments(argc, argv)) {
    case parse_outcome::help:
      return end_with_screen(false);
    case parse_outcome::version:
      std::printf("%s %s\n", run_settings.program_name.c_str(),
                  run_settings.program_version.c_str());
      restore_reset_attributes();
      return out_finish() ? 0 : 1;
    case parse_outcome::stop:
      return end_of_run();
    case parse_outcome::proceed:
      break;
  }

  if (validate_settings() && plan_files()) {
    if (flag_set(slot_compare)) {
      exit_status = compare_sources();
    } else {
      run_engine();
    }
  }
  return end_of_run();
}
