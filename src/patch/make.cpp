#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "checksum/sections.hpp"
#include "job/report.hpp"
#include "patch/differences.hpp"
#include "patch/format.hpp"
#include "patch/make_binary.hpp"
#include "patch/patch.hpp"
#include "place/owned_file.hpp"
#include "place/paths.hpp"
#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"
#include "values/codec.hpp"

// The patch that turns one file into another is found by reading both once, side by side,
// in blocks: what it costs in memory is the same for one difference or a million. The
// lines go out as they are found, to standard output or into a file of the program's own
// that takes OUT's place in one step once it is complete, and only when both sources are
// still what was read: a patch made of a file that changed meanwhile describes neither.

namespace niblo {

namespace {

constexpr std::size_t out_buffer = std::size_t{1} << 16;

run_status stop() {
  terminate_run();
  return run_status::error;
}

// Where the lines go: standard output, the new file that becomes OUT, or nowhere (a dry
// run counts them only).
class patch_sink {
 public:
  enum class target { standard_output, file, nowhere };
  patch_sink(target to, owned_file& file) : to_(to), file_(file) {}

  // False when the lines could not be written: the system's description is in why().
  bool put(const std::string& text) {
    if (to_ == target::nowhere) return true;
    buf_ += text;
    return buf_.size() < out_buffer || flush();
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = true;
    if (to_ == target::standard_output) {
      // Asked after every piece: a patch that cannot be delivered is not read to its end.
      out_bytes(buf_.data(), buf_.size());
      ok = out_delivered();
    } else if (to_ == target::file) {
      ok = file_.file().write(buf_.data(), buf_.size());
      if (!ok) why_ = platform::error_text();
    }
    buf_.clear();
    return ok;
  }
  const std::string& why() const { return why_; }

 private:
  target to_;
  owned_file& file_;
  std::string buf_;
  std::string why_;
};

// The first source's file name as a patch names it: each byte of it that would end or
// disturb a line (below 0x20, and 0x7F) written as '?', so that no name can add a line of
// its own to the patch.
std::string safe_name(std::string_view source) {
  std::string name;
  for (const char c : last_component(source)) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  return name;
}

// The lines that begin the patch: '>' and the first source's file name for `.1337`, a
// DIF's words, a blank line and the name.
std::string head_lines(std::string_view source, patch_kind kind) {
  if (kind == patch_kind::dif) return fill(msg::dif_head, {safe_name(source)});
  std::string line(1, '>');
  line += safe_name(source);
  line.push_back('\n');
  return line;
}

// A patch is never written in the place of a file it was not meant for: one of its own
// sources (by any name), a device, FIFO, socket or directory, or a name the system keeps
// for its devices and its processes' streams (/dev/null, /dev/stdout, /proc/self/fd/1),
// links followed all the way.
bool out_is_refused(const patch_command& patch) {
  const std::string& out = patch.out_path;
  if (platform::in_system_tree(out)) return true;
  switch (platform::kind_of_path(out)) {
    case platform::path_kind::nothing: return false;
    case platform::path_kind::other: return true;
    case platform::path_kind::regular_file: break;
  }
  return platform::same_file(out, patch.sources[0]) || platform::same_file(out, patch.sources[1]);
}

// The run's state from step to step.
struct patch_run {
  patch_run(const patch_command& p, file_plan_t& f) : patch(p), plan(f) {}

  const patch_command& patch;
  file_plan_t& plan;
  std::int64_t size = 0;
  std::optional<pe_layout> layout;  // with --rva
  std::uint64_t count = 0;          // the differing bytes found
  patch_kind kind = patch_kind::dot1337;

  bool to_stdout() const { return patch.out_path == "-"; }

  run_status read_failed(int which) {
    plan.close_files();
    say(msg::error_lead);
    sys_error_report(patch.sources[static_cast<std::size_t>(which)]);
    return stop();
  }
  run_status source_changed() {
    plan.close_files();
    say(msg::source_changed);
    return stop();
  }
  // Whether what was read is what both sources held from start to end: each read to the
  // size it had when it was opened, and neither written, cut, grown nor replaced since.
  bool sources_held(const scan_end& end) {
    return end.length == static_cast<std::uint64_t>(size) && sources_unchanged(patch.sources, plan);
  }
  run_status no_difference() {
    plan.close_files();
    say(msg::no_difference);
    return run_status::nothing_done;
  }
};

// Opens both sources, which must be of one size, and with --rva reads the first one's
// image.
run_status open_patch_sources(patch_run& run) {
  const patch_command& patch = run.patch;
  if (open_sources({patch.sources[0], patch.sources[1]}, run.plan) != run_status::ok) {
    return run_status::error;
  }
  run.size = run.plan.source_sizes[0];
  if (run.size != run.plan.source_sizes[1]) {
    run.plan.close_files();
    say(msg::patch_sizes_differ);
    terminate_run();
    return run_status::sizes_differ;
  }
  if (patch.rva) {
    run.layout = read_pe_layout(run.plan.sources[0]);
    if (!run.layout) {
      run.plan.close_files();
      say(msg::no_pe_for_rva, {patch.sources[0]});
      return stop();
    }
  }
  return run_status::ok;
}

// With RVAs every differing offset must have one before a line is written: a first
// reading finds out. ok when the writing may begin.
run_status check_rvas(patch_run& run) {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> outside;
  const scan_end end =
      each_difference(run.plan, run.size, [&](std::uint64_t at, unsigned char, unsigned char) {
        ++count;
        if (run.layout->rva_of(at)) return true;
        outside = at;
        return false;
      });
  if (end.failed >= 0) return run.read_failed(end.failed);
  if (outside) {
    run.plan.close_files();
    say(msg::offset_in_no_section, {upper_hex(*outside)});
    return stop();
  }
  if (count == 0) return run.sources_held(end) ? run.no_difference() : run.source_changed();
  return run_status::ok;
}

// How the reading that writes the lines ended.
struct written {
  scan_end end;
  bool sink_failed = false;  // a line could not be written, for the reason in `why`
  std::string why;
  bool lost_rva = false;  // a difference the first reading did not see: the source changed
};

// Reads both sources again and writes a line for each differing byte, the section line
// first. OUT's new file is made once there is something to write into it.
written write_lines(patch_run& run, patch_sink& sink, owned_file& out) {
  written w;
  const std::string header = head_lines(run.patch.sources[0], run.kind);
  const bool makes_file = !run.to_stdout() && !run.patch.dry_run;
  w.end =
      each_difference(run.plan, run.size, [&](std::uint64_t at, unsigned char a, unsigned char b) {
        std::uint64_t address = at;
        if (run.layout) {
          const std::optional<std::uint64_t> rva = run.layout->rva_of(at);
          if (!rva) {
            w.lost_rva = true;
            return false;
          }
          address = *rva;
        }
        if (run.count == 0) {
          if (makes_file && !out.create(directory_of(run.patch.out_path),
                                        [&run] { return run.plan.names.next(); })) {
            w.why = platform::error_text();
            return false;
          }
          if (!sink.put(header)) return false;
        }
        ++run.count;
        return sink.put(run.kind == patch_kind::dif ? dif_line(address, a, b)
                                                    : edit_line(address, a, b));
      });
  // Any other stop was at a line that could not be written.
  if (w.end.failed < 0 && !w.lost_rva && (w.end.stopped || !sink.flush())) {
    w.sink_failed = true;
    if (w.why.empty()) w.why = sink.why();
  }
  return w;
}

// How the writing ended: ok when every line was written and both sources held still
// meanwhile; otherwise what ended the run was said.
run_status check_writing(patch_run& run, const written& w) {
  if (w.end.failed >= 0) return run.read_failed(w.end.failed);
  if (w.sink_failed) {
    run.plan.close_files();
    // Standard output's loss is said at the end of the run, as for every run.
    if (run.to_stdout()) return run_status::error;
    sys_error_report(msg::bad_patch, run.patch.out_path, w.why);
    return stop();
  }
  if (w.lost_rva || !run.sources_held(w.end)) return run.source_changed();
  run.plan.close_files();
  return run_status::ok;
}

// The patch is complete: OUT takes its place (a dry run says where it would), and the
// user learns how many bytes it holds. Standard output holds it already.
run_status deliver(patch_run& run, owned_file& out) {
  if (run.count == 0) return run.no_difference();
  if (run.to_stdout()) return run_status::ok;
  const std::string count = std::to_string(run.count);
  if (run.patch.dry_run) {
    say(msg::patch_would_be_saved, {count, run.patch.out_path});
    say(msg::dry_run_done);
    return run_status::ok;
  }
  std::string why;
  if (!place_patch_file(out, run.patch.out_path, why)) {
    sys_error_report(msg::bad_patch, run.patch.out_path, why);
    return stop();
  }
  say(msg::patch_saved, {count, run.patch.out_path});
  return run_status::ok;
}

}  // namespace

// As an editor that saves a file keeps who may use it; a new file gets 0666 less the umask.
bool place_patch_file(owned_file& out, const std::string& out_path, std::string& why) {
  platform::file& f = out.file();
  platform::file_status old;
  bool ok = true;
  if (platform::path_status(out_path, old)) {
    f.set_owner(old);  // where the process may; the mode below then leaves out what it may not
    ok = f.copy_access_acl_of(out_path) && f.set_mode(f.mode_within_owners(old.mode, old));
  } else {
    // The file's own owner and group: nothing of the mode is left out for their sake.
    platform::file_status own;
    ok = f.status(own);
    own.mode = 0666;
    ok = ok && f.set_mode_of_copy(own);
  }
  ok = ok && f.sync() && f.close();
  if (ok && platform::file_exists(out_path)) platform::clear_readonly(out_path);
  ok = ok && out.commit(out_path);
  if (!ok) {
    why = platform::error_text();
    return false;
  }
  platform::sync_directory(directory_of(out_path));
  return true;
}

patch_kind kind_of_out(const std::string& out) {
  if (out == "-") return patch_kind::dot1337;
  std::string ext;
  split_path(ext, std::string(last_component(out)), part_ext);
  if (equal_nocase(ext, ".dif")) return patch_kind::dif;
  if (equal_nocase(ext, ".ips")) return patch_kind::ips;
  if (equal_nocase(ext, ".bps")) return patch_kind::bps;
  return patch_kind::dot1337;
}

run_status run_patch(const patch_command& patch, const run_environment& env, file_plan_t& plan) {
  patch_run run(patch, plan);
  if (!run.to_stdout() && out_is_refused(patch)) {
    say(msg::patch_out_refused, {patch.out_path});
    return stop();
  }
  run.kind = kind_of_out(patch.out_path);
  if (patch.rva && run.kind != patch_kind::dot1337) {
    say(msg::rva_for_1337_only);
    return stop();
  }
  if (run.kind == patch_kind::ips || run.kind == patch_kind::bps) {
    return make_binary_patch(patch, env, plan, run.kind);
  }
  // A patch on standard output that cannot be delivered ends the run with an error, not
  // with the signal of a closed pipe.
  if (run.to_stdout()) platform::survive_closed_pipe();
  if (const run_status opened = open_patch_sources(run); opened != run_status::ok) return opened;
  if (run.layout) {
    if (const run_status checked = check_rvas(run); checked != run_status::ok) return checked;
  }
  owned_file out;  // removed again unless it is delivered
  const auto target = run.to_stdout() ? patch_sink::target::standard_output
                      : patch.dry_run ? patch_sink::target::nowhere
                                      : patch_sink::target::file;
  patch_sink sink(target, out);
  if (const run_status wrote = check_writing(run, write_lines(run, sink, out));
      wrote != run_status::ok) {
    return wrote;
  }
  return deliver(run, out);
}

}  // namespace niblo
