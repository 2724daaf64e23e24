#include "patch/make_binary.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "compare/scan.hpp"
#include "patch/ips.hpp"
#include "place/paths.hpp"

// IPS and BPS patches are written as they are found, into a new file of the program's own
// beside OUT that takes OUT's place once it is complete and both sources are still what
// was read; a dry run only counts the patch's bytes. Their size is what the user is told.

namespace niblo {

namespace {

constexpr std::size_t out_buffer = std::size_t{1} << 16;
constexpr std::size_t tail_block = std::size_t{1} << 16;

// The second file's bytes from the first's end to its own, each handed to `each`: every
// one is new.
bool each_tail_byte(platform::file& f, std::int64_t from, std::int64_t to, binary_written& w,
                    const std::function<bool(std::uint32_t, unsigned char)>& each) {
  std::vector<unsigned char> buf(tail_block);
  for (std::int64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(tail_block, to - at));
    const std::int64_t got = f.pread(buf.data(), n, at);
    if (got < 0) w.read_failed(1);
    if (got != static_cast<std::int64_t>(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!each(static_cast<std::uint32_t>(at) + static_cast<std::uint32_t>(i), buf[i])) {
        return false;
      }
    }
    at += got;
  }
  return true;
}

// The IPS patch that turns the first source into the second (below 16 MiB).
binary_written write_ips_patch(opened_sources& sources, const std::int64_t sizes[2],
                               binary_sink& sink) {
  binary_written w;
  const auto byte_at = [&](std::uint32_t at) -> std::optional<unsigned char> {
    unsigned char b = 0;
    if (sources.file[1].pread(&b, 1, at) == 1) return b;
    w.read_failed(1);
    return std::nullopt;
  };
  ips_writer writer([&sink](std::string_view b) { return sink.put(b); }, byte_at);
  const auto add = [&](std::uint32_t at, unsigned char b) { return writer.add(at, b); };
  if (!writer.begin()) {
    w.sink_failed = true;
    return w;
  }
  const scan_end end = each_byte_difference(sources.file[0], sources.file[1], sizes[0], sizes[1],
                                            [&](std::uint64_t at, unsigned char, unsigned char b) {
                                              w.differs = true;
                                              return add(static_cast<std::uint32_t>(at), b);
                                            });
  if (end.failed >= 0) {
    w.failed = end.failed;
    w.why = end.why;
  }
  const std::int64_t common = std::min(sizes[0], sizes[1]);
  bool going = !end.stopped && w.failed < 0;
  if (going && sizes[1] > sizes[0]) {
    w.differs = true;
    going = each_tail_byte(sources.file[1], sizes[0], sizes[1], w, add);
  }
  std::optional<std::uint32_t> cut;
  if (sizes[1] < sizes[0]) {
    cut = static_cast<std::uint32_t>(sizes[1]);
    w.differs = true;
  }
  going = going && writer.finish(cut);
  w.sink_failed = !going && w.failed < 0;
  w.read_all = end.length == static_cast<std::uint64_t>(common);
  return w;
}

}  // namespace

void binary_written::read_failed(int which) {
  failed = which;
  why = reason_now();
}

bool binary_sink::put(std::string_view bytes) {
  size_ += bytes.size();
  if (out_ == nullptr) return true;
  buf_ += bytes;
  return buf_.size() < out_buffer || flush();
}

bool binary_sink::flush() {
  if (out_ == nullptr || buf_.empty()) return true;
  const bool ok = out_->file().write(buf_.data(), buf_.size());
  if (!ok) why_ = reason_now();
  buf_.clear();
  return ok;
}

namespace {

// How the writing ended, once both sources are closed: nothing when the patch is whole and
// both sources held still; otherwise the stop.
std::optional<stop> check_binary(const patch_command& patch, const binary_written& w,
                                 const binary_sink& sink, bool flushed, bool held) {
  if (w.failed >= 0) {
    const std::string& source = patch.sources[static_cast<std::size_t>(w.failed)];
    return stop(fault::lead(said(msg::error_lead), source, w.why));
  }
  if (w.sink_failed || !flushed) {
    return stop(fault::about(msg::bad_patch, patch.out_path, sink.why()));
  }
  if (!held) return stop(fault::line(msg::source_changed));
  return std::nullopt;
}

}  // namespace

expected<run_end> make_binary_patch(const patch_command& patch, run_files& files, patch_kind kind,
                                    printer& out) {
  if (std::optional<fault> f = open_sources({patch.sources[0], patch.sources[1]}, files.sources)) {
    return *f;
  }
  const std::int64_t sizes[2] = {files.sources.size[0], files.sources.size[1]};
  if (kind == patch_kind::ips && static_cast<std::uint64_t>(sizes[1]) >= ips_limit) {
    files.close_files();
    return fault::line(msg::ips_too_large);
  }
  owned_file made;  // removed again unless it is delivered
  if (!patch.dry_run &&
      !made.create(directory_of(patch.out_path), [&files] { return files.names.next(); })) {
    const std::string why = reason_now();
    files.close_files();
    return fault::about(msg::bad_patch, patch.out_path, why);
  }
  binary_sink sink(patch.dry_run ? nullptr : &made);
  const binary_written w = kind == patch_kind::ips ? write_ips_patch(files.sources, sizes, sink)
                                                   : write_bps_patch(files.sources, sizes, sink);
  const bool flushed = w.sink_failed || w.failed >= 0 || sink.flush();
  const bool held = w.read_all && sources_unchanged(patch.sources, files.sources);
  files.close_files();
  if (std::optional<stop> s = check_binary(patch, w, sink, flushed, held)) return std::move(*s);
  if (!w.differs) {
    out.mark(run_mark::no_difference);
    return run_end{run_status::nothing_done, run_outcome::no_difference};
  }
  if (patch.dry_run) {
    out.patch({sink.size(), patch.out_path, false});
    out.mark(run_mark::dry_run_done);
    return run_end{run_status::ok, run_outcome::done};
  }
  if (std::optional<std::string> why = place_patch_file(made, patch.out_path)) {
    return fault::about(msg::bad_patch, patch.out_path, *why);
  }
  out.patch({sink.size(), patch.out_path, true});
  return run_end{run_status::ok, run_outcome::done};
}

}  // namespace niblo
