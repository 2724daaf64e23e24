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
#include "job/printer.hpp"
#include "patch/apply_binary.hpp"
#include "patch/format.hpp"
#include "patch/patch.hpp"
#include "place/place.hpp"
#include "platform/platform.hpp"
#include "values/hex.hpp"

// A patch is checked whole before anything is written: every edit must find the byte it
// expects, or nothing is changed at all (with --resume, an edit may find its new byte
// instead, and is then passed over). Only then is the result made, and it is placed
// exactly as a change run places its own (the work file, the backup, the checksum repair,
// -d, the check that the source is still the file that was read).

namespace niblo {

namespace {

constexpr std::size_t patch_read_block = std::size_t{1} << 16;
// The unit in which edits are read and, in a clone, written: a page of the system's cache
// and a block of the file systems that share blocks.
constexpr std::size_t page_size = 4096;
constexpr std::size_t copy_block = std::size_t{1} << 20;

// The patch file's fault for an error of the program's own (too large, no memory).
fault patch_file_own_fault(const std::string& path, platform::own_error e) {
  return patch_file_fault(path, platform::describe(platform::error_of(e)));
}

}  // namespace

expected<opened_patch> open_patch(const std::string& path) {
  opened_patch p;
  if (!p.file.open(path, platform::open_mode::read_to_end)) {
    return patch_file_fault(path, reason_now());
  }
  p.first.resize(patch_read_block);
  const std::int64_t got = p.file.read(p.first.data(), p.first.size());
  if (got < 0) return patch_file_fault(path, reason_now());
  p.first.resize(static_cast<std::size_t>(got));
  // A read comes short only at the end of the file.
  p.whole = p.first.size() < patch_read_block;
  return p;
}

namespace {

// The text patch read block by block, from its first bytes on, for the file named
// `source_name`; the fault when it cannot be read, or its edits not held. Reading ends
// early once the patch is refused: a line too long to be an edit need not be read to its
// end, which may never come.
expected<patch_contents> read_text_patch(opened_patch& opened, const std::string& path,
                                         std::string_view source_name) {
  try {
    patch_reader reader(source_name);
    bool more = reader.read(opened.first) && !opened.whole;
    std::vector<char> buf(more ? patch_read_block : 0);
    while (more) {
      const std::int64_t got = opened.file.read(buf.data(), buf.size());
      if (got < 0) return patch_file_fault(path, reason_now());
      more = got > 0 && reader.read({buf.data(), static_cast<std::size_t>(got)});
    }
    patch_contents patch = reader.finish();
    if (patch.fault == patch_fault::too_large) {
      return patch_file_own_fault(path, platform::own_error::too_large);
    }
    return patch;
  } catch (const std::bad_alloc&) {
    // More edits than the machine has memory for, 16 bytes each.
    return patch_file_own_fault(path, platform::own_error::no_memory);
  }
}

// What a patch's fault says; nothing for a patch without one.
std::optional<fault> fault_of(const patch_contents& p, const std::string& source_name) {
  switch (p.fault) {
    case patch_fault::not_an_edit:
      return fault::line(msg::patch_not_edit, {std::to_string(p.line), shown_text(p.line_text)});
    case patch_fault::no_section: return fault::line(msg::patch_no_section, {source_name});
    case patch_fault::no_edit: return fault::line(msg::patch_no_edit);
    case patch_fault::address_again:
      return fault::line(msg::patch_address_again, {std::to_string(p.line), upper_hex(p.address)});
    case patch_fault::too_large:  // the file's fault, said by read_text_patch
    case patch_fault::none: break;
  }
  return std::nullopt;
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

// The edits where they land, and the image whose addresses the patch gave (--rva).
struct located {
  located_edits edits;
  std::optional<pe_layout> layout;

  // Where the patch said an edit lies, when that is not its file offset: the RVA its
  // offset is read from (of several, the lowest, as a patch made of the file names it).
  std::optional<std::uint64_t> address_of(const located_edit& e) const {
    return layout ? layout->rva_of(e.offset) : std::nullopt;
  }
};

// The file offset of every edit, in ascending order of offset; the fault when an address
// has no place in the file or two edits have one place. The patch's edits are used up:
// each block of them is given back once its edits are located.
expected<located> locate(const apply_command& apply, edit_list<patch_edit>& edits,
                         run_files& files) {
  located where;
  std::optional<pe_layout>& layout = where.layout;
  if (apply.rva) {
    layout = read_pe_layout(files.sources.file[0]);
    if (!layout) return fault::line(msg::no_pe_for_rva, {apply.sources[0]});
  }
  const auto size = static_cast<std::uint64_t>(files.sources.status[0].size);
  located_edits& located = where.edits;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const patch_edit& e = edits[i];
    std::uint64_t offset = e.address;
    if (layout) {
      const std::optional<std::uint64_t> at = layout->offset_of(e.address);
      if (!at) return fault::line(msg::address_in_no_section, {upper_hex(e.address)});
      offset = *at;
    }
    if (offset >= size) return fault::line(msg::address_beyond_end, {upper_hex(e.address)});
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
    return fault::line(msg::patch_lines_one_offset,
                       {std::to_string(static_cast<std::uint64_t>(twice->first->line)),
                        std::to_string(static_cast<std::uint64_t>(twice->second->line)),
                        upper_hex(twice->first->offset)});
  }
  return where;
}

// How reading the source for the result ended. cut: the file ended before the size it had
// when it was opened (every edit lies below that size), so it was cut meanwhile: a
// failure of the disk or the system it is not.
enum class read_end { ok, failed, cut };
struct read_outcome {
  read_end end = read_end::ok;
  std::string why;  // the system's description of a failed read, taken where it failed
};

// Reads the byte each edit finds, a page at a time around the edits; failed with the error
// recorded.
read_outcome read_found(platform::file& f, located_edits& edits) {
  std::vector<unsigned char> page(page_size);
  std::uint64_t start = 0;
  std::uint64_t have = 0;
  for (located_edit& e : edits) {
    if (e.offset < start || e.offset - start >= have) {
      start = e.offset / page_size * page_size;
      const std::int64_t got = f.pread(page.data(), page.size(), static_cast<std::int64_t>(start));
      if (got < 0) return {read_end::failed, reason_now()};
      if (static_cast<std::uint64_t>(got) <= e.offset - start) return {read_end::cut, {}};
      have = static_cast<std::uint64_t>(got);
    }
    // Within the page just read, so the distance fits its size.
    e.found = page[static_cast<std::size_t>(e.offset - start)];
  }
  return {};
}

// Each edit told to the printer as made (or, in a dry run, as it would be), then their
// number; `held`, where --resume passed edits over, how many.
void show_edits(const located& where, std::size_t held, printer& out) {
  for (const located_edit& e : where.edits) {
    const auto found = static_cast<unsigned char>(e.found);
    const auto written = static_cast<unsigned char>(e.written);
    out.edit(
        {static_cast<std::int64_t>(e.offset), {&found, 1}, {&written, 1}, where.address_of(e)});
  }
  out.patched(where.edits.size(), held);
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


// The work file as a copy of the `size` bytes the source had when it was opened, with the
// edits made in it; a source that grew meanwhile is left to the check that follows. When
// the result is to replace the source, the source's cached pages are given up behind the
// copy: the old contents are not read again, and the copy's new pages then come from
// memory just freed instead of memory the machine has to find (measured on a virtual
// machine: the copy wrote at half the speed without).
build_result copy_with_edits(platform::file& from, platform::file& to, const located_edits& edits,
                              std::int64_t size, bool replaces_source) {
  std::vector<unsigned char> buf(copy_block);
  std::size_t next = 0;
  for (std::int64_t pos = 0; pos < size;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - pos));
    const std::int64_t got = from.pread(buf.data(), want, pos);
    if (got < 0) return built(build_end::read_failed);
    // A short read is the end of the file, before the size it had.
    if (got != static_cast<std::int64_t>(want)) return built(build_end::source_cut);
    const auto end = static_cast<std::uint64_t>(pos + got);
    for (; next < edits.size() && edits[next].offset < end; ++next) {
      buf[static_cast<std::size_t>(edits[next].offset - static_cast<std::uint64_t>(pos))] =
          edits[next].written;
    }
    if (!to.write(buf.data(), want)) return built(build_end::write_failed);
    if (replaces_source) from.forget_cached(pos, got);
    pos += got;
  }
  return {};
}

// Writes the pages of a clone that hold edits: each page as the source has it, with its
// edits made. A byte written alone would make the system read the page it lies in before
// it could change it (a read of the disk per edit, as the clone's pages are not cached);
// a whole page, read from the source the check has just read, needs no such read, and
// takes no more new space, as the clone's blocks are pages too.
build_result write_edited_pages(platform::file& from, platform::file& to,
                                 const located_edits& edits, std::uint64_t size) {
  std::vector<unsigned char> page(page_size);
  std::size_t next = 0;
  while (next < edits.size()) {
    const std::uint64_t start = edits[next].offset / page_size * page_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, size - start));
    const std::int64_t got = from.pread(page.data(), n, static_cast<std::int64_t>(start));
    if (got < 0) return built(build_end::read_failed);
    if (static_cast<std::size_t>(got) != n) return built(build_end::source_cut);
    for (; next < edits.size() && edits[next].offset < start + n; ++next) {
      page[static_cast<std::size_t>(edits[next].offset - start)] = edits[next].written;
    }
    if (!to.pwrite(page.data(), n, static_cast<std::int64_t>(start))) {
      return built(build_end::write_failed);
    }
  }
  return {};
}

// The work file: a clone of the source where the file system shares blocks, with only the
// pages that hold edits written, else a full copy. Either holds the size the source had
// when it was opened: a clone of a source that grew since is cut back to it, and one of a
// source that was cut holds less than the file that was checked.
build_result make_result(const run_environment& env, const placement_plan& placing,
                          run_files& files, const located_edits& edits) {
  platform::file& work = files.work.file();
  const std::int64_t size = files.sources.status[0].size;
  if (env.share_blocks && platform::clone_file(files.sources.file[0], work)) {
    const std::int64_t cloned = work.size();
    if (cloned < 0) return built(build_end::write_failed);
    if (cloned < size) return built(build_end::source_cut);
    if (cloned > size && !work.set_size(size)) return built(build_end::write_failed);
    const platform::exact_clone_writes exact(work);
    return write_edited_pages(files.sources.file[0], work, edits, static_cast<std::uint64_t>(size));
  }
  return copy_with_edits(files.sources.file[0], work, edits, size,
                         placing.placement == placement_kind::in_place);
}

expected<run_end> place_patched(const apply_command& apply, const run_environment& env,
                                run_files& files, attribute_resets& resets, const located& where,
                                std::size_t held, printer& out) {
  patch_result made;
  made.size = static_cast<std::uint64_t>(files.sources.status[0].size);
  made.build = [&](const placement_plan& placing) {
    return make_result(env, placing, files, where.edits);
  };
  made.show = [&] {
    show_edits(where, held, out);
    return build_result{};
  };
  return make_and_place(apply, env, files, resets, made, out);
}

// The patch read and checked whole, its edits located in the source and the bytes there
// read.
expected<located> checked_edits(const apply_command& apply, run_files& files,
                                opened_patch& opened) {
  const std::string source_name(last_component(apply.sources[0]));
  expected<patch_contents> patch = read_text_patch(opened, apply.patch_path, source_name);
  opened.file.close();
  if (!patch) return std::move(patch.error());
  if (patch->format == text_format::dif && apply.rva) return fault::line(msg::rva_for_1337_only);
  if (std::optional<fault> f = fault_of(*patch, source_name)) return std::move(*f);
  if (std::optional<fault> f = open_sources(apply.sources, files.sources)) return std::move(*f);
  std::optional<expected<located>> where;
  try {
    where.emplace(locate(apply, patch->edits, files));
  } catch (const std::bad_alloc&) {
    // The located edits take the patch's memory as they go, and a block more.
    files.close_files();
    return patch_file_own_fault(apply.patch_path, platform::own_error::no_memory);
  }
  if (!*where) {
    files.close_files();
    return std::move(where->error());
  }
  const read_outcome found = read_found(files.sources.file[0], (*where)->edits);
  if (found.end == read_end::ok) return std::move(*where);
  files.close_files();
  if (found.end == read_end::cut) return fault::line(msg::source_changed);
  return fault::lead(said(msg::error_lead), apply.sources[0], found.why);
}

// Step 3 of an apply when some byte is not the one its edit expects and the run cannot go
// on: the patch was made already, or the file is another than the patch was made for (or
// holds the patch in part, which --resume would finish).
run_end not_as_expected(const apply_command& apply, const located_edits& edits,
                        const edit_states& states, printer& out) {
  if (states.all_new) {
    out.mark(apply.revert ? run_mark::taken_back_already : run_mark::applied_already);
    if (apply.dry_run) out.mark(run_mark::dry_run_done);
    run_end end{run_status::ok,
                apply.revert ? run_outcome::taken_back_already : run_outcome::applied_already};
    end.edits = 0;
    return end;
  }
  for (const located_edit& e : edits) {
    if (e.found == e.expected) continue;
    out.mismatch({e.offset, static_cast<unsigned char>(e.found),
                  static_cast<unsigned char>(e.expected), e.found == e.written});
  }
  stop s;
  if (states.in_part) {
    s = stop(fault::line(msg::patch_in_part,
                         {std::to_string(states.held), std::to_string(edits.size())}));
  }
  report(out, s);
  return {run_status::error, run_outcome::mismatch};
}

// A text patch, .1337 or DIF: checked whole, then made and placed.
expected<run_end> apply_text(const apply_command& apply, const run_environment& env,
                             run_files& files, attribute_resets& resets, opened_patch& opened,
                             printer& out) {
  expected<located> where = checked_edits(apply, files, opened);
  if (!where) return std::move(where.error());
  located_edits& edits = where->edits;
  const edit_states states = states_of(edits);
  if (!states.as_expected) {
    if (states.all_new || !states.in_part || !apply.resume) {
      files.close_files();
      return not_as_expected(apply, edits, states, out);
    }
    drop_held(edits);
  }
  expected<run_end> end = run_end{run_status::ok, run_outcome::done};
  if (apply.dry_run) {
    files.close_files();
    show_edits(*where, states.held, out);
    out.mark(run_mark::dry_run_done);
  } else {
    // Asked before the placement closes the source.
    const bool breaks = breaks_signature(files.sources.file[0], edits);
    end = place_patched(apply, env, files, resets, *where, states.held, out);
    if (end && breaks) out.note(said(msg::signature_broken, {apply.sources[0]}));
  }
  if (end) end->edits = static_cast<std::int64_t>(edits.size());
  return end;
}

// The patch by its first bytes: IPS, BPS, or a text patch.
expected<run_end> apply_patch(const apply_command& apply, const run_environment& env,
                              run_files& files, attribute_resets& resets, printer& out) {
  expected<opened_patch> opened = open_patch(apply.patch_path);
  if (!opened) return std::move(opened.error());
  const std::string_view first = opened->first;
  const bool ips = first.starts_with("PATCH");
  if (!ips && !first.starts_with("BPS1")) {
    return apply_text(apply, env, files, resets, *opened, out);
  }
  // Neither format keeps what it replaces, nor holds an RVA.
  if (apply.revert) return fault::line(ips ? msg::ips_no_revert : msg::bps_no_revert);
  if (apply.rva) return fault::line(msg::rva_for_1337_only);
  return ips ? apply_ips(apply, env, files, resets, *opened, out)
             : apply_bps(apply, env, files, resets, *opened, out);
}

}  // namespace

run_end run_apply(const apply_command& apply, const run_environment& env, run_files& files,
                  attribute_resets& resets, printer& out) {
  expected<run_end> end = apply_patch(apply, env, files, resets, out);
  return end ? *end : stopped(out, end.error());
}

}  // namespace niblo
