// NIBLO: finds a value in a file and lists where it occurs, or writes a patched copy in
// which each occurrence is replaced; compares two files; repairs a PE checksum.
#include <clocale>
#include <cstdio>
#include <optional>

#include "console/console.hpp"
#include "cli/cmdline.hpp"
#include "compare/compare.hpp"
#include "search/engine.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "place/repair.hpp"
#include "job/report.hpp"
#include "job/settings.hpp"
#include "platform/platform.hpp"
#include "version.hpp"

using namespace niblo;

namespace {

// The steps every run that got past the start-up ends with.
int end_of_run(const run_settings_t& settings, file_plan_t& plan, attribute_resets& resets,
               run_status status) {
  remove_work_file(plan);
  resets.restore_all();
  // A listing that did not arrive is a failed run, whatever the run itself found.
  if (!out_finish(plan.placed_path)) status = run_status::error;
  if (settings.pause_at_end && status != run_status::error && console_available()) {
    out_text("Press any key to continue...");
    out_flush();
    con_read_key();
    out_text("\r                                    \r");
  }
  out_flush();
  console_shutdown();
  return static_cast<int>(status);
}

// The screens end the run with status 0, whatever was read before them.
int end_with_screen(const run_settings_t& settings, attribute_resets& resets, bool banner) {
  if (banner) {
    show_banner(settings.program_name, settings.program_version, usage_text);
  } else {
    show_help(settings.program_name, settings.program_version, usage_text);
  }
  resets.restore_all();
  const bool delivered = out_finish();
  console_shutdown();
  return delivered ? 0 : 1;
}

// Validation, the plan, and then the comparison or the engine.
run_status run(const run_settings_t& settings, file_plan_t& plan, attribute_resets& resets) {
  const std::optional<run_job> job = validate_settings(settings);
  if (!job) return run_status::error;
  const run_status planned = plan_files(*job, plan);
  if (planned != run_status::ok) return planned;
  if (job->mode == run_mode::compare) return compare_sources(*job, plan);
  if (job->mode == run_mode::checksum_only) return repair_only(*job, plan);
  return run_engine(*job, plan, resets);
}

}  // namespace

int main(int argc, char** argv) {
  run_settings_t run_settings;
  attribute_resets resets;
  file_plan_t plan;
  std::setlocale(LC_CTYPE, "");
  init_output();
  init_colors();
  run_settings.program_name = "NIBLO";
  run_settings.program_version = program_version;
  // The directories are found once the arguments are read: a dry run makes no probe file.
  auto find_dirs = [&] {
    if (run_settings.dry_run) return;
    const start_dirs dirs = init_dirs(platform::program_path(argc > 0 ? argv[0] : nullptr), plan.names);
    run_settings.temp_dir = dirs.temp_dir;
    run_settings.current_dir = dirs.current_dir;
  };
  plan.share_blocks = may_share_blocks();

  if (argc < 2) {
    find_dirs();
    return end_with_screen(run_settings, resets, true);
  }

  const parse_outcome outcome = read_arguments(argc, argv, run_settings, resets);
  find_dirs();
  switch (outcome) {
    case parse_outcome::help:
      return end_with_screen(run_settings, resets, false);
    case parse_outcome::version:
      std::printf("%s %s\n", run_settings.program_name.c_str(),
                  run_settings.program_version.c_str());
      resets.restore_all();
      return out_finish() ? 0 : 1;
    case parse_outcome::stop:
      return end_of_run(run_settings, plan, resets, run_status::error);
    case parse_outcome::proceed:
      break;
  }
  return end_of_run(run_settings, plan, resets, run(run_settings, plan, resets));
}
