#include "search/engine.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console/meter.hpp"
#include "job/report.hpp"
#include "place/place.hpp"
#include "place/repair.hpp"
#include "platform/platform.hpp"
#include "search/lines.hpp"
#include "search/listing.hpp"
#include "search/patching.hpp"
#include "search/walk.hpp"
#include "values/finder.hpp"

namespace niblo {

namespace {

// A value of wildcards only starts everywhere, like no value at all: the walk needs no
// finder for it.
std::unique_ptr<caseless_finder> finder_for(const search_spec& search) {
  if (!search.has_value) return nullptr;
  auto finder =
      std::make_unique<caseless_finder>(search.value.bytes.data(), search.block_len,
                                        search.value.mask, search.exact, search.value.cased);
  if (finder->matches_anything()) finder.reset();
  return finder;
}

// Walks the first source with `handler`, a meter showing how far it has come.
walk_outcome walk_source(const search_spec& search, const acting_window& window, file_plan_t& plan,
                         match_handler& handler) {
  const std::unique_ptr<caseless_finder> finder = finder_for(search);
  // The status taken when the source was opened tells its size; nobody asks again.
  const std::int64_t size = plan.source_status.size;
  progress_meter meter(size);
  walk_rules rules;
  rules.block_len = search.block_len;
  rules.finder = finder.get();
  rules.has_offset = window.has_offset;
  if (rules.has_offset) rules.offset = walk_offset(window.offset);
  rules.has_counter = window.has_counter;
  rules.counter = window.counter;
  rules.meter = &meter;
  rules.source_size = size;
  platform::file& input = plan.sources[0];
  input.advise_sequential();
  return run_walk(input, rules, handler);
}

// Nothing is placed from a walk that did not finish: the work file is incomplete.
run_status report_walk_failure(const std::string& source, file_plan_t& plan, walk_end end) {
  if (end == walk_end::read_failed) {
    say(msg::error_lead);
    sys_error_report(source);
  } else {
    say(msg::error_colon_lead);
    sys_error_report(plan.work.path());
  }
  terminate_run();
  plan.close_files();
  return run_status::error;
}

// A run told how many matches to act on (expect:) that acted on another number stops
// here, after its listing or progress lines and before anything else: no summary, no
// placement, no checksum repair, and in a dry run no closing line. True when it stopped.
bool missed_expectation(const expected_matches& expect, const walk_outcome& result,
                        file_plan_t& plan) {
  if (!expect || *expect == result.match_count) return false;
  say(msg::expect_missed, {std::to_string(result.match_count), std::to_string(*expect)});
  terminate_run();
  plan.close_files();
  return true;
}

// A walk that acted on nothing may still repair the checksum of the source; when it does,
// it did something. A dry run only checks that the repair would succeed.
run_status finish_idle(chksum_kind chksum, bool dry_run, const std::string& source,
                       file_plan_t& plan) {
  plan.close_files();
  if (chksum != chksum_kind::none) {
    out_flush();
    const repair_step step = dry_run ? repair_step::check_quietly : repair_step::write;
    const repair_end end = fix_chsum(chksum, source, plan.source_status, step);
    if (end == repair_end::written) return run_status::ok;
    if (end == repair_end::swapped) return run_status::error;
  }
  say(msg::nothing_acted);
  return run_status::nothing_done;
}

// A dry run that would have repaired a checksum says last that it wrote nothing.
run_status after_dry_run(run_status status, bool dry_run, bool says) {
  if (dry_run && says) say(msg::dry_run_done);
  return status;
}

// The walk of a change and what follows it: the summary and the placement. `missed` is
// set when the run acted on another number of matches than expect: said. The work file
// of a change that is not a dry run starts as a clone of the source where the file system
// shares blocks, and is then patched where it changes.
run_status change_walk(const change_command& change, const run_environment& env, file_plan_t& plan,
                       attribute_resets& resets, bool& missed) {
  line_output lines;
  source_holes holes(plan.sources[0]);
  block_writer writer(plan.work.file(), plan.source_status.size, &holes);
  replacement to(change.to.bytes, change.to.mask);
  // A nocow source's blocks are written where they lie: a clone would share them, and
  // each write would copy them after all. Its result is a copy, nocow as the source.
  const bool cloned = !change.dry_run && env.share_blocks && !plan.source_flags.no_cow &&
                      platform::clone_file(plan.sources[0], plan.work.file());
  std::optional<platform::exact_clone_writes> exact;
  if (cloned) exact.emplace(plan.work.file());
  std::unique_ptr<match_handler> handler;
  const clone_handler* clone = nullptr;
  if (change.dry_run) {
    handler = std::make_unique<dry_run_handler>(lines, to);
  } else if (cloned) {
    auto patcher =
        std::make_unique<clone_handler>(lines, writer, plan.work.file(), plan.sources[0], to,
                                        change.to.bytes.size() == change.search.block_len);
    clone = patcher.get();
    handler = std::move(patcher);
  } else {
    handler = std::make_unique<change_handler>(lines, writer, to);
  }
  // A result that is written is watched for what it does to a signature of the source; a
  // dry run names no such thing.
  std::optional<signature_watch> watch;
  if (!change.dry_run) {
    if (const std::optional<signed_image> image = read_signed_image(plan.sources[0])) {
      watch.emplace(*handler, to, *image);
    }
  }
  match_handler& walker = watch ? static_cast<match_handler&>(*watch) : *handler;
  walk_outcome result = walk_source(change.search, change.window, plan, walker);
  if (result.end == walk_end::ok && !change.dry_run && !writer.finish()) {
    result.end = walk_end::write_failed;
  }
  lines.flush();
  const std::string& source = change.sources[0];
  bool cut = false;
  if (clone != nullptr && result.end == walk_end::write_failed) {
    // The patching read the source again; what failed there is the source's.
    switch (clone->trouble()) {
      case clone_handler::source_trouble::unreadable: result.end = walk_end::read_failed; break;
      case clone_handler::source_trouble::shorter: cut = true; break;
      case clone_handler::source_trouble::none: break;
    }
  }
  // A source cut while it was read leaves a work file without its end, or with zeros where
  // a read raced the cut (the handle tells that one): it is neither placed nor kept.
  if (!change.dry_run && result.end == walk_end::ok && result.match_count > 0) {
    cut = result.ended_early || source_now(source, plan) == source_state::cut;
  }
  if (cut) {
    const run_status stopped = stop_source_changed(plan, false);
    plan.close_files();
    return stopped;
  }
  if (result.end != walk_end::ok) return report_walk_failure(source, plan, result.end);
  missed = missed_expectation(change.expect, result, plan);
  if (missed) return run_status::error;
  if (result.match_count == 0) return finish_idle(change.chksum, change.dry_run, source, plan);
  char last[40];
  char* end = put_hex(last, static_cast<std::uint64_t>(result.last_match_pos), 0);
  say(msg::change_summary, {change.shown_from, change.shown_to});
  say(msg::last_change, {std::string_view(last, static_cast<std::size_t>(end - last))});
  const run_status status =
      change.dry_run ? run_status::ok : place_result(change, env, plan, resets);
  plan.close_files();
  if (status == run_status::ok && watch && watch->broken()) {
    note(msg::signature_broken, {source});
  }
  return status;
}

}  // namespace

run_status run_find(const find_command& find, file_plan_t& plan) {
  line_output lines;
  listing_handler handler(lines, find.raw);
  const walk_outcome result = walk_source(find.search, find.window, plan, handler);
  lines.flush();
  const std::string& source = find.sources[0];
  const bool repairs = find.chksum != chksum_kind::none;
  run_status status = run_status::ok;
  if (result.end != walk_end::ok) {
    status = report_walk_failure(source, plan, result.end);
  } else if (missed_expectation(find.expect, result, plan)) {
    return run_status::error;
  } else if (result.match_count == 0) {
    status = finish_idle(find.chksum, find.dry_run, source, plan);
  } else {
    // A find that listed something repairs the checksum afterwards; a dry run does not.
    // Its own failures leave the status as the listing made it; a swapped file does not.
    if (repairs && !find.dry_run) {
      out_flush();
      if (fix_chsum(find.chksum, source, plan.source_status) == repair_end::swapped) {
        status = run_status::error;
      }
    }
    plan.close_files();
  }
  return after_dry_run(status, find.dry_run, repairs);
}

run_status run_count(const count_command& count, file_plan_t& plan) {
  silent_handler handler;
  const walk_outcome result = walk_source(search_spec{}, count.window, plan, handler);
  const std::string& source = count.sources[0];
  run_status status = run_status::ok;
  if (result.end != walk_end::ok) {
    status = report_walk_failure(source, plan, result.end);
  } else if (missed_expectation(count.expect, result, plan)) {
    return run_status::error;
  } else if (result.match_count == 0) {
    status = finish_idle(count.chksum, count.dry_run, source, plan);
  } else {
    plan.close_files();
  }
  return after_dry_run(status, count.dry_run, count.chksum != chksum_kind::none);
}

run_status run_change(const change_command& change, const run_environment& env, file_plan_t& plan,
                      attribute_resets& resets) {
  // A dry run of a change says last that it wrote nothing, unless it missed the number of
  // matches it expected.
  bool missed = false;
  const run_status status = change_walk(change, env, plan, resets, missed);
  return after_dry_run(status, change.dry_run, !missed);
}

}  // namespace niblo
