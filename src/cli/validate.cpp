#include "cli/validate.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "place/paths.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"

namespace niblo {

namespace {

// A text value as a Windows program keeps it, in UTF-16LE; nothing when it is refused for
// not being UTF-8. Only a unit whose high byte is 0 can be a letter a-z or A-Z: every other
// byte matches only itself, so that searching for U+0141 (41 01) never finds U+0161
// (61 01) on the strength of a low byte that looks like a letter.
expected<value_bytes> wide_value(const std::string& typed, const std::string& text,
                                 const char* keyword) {
  // The limit is the text's as typed. Where the program is given its values in a code page
  // (Windows), a value within the limit there may be longer in UTF-8: it is refused as
  // the same command line is refused elsewhere.
  if (text.size() > value_limit) return fault::line(msg::value_too_long, {keyword});
  std::optional<std::vector<unsigned char>> units = utf8_to_utf16le(text);
  if (!units) return fault::line(msg::not_utf8, {typed});
  value_bytes v;
  v.bytes = std::move(*units);
  for (std::size_t i = 0; i + 1 < v.bytes.size(); i += 2) {
    v.cased.push_back(v.bytes[i + 1] != 0);
    v.cased.push_back(true);
  }
  return v;
}

// How the find, change and to values are written as bytes.
enum class value_form { text, wide, hex };

value_form form_of(const run_settings_t& s) {
  if (flag_set(s, slot_hex)) return value_form::hex;
  // A comparison compares the files alone: the values keep their plain form there.
  return s.wide && !flag_set(s, slot_compare) ? value_form::wide : value_form::text;
}

// Converts the find, change or to value (`keyword`); nothing when it is refused. In hex
// mode a '?' digit is a wildcard half and "??" a wildcard byte. `utf8` is the value's
// UTF-8 form, which a wide value is made from.
expected<value_bytes> convert_value(const std::string& typed, const std::string& utf8,
                                    value_form form, const char* keyword) {
  value_bytes v;
  if (form == value_form::wide) return wide_value(typed, utf8, keyword);
  if (form == value_form::text) {
    v.bytes.assign(typed.begin(), typed.end());
    return v;
  }
  std::optional<hex_value> hex = read_hex_value(typed);
  if (!hex) return fault::line(msg::not_hex, {typed});
  v.bytes = std::move(hex->bytes);
  v.mask = std::move(hex->mask);
  return v;
}

// A run that only repairs the checksum: chksum with no find, change, compare or offset.
// It needs no mode.
bool checksum_only(const run_settings_t& s) {
  return flag_set(s, slot_chksum) && !flag_set(s, slot_find) && !flag_set(s, slot_change) &&
         !flag_set(s, slot_compare) && !flag_set(s, slot_offset);
}

// The checks that come before any value is converted, in the order they are made.
std::optional<fault> check_sources_and_mode(const run_settings_t& s, const run_environment& env) {
  if (s.source_count == 0) return fault::line(msg::no_source, {env.program_name});
  if (flag_set(s, slot_compare) && s.source_count != 2) {
    return fault::line(msg::no_second_source, {env.program_name});
  }
  if (flag_set(s, slot_text) == flag_set(s, slot_hex) && !checksum_only(s)) {
    return fault::line(msg::mode_needed);
  }
  return std::nullopt;
}

// find: or change: given with a value (1) or without one (2).
bool has_value(const run_settings_t& s, int slot) { return s.cmd_flags[slot] == 1; }

chksum_kind chksum_of(const run_settings_t& s) {
  const std::int32_t chksum = s.cmd_flags[slot_chksum];
  return chksum == 0 ? chksum_kind::none : chksum == 2 ? chksum_kind::total : chksum_kind::normal;
}

backup_kind backup_of(const run_settings_t& s) {
  const std::int32_t backup = s.cmd_flags[slot_backup];
  return backup == 0 ? backup_kind::none : backup == 2 ? backup_kind::yes : backup_kind::asked;
}

source_list sources_of(const run_settings_t& s) {
  return source_list(s.source_files, s.source_files + s.source_count);
}

acting_window window_of(const run_settings_t& s) {
  acting_window w;
  w.has_offset = flag_set(s, slot_offset);
  if (w.has_offset) {
    std::string offset = s.offset_text;
    offset.push_back('\0');
    normalize_hex(offset.data(), hex_mode::offset);
    w.offset = offset_position(offset.c_str());
  }
  w.has_counter = flag_set(s, slot_counter);
  w.counter = s.counter;
  return w;
}

// A find or change value given with ':' must hold a byte: an empty one would stand for
// the zero byte the search pads a short value with, and match every zero byte of the
// file (an empty shell variable is enough to type one). Without ':' the word keeps its
// meaning (the raw listing, or a change of the blocks offset and counter choose).
std::optional<fault> emptiness(const value_bytes& v, const run_settings_t& s, int slot,
                               const char* keyword) {
  if (!has_value(s, slot) || !v.bytes.empty()) return std::nullopt;
  return fault::line(msg::value_empty, {keyword});
}

// The converted values of a run that searches: to, change and find, in this order, so
// that the first bad one is the one reported.
struct converted_values {
  value_bytes to;
  value_bytes change;
  value_bytes find;
};

// One value converted, and refused when it must hold a byte and holds none.
expected<value_bytes> converted(const run_settings_t& s, int slot, const std::string& typed,
                                const std::string& utf8, const char* keyword) {
  expected<value_bytes> v = convert_value(typed, utf8, form_of(s), keyword);
  if (!v) return v;
  if (std::optional<fault> empty = emptiness(*v, s, slot, keyword)) return std::move(*empty);
  return v;
}

expected<converted_values> convert_values(const run_settings_t& s) {
  converted_values v;
  if (flag_set(s, slot_to)) {
    auto to = convert_value(s.to_value, s.to_text, form_of(s), "to");
    if (!to) return std::move(to.error());
    v.to = std::move(*to);
  }
  if (flag_set(s, slot_change)) {
    auto change = converted(s, slot_change, s.change_value, s.change_text, "change");
    if (!change) return std::move(change.error());
    v.change = std::move(*change);
  }
  if (flag_set(s, slot_find)) {
    auto find = converted(s, slot_find, s.find_value, s.find_text, "find");
    if (!find) return std::move(find.error());
    v.find = std::move(*find);
  }
  return v;
}

// The value searched for and the block length: find's value wins over change's, and find's
// length over change's; a block is never empty. `search_len` is the length of the value
// searched for (0 when there is none).
search_spec search_of(const run_settings_t& s, const converted_values& v, std::size_t& search_len) {
  search_spec search;
  search.exact = s.exact;
  search_len = flag_set(s, slot_find)     ? v.find.bytes.size()
               : flag_set(s, slot_change) ? v.change.bytes.size()
                                          : 0;
  search.block_len = search_len == 0 ? 1 : search_len;
  if (has_value(s, slot_find)) {
    search.value = v.find;
  } else if (has_value(s, slot_change)) {
    search.value = v.change;
  } else {
    return search;
  }
  search.has_value = true;
  // Bytes a shorter value does not have compare as zero, the end of its text.
  search.value.bytes.resize(search.block_len, 0);
  if (!search.value.mask.empty()) search.value.mask.resize(search.block_len, 0xFF);
  if (!search.value.cased.empty()) search.value.cased.resize(search.block_len, false);
  return search;
}

// The bytes of a value as hex digits, each digit its mask leaves out as '?'.
std::string value_hex(const value_bytes& v) {
  std::string text = bytes_to_hex(v.bytes.data(), v.bytes.size());
  for (std::size_t i = 0; i < v.mask.size() && i < v.bytes.size(); ++i) {
    if ((v.mask[i] & 0xF0) == 0) text[2 * i] = '?';
    if ((v.mask[i] & 0x0F) == 0) text[2 * i + 1] = '?';
  }
  return text;
}

expected_matches expect_of(const run_settings_t& s) {
  if (!s.expect_given) return std::nullopt;
  return s.expect;
}

// The first source's name and extension, as a result in an output directory is named.
std::string source_name_of(const run_settings_t& s) {
  std::string name_part;
  std::string ext_part;
  split_path(name_part, s.source_files[0], part_name);
  split_path(ext_part, s.source_files[0], part_ext);
  return name_part + ext_part;
}

placement_request placement_of(const run_settings_t& s) {
  placement_request p;
  p.sources = sources_of(s);
  p.source_name = source_name_of(s);
  p.chksum = chksum_of(s);
  p.backup = backup_of(s);
  if (s.out_dir_given != 0) p.out_dir = s.out_dir;
  p.dry_run = s.dry_run;
  p.source_attributes = s.source_attributes;
  return p;
}

change_command change_of(const run_settings_t& s, converted_values&& v, search_spec&& search,
                         const acting_window& window) {
  change_command c;
  static_cast<placement_request&>(c) = placement_of(s);
  // The summary shows the converted bytes in hex mode and the texts as typed in text mode.
  if (flag_set(s, slot_hex)) {
    if (has_value(s, slot_change)) c.shown_from = value_hex(v.change);
    c.shown_to = value_hex(v.to);
  } else {
    c.shown_from = s.change_value;
    c.shown_to = s.to_value;
  }
  c.search = std::move(search);
  c.window = window;
  c.expect = expect_of(s);
  c.to = std::move(v.to);
  return c;
}

// The command of a run that walks the first source: find, change or count. Nothing when
// it has neither a value to search for nor an offset to say which blocks are meant.
expected<command> searching_command(const run_settings_t& s, const run_environment& env,
                                    converted_values&& values, search_spec&& search) {
  const acting_window window = window_of(s);
  if (!search.has_value && !window.has_offset) {
    return fault::line(msg::no_work_value, {env.program_name});
  }
  if (flag_set(s, slot_find)) {
    return command{find_command{sources_of(s), std::move(search), window, expect_of(s),
                                !has_value(s, slot_find), chksum_of(s), s.dry_run}};
  }
  if (flag_set(s, slot_change)) {
    return command{change_of(s, std::move(values), std::move(search), window)};
  }
  return command{count_command{sources_of(s), window, expect_of(s), chksum_of(s), s.dry_run}};
}

// apply and patch work on whole files and take no value: find, change and compare have no
// meaning beside them, nor has one of them beside the other.
bool joined(const run_settings_t& s) {
  const int given = (s.apply_given ? 1 : 0) + (s.patch_given ? 1 : 0);
  return given > 1 || (given == 1 && (flag_set(s, slot_find) || flag_set(s, slot_change) ||
                                      flag_set(s, slot_compare)));
}

// The command of a patch-file run; needs no mode.
expected<command> patch_file_command(const run_settings_t& s, const run_environment& env) {
  if (s.source_count == 0) return fault::line(msg::no_source, {env.program_name});
  if (s.patch_given) {
    if (s.source_count != 2) return fault::line(msg::no_second_source, {env.program_name});
    return command{
        patch_command{{s.source_files[0], s.source_files[1]}, s.patch_out, s.rva, s.dry_run}};
  }
  if (s.source_count != 1) return fault::line(msg::apply_one_source);
  apply_command a;
  static_cast<placement_request&>(a) = placement_of(s);
  a.patch_path = s.apply_path;
  a.revert = s.revert;
  a.rva = s.rva;
  a.resume = s.resume;
  return command{std::move(a)};
}

// The kinds of run, as bits, so that one number names the kinds that pass an argument over.
enum run_kinds : unsigned {
  refused_run = 0,  // apply or patch beside find, change, compare or each other
  walk_run = 1,     // find, change or count
  compare_run = 2,
  checksum_run = 4,  // the checksum repair alone
  apply_run = 8,
  patch_run = 16,
};

// The kind of run the command line makes, as the validation goes on to decide it.
run_kinds run_of(const run_settings_t& s) {
  if (s.apply_given || s.patch_given) {
    if (joined(s)) return refused_run;
    return s.patch_given ? patch_run : apply_run;
  }
  if (flag_set(s, slot_compare)) return compare_run;
  return checksum_only(s) ? checksum_run : walk_run;
}

// The kinds of run that understand an argument but have no use for it. A patch is made from
// the whole files alone; apply and the checksum repair act on the whole file in place of a
// walk's window, and the repair writes over its source; only a walk acts on matches that
// expect: could count; the PE image's addresses and the taking back belong to the patch
// files, and finishing a patch applied in part to apply alone. (An offset makes the repair
// a count run, which uses it.)
struct passed_over {
  run_option option;
  unsigned runs;
};
constexpr passed_over unused_options[] = {
    {run_option::offset, patch_run | apply_run},
    {run_option::counter, patch_run | apply_run | checksum_run},
    {run_option::expect, patch_run | apply_run | checksum_run | compare_run},
    {run_option::backup, patch_run},
    {run_option::out_dir, patch_run | checksum_run},
    {run_option::chksum, patch_run},
    {run_option::revert, walk_run | compare_run | checksum_run | patch_run},
    {run_option::rva, walk_run | compare_run | checksum_run},
    {run_option::resume, walk_run | compare_run | checksum_run | patch_run},
    {run_option::wide, checksum_run | apply_run | patch_run},
};

bool passes_over(const run_settings_t& s, run_kinds run, run_option option) {
  // Hex values are bytes already, and a comparison has no text to write: --wide means
  // nothing there, whatever else the command line holds.
  if (option == run_option::wide && (flag_set(s, slot_hex) || flag_set(s, slot_compare))) {
    return true;
  }
  for (const passed_over& p : unused_options) {
    if (p.option == option) return (p.runs & run) != 0;
  }
  return false;
}

// Names each argument the run understood but passes over, in the order given, after the
// reader's notes.
std::vector<said> passed_over_notes(const run_settings_t& s) {
  const run_kinds run = run_of(s);
  std::vector<said> notes;
  for (const given_option& g : s.options_given) {
    if (passes_over(s, run, g.option)) notes.push_back(said(msg::ignored_argument, {g.typed}));
  }
  return notes;
}

// Whether the command's run writes a file when it is not a dry run: the result of a change
// or an apply, the repaired source (the repair alone, or after a find or count), a patch
// file. A comparison and a patch on standard output only read.
struct writes_a_file {
  bool operator()(const find_command& c) const { return c.chksum != chksum_kind::none; }
  bool operator()(const count_command& c) const { return c.chksum != chksum_kind::none; }
  bool operator()(const change_command& /*c*/) const { return true; }
  bool operator()(const compare_command& /*c*/) const { return false; }
  bool operator()(const checksum_command& /*c*/) const { return true; }
  bool operator()(const apply_command& /*c*/) const { return true; }
  bool operator()(const patch_command& c) const { return c.out_path != "-"; }
};

expected<command> make_command(const run_settings_t& s, const run_environment& env) {
  if (joined(s)) return fault::line(msg::patch_alone);
  if (s.apply_given || s.patch_given) return patch_file_command(s, env);
  if (std::optional<fault> f = check_sources_and_mode(s, env)) return std::move(*f);
  // Every run's values are converted and checked, in this order, whatever the run.
  expected<converted_values> values = convert_values(s);
  if (!values) return std::move(values.error());
  std::size_t search_len = 0;
  search_spec search = search_of(s, *values, search_len);
  // A '?' of the to value must have a byte of the search value to keep its bits from.
  for (std::size_t i = search_len; i < values->to.mask.size(); ++i) {
    if (values->to.mask[i] != 0xFF) return fault::line(msg::wildcard_beyond_search, {s.to_value});
  }
  if (flag_set(s, slot_change) && !flag_set(s, slot_to)) {
    return fault::line(msg::change_without_to);
  }
  if (flag_set(s, slot_compare)) {
    return command{compare_command{
        {s.source_files[0], s.source_files[1]}, s.cmd_flags[slot_compare], s.exact, window_of(s)}};
  }
  if (checksum_only(s)) {
    return command{checksum_command{sources_of(s), chksum_of(s), backup_of(s), s.dry_run}};
  }
  return searching_command(s, env, std::move(*values), std::move(search));
}

}  // namespace

validation validate_settings(const run_settings_t& s, const run_environment& env) {
  validation v;
  v.notes = passed_over_notes(s);
  const std::size_t noted = static_cast<std::size_t>(s.ignored_count) + v.notes.size();
  expected<command> cmd = make_command(s, env);
  if (!cmd) {
    v.stopped = std::move(cmd.error());
    return v;
  }
  // A run that only reads goes on once the notes have said what it passed over. A run that
  // writes leaves no second look: a misspelt -n, a backup: value it does not know or an
  // empty -d would have it write what the user did not ask for, so it writes nothing.
  if (noted > 0 && !s.dry_run && std::visit(writes_a_file{}, *cmd)) {
    v.stopped = stop(fault::line(msg::writing_run_stops));
    return v;
  }
  v.cmd = std::move(*cmd);
  return v;
}

std::optional<run_kind> kind_named(const run_settings_t& s) {
  switch (run_of(s)) {
    case refused_run: return std::nullopt;
    case compare_run: return run_kind::compare;
    case checksum_run: return run_kind::checksum;
    case apply_run: return s.revert ? run_kind::revert : run_kind::apply;
    case patch_run: return run_kind::patch;
    case walk_run: break;
  }
  if (flag_set(s, slot_find)) return run_kind::find;
  return flag_set(s, slot_change) ? run_kind::change : run_kind::count;
}

}  // namespace niblo
