// NIBLO: finds a value in a file and lists where it occurs, or writes a patched copy in
// which each occurrence is replaced; compares two files; repairs a PE checksum; applies,
// takes back and makes patch files.
//
// main chooses the printer (text, or JSON Lines with --json), reads the command line into
// its record, finds the environment, has the validation make the run's command and hands
// that to the room that runs it. Nothing writes into the record, the environment or the
// command after each is made; every step returns what happened, and the run tells the
// printer.
#include <clocale>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cmdline.hpp"
#include "cli/validate.hpp"
#include "compare/compare.hpp"
#include "console/console.hpp"
#include "job/command.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"
#include "patch/patch.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"
#include "report/json_printer.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"
#include "search/engine.hpp"
#include "version.hpp"

using namespace niblo;

namespace {

// What the run holds from its start to its end.
struct run_state {
  output_writer& streams;
  printer& out;
  bool json;
  attribute_resets resets;
  run_files files;
};

// Standard output that did not arrive fails the run, whatever the run itself found; the
// user learns where a change placed its result all the same.
void check_delivery(run_state& r, run_end& end) {
  std::string why;
  if (r.out.delivered(why)) return;
  const std::string& placed = r.files.placed_path;
  said words = placed.empty() ? said(msg::output_lost, {why})
                              : said(msg::output_lost_result_saved, {why, placed});
  r.out.error({std::move(words), {}, std::nullopt, error_form::error_line});
  end.status = run_status::error;
  end.outcome = run_outcome::error;
}

// The steps every run that got past the start-up ends with.
int end_of_run(const run_settings_t& settings, run_state& r, run_end end) {
  r.files.work.discard();
  r.resets.restore_all();
  check_delivery(r, end);
  r.out.end(end);
  if (settings.pause_at_end && end.status != run_status::error && !r.json && console_available()) {
    const std::string prompt = fill(msg::press_any_key);
    r.streams.out(prompt.data(), prompt.size());
    r.streams.flush();
    con_read_key();
    const std::string erase = fill(msg::press_any_key_erase);
    r.streams.out(erase.data(), erase.size());
  }
  r.out.flush();
  console_shutdown();
  return static_cast<int>(end.status);
}

// A run that ends with plain text and status 0: the screens, --help, --version.
int end_with_text(run_state& r) {
  r.resets.restore_all();
  std::string why;
  const bool arrived = r.streams.finish(why);
  if (!arrived) r.streams.err(fill(msg::output_lost, {why}));
  console_shutdown();
  return arrived ? 0 : 1;
}

// The screens end the run with status 0, whatever was read before them.
int end_with_screen(const run_environment& env, run_state& r, bool banner) {
  if (banner) {
    show_banner(env.program_name, env.program_version, usage_text);
  } else {
    show_help(env.program_name, env.program_version, usage_text);
  }
  return end_with_text(r);
}

// --help (and any request for help with --json): the usage text, a blank line and the
// additions, as plain text on standard output, so that it can be paged or kept in a file;
// nothing is drawn and no key is waited for.
int end_with_help_text(run_state& r) {
  for (const std::string_view text :
       {std::string_view(usage_text), std::string_view("\n"), std::string_view(additions_text)}) {
    r.streams.out(text.data(), text.size());
  }
  return end_with_text(r);
}

// The environment: the program, and the directories found once the arguments are read (a
// dry run makes no probe file, and needs no directory).
run_environment find_environment(const char* argv0, bool dry_run, tmp_names& names,
                                 std::vector<fault>& faults) {
  run_environment env;
  env.program_name = "NIBLO";
  env.program_version = program_version;
  env.share_blocks = may_share_blocks();
  if (!dry_run) {
    start_dirs dirs = init_dirs(platform::program_path(argv0), names);
    env.temp_dir = dirs.temp_dir;
    env.current_dir = dirs.current_dir;
    faults = std::move(dirs.faults);
  }
  return env;
}

// The room of the run's kind: each opens its sources (a change and an apply plan their
// result too), runs, and tells the printer.
struct run_command {
  const run_environment& env;
  run_state& r;

  run_end operator()(const find_command& c) const { return run_find(c, r.files, r.out); }
  run_end operator()(const count_command& c) const { return run_count(c, r.files, r.out); }
  run_end operator()(const change_command& c) const {
    return run_change(c, env, r.files, r.resets, r.out);
  }
  run_end operator()(const compare_command& c) const { return compare_sources(c, r.files, r.out); }
  run_end operator()(const checksum_command& c) const {
    if (std::optional<fault> f = open_sources(c.sources, r.files.sources))
      return stopped(r.out, *f);
    return repair_only(c, env, r.files, r.out);
  }
  run_end operator()(const apply_command& c) const {
    return run_apply(c, env, r.files, r.resets, r.out);
  }
  run_end operator()(const patch_command& c) const { return run_patch(c, env, r.files, r.out); }
};

// What the run is, said first.
run_begin begin_of(const run_settings_t& settings, const arguments_read& read) {
  run_begin b;
  if (read.outcome != parse_outcome::stop) b.kind = kind_named(settings);
  b.sources.assign(settings.source_files, settings.source_files + settings.source_count);
  b.version = program_version;
  b.dry_run = settings.dry_run;
  return b;
}

// The run, from the command line to its status.
int run(int argc, char** argv, run_state& r) {
  run_settings_t settings;
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  std::vector<fault> env_faults;
  // With --json no screen is drawn: a command line of nothing else gets the plain help.
  bool nothing_else = true;
  for (int i = 1; i < argc; ++i)
    nothing_else = nothing_else && std::string_view(argv[i]) == "--json";
  if (argc < 2 || (r.json && nothing_else)) {
    const run_environment env = find_environment(argv0, false, r.files.names, env_faults);
    return r.json ? end_with_help_text(r) : end_with_screen(env, r, true);
  }
  const arguments_read read = read_arguments(argc, argv, settings, r.resets);
  // Without --json the notes on what was read come whatever follows; with it they are
  // objects of a run, which a request for help or the version is not.
  if (!r.json && read.outcome != parse_outcome::proceed && read.outcome != parse_outcome::stop) {
    for (const said& n : read.notes) r.out.note(n);
  }
  // The plain help needs no directory: it is printed before any is looked for.
  if (read.outcome == parse_outcome::help_text || (r.json && read.outcome == parse_outcome::help)) {
    return end_with_help_text(r);
  }
  const run_environment env = find_environment(argv0, settings.dry_run, r.files.names, env_faults);
  if (read.outcome == parse_outcome::help) return end_with_screen(env, r, false);
  if (read.outcome == parse_outcome::version) {
    const std::string line = fill(msg::version, {env.program_name, env.program_version});
    r.streams.out(line.data(), line.size());
    return end_with_text(r);
  }
  r.out.begin(begin_of(settings, read));
  for (const said& n : read.notes) r.out.note(n);
  for (const fault& f : env_faults) r.out.error(f);
  if (read.stopped) return end_of_run(settings, r, stopped(r.out, *read.stopped));
  const validation v = validate_settings(settings, env);
  for (const said& n : v.notes) r.out.note(n);
  if (!v.cmd) return end_of_run(settings, r, stopped(r.out, *v.stopped));
  return end_of_run(settings, r, std::visit(run_command{env, r}, *v.cmd));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, and only here.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
  // A file-size limit fails a write, which the run reports and cleans up after, instead of
  // ending the process with its files left behind.
  platform::survive_file_size_limit();
  const std::unique_ptr<output_writer> streams = standard_streams();
  init_colors();
  // --json is looked for before any argument is read: it decides how everything is said.
  const bool json = asks_for_json(argc, argv);
  std::unique_ptr<printer> out;
  if (json) {
    out = std::make_unique<json_printer>(*streams, program_version);
  } else {
    out = std::make_unique<text_printer>(*streams, platform::locale_is_utf8());
  }
  run_state r{*streams, *out, json, {}, {}};
  try {
    return run(argc, argv, r);
  } catch (const std::exception& e) {
    // Only the memory running out throws; the run stops as any failed run does, its work
    // file removed and the attributes given back.
    run_end end = stopped(*out, stop(fault::line(msg::unexpected_end, {e.what()})));
    r.files.work.discard();
    r.resets.restore_all();
    check_delivery(r, end);
    out->end(end);
    out->flush();
    console_shutdown();
    return static_cast<int>(run_status::error);
  }
}
