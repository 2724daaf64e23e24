#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "patch/apply_binary.hpp"
#include "patch/ips.hpp"

// An IPS patch keeps no old bytes: it is checked by reading it whole (a patch cut short or
// without its end is damaged), and the source holds it already when the result would be
// the source itself. Records are written in the patch's order, a later one over an earlier
// one where they overlap; past the source's end the file grows, a gap between filled with
// zeros; the size at the end, when there is one, cuts or grows the result to it.

namespace niblo {

namespace {

constexpr std::size_t compare_block = std::size_t{1} << 16;

// The parts of the records that the result shows, up to its size, with their bytes.
class ips_parts final : public overlay_source {
 public:
  ips_parts(const edit_list<ips_record>& parts, std::uint64_t size, patch_bytes& patch)
      : parts_(parts), size_(size), patch_(patch) {}

  bool next(std::uint64_t& offset, std::uint64_t& length) override {
    while (next_ < parts_.size()) {
      current_ = parts_[next_++];
      taken_ = 0;
      if (current_.offset >= size_) return false;
      offset = current_.offset;
      length = std::min<std::uint64_t>(current_.length, size_ - current_.offset);
      return true;
    }
    return false;
  }

  bool bytes(unsigned char* to, std::size_t n) override {
    const bool ok = current_.run != 0 ? (std::memset(to, current_.value, n), true)
                                      : patch_.read_at(to, n, current_.at + taken_);
    taken_ += n;
    return ok;
  }

 private:
  const edit_list<ips_record>& parts_;
  std::uint64_t size_;
  patch_bytes& patch_;
  std::size_t next_ = 0;
  ips_record current_;
  std::uint64_t taken_ = 0;
};

enum class held { yes, no, read_failed, cut, patch_failed };

// Whether every part's bytes stand in the source already (the result being as large as
// the source is the caller's to see).
held source_holds(platform::file& source, ips_parts& parts, std::string& why) {
  std::vector<unsigned char> want(compare_block);
  std::vector<unsigned char> have(compare_block);
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  while (parts.next(offset, length)) {
    for (std::uint64_t done = 0; done < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want.size(), length - done));
      if (!parts.bytes(want.data(), n)) return held::patch_failed;
      const std::int64_t got =
          source.pread(have.data(), n, static_cast<std::int64_t>(offset + done));
      if (got < 0) {
        why = reason_now();
        return held::read_failed;
      }
      if (static_cast<std::size_t>(got) != n) return held::cut;
      if (std::memcmp(want.data(), have.data(), n) != 0) return held::no;
      done += n;
    }
  }
  return held::yes;
}

fault no_memory(const apply_command& apply) {
  return patch_file_fault(apply.patch_path,
                          platform::describe(platform::error_of(platform::own_error::no_memory)));
}

// The patch read whole: its records, or the fault.
expected<ips_contents> read_ips(const apply_command& apply, const run_environment& env,
                                run_files& files, patch_bytes& bytes) {
  ips_reader reader;
  try {
    if (!bytes.read_through([&reader](std::string_view b) { return reader.read(b); },
                            patch_copy_dir(apply, env), files.names)) {
      return patch_file_fault(apply.patch_path, bytes.why());
    }
    ips_contents patch = reader.finish();
    if (patch.fault != ips_fault::none) {
      return fault::line(patch.fault == ips_fault::damaged ? msg::patch_damaged
                                                           : msg::patch_no_edit);
    }
    return patch;
  } catch (const std::bad_alloc&) {
    // More records than the machine has memory for, 16 bytes each.
    return no_memory(apply);
  }
}

// Why the source could not be compared; the run stops. `why`: the system's description,
// taken where the comparison failed.
fault compare_failed(const apply_command& apply, run_files& files, held why,
                     const patch_bytes& bytes, const std::string& reason) {
  files.close_files();
  if (why == held::patch_failed) return patch_file_fault(apply.patch_path, bytes.why());
  if (why == held::cut) return fault::line(msg::source_changed);
  return fault::lead(said(msg::error_lead), apply.sources[0], reason);
}

// Each record as the patch gives it, told as an edit: the bytes it writes (a run-length
// record's repeated) and the source's bytes there, fewer where it runs past the source's
// end. A record holds at most 65,535 bytes: one is read at a time. `records` is sorted on
// the way.
build_result show_records(edit_list<ips_record>& records, platform::file& source,
                          std::uint64_t source_size, patch_bytes& patch, printer& out) {
  std::sort(records.begin(), records.end(),
            [](const ips_record& a, const ips_record& b) { return a.at < b.at; });
  std::vector<unsigned char> old_bytes(std::numeric_limits<std::uint16_t>::max());
  std::vector<unsigned char> new_bytes(old_bytes.size());
  for (const ips_record& r : records) {
    const std::size_t n = r.length;
    if (r.run != 0) {
      std::memset(new_bytes.data(), r.value, n);
    } else if (!patch.read_at(new_bytes.data(), n, r.at)) {
      return {build_end::patch_failed, patch.why()};
    }
    const auto held = static_cast<std::size_t>(
        r.offset >= source_size ? 0 : std::min<std::uint64_t>(n, source_size - r.offset));
    const std::int64_t got = source.pread(old_bytes.data(), held, r.offset);
    if (got < 0) return built(build_end::read_failed);
    if (static_cast<std::size_t>(got) != held) return built(build_end::source_cut);
    out.edit({r.offset, {old_bytes.data(), held}, {new_bytes.data(), n}, std::nullopt});
  }
  return {};
}

}  // namespace

expected<run_end> apply_ips(const apply_command& apply, const run_environment& env,
                            run_files& files, attribute_resets& resets, opened_patch& opened,
                            printer& out) {
  patch_bytes bytes(opened);
  expected<ips_contents> patch = read_ips(apply, env, files, bytes);
  if (!patch) return std::move(patch.error());
  if (std::optional<fault> f = open_sources(apply.sources, files.sources)) return *f;
  const auto source_size = static_cast<std::uint64_t>(files.sources.status[0].size);
  const std::uint64_t size = ips_result_size(*patch, source_size);
  const std::size_t records = patch->records.size();
  edit_list<ips_record> parts;
  try {
    parts = visible_parts(patch->records);
  } catch (const std::bad_alloc&) {
    files.close_files();
    return no_memory(apply);
  }
  // The records themselves are told only to a printer that shows them.
  if (!out.shows_records()) patch->records.clear();
  ips_parts other(parts, size, bytes);
  run_end end{run_status::ok, run_outcome::done};
  end.size = size;
  if (size == source_size) {
    std::string why;
    const held already = source_holds(files.sources.file[0], other, why);
    if (already == held::yes) {
      files.close_files();
      out.mark(run_mark::applied_already);
      if (apply.dry_run) out.mark(run_mark::dry_run_done);
      end.outcome = run_outcome::applied_already;
      return end;
    }
    if (already != held::no) return compare_failed(apply, files, already, bytes, why);
  }
  patch_result made;
  made.size = size;
  made.show = [&] {
    const build_result shown =
        show_records(patch->records, files.sources.file[0], source_size, bytes, out);
    if (shown.end == build_end::ok) out.made({size, records, std::nullopt});
    return shown;
  };
  if (apply.dry_run) {
    const build_result shown = made.show();
    files.close_files();
    if (shown.end != build_end::ok) return build_fault(apply, shown.end, std::string(), shown.why);
    out.mark(run_mark::dry_run_done);
    return end;
  }
  made.build = [&](const placement_plan& placing) {
    ips_parts written(parts, size, bytes);
    overlay_request r;
    r.source = &files.sources.file[0];
    r.source_size = files.sources.status[0].size;
    r.work = &files.work.file();
    r.size = size;
    r.share_blocks = env.share_blocks;
    r.replaces_source = placing.placement == placement_kind::in_place;
    return built(build_overlay(r, written));
  };
  made.changed = [&] { return std::make_unique<ips_parts>(parts, size, bytes); };
  expected<run_end> placed = make_and_place(apply, env, files, resets, made, out);
  if (placed) placed->size = size;
  return placed;
}

}  // namespace niblo
