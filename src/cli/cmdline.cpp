#include "cli/cmdline.hpp"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "place/paths.hpp"
#include "job/report.hpp"
#include "job/settings.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

// Keeps a command's value; a value over the limit is refused, since a cut value would
// patch something the user did not ask for.
bool store_value(std::string& slot, std::string_view value, const char* keyword) {
  if (value.size() > value_limit) {
    std::printf(" * Error: value of '%s' is longer than 79 bytes.\n", keyword);
    terminate_run();
    return false;
  }
  slot.assign(value);
  return true;
}

// The decimal digits of a value read as a number; digits beyond a 32-bit signed number
// are refused rather than wrapped.
bool read_number(std::string_view value, std::int32_t& number) {
  std::string digits(value);
  keep_digits(digits.data());
  digits.resize(std::strlen(digits.c_str()));
  std::int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) {
      std::printf(" * Error: number '%s' is out of range.\n", digits.c_str());
      terminate_run();
      return false;
    }
  }
  number = static_cast<std::int32_t>(n);
  return true;
}

// An argument the grammar passes over without effect is named, so that a mistyped word
// does not pass in silence; standard output and the status stay as they were.
void note_ignored(std::string_view arg) {
  note_text(" * Note: argument '" + std::string(arg) + "' was ignored.\n");
}

bool holds_digit(std::string_view value) {
  for (char c : value) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// counter: and compare: read a value without digits as 0; that is said too.
void note_no_digit(std::string_view arg, std::string_view value) {
  if (!holds_digit(value)) {
    note_text(" * Note: argument '" + std::string(arg) + "' holds no digit; read as 0.\n");
  }
}

enum class arg_result { next, help, stop };

// Reads one argument at a time into the record; the -s steps reset what they name.
class argument_reader {
 public:
  argument_reader(run_settings_t& settings, attribute_resets& resets)
      : s_(settings), resets_(resets) {}

  arg_result read(std::string_view arg) {
    const bool is_switch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
    return is_switch ? read_switch(arg) : read_word(arg);
  }

 private:
  // The -s steps for one path. False when the run stops.
  bool add_source(const std::string& path) {
    // The saved attributes serve only where the attribute reset exists (they are what the
    // result gets there); elsewhere the path is looked at once, by file_exists.
    if (platform::attribute_reset_exists && s_.source_count == 0) {
      s_.source_attributes = platform::save_attributes(path);
    }
    resets_.reset(path);
    if (!platform::file_exists(path)) {
      sys_error_report(" * Input file specified, was not correct");
      terminate_run();
      return false;
    }
    if (s_.source_count >= 2) {
      sys_error_report(" * Too many parameters '-S'");
      terminate_run();
      return false;
    }
    s_.source_files[s_.source_count++] = path;
    return true;
  }

  arg_result read_switch(std::string_view arg) {
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    if (letter == '?' || letter == 'h' || letter == 'H') return arg_result::help;
    if (arg == "--exact") {
      s_.exact = true;
    } else if (arg == "--dry-run") {
      s_.dry_run = true;
    } else if (arg.size() >= 3) {
      if (!read_long_switch(arg, letter)) return arg_result::stop;
    } else if (arg.size() == 2 && (letter == 'p' || letter == 'P')) {
      s_.pause_at_end = 1;
    } else if (arg.size() == 2 && (letter == 'n' || letter == 'N')) {
      s_.dry_run = true;
    } else {
      note_ignored(arg);
    }
    return arg_result::next;
  }

  // A switch of three characters or more: -d and -s take what follows the letter, -m:
  // names the mode; any other letter, and -m without the ':', is passed over. False when
  // the run stops.
  bool read_long_switch(std::string_view arg, char letter) {
    const std::string_view rest = arg.substr(2);
    switch (letter) {
      case 'd':
      case 'D':
        s_.out_dir = std::string(rest);
        s_.out_dir_given = 1;
        return true;
      case 's':
      case 'S':
        return add_source(std::string(rest));
      case 'm':
      case 'M':
        if (rest[0] == ':') {
          if (equal_nocase(rest.substr(1), "hex")) {
            s_.cmd_flags[slot_hex] = 1;
          } else {
            s_.cmd_flags[slot_text] = 1;
          }
          return true;
        }
        break;
      default:
        break;
    }
    note_ignored(arg);
    return true;
  }

  // A value command: slot 1 with its value kept, or (`bare` not 0) the bare form.
  bool read_value(std::string_view arg, int slot, std::string& value, const char* keyword,
                  int bare) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      if (bare != 0) {
        s_.cmd_flags[slot] = bare;
      } else {
        note_ignored(arg);
      }
      return true;
    }
    if (!store_value(value, arg.substr(colon + 1), keyword)) return false;
    s_.cmd_flags[slot] = 1;
    return true;
  }

  arg_result read_word(std::string_view arg) {
    if (arg.empty()) {
      note_ignored(arg);
      return arg_result::next;
    }
    if (arg[0] == '?' || arg[0] == 'h' || arg[0] == 'H') return arg_result::help;
    bool ok = true;
    if (starts_with_nocase(arg, "counter")) {
      ok = read_counter(arg);
    } else if (starts_with_nocase(arg, "offset")) {
      ok = read_value(arg, slot_offset, s_.offset_text, "offset", 0);
    } else if (starts_with_nocase(arg, "find")) {
      ok = read_value(arg, slot_find, s_.find_value, "find", 2);
    } else if (starts_with_nocase(arg, "change")) {
      ok = read_value(arg, slot_change, s_.change_value, "change", 2);
    } else if (starts_with_nocase(arg, "to")) {
      ok = read_value(arg, slot_to, s_.to_value, "to", 0);
    } else if (starts_with_nocase(arg, "backup")) {
      read_choice(arg, slot_backup, {{"yes", 2}, {"no", 0}});
    } else if (starts_with_nocase(arg, "chksum")) {
      read_choice(arg, slot_chksum, {{"total", 2}, {"normal", 1}});
    } else if (starts_with_nocase(arg, "COMPARE")) {
      ok = read_compare(arg);
    } else {
      note_ignored(arg);
    }
    return ok ? arg_result::next : arg_result::stop;
  }

  bool read_counter(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      note_ignored(arg);
      return true;
    }
    if (!read_number(arg.substr(colon + 1), s_.counter)) return false;
    note_no_digit(arg, arg.substr(colon + 1));
    s_.cmd_flags[slot_counter] = 1;
    return true;
  }

  bool read_compare(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      s_.cmd_flags[slot_compare] = 1;
      return true;
    }
    std::int32_t style = 0;
    if (!read_number(arg.substr(colon + 1), style)) return false;
    note_no_digit(arg, arg.substr(colon + 1));
    s_.cmd_flags[slot_compare] = style;
    return true;
  }

  // backup and chksum: the bare word of six letters sets 1; a value sets what it names,
  // and any other value leaves the slot alone. A choice of value 0 is known but sets
  // nothing (backup:no).
  struct choice {
    const char* word;
    int value;
  };
  void read_choice(std::string_view arg, int slot, std::initializer_list<choice> choices) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      if (arg.size() == 6) {
        s_.cmd_flags[slot] = 1;
      } else {
        note_ignored(arg);
      }
      return;
    }
    for (const choice& c : choices) {
      if (equal_nocase(arg.substr(colon + 1), c.word)) {
        if (c.value != 0) s_.cmd_flags[slot] = c.value;
        return;
      }
    }
    note_ignored(arg);
  }

  run_settings_t& s_;
  attribute_resets& resets_;
};

// A converted find, change or to value, and its wildcard bytes (empty when none).
struct converted_value {
  std::vector<unsigned char> bytes;
  std::vector<bool> wild;
};

// Converts one of the find, change and to values; nothing when a hex value is refused.
// In hex mode the pair "??" is a wildcard byte.
std::optional<converted_value> convert_value(const std::string& typed, bool hex) {
  converted_value v;
  if (!hex) {
    v.bytes.assign(typed.begin(), typed.end());
    return v;
  }
  std::string text = typed;
  text.append(2, '\0');  // room for the digit a lone one gains
  normalize_hex(text.data(), hex_mode::value);
  const std::size_t n = std::strlen(text.c_str());
  bool valid = n % 2 == 0;
  bool any_wild = false;
  for (std::size_t i = 0; valid && i < n; i += 2) {
    const bool wild = text[i] == '?' && text[i + 1] == '?';
    valid = wild || (is_hex_digit(text[i]) && is_hex_digit(text[i + 1]));
    v.wild.push_back(wild);
    any_wild = any_wild || wild;
    if (wild) text[i] = text[i + 1] = '0';  // a wildcard's own byte is 0
  }
  if (!valid) {
    std::printf(" * Error: '%s' is not a hex value.\n", typed.c_str());
    terminate_run();
    return std::nullopt;
  }
  const std::int32_t count = hex_to_bytes(text.data());
  v.bytes.assign(text.begin(), text.begin() + count);
  if (!any_wild) v.wild.clear();
  return v;
}

// A run that only repairs the checksum: chksum with no find, change, compare or offset.
// It needs no mode.
bool checksum_only(const run_settings_t& s) {
  return flag_set(s, slot_chksum) && !flag_set(s, slot_find) && !flag_set(s, slot_change) &&
         !flag_set(s, slot_compare) && !flag_set(s, slot_offset);
}

// The checks that come before any value is converted, in the order they are made.
bool check_sources_and_mode(const run_settings_t& s) {
  const char* name = s.program_name.c_str();
  if (s.source_count == 0) {
    std::printf(" * %s was not find input file specified.\n", name);
    terminate_run();
    return false;
  }
  if (flag_set(s, slot_compare) && s.source_count != 2) {
    std::printf(" * %s can not but find second-input file specified, to make a comparison.\n",
                name);
    terminate_run();
    return false;
  }
  if (flag_set(s, slot_text) == flag_set(s, slot_hex) && !checksum_only(s)) {
    std::printf(" * Please, shall be only one of two MODE parameter(text or hex).\n");
    terminate_run();
    return false;
  }
  return true;
}

value_kind kind_of(std::int32_t flag) {
  return flag == 1 ? value_kind::value : flag == 2 ? value_kind::raw : value_kind::none;
}

run_mode mode_of(const run_settings_t& s) {
  if (flag_set(s, slot_compare)) return run_mode::compare;
  if (flag_set(s, slot_find)) return run_mode::find;
  if (flag_set(s, slot_change)) return run_mode::change;
  if (checksum_only(s)) return run_mode::checksum_only;
  return run_mode::count_only;
}

// The value searched for and the block length: find's value wins over change's, and find's
// length over change's; a block is never empty. Returns search_len, the length of the
// value searched for (0 when there is none).
std::size_t choose_work_val(run_job& job, const converted_value& find) {
  const std::size_t search_len = job.find != value_kind::none     ? find.bytes.size()
                                 : job.change != value_kind::none ? job.change_bytes.size()
                                                                  : 0;
  job.block_len = search_len == 0 ? 1 : search_len;
  if (job.find == value_kind::value) {
    job.work_val = find.bytes;
    job.work_wild = find.wild;
  } else if (job.change == value_kind::value) {
    job.work_val = job.change_bytes;
    job.work_wild = job.change_wild;
  } else {
    return search_len;
  }
  job.has_work_val = true;
  // Bytes a shorter value does not have compare as zero, the end of its text.
  job.work_val.resize(job.block_len, 0);
  if (!job.work_wild.empty()) job.work_wild.resize(job.block_len, false);
  return search_len;
}

// Converts the values in this order, so that the first bad one is the one reported; a
// wildcard of the to value must have a byte of the search value to keep.
bool convert_values(const run_settings_t& s, run_job& job) {
  if (flag_set(s, slot_to)) {
    auto to = convert_value(s.to_value, job.hex);
    if (!to) return false;
    job.to_bytes = std::move(to->bytes);
    job.to_wild = std::move(to->wild);
  }
  if (job.change != value_kind::none) {
    auto change = convert_value(s.change_value, job.hex);
    if (!change) return false;
    job.change_bytes = std::move(change->bytes);
    job.change_wild = std::move(change->wild);
  }
  converted_value find;
  if (job.find != value_kind::none) {
    auto converted = convert_value(s.find_value, job.hex);
    if (!converted) return false;
    find = std::move(*converted);
  }
  const std::size_t search_len = choose_work_val(job, find);
  for (std::size_t i = search_len; i < job.to_wild.size(); ++i) {
    if (job.to_wild[i]) {
      std::printf(" * Error: '%s' keeps a byte that the search value does not have.\n",
                  s.to_value.c_str());
      terminate_run();
      return false;
    }
  }
  return true;
}

// The settings that need no conversion, copied into the job.
void copy_plain_settings(const run_settings_t& s, run_job& job) {
  job.mode = mode_of(s);
  job.hex = flag_set(s, slot_hex);
  job.find = kind_of(s.cmd_flags[slot_find]);
  job.change = kind_of(s.cmd_flags[slot_change]);
  job.change_text = s.change_value;
  job.to_text = s.to_value;
  job.has_counter = flag_set(s, slot_counter);
  job.counter = s.counter;
  const std::int32_t chksum = s.cmd_flags[slot_chksum];
  job.chksum = chksum == 0 ? chksum_kind::none : chksum == 2 ? chksum_kind::total
                                                             : chksum_kind::normal;
  const std::int32_t backup = s.cmd_flags[slot_backup];
  job.backup = backup == 0 ? backup_kind::none : backup == 2 ? backup_kind::yes
                                                             : backup_kind::asked;
  job.compare_style = s.cmd_flags[slot_compare];
  job.sources.assign(s.source_files, s.source_files + s.source_count);
  job.has_out_dir = s.out_dir_given != 0;
  job.out_dir = s.out_dir;
  job.current_dir = s.current_dir;
  job.temp_dir = s.temp_dir;
  job.program_name = s.program_name;
  job.source_attributes = s.source_attributes;
  job.exact = s.exact;
  job.dry_run = s.dry_run;
}

}  // namespace

parse_outcome read_arguments(int argc, char** argv, run_settings_t& settings,
                             attribute_resets& resets) {
  argument_reader reader(settings, resets);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return parse_outcome::help;
    if (arg == "--version") return parse_outcome::version;
    const arg_result r = reader.read(arg);
    if (r == arg_result::help) return parse_outcome::help;
    if (r == arg_result::stop) return parse_outcome::stop;
  }
  return parse_outcome::proceed;
}

std::optional<run_job> validate_settings(const run_settings_t& s) {
  if (!check_sources_and_mode(s)) return std::nullopt;
  run_job job;
  copy_plain_settings(s, job);

  if (!convert_values(s, job)) return std::nullopt;

  std::string name_part;
  std::string ext_part;
  split_path(name_part, s.source_files[0], part_name);
  split_path(ext_part, s.source_files[0], part_ext);
  job.source_name = name_part + ext_part;

  job.has_offset = flag_set(s, slot_offset);
  if (job.has_offset) {
    std::string offset = s.offset_text;
    offset.push_back('\0');
    normalize_hex(offset.data(), hex_mode::offset);
    job.offset = offset_position(offset.c_str());
  }

  if (flag_set(s, slot_change) && !flag_set(s, slot_to)) {
    std::printf(" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n");
    terminate_run();
    return std::nullopt;
  }
  return job;
}

}  // namespace niblo
