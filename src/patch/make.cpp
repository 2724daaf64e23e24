#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "checksum/sections.hpp"
#include "compare/scan.hpp"
#include "job/printer.hpp"
#include "patch/format.hpp"
#include "patch/make_binary.hpp"
#include "patch/patch.hpp"
#include "place/owned_file.hpp"
#include "place/paths.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"

// The patch that turns one file into another is found by reading both once, side by side,
// in blocks: what it costs in memory is the same for one difference or a million. The
// lines go out as they are found, to standard output or into a file of the program's own
// that takes OUT's place in one step once it is complete, and only when both sources are
// still what was read: a patch made of a file that changed meanwhile describes neither.

namespace niblo {

namespace {

constexpr std::size_t out_buffer = std::size_t{1} << 16;

// Where the lines go: standard output (through the printer, which knows whether the run
// shows them), the new file that becomes OUT, or nowhere (a dry run counts them only).
class patch_sink {
 public:
  enum class target { standard_output, file, nowhere };
  patch_sink(target to, owned_file& file, printer& out) : to_(to), file_(file), out_(out) {}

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
      ok = out_.patch_text(buf_);
    } else if (to_ == target::file) {
      ok = file_.file().write(buf_.data(), buf_.size());
      if (!ok) why_ = reason_now();
    }
    buf_.clear();
    return ok;
  }
  const std::string& why() const { return why_; }

 private:
  target to_;
  owned_file& file_;
  printer& out_;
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
  patch_run(const patch_command& p, run_files& f, printer& o) : patch(p), files(f), out(o) {}

  const patch_command& patch;
  run_files& files;
  printer& out;
  std::int64_t size = 0;
  std::optional<pe_layout> layout;  // with --rva
  std::uint64_t count = 0;          // the differing bytes found
  patch_kind kind = patch_kind::dot1337;

  bool to_stdout() const { return patch.out_path == "-"; }

  // Calls each(offset, a, b) for every byte in which the two files differ, in ascending
  // order, until it answers false.
  template <typename Each>
  scan_end each_difference_of_files(Each&& each) {
    return each_byte_difference(files.sources.file[0], files.sources.file[1], size, size, each);
  }

  stop read_failed(const scan_end& end) {
    files.close_files();
    const std::string& source = patch.sources[static_cast<std::size_t>(end.failed)];
    return stop(fault::lead(said(msg::error_lead), source, end.why));
  }
  stop source_changed() {
    files.close_files();
    return stop(fault::line(msg::source_changed));
  }
  // Whether what was read is what both sources held from start to end: each read to the
  // size it had when it was opened, and neither written, cut, grown nor replaced since.
  bool sources_held(const scan_end& end) {
    return end.length == static_cast<std::uint64_t>(size) &&
           sources_unchanged(patch.sources, files.sources);
  }
  run_end no_difference() {
    files.close_files();
    out.mark(run_mark::no_difference);
    return {run_status::nothing_done, run_outcome::no_difference};
  }
};

// Opens both sources, which must be of one size, and with --rva reads the first one's
// image.
std::optional<stop> open_patch_sources(patch_run& run) {
  const patch_command& patch = run.patch;
  if (std::optional<fault> f =
          open_sources({patch.sources[0], patch.sources[1]}, run.files.sources)) {
    return stop(std::move(*f));
  }
  run.size = run.files.sources.size[0];
  if (run.size != run.files.sources.size[1]) {
    run.files.close_files();
    return stop(fault::line(msg::patch_sizes_differ), run_status::sizes_differ);
  }
  if (patch.rva) {
    run.layout = read_pe_layout(run.files.sources.file[0]);
    if (!run.layout) {
      run.files.close_files();
      return stop(fault::line(msg::no_pe_for_rva, {patch.sources[0]}));
    }
  }
  return std::nullopt;
}

// With RVAs every differing offset must have one before a line is written: a first
// reading finds out. Nothing when the writing may begin; the run's end when it may not.
std::optional<expected<run_end>> check_rvas(patch_run& run) {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> outside;
  const scan_end end =
      run.each_difference_of_files([&](std::uint64_t at, unsigned char, unsigned char) {
        ++count;
        if (run.layout->rva_of(at)) return true;
        outside = at;
        return false;
      });
  if (end.failed >= 0) return run.read_failed(end);
  if (outside) {
    run.files.close_files();
    return stop(fault::line(msg::offset_in_no_section, {upper_hex(*outside)}));
  }
  if (count == 0) {
    if (run.sources_held(end)) return run.no_difference();
    return run.source_changed();
  }
  return std::nullopt;
}

// How the reading that writes the lines ended.
struct written {
  scan_end end;
  bool sink_failed = false;  // a line could not be written, for the reason in `why`
  std::string why;
  bool lost_rva = false;  // a difference the first reading did not see: the source changed
};

// Reads both sources again and writes a line for each differing byte, the section line
// first, each byte told to the printer. OUT's new file is made once there is something to
// write into it.
written write_lines(patch_run& run, patch_sink& sink, owned_file& out) {
  written w;
  const std::string header = head_lines(run.patch.sources[0], run.kind);
  const bool makes_file = !run.to_stdout() && !run.patch.dry_run;
  w.end = run.each_difference_of_files([&](std::uint64_t at, unsigned char a, unsigned char b) {
    std::optional<std::uint64_t> rva;
    if (run.layout) {
      rva = run.layout->rva_of(at);
      if (!rva) {
        w.lost_rva = true;
        return false;
      }
    }
    if (run.count == 0) {
      if (makes_file && !out.create(directory_of(run.patch.out_path),
                                    [&run] { return run.files.names.next(); })) {
        w.why = reason_now();
        return false;
      }
      if (!sink.put(header)) return false;
    }
    ++run.count;
    run.out.difference({at, a, b, rva});
    const std::uint64_t address = rva.value_or(at);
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

// How the writing ended: nothing when every line was written and both sources held still
// meanwhile; otherwise the run's end.
std::optional<expected<run_end>> check_writing(patch_run& run, const written& w) {
  if (w.end.failed >= 0) return run.read_failed(w.end);
  if (w.sink_failed) {
    run.files.close_files();
    // Standard output's loss is said at the end of the run, as for every run.
    if (run.to_stdout()) return run_end{run_status::error, run_outcome::error};
    return stop(fault::about(msg::bad_patch, run.patch.out_path, w.why));
  }
  if (w.lost_rva || !run.sources_held(w.end)) return run.source_changed();
  run.files.close_files();
  return std::nullopt;
}

// The patch is complete: OUT takes its place (a dry run says where it would), and the
// printer learns how many bytes it holds. Standard output holds it already.
expected<run_end> deliver(patch_run& run, owned_file& out) {
  if (run.count == 0) return run.no_difference();
  const run_end done{run_status::ok, run_outcome::done};
  if (run.to_stdout()) return done;
  if (run.patch.dry_run) {
    run.out.patch({run.count, run.patch.out_path, false});
    run.out.mark(run_mark::dry_run_done);
    return done;
  }
  if (std::optional<std::string> why = place_patch_file(out, run.patch.out_path)) {
    return stop(fault::about(msg::bad_patch, run.patch.out_path, *why));
  }
  run.out.patch({run.count, run.patch.out_path, true});
  return done;
}

// The steps of the run, each of which may end it.
expected<run_end> make_patch(patch_run& run) {
  const patch_command& patch = run.patch;
  if (!run.to_stdout() && out_is_refused(patch)) {
    return stop(fault::line(msg::patch_out_refused, {patch.out_path}));
  }
  run.kind = kind_of_out(patch.out_path);
  if (patch.rva && run.kind != patch_kind::dot1337) {
    return stop(fault::line(msg::rva_for_1337_only));
  }
  if (run.kind == patch_kind::ips || run.kind == patch_kind::bps) {
    return make_binary_patch(patch, run.files, run.kind, run.out);
  }
  // A patch on standard output that cannot be delivered ends the run with an error, not
  // with the signal of a closed pipe.
  if (run.to_stdout()) platform::survive_closed_pipe();
  if (std::optional<stop> s = open_patch_sources(run)) return std::move(*s);
  if (run.layout) {
    if (auto ended = check_rvas(run)) return std::move(*ended);
  }
  owned_file out;  // removed again unless it is delivered
  const auto target = run.to_stdout() ? patch_sink::target::standard_output
                      : patch.dry_run ? patch_sink::target::nowhere
                                      : patch_sink::target::file;
  patch_sink sink(target, out, run.out);
  if (auto ended = check_writing(run, write_lines(run, sink, out))) return std::move(*ended);
  return deliver(run, out);
}

}  // namespace

// As an editor that saves a file keeps who may use it; a new file gets 0666 less the umask.
std::optional<std::string> place_patch_file(owned_file& out, const std::string& out_path) {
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
  if (!ok) return reason_now();
  platform::sync_directory(directory_of(out_path));
  return std::nullopt;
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

run_end run_patch(const patch_command& patch, const run_environment&, run_files& files,
                  printer& out) {
  patch_run run(patch, files, out);
  expected<run_end> end = make_patch(run);
  run_end e = end ? *end : stopped(out, end.error());
  // The text patches are their differences, byte by byte; a binary patch says its size.
  if (run.kind == patch_kind::dot1337 || run.kind == patch_kind::dif) {
    e.differences = static_cast<std::int64_t>(run.count);
  }
  return e;
}

}  // namespace niblo
