#include "search/engine.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "place/place.hpp"
#include "place/repair.hpp"
#include "platform/platform.hpp"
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

// Walks the first source with `handler`, the printer told how far it has come.
walk_outcome walk_source(const search_spec& search, const acting_window& window, run_files& files,
                         match_handler& handler, printer& out) {
  const std::unique_ptr<caseless_finder> finder = finder_for(search);
  // The status taken when the source was opened tells its size; nobody asks again.
  const std::int64_t size = files.sources.status[0].size;
  read_progress progress(out, size);
  walk_rules rules;
  rules.block_len = search.block_len;
  rules.finder = finder.get();
  rules.has_offset = window.has_offset;
  if (rules.has_offset) rules.offset = walk_offset(window.offset);
  rules.has_counter = window.has_counter;
  rules.counter = window.counter;
  rules.progress = &progress;
  rules.source_size = size;
  platform::file& input = files.sources.file[0];
  input.advise_sequential();
  return run_walk(input, rules, handler);
}

// Nothing is placed from a walk that did not finish: the work file is incomplete.
run_end walk_failed(const std::string& source, run_files& files, const walk_outcome& walked,
                    printer& out) {
  files.close_files();
  if (walked.end == walk_end::read_failed) {
    return stopped(out, fault::lead(said(msg::error_lead), source, walked.why));
  }
  return stopped(out, fault::lead(said(msg::error_colon_lead), files.work.path(), walked.why));
}

// A run told how many matches to act on (expect:) that acted on another number stops
// here, after its listing or progress lines and before anything else: no summary, no
// placement, no checksum repair, and in a dry run no closing line. The fault when it
// stops.
std::optional<fault> missed_expectation(const expected_matches& expect,
                                        const walk_outcome& result) {
  if (!expect || *expect == result.match_count) return std::nullopt;
  return fault::line(msg::expect_missed,
                     {std::to_string(result.match_count), std::to_string(*expect)});
}

// A walk that acted on nothing may still repair the checksum of the source; when it does,
// it did something. A dry run only checks that the repair would succeed.
run_end finish_idle(chksum_kind chksum, bool dry_run, const std::string& source, run_files& files,
                    printer& out) {
  files.close_files();
  if (chksum != chksum_kind::none) {
    const repair_step step = dry_run ? repair_step::check_quietly : repair_step::write;
    const expected<repair_end> end = repair_source(chksum, source, files.sources, out, step);
    if (!end) return stopped(out, end.error());
    if (*end == repair_end::written) return {run_status::ok, run_outcome::done};
  }
  out.mark(run_mark::nothing_acted);
  return {run_status::nothing_done, run_outcome::no_match};
}

// A dry run that would have repaired a checksum says last that it wrote nothing.
run_end after_dry_run(run_end end, bool dry_run, bool says, printer& out) {
  if (dry_run && says) out.mark(run_mark::dry_run_done);
  return end;
}

// The work file of a change: a clone of the source where the file system shares blocks
// (patched where it changes), else a copy written whole; a dry run writes none.
struct change_writing {
  change_writing(const change_command& change, const run_environment& env, run_files& files,
                 printer& out)
      : holes(files.sources.file[0]),
        writer(files.work.file(), files.sources.status[0].size, &holes),
        to(change.to.bytes, change.to.mask) {
    // A nocow source's blocks are written where they lie: a clone would share them, and
    // each write would copy them after all. Its result is a copy, nocow as the source.
    const bool cloned = !change.dry_run && env.share_blocks && !files.sources.flags.no_cow &&
                        platform::clone_file(files.sources.file[0], files.work.file());
    if (cloned) exact.emplace(files.work.file());
    if (change.dry_run) {
      handler = std::make_unique<dry_run_handler>(out, to);
    } else if (cloned) {
      auto patcher =
          std::make_unique<clone_handler>(out, writer, files.work.file(), files.sources.file[0], to,
                                          change.to.bytes.size() == change.search.block_len);
      clone = patcher.get();
      handler = std::move(patcher);
    } else {
      handler = std::make_unique<change_handler>(out, writer, to);
    }
  }

  source_holes holes;
  block_writer writer;
  replacement to;
  std::optional<platform::exact_clone_writes> exact;
  std::unique_ptr<match_handler> handler;
  const clone_handler* clone = nullptr;
};

// Whether a change's walk read a source that was cut meanwhile; a failed clone patching
// that was the source's fault, not the work file's, becomes a failed read.
bool source_was_cut(const change_command& change, const change_writing& w, run_files& files,
                    walk_outcome& result) {
  if (w.clone != nullptr && result.end == walk_end::write_failed) {
    // The patching read the source again; what failed there is the source's.
    switch (w.clone->trouble()) {
      case clone_handler::source_trouble::unreadable: result.end = walk_end::read_failed; break;
      case clone_handler::source_trouble::shorter: return true;
      case clone_handler::source_trouble::none: break;
    }
  }
  // A source cut while it was read leaves a work file without its end, or with zeros where
  // a read raced the cut (the handle tells that one): it is neither placed nor kept.
  return !change.dry_run && result.end == walk_end::ok && result.match_count > 0 &&
         (result.ended_early || source_now(change.sources[0], files) == source_state::cut);
}

// The walk of a change and what follows it: the summary and the placement. `missed` is
// set when the run acted on another number of matches than expect: said.
run_end change_walk(const change_command& change, const run_environment& env,
                    const placement_plan& where, run_files& files, attribute_resets& resets,
                    printer& out, bool& missed) {
  change_writing w(change, env, files, out);
  // A result that is written is watched for what it does to a signature of the source; a
  // dry run names no such thing.
  std::optional<signature_watch> watch;
  if (!change.dry_run) {
    if (const std::optional<signed_image> image = read_signed_image(files.sources.file[0])) {
      watch.emplace(*w.handler, w.to, *image);
    }
  }
  match_handler& walker = watch ? static_cast<match_handler&>(*watch) : *w.handler;
  walk_outcome result = walk_source(change.search, change.window, files, walker, out);
  if (result.end == walk_end::ok && !change.dry_run && !w.writer.finish()) {
    result.end = walk_end::write_failed;
    result.why = reason_now();
  }
  const std::string& source = change.sources[0];
  run_end end;
  if (source_was_cut(change, w, files, result)) {
    const stop s = stop_source_changed(files, false);
    files.close_files();
    end = stopped(out, s);
  } else if (result.end != walk_end::ok) {
    end = walk_failed(source, files, result, out);
  } else if (std::optional<fault> f = missed_expectation(change.expect, result)) {
    missed = true;
    files.close_files();
    end = stopped(out, *f);
  } else if (result.match_count == 0) {
    end = finish_idle(change.chksum, change.dry_run, source, files, out);
  } else {
    out.summary({change.shown_from, change.shown_to, result.last_match_pos});
    std::optional<stop> s;
    if (!change.dry_run) s = place_result(change, env, where, files, resets, out);
    files.close_files();
    end = s ? stopped(out, *s) : run_end{run_status::ok, run_outcome::done};
    if (!s && watch && watch->broken()) out.note(said(msg::signature_broken, {source}));
  }
  end.matches = end.edits = result.match_count;
  return end;
}

}  // namespace

run_end run_find(const find_command& find, run_files& files, printer& out) {
  if (std::optional<fault> f = open_sources(find.sources, files.sources)) return stopped(out, *f);
  listing_handler handler(out, find.raw);
  const walk_outcome result = walk_source(find.search, find.window, files, handler, out);
  const std::string& source = find.sources[0];
  const bool repairs = find.chksum != chksum_kind::none;
  run_end end;
  if (result.end != walk_end::ok) {
    end = walk_failed(source, files, result, out);
  } else if (std::optional<fault> f = missed_expectation(find.expect, result)) {
    // Nothing follows the error, not even a dry run's closing line.
    files.close_files();
    end = stopped(out, *f);
    end.matches = result.match_count;
    return end;
  } else if (result.match_count == 0) {
    end = finish_idle(find.chksum, find.dry_run, source, files, out);
  } else {
    // A find that listed something repairs the checksum afterwards; a dry run does not.
    // Its own failures leave the status as the listing made it; a swapped file does not.
    if (repairs && !find.dry_run) {
      const expected<repair_end> repaired = repair_source(find.chksum, source, files.sources, out);
      if (!repaired) end = stopped(out, repaired.error());
    }
    files.close_files();
  }
  end.matches = result.match_count;
  return after_dry_run(end, find.dry_run, repairs, out);
}

run_end run_count(const count_command& count, run_files& files, printer& out) {
  if (std::optional<fault> f = open_sources(count.sources, files.sources)) return stopped(out, *f);
  silent_handler handler;
  const walk_outcome result = walk_source(search_spec{}, count.window, files, handler, out);
  const std::string& source = count.sources[0];
  run_end end;
  if (result.end != walk_end::ok) {
    end = walk_failed(source, files, result, out);
  } else if (std::optional<fault> f = missed_expectation(count.expect, result)) {
    files.close_files();
    end = stopped(out, *f);
    end.matches = result.match_count;
    return end;
  } else if (result.match_count == 0) {
    end = finish_idle(count.chksum, count.dry_run, source, files, out);
  } else {
    files.close_files();
  }
  end.matches = result.match_count;
  return after_dry_run(end, count.dry_run, count.chksum != chksum_kind::none, out);
}

run_end run_change(const change_command& change, const run_environment& env, run_files& files,
                   attribute_resets& resets, printer& out) {
  const expected<placement_plan> where = plan_change(change, env, files);
  if (!where) return stopped(out, where.error());
  // A dry run of a change says last that it wrote nothing, unless it missed the number of
  // matches it expected.
  bool missed = false;
  const run_end end = change_walk(change, env, *where, files, resets, out, missed);
  return after_dry_run(end, change.dry_run, !missed, out);
}

}  // namespace niblo
