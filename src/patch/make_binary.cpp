#include "patch/make_binary.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "job/report.hpp"
#include "patch/differences.hpp"
#include "patch/ips.hpp"
#include "place/paths.hpp"

// IPS and BPS patches are written as they are found, into a new file of the program's own
// beside OUT that takes OUT's place once it is complete and both sources are still what
// was read; a dry run only counts the patch's bytes. Their size is what the user is told.

namespace niblo {

namespace {

constexpr std::size_t out_buffer = std::size_t{1} << 16;
constexpr std::size_t tail_block = std::size_t{1} << 16;

run_status stop() {
  terminate_run();
  return run_status::error;
}

// The second file's bytes from the first's end to its own, each handed to `each`: every
// one is new.
bool each_tail_byte(platform::file& f, std::int64_t from, std::int64_t to, int& failed,
                    const std::function<bool(std::uint32_t, unsigned char)>& each) {
  std::vector<unsigned char> buf(tail_block);
  for (std::int64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(tail_block, to - at));
    const std::int64_t got = f.pread(buf.data(), n, at);
    if (got < 0) failed = 1;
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
binary_written write_ips_patch(file_plan_t& plan, const std::int64_t sizes[2], binary_sink& sink) {
  binary_written w;
  const auto byte_at = [&](std::uint32_t at) -> std::optional<unsigned char> {
    unsigned char b = 0;
    if (plan.sources[1].pread(&b, 1, at) == 1) return b;
    w.failed = 1;
    return std::nullopt;
  };
  ips_writer writer([&sink](std::string_view b) { return sink.put(b); }, byte_at);
  const auto add = [&](std::uint32_t at, unsigned char b) { return writer.add(at, b); };
  if (!writer.begin()) {
    w.sink_failed = true;
    return w;
  }
  const scan_end end = each_difference(plan, sizes[0], sizes[1],
                                       [&](std::uint64_t at, unsigned char, unsigned char b) {
                                         w.differs = true;
                                         return add(static_cast<std::uint32_t>(at), b);
                                       });
  w.failed = end.failed >= 0 ? end.failed : w.failed;
  const std::int64_t common = std::min(sizes[0], sizes[1]);
  bool going = !end.stopped && w.failed < 0;
  if (going && sizes[1] > sizes[0]) {
    w.differs = true;
    going = each_tail_byte(plan.sources[1], sizes[0], sizes[1], w.failed, add);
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

bool binary_sink::put(std::string_view bytes) {
  size_ += bytes.size();
  if (out_ == nullptr) return true;
  buf_ += bytes;
  return buf_.size() < out_buffer || flush();
}

bool binary_sink::flush() {
  if (out_ == nullptr || buf_.empty()) return true;
  const bool ok = out_->file().write(buf_.data(), buf_.size());
  if (!ok) why_ = platform::error_text();
  buf_.clear();
  return ok;
}

run_status make_binary_patch(const patch_command& patch, const run_environment&, file_plan_t& plan,
                             patch_kind kind) {
  if (open_sources({patch.sources[0], patch.sources[1]}, plan) != run_status::ok) {
    return run_status::error;
  }
  const std::int64_t sizes[2] = {plan.source_sizes[0], plan.source_sizes[1]};
  if (kind == patch_kind::ips && static_cast<std::uint64_t>(sizes[1]) >= ips_limit) {
    plan.close_files();
    say(msg::ips_too_large);
    return stop();
  }
  owned_file out;  // removed again unless it is delivered
  if (!patch.dry_run &&
      !out.create(directory_of(patch.out_path), [&plan] { return plan.names.next(); })) {
    plan.close_files();
    sys_error_report(msg::bad_patch, patch.out_path);
    return stop();
  }
  binary_sink sink(patch.dry_run ? nullptr : &out);
  const binary_written w = kind == patch_kind::ips ? write_ips_patch(plan, sizes, sink)
                                                   : write_bps_patch(plan, sizes, sink);
  const bool flushed = w.sink_failed || w.failed >= 0 || sink.flush();
  const bool held = w.read_all && sources_unchanged(patch.sources, plan);
  plan.close_files();
  if (w.failed >= 0) {
    say(msg::error_lead);
    sys_error_report(patch.sources[static_cast<std::size_t>(w.failed)]);
    return stop();
  }
  if (w.sink_failed || !flushed) {
    sys_error_report(msg::bad_patch, patch.out_path, sink.why());
    return stop();
  }
  if (!held) {
    say(msg::source_changed);
    return stop();
  }
  if (!w.differs) {
    say(msg::no_difference);
    return run_status::nothing_done;
  }
  const std::string size = std::to_string(sink.size());
  if (patch.dry_run) {
    say(msg::patch_would_be_saved, {size, patch.out_path});
    say(msg::dry_run_done);
    return run_status::ok;
  }
  std::string why;
  if (!place_patch_file(out, patch.out_path, why)) {
    sys_error_report(msg::bad_patch, patch.out_path, why);
    return stop();
  }
  say(msg::patch_saved, {size, patch.out_path});
  return run_status::ok;
}

}  // namespace niblo
