#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checksum/sections.hpp"
#include "job/report.hpp"
#include "patch/format.hpp"
#include "patch/patch.hpp"
#include "place/place.hpp"
#include "platform/platform.hpp"

// A patch is checked whole before anything is written: every edit must find the byte it
// expects, or nothing is changed at all. Only then is the result made, and it is placed
// exactly as a change run places its own (the work file, the backup, the checksum repair,
// -d, the check that the source is still the file that was read).

namespace niblo {

namespace {

constexpr std::size_t patch_read_block = std::size_t{1} << 16;
// The unit in which edits are read and, in a clone, written: a page of the system's cache
// and a block of the file systems that share blocks.
constexpr std::size_t page_size = 4096;
constexpr std::size_t copy_block = std::size_t{1} << 20;

run_status stop() {
  terminate_run();
  return run_status::error;
}

run_status patch_file_fault(const std::string& path) {
  sys_error_report(msg::bad_patch, path);
  return stop();
}

// The whole patch file as text; nothing after the report when it cannot be read.
std::optional<std::string> load_patch(const std::string& path) {
  platform::file f;
  if (!f.open(path, platform::open_mode::read)) return std::nullopt;
  std::string text;
  std::vector<char> buf(patch_read_block);
  for (;;) {
    const std::int64_t got = f.read(buf.data(), buf.size());
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
}

// What a patch's fault says.
run_status report_fault(const patch_contents& p, const std::string& source_name) {
  switch (p.fault) {
    case patch_fault::not_an_edit:
      say(msg::patch_not_edit, {std::to_string(p.line), p.line_text});
      break;
    case patch_fault::no_section: say(msg::patch_no_section, {source_name}); break;
    case patch_fault::no_edit: say(msg::patch_no_edit); break;
    case patch_fault::address_again:
      say(msg::patch_address_again, {std::to_string(p.line), upper_hex(p.address)});
      break;
    case patch_fault::none: return run_status::ok;
  }
  return stop();
}

// One edit where it lands in the file.
struct located_edit {
  std::uint64_t offset = 0;
  std::int64_t line = 0;  // of the patch, counted from 1
  unsigned char expected = 0;
  unsigned char written = 0;
  unsigned char found = 0;
};

// Two RVAs can lead to one byte of the file, where one of their edits would be lost. Of the
// edits (in ascending order of offset), the first two lines of the patch that edit one
// offset, named where a reader of the patch meets the second: of all offsets edited more
// than once, the one whose second line comes first. None when every offset is edited once.
std::optional<std::pair<const located_edit*, const located_edit*>> shared_offset(
    const std::vector<located_edit>& edits) {
  std::optional<std::pair<const located_edit*, const located_edit*>> found;
  for (std::size_t i = 0; i < edits.size();) {
    std::size_t end = i + 1;
    const located_edit* first = &edits[i];
    const located_edit* second = nullptr;
    for (; end < edits.size() && edits[end].offset == edits[i].offset; ++end) {
      const located_edit* e = &edits[end];
      if (e->line < first->line) {
        second = first;
        first = e;
      } else if (second == nullptr || e->line < second->line) {
        second = e;
      }
    }
    if (second != nullptr && (!found || second->line < found->second->line)) {
      found.emplace(first, second);
    }
    i = end;
  }
  return found;
}

// The file offset of every edit, in ascending order of offset; nothing after the report
// when an address has no place in the file or two edits have one place.
std::optional<std::vector<located_edit>> locate(const apply_command& apply,
                                                const std::vector<patch_edit>& edits,
                                                file_plan_t& plan) {
  std::optional<pe_layout> layout;
  if (apply.rva) {
    layout = read_pe_layout(plan.sources[0]);
    if (!layout) {
      say(msg::no_pe_for_rva, {apply.sources[0]});
      stop();
      return std::nullopt;
    }
  }
  const auto size = static_cast<std::uint64_t>(plan.source_status.size);
  std::vector<located_edit> located;
  located.reserve(edits.size());
  for (const patch_edit& e : edits) {
    std::uint64_t offset = e.address;
    if (layout) {
      const std::optional<std::uint64_t> at = layout->offset_of(e.address);
      if (!at) {
        say(msg::address_in_no_section, {upper_hex(e.address)});
        stop();
        return std::nullopt;
      }
      offset = *at;
    }
    if (offset >= size) {
      say(msg::address_beyond_end, {upper_hex(e.address)});
      stop();
      return std::nullopt;
    }
    located.push_back({offset, e.line, apply.revert ? e.new_byte : e.old_byte,
                       apply.revert ? e.old_byte : e.new_byte, 0});
  }
  std::stable_sort(
      located.begin(), located.end(),
      [](const located_edit& a, const located_edit& b) { return a.offset < b.offset; });
  if (const auto twice = shared_offset(located)) {
    say(msg::patch_lines_one_offset,
        {std::to_string(twice->first->line), std::to_string(twice->second->line),
         upper_hex(twice->first->offset)});
    stop();
    return std::nullopt;
  }
  return located;
}

// Reads the byte each edit finds, a page at a time around the edits. False with the error
// recorded when a read fails or the file ended early.
bool read_found(platform::file& f, std::vector<located_edit>& edits) {
  std::vector<unsigned char> page(page_size);
  std::uint64_t start = 0;
  std::uint64_t have = 0;
  for (located_edit& e : edits) {
    if (e.offset < start || e.offset - start >= have) {
      start = e.offset / page_size * page_size;
      const std::int64_t got = f.pread(page.data(), page.size(), static_cast<std::int64_t>(start));
      if (got <= 0 || static_cast<std::uint64_t>(got) <= e.offset - start) {
        if (got >= 0) platform::set_error(platform::own_error::io);
        return false;
      }
      have = static_cast<std::uint64_t>(got);
    }
    // Within the page just read, so the distance fits its size.
    e.found = page[static_cast<std::size_t>(e.offset - start)];
  }
  return true;
}

void show_edits(const std::vector<located_edit>& edits) {
  for (const located_edit& e : edits) {
    say(msg::patch_edit_done, {upper_hex(e.offset, 4), byte_hex(e.found), byte_hex(e.written)});
  }
  say(msg::bytes_patched, {std::to_string(edits.size())});
}

enum class write_end { ok, read_failed, write_failed };

// The work file as a copy of the source with the edits made in it. When the result is to
// replace the source, the source's cached pages are given up behind the copy: the old
// contents are not read again, and the copy's new pages then come from memory just freed
// instead of memory the machine has to find (measured on a virtual machine: the copy
// wrote at half the speed without).
write_end copy_with_edits(platform::file& from, platform::file& to,
                          const std::vector<located_edit>& edits, bool replaces_source) {
  std::vector<unsigned char> buf(copy_block);
  std::size_t next = 0;
  std::int64_t pos = 0;
  for (;;) {
    const std::int64_t got = from.pread(buf.data(), buf.size(), pos);
    if (got < 0) return write_end::read_failed;
    if (got == 0) return write_end::ok;
    const auto end = static_cast<std::uint64_t>(pos + got);
    for (; next < edits.size() && edits[next].offset < end; ++next) {
      buf[static_cast<std::size_t>(edits[next].offset - static_cast<std::uint64_t>(pos))] =
          edits[next].written;
    }
    if (!to.write(buf.data(), static_cast<std::size_t>(got))) return write_end::write_failed;
    if (replaces_source) from.forget_cached(pos, got);
    pos += got;
  }
}

// Writes the pages of a clone that hold edits: each page as the source has it, with its
// edits made. A byte written alone would make the system read the page it lies in before
// it could change it (a read of the disk per edit, as the clone's pages are not cached);
// a whole page, read from the source the check has just read, needs no such read, and
// takes no more new space, as the clone's blocks are pages too.
write_end write_edited_pages(platform::file& from, platform::file& to,
                             const std::vector<located_edit>& edits, std::uint64_t size) {
  std::vector<unsigned char> page(page_size);
  std::size_t next = 0;
  while (next < edits.size()) {
    const std::uint64_t start = edits[next].offset / page_size * page_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, size - start));
    const std::int64_t got = from.pread(page.data(), n, static_cast<std::int64_t>(start));
    if (got < 0 || static_cast<std::size_t>(got) != n) {
      if (got >= 0) platform::set_error(platform::own_error::io);
      return write_end::read_failed;
    }
    for (; next < edits.size() && edits[next].offset < start + n; ++next) {
      page[static_cast<std::size_t>(edits[next].offset - start)] = edits[next].written;
    }
    if (!to.pwrite(page.data(), n, static_cast<std::int64_t>(start))) {
      return write_end::write_failed;
    }
  }
  return write_end::ok;
}

// The work file: a clone of the source where the file system shares blocks, with only the
// pages that hold edits written, else a full copy.
write_end make_result(const run_environment& env, file_plan_t& plan,
                      const std::vector<located_edit>& edits) {
  platform::file& work = plan.work.file();
  if (env.share_blocks && platform::clone_file(plan.sources[0], work)) {
    const platform::exact_clone_writes exact(work);
    return write_edited_pages(plan.sources[0], work, edits,
                              static_cast<std::uint64_t>(plan.source_status.size));
  }
  return copy_with_edits(plan.sources[0], work, edits, plan.placement == placement_kind::in_place);
}

run_status place_patched(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                         attribute_resets& resets, const std::vector<located_edit>& edits) {
  if (plan_change(apply, env, plan, source_opened::already) != run_status::ok) {
    plan.close_files();
    return run_status::error;
  }
  const write_end made = make_result(env, plan, edits);
  if (made != write_end::ok) {
    if (made == write_end::read_failed) {
      say(msg::error_lead);
      sys_error_report(apply.sources[0]);
    } else {
      say(msg::error_colon_lead);
      sys_error_report(plan.work.path());
    }
    plan.close_files();
    return stop();
  }
  show_edits(edits);
  const run_status status = place_result(apply, env, plan, resets);
  plan.close_files();
  return status;
}

}  // namespace

run_status run_apply(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets) {
  const std::optional<std::string> text = load_patch(apply.patch_path);
  if (!text) return patch_file_fault(apply.patch_path);
  const std::string source_name(last_component(apply.sources[0]));
  const patch_contents patch = read_patch(*text, source_name);
  if (patch.fault != patch_fault::none) return report_fault(patch, source_name);

  if (open_sources(apply.sources, plan) != run_status::ok) return run_status::error;
  std::optional<std::vector<located_edit>> edits = locate(apply, patch.edits, plan);
  if (!edits) {
    plan.close_files();
    return run_status::error;
  }
  if (!read_found(plan.sources[0], *edits)) {
    say(msg::error_lead);
    sys_error_report(apply.sources[0]);
    plan.close_files();
    return stop();
  }
  const bool as_expected = std::all_of(edits->begin(), edits->end(),
                                       [](const located_edit& e) { return e.found == e.expected; });
  if (!as_expected) {
    plan.close_files();
    if (std::all_of(edits->begin(), edits->end(),
                    [](const located_edit& e) { return e.found == e.written; })) {
      say(apply.revert ? msg::patch_taken_back_already : msg::patch_applied_already);
      if (apply.dry_run) say(msg::dry_run_done);
      return run_status::ok;
    }
    for (const located_edit& e : *edits) {
      if (e.found == e.expected) continue;
      say(msg::patch_mismatch, {upper_hex(e.offset), byte_hex(e.found), byte_hex(e.expected)});
    }
    return stop();
  }
  if (apply.dry_run) {
    plan.close_files();
    show_edits(*edits);
    say(msg::dry_run_done);
    return run_status::ok;
  }
  return place_patched(apply, env, plan, resets, *edits);
}

}  // namespace niblo
