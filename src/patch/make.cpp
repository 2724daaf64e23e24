#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "checksum/sections.hpp"
#include "job/report.hpp"
#include "patch/format.hpp"
#include "patch/patch.hpp"
#include "place/owned_file.hpp"
#include "place/paths.hpp"
#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"

// The patch that turns one file into another is found by reading both once, side by side,
// in blocks: what it costs in memory is the same for one difference or a million. The
// lines go out as they are found, to standard output or into a file of the program's own
// that takes OUT's place in one step once it is complete.

namespace niblo {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
// The piece memcmp is asked about before the bytes of a piece are looked at one by one.
constexpr std::size_t skip_stretch = 4096;
constexpr std::size_t out_buffer = std::size_t{1} << 16;

run_status stop() {
  terminate_run();
  return run_status::error;
}

// Whether a block of the two files holds the same bytes, found by the thread that read it.
struct halves_alike {
  bool same;
};
using alike_look = platform::read_ahead::look<halves_alike>;

// Calls `each(offset, a, b)` for every byte in which the two files differ, in ascending
// order, until it answers false. -1 when it did, else the index of the file whose read
// failed (its error recorded), or 2 when all was read.
template <typename Each>
int each_difference(file_plan_t& plan, std::int64_t size, Each&& each) {
  for (platform::file& f : plan.sources) {
    if (!f.seek(0)) return static_cast<int>(&f - plan.sources);
  }
  platform::read_ahead::options o;
  o.block_size = block_size;
  o.inspect = alike_look::with(
      [](const unsigned char* const data[], const std::size_t sizes[], std::size_t) {
        return halves_alike{sizes[0] == sizes[1] && std::memcmp(data[0], data[1], sizes[0]) == 0};
      });
  platform::read_ahead reader(plan.sources[0], size, plan.sources[1], size, std::move(o));
  std::uint64_t pos = 0;
  for (;;) {
    reader.next();
    const platform::read_ahead::block got[2] = {reader.part(0), reader.part(1)};
    for (int i = 0; i < 2; ++i) {
      if (got[i].failed) return i;
    }
    const std::size_t n = std::min(got[0].size, got[1].size);
    const std::optional<halves_alike> look = alike_look::of(got[0]);
    if (!(look && look->same)) {
      for (std::size_t at = 0; at < n; at += skip_stretch) {
        const std::size_t len = std::min(skip_stretch, n - at);
        if (std::memcmp(got[0].data + at, got[1].data + at, len) == 0) continue;
        for (std::size_t i = at; i < at + len; ++i) {
          if (got[0].data[i] != got[1].data[i] && !each(pos + i, got[0].data[i], got[1].data[i])) {
            return -1;
          }
        }
      }
    }
    pos += n;
    if (got[0].last || got[1].last || n == 0) return 2;
  }
}

// Where the lines go: standard output, or the new file that becomes OUT.
class patch_sink {
 public:
  explicit patch_sink(owned_file* file) : file_(file) {}
  bool put(const std::string& text) {
    if (file_ == nullptr) {
      out_text(text);
      return true;
    }
    buf_ += text;
    return buf_.size() < out_buffer || flush();
  }
  bool flush() {
    if (file_ == nullptr || buf_.empty()) return true;
    const bool ok = file_->file().write(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

 private:
  owned_file* file_;
  std::string buf_;
};

}  // namespace

run_status run_patch(const patch_command& patch, const run_environment&, file_plan_t& plan) {
  if (open_sources({patch.sources[0], patch.sources[1]}, plan) != run_status::ok) {
    return run_status::error;
  }
  const std::int64_t size = plan.source_sizes[0];
  if (size != plan.source_sizes[1]) {
    plan.close_files();
    say(msg::patch_sizes_differ);
    terminate_run();
    return run_status::sizes_differ;
  }
  std::optional<pe_layout> layout;
  if (patch.rva) {
    layout = read_pe_layout(plan.sources[0]);
    if (!layout) {
      plan.close_files();
      say(msg::no_pe_for_rva, {patch.sources[0]});
      return stop();
    }
  }
  auto read_failed = [&](int which) {
    plan.close_files();
    say(msg::error_lead);
    sys_error_report(patch.sources[static_cast<std::size_t>(which)]);
    return stop();
  };

  // With RVAs every differing offset must have one before a line is written; a first
  // reading finds out.
  std::uint64_t count = 0;
  if (layout) {
    std::uint64_t outside = 0;
    bool found_outside = false;
    const int end =
        each_difference(plan, size, [&](std::uint64_t at, unsigned char, unsigned char) {
          ++count;
          if (layout->rva_of(at)) return true;
          outside = at;
          found_outside = true;
          return false;
        });
    if (end >= 0 && end < 2) return read_failed(end);
    if (found_outside) {
      plan.close_files();
      say(msg::offset_in_no_section, {upper_hex(outside)});
      return stop();
    }
    if (count == 0) {
      plan.close_files();
      say(msg::no_difference);
      return run_status::nothing_done;
    }
    count = 0;
  }

  const bool to_stdout = patch.out_path == "-";
  owned_file out;
  bool out_failed = false;
  std::string why;  // the system's description, taken where writing OUT failed
  patch_sink sink(to_stdout ? nullptr : &out);
  std::string header(1, '>');
  header.append(last_component(patch.sources[0]));
  header.push_back('\n');
  const int end =
      each_difference(plan, size, [&](std::uint64_t at, unsigned char a, unsigned char b) {
        if (count == 0) {
          // The file is made once there is something to write into it.
          if (!to_stdout &&
              !out.create(directory_of(patch.out_path), [&plan] { return plan.names.next(); })) {
            out_failed = true;
            why = platform::error_text();
            return false;
          }
          if (!sink.put(header)) {
            out_failed = true;
            why = platform::error_text();
            return false;
          }
        }
        ++count;
        const std::uint64_t address = layout ? *layout->rva_of(at) : at;
        if (!sink.put(edit_line(address, a, b))) {
          out_failed = true;
          why = platform::error_text();
          return false;
        }
        return true;
      });
  if (end >= 0 && end < 2) {
    out.discard();
    return read_failed(end);
  }
  plan.close_files();
  if (!out_failed && count == 0) {
    say(msg::no_difference);
    return run_status::nothing_done;
  }
  if (to_stdout) return run_status::ok;
  if (!out_failed) {
    // A patch file gets the mode a new file gets (0666 less the umask), as an editor's does.
    platform::file_status plain;
    plain.mode = 0666;
    platform::file& f = out.file();
    out_failed = !sink.flush() || !f.set_mode_of_copy(plain) || !f.sync() || !f.close();
    if (!out_failed && platform::file_exists(patch.out_path)) {
      platform::clear_readonly(patch.out_path);
    }
    out_failed = out_failed || !out.commit(patch.out_path);
    if (out_failed) why = platform::error_text();
  }
  if (out_failed) {
    sys_error_report(msg::bad_patch, patch.out_path, why);
    out.discard();
    return stop();
  }
  platform::sync_directory(directory_of(patch.out_path));
  say(msg::patch_saved, {std::to_string(count), patch.out_path});
  return run_status::ok;
}

}  // namespace niblo
