// NIBLO: finds a value in a file and lists where it occurs, or writes a patched copy in
// which each occurrence is replaced; compares two files; repairs a PE checksum.
//
// main reads the command line into its record, finds the environment, has the validation
// make the run's command and hands that to the room that runs it. Nothing writes into the
// record, the environment or the command after each is made.
#include <clocale>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "cli/cmdline.hpp"
#include "cli/validate.hpp"
#include "compare/compare.hpp"
#include "console/console.hpp"
#include "job/command.hpp"
#include "job/report.hpp"
#include "job/settings.hpp"
#include "patch/patch.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"
#include "search/engine.hpp"
#include "version.hpp"

using namespace niblo;

namespace {

// The steps every run that got past the start-up ends with.
int end_of_run(const run_settings_t& settings, file_plan_t& plan, attribute_resets& resets,
               run_status status) {
  plan.work.discard();
  resets.restore_all();
  // A listing that did not arrive is a failed run, whatever the run itself found.
  if (!out_finish(plan.placed_path)) status = run_status::error;
  if (settings.pause_at_end && status != run_status::error && console_available()) {
    say(msg::press_any_key);
    out_flush();
    con_read_key();
    say(msg::press_any_key_erase);
  }
  out_flush();
  console_shutdown();
  return static_cast<int>(status);
}

// The screens end the run with status 0, whatever was read before them.
int end_with_screen(const run_environment& env, attribute_resets& resets, bool banner) {
  if (banner) {
    show_banner(env.program_name, env.program_version, usage_text);
  } else {
    show_help(env.program_name, env.program_version, usage_text);
  }
  resets.restore_all();
  const bool delivered = out_finish();
  console_shutdown();
  return delivered ? 0 : 1;
}

// --help: the usage text, a blank line and the additions, as plain text on standard output,
// so that it can be paged or kept in a file; nothing is drawn and no key is waited for.
int end_with_help_text(attribute_resets& resets) {
  out_text(usage_text);
  out_text("\n");
  out_text(additions_text);
  resets.restore_all();
  const bool delivered = out_finish();
  console_shutdown();
  return delivered ? 0 : 1;
}

// The environment: the program, and the directories found once the arguments are read (a
// dry run makes no probe file, and needs no directory).
run_environment find_environment(const char* argv0, bool dry_run, tmp_names& names) {
  run_environment env;
  env.program_name = "NIBLO";
  env.program_version = program_version;
  env.share_blocks = may_share_blocks();
  if (!dry_run) {
    const start_dirs dirs = init_dirs(platform::program_path(argv0), names);
    env.temp_dir = dirs.temp_dir;
    env.current_dir = dirs.current_dir;
  }
  return env;
}

// The sources are opened (and a change run's work file made) by the plan, then the room of
// the run's kind takes over.
struct run_command {
  const run_environment& env;
  file_plan_t& plan;
  attribute_resets& resets;

  run_status operator()(const find_command& c) const {
    const run_status opened = open_sources(c.sources, plan);
    return opened == run_status::ok ? run_find(c, plan) : opened;
  }
  run_status operator()(const count_command& c) const {
    const run_status opened = open_sources(c.sources, plan);
    return opened == run_status::ok ? run_count(c, plan) : opened;
  }
  run_status operator()(const change_command& c) const {
    const run_status planned = plan_change(c, env, plan);
    return planned == run_status::ok ? run_change(c, env, plan, resets) : planned;
  }
  run_status operator()(const compare_command& c) const {
    const run_status opened = open_sources({c.sources[0], c.sources[1]}, plan);
    return opened == run_status::ok ? compare_sources(c, plan) : opened;
  }
  run_status operator()(const checksum_command& c) const {
    const run_status opened = open_sources(c.sources, plan);
    return opened == run_status::ok ? repair_only(c, env, plan) : opened;
  }
  run_status operator()(const apply_command& c) const { return run_apply(c, env, plan, resets); }
  run_status operator()(const patch_command& c) const { return run_patch(c, env, plan); }
};

// The run, from the command line to its status.
int run(int argc, char** argv, file_plan_t& plan, attribute_resets& resets) {
  run_settings_t settings;
  const char* argv0 = argc > 0 ? argv[0] : nullptr;

  if (argc < 2) {
    const run_environment env = find_environment(argv0, false, plan.names);
    return end_with_screen(env, resets, true);
  }

  const parse_outcome outcome = read_arguments(argc, argv, settings, resets);
  // The plain help needs no directory: it is printed before any is looked for.
  if (outcome == parse_outcome::help_text) return end_with_help_text(resets);
  const run_environment env = find_environment(argv0, settings.dry_run, plan.names);
  switch (outcome) {
    case parse_outcome::help: return end_with_screen(env, resets, false);
    case parse_outcome::help_text: break;  // ended above
    case parse_outcome::version:
      say(msg::version, {env.program_name, env.program_version});
      resets.restore_all();
      return out_finish() ? 0 : 1;
    case parse_outcome::stop: return end_of_run(settings, plan, resets, run_status::error);
    case parse_outcome::proceed: break;
  }
  const std::optional<command> cmd = validate_settings(settings, env);
  const run_status status =
      cmd ? std::visit(run_command{env, plan, resets}, *cmd) : run_status::error;
  return end_of_run(settings, plan, resets, status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, and only here.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
  // A file-size limit fails a write, which the run reports and cleans up after, instead of
  // ending the process with its files left behind.
  platform::survive_file_size_limit();
  init_output();
  init_colors();
  attribute_resets resets;
  file_plan_t plan;
  try {
    return run(argc, argv, plan, resets);
  } catch (const std::exception& e) {
    // Only the memory running out throws; the run stops as any failed run does, its work
    // file removed and the attributes given back.
    say(msg::unexpected_end, {e.what()});
    terminate_run();
    plan.work.discard();
    resets.restore_all();
    out_finish();
    console_shutdown();
    return static_cast<int>(run_status::error);
  }
}
