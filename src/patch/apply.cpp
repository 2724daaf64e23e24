#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checksum/sections.hpp"
#include "checksum/signature.hpp"
#include "job/report.hpp"
#include "patch/apply_binary.hpp"
#include "patch/format.hpp"
#include "patch/patch.hpp"
#include "place/place.hpp"
#include "platform/platform.hpp"

// A patch is checked whole before anything is written: every edit must find the byte it
// expects, or nothing is changed at all (with --resume, an edit may find its new byte
// instead, and is then passed over). Only then is the result made, and it is placed
// exactly as a change run places its own (the work file, the backup, the checksum repair,
// -d, the check that the source is still the file that was read).

namespace niblo {

namespace {

// The unit in which edits are read and, in a clone, written: a page of the system's cache
// and a block of the file systems that share blocks.
constexpr std::size_t page_size = 4096;
constexpr std::size_t patch_read_block = std::size_t{1} << 16;
constexpr std::size_t copy_block = std::size_t{1} << 20;

run_status stop() { return stop_run(); }

}  // namespace

std::optional<opened_patch> open_patch(const std::string& path) {
  opened_patch p;
  if (!p.file.open(path, platform::open_mode::read_to_end)) return std::nullopt;
  p.first.resize(patch_read_block);
  const std::int64_t got = p.file.read(p.first.data(), p.first.size());
  if (got < 0) return std::nullopt;
  p.first.resize(static_cast<std::size_t>(got));
  // A read comes short only at the end of the file.
  p.whole = p.first.size() < patch_read_block;
  return p;
}

namespace {

// The text patch read block by block, from its first bytes on, for the file named
// `source_name`; nothing after the report when it cannot be read, or its edits not held.
// Reading ends early once the patch is refused: a line too long to be an edit need not be
// read to its end, which may never come.
std::optional<patch_contents> read_text_patch(opened_patch& opened, std::string_view source_name) {
  try {
    patch_reader reader(source_name);
    bool more = reader.read(opened.first) && !opened.whole;
    std::vector<char> buf(more ? patch_read_block : 0);
    while (more) {
      const std::int64_t got = opened.file.read(buf.data(), buf.size());
      if (got < 0) return std::nullopt;
      more = got > 0 && reader.read({buf.data(), static_cast<std::size_t>(got)});
    }
    patch_contents patch = reader.finish();
    if (patch.fault == patch_fault::too_large) {
      platform::set_error(platform::own_error::too_large);
      return std::nullopt;
    }
    return patch;
  } catch (const std::bad_alloc&) {
    // More edits than the machine has memory for, 16 bytes each.
    platform::set_error(platform::own_error::no_memory);
    return std::nullopt;
  }
}

// What a patch's fault says.
run_status report_fault(const patch_contents& p, const std::string& source_name) {
  switch (p.fault) {
    case patch_fault::not_an_edit:
      say(msg::patch_not_edit, {std::to_string(p.line), shown_text(p.line_text)});
      break;
    case patch_fault::no_section: say(msg::patch_no_section, {source_name}); break;
    case patch_fault::no_edit: say(msg::patch_no_edit); break;
    case patch_fault::address_again:
      say(msg::patch_address_again, {std::to_string(p.line), upper_hex(p.address)});
      break;
    case patch_fault::too_large:  // reported as the file's fault, by read_text_patch
    case patch_fault::none: return run_status::ok;
  }
  return stop();
}

// One edit where it lands in the file, in the record the patch's edit had: 16 bytes, so
// that an apply holds no more than that for each edit at any time.
struct located_edit {
  std::uint64_t offset = 0;
  std::uint64_t expected : 8 = 0;
  std::uint64_t written : 8 = 0;
  std::uint64_t found : 8 = 0;
  std::uint64_t line : 40 = 0;  // the patch line that gave the edit
};
static_assert(sizeof(located_edit) == 16);
using located_edits = edit_list<located_edit>;

// Two RVAs can lead to one byte of the file, where one of their edits would be lost. Of the
// edits (in ascending order of offset, and of line within one offset), the first two lines
// of the patch that edit one offset, named where a reader of the patch meets the second: of
// all offsets edited more than once, the one whose second line comes first. None when every
// offset is edited once.
std::optional<std::pair<const located_edit*, const located_edit*>> shared_offset(
    const located_edits& edits) {
  std::optional<std::pair<const located_edit*, const located_edit*>> found;
  for (std::size_t i = 1; i < edits.size(); ++i) {
    const located_edit& first = edits[i - 1];
    const located_edit& second = edits[i];
    // Only the second of a run of one offset: it holds the lowest line after the first's.
    if (second.offset != first.offset || (i >= 2 && edits[i - 2].offset == first.offset)) {
      continue;
    }
    if (!found || second.line < found->second->line) found.emplace(&first, &second);
  }
  return found;
}

// The file offset of every edit, in ascending order of offset; nothing after the report
// when an address has no place in the file or two edits have one place. The patch's edits
// are used up: each block of them is given back once its edits are located.
std::optional<located_edits> locate(const apply_command& apply, edit_list<patch_edit>& edits,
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
  located_edits located;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const patch_edit& e = edits[i];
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
    located_edit l;
    l.offset = offset;
    l.expected = apply.revert ? e.new_byte : e.old_byte;
    l.written = apply.revert ? e.old_byte : e.new_byte;
    // The reader takes no edit from a later line than max_patch_line.
    l.line = e.line & static_cast<std::uint64_t>(max_patch_line);
    located.push_back(l);
    edits.release_before(i + 1);
  }
  edits.clear();
  // In place, by line where the offset is the same: the order of the patch's addresses.
  std::sort(located.begin(), located.end(), [](const located_edit& a, const located_edit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.line < b.line;
  });
  if (const auto twice = shared_offset(located)) {
    say(msg::patch_lines_one_offset,
        {std::to_string(static_cast<std::uint64_t>(twice->first->line)),
         std::to_string(static_cast<std::uint64_t>(twice->second->line)),
         upper_hex(twice->first->offset)});
    stop();
    return std::nullopt;
  }
  return located;
}

// How reading the source for the result ended. cut: the file ended before the size it had
// when it was opened (every edit lies below that size), so it was cut meanwhile: a
// failure of the disk or the system it is not.
enum class read_end { ok, failed, cut };

// Reads the byte each edit finds, a page at a time around the edits; failed with the error
// recorded.
read_end read_found(platform::file& f, located_edits& edits) {
  std::vector<unsigned char> page(page_size);
  std::uint64_t start = 0;
  std::uint64_t have = 0;
  for (located_edit& e : edits) {
    if (e.offset < start || e.offset - start >= have) {
      start = e.offset / page_size * page_size;
      const std::int64_t got = f.pread(page.data(), page.size(), static_cast<std::int64_t>(start));
      if (got < 0) return read_end::failed;
      if (static_cast<std::uint64_t>(got) <= e.offset - start) return read_end::cut;
      have = static_cast<std::uint64_t>(got);
    }
    // Within the page just read, so the distance fits its size.
    e.found = page[static_cast<std::size_t>(e.offset - start)];
  }
  return read_end::ok;
}

// The edits' lines and the count of the edits made; `held`, where --resume passed edits
// over, says how many before the count.
void show_edits(const located_edits& edits, std::size_t held) {
  for (const located_edit& e : edits) {
    say(msg::patch_edit_done, {upper_hex(e.offset, 4), byte_hex(e.found), byte_hex(e.written)});
  }
  if (held > 0) say(msg::patch_held_new, {std::to_string(held)});
  say(msg::bytes_patched, {std::to_string(edits.size())});
}

// How the bytes the edits find stand against the patch.
struct edit_states {
  bool as_expected = true;  // every byte is the one its edit expects
  bool all_new = true;      // every byte holds what its edit would write
  bool in_part = true;      // every byte holds one or the other
  std::size_t held = 0;     // bytes that hold their new value and not the expected one
};

edit_states states_of(const located_edits& edits) {
  edit_states s;
  for (const located_edit& e : edits) {
    const bool expected = e.found == e.expected;
    const bool now = e.found == e.written;
    s.as_expected = s.as_expected && expected;
    s.all_new = s.all_new && now;
    s.in_part = s.in_part && (expected || now);
    if (now && !expected) ++s.held;
  }
  return s;
}

// Leaves the edits whose byte is the expected one: the ones a resumed apply makes.
void drop_held(located_edits& edits) {
  const auto kept = std::remove_if(edits.begin(), edits.end(),
                                   [](const located_edit& e) { return e.found != e.expected; });
  edits.truncate(static_cast<std::size_t>(kept - edits.begin()));
}

// True when the source is a signed PE image and an edit changes a byte its signature
// covers. Edits that write the byte found change nothing.
bool breaks_signature(platform::file& source, const located_edits& edits) {
  const std::optional<signed_image> image = read_signed_image(source);
  return image && std::any_of(edits.begin(), edits.end(), [&image](const located_edit& e) {
           return e.found != e.written && image->covers(e.offset);
         });
}

enum class write_end { ok, read_failed, write_failed, source_cut };

// The work file as a copy of the `size` bytes the source had when it was opened, with the
// edits made in it; a source that grew meanwhile is left to the check that follows. When
// the result is to replace the source, the source's cached pages are given up behind the
// copy: the old contents are not read again, and the copy's new pages then come from
// memory just freed instead of memory the machine has to find (measured on a virtual
// machine: the copy wrote at half the speed without).
write_end copy_with_edits(platform::file& from, platform::file& to,
                          const located_edits& edits, std::int64_t size,
                          bool replaces_source) {
  std::vector<unsigned char> buf(copy_block);
  std::size_t next = 0;
  for (std::int64_t pos = 0; pos < size;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - pos));
    const std::int64_t got = from.pread(buf.data(), want, pos);
    if (got < 0) return write_end::read_failed;
    // A short read is the end of the file, before the size it had.
    if (got != static_cast<std::int64_t>(want)) return write_end::source_cut;
    const auto end = static_cast<std::uint64_t>(pos + got);
    for (; next < edits.size() && edits[next].offset < end; ++next) {
      buf[static_cast<std::size_t>(edits[next].offset - static_cast<std::uint64_t>(pos))] =
          edits[next].written;
    }
    if (!to.write(buf.data(), want)) return write_end::write_failed;
    if (replaces_source) from.forget_cached(pos, got);
    pos += got;
  }
  return write_end::ok;
}

// Writes the pages of a clone that hold edits: each page as the source has it, with its
// edits made. A byte written alone would make the system read the page it lies in before
// it could change it (a read of the disk per edit, as the clone's pages are not cached);
// a whole page, read from the source the check has just read, needs no such read, and
// takes no more new space, as the clone's blocks are pages too.
write_end write_edited_pages(platform::file& from, platform::file& to, const located_edits& edits,
                             std::uint64_t size) {
  std::vector<unsigned char> page(page_size);
  std::size_t next = 0;
  while (next < edits.size()) {
    const std::uint64_t start = edits[next].offset / page_size * page_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, size - start));
    const std::int64_t got = from.pread(page.data(), n, static_cast<std::int64_t>(start));
    if (got < 0) return write_end::read_failed;
    if (static_cast<std::size_t>(got) != n) return write_end::source_cut;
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
// pages that hold edits written, else a full copy. Either holds the size the source had
// when it was opened: a clone of a source that grew since is cut back to it, and one of a
// source that was cut holds less than the file that was checked.
write_end make_result(const run_environment& env, file_plan_t& plan,
                      const located_edits& edits) {
  platform::file& work = plan.work.file();
  const std::int64_t size = plan.source_status.size;
  if (env.share_blocks && platform::clone_file(plan.sources[0], work)) {
    const std::int64_t cloned = work.size();
    if (cloned < 0) return write_end::write_failed;
    if (cloned < size) return write_end::source_cut;
    if (cloned > size && !work.set_size(size)) return write_end::write_failed;
    const platform::exact_clone_writes exact(work);
    return write_edited_pages(plan.sources[0], work, edits, static_cast<std::uint64_t>(size));
  }
  return copy_with_edits(plan.sources[0], work, edits, size,
                         plan.placement == placement_kind::in_place);
}

run_status place_patched(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                         attribute_resets& resets, const located_edits& edits, std::size_t held) {
  if (plan_change(apply, env, plan, source_opened::already) != run_status::ok) {
    plan.close_files();
    return run_status::error;
  }
  const write_end made = make_result(env, plan, edits);
  // A read that raced a cut may have brought zeros instead of the end: the handle tells.
  const source_state now =
      made == write_end::ok ? source_now(apply.sources[0], plan) : source_state::unchanged;
  if (made == write_end::source_cut || now == source_state::cut) {
    const run_status stopped = stop_source_changed(plan, false);
    plan.close_files();
    return stopped;
  }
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
  show_edits(edits, held);
  // A source that grew or was replaced while it was checked or copied: the result holds
  // every byte of the file that was checked, and is kept, not placed, wherever it goes.
  if (now == source_state::changed) {
    const run_status stopped = stop_source_changed(plan, true);
    plan.close_files();
    return stopped;
  }
  const run_status status = place_result(apply, env, plan, resets);
  plan.close_files();
  return status;
}

// Every edit finds the byte it expects: the result is made and placed; every edit's byte
// is written already: nothing is; some hold each, with --resume: the others are made; any
// other: each byte that is not as expected is said.
run_status check_and_place(const apply_command& apply, const run_environment& env,
                           file_plan_t& plan, attribute_resets& resets, located_edits& edits) {
  const edit_states states = states_of(edits);
  if (!states.as_expected) {
    if (states.all_new) {
      plan.close_files();
      say(apply.revert ? msg::patch_taken_back_already : msg::patch_applied_already);
      if (apply.dry_run) say(msg::dry_run_done);
      return run_status::ok;
    }
    if (!states.in_part || !apply.resume) {
      plan.close_files();
      for (const located_edit& e : edits) {
        if (e.found == e.expected) continue;
        say(msg::patch_mismatch, {upper_hex(e.offset), byte_hex(e.found), byte_hex(e.expected)});
      }
      if (states.in_part) {
        say(msg::patch_in_part, {std::to_string(states.held), std::to_string(edits.size())});
      }
      return stop();
    }
    drop_held(edits);
  }
  if (apply.dry_run) {
    plan.close_files();
    show_edits(edits, states.held);
    say(msg::dry_run_done);
    return run_status::ok;
  }
  // Asked before the placement closes the source.
  const bool breaks = breaks_signature(plan.sources[0], edits);
  const run_status status = place_patched(apply, env, plan, resets, edits, states.held);
  if (status == run_status::ok && breaks) note(msg::signature_broken, {apply.sources[0]});
  return status;
}

// A text patch, .1337 or DIF: checked whole, then made and placed.
run_status apply_text(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                      attribute_resets& resets, opened_patch& opened) {
  const std::string source_name(last_component(apply.sources[0]));
  std::optional<patch_contents> patch = read_text_patch(opened, source_name);
  opened.file.close();
  if (!patch) return patch_file_fault(apply.patch_path);
  if (patch->format == text_format::dif && apply.rva) {
    say(msg::rva_for_1337_only);
    return stop();
  }
  if (patch->fault != patch_fault::none) return report_fault(*patch, source_name);

  if (open_sources(apply.sources, plan) != run_status::ok) return run_status::error;
  std::optional<located_edits> edits;
  try {
    edits = locate(apply, patch->edits, plan);
  } catch (const std::bad_alloc&) {
    // The located edits take the patch's memory as they go, and a block more.
    plan.close_files();
    platform::set_error(platform::own_error::no_memory);
    return patch_file_fault(apply.patch_path);
  }
  if (!edits) {
    plan.close_files();
    return run_status::error;
  }
  const read_end found = read_found(plan.sources[0], *edits);
  if (found != read_end::ok) {
    if (found == read_end::cut) {
      say(msg::source_changed);
    } else {
      say(msg::error_lead);
      sys_error_report(apply.sources[0]);
    }
    plan.close_files();
    return stop();
  }
  return check_and_place(apply, env, plan, resets, *edits);
}

}  // namespace

run_status run_apply(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets) {
  std::optional<opened_patch> opened = open_patch(apply.patch_path);
  if (!opened) return patch_file_fault(apply.patch_path);
  const std::string_view first = opened->first;
  const bool ips = first.starts_with("PATCH");
  if (!ips && !first.starts_with("BPS1")) return apply_text(apply, env, plan, resets, *opened);
  // Neither format keeps what it replaces, nor holds an RVA.
  if (apply.revert) {
    say(ips ? msg::ips_no_revert : msg::bps_no_revert);
    return stop();
  }
  if (apply.rva) {
    say(msg::rva_for_1337_only);
    return stop();
  }
  return ips ? apply_ips(apply, env, plan, resets, *opened)
             : apply_bps(apply, env, plan, resets, *opened);
}

}  // namespace niblo
