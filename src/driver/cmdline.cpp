/*
 * Turns the program's arguments into a run_settings_t record and then checks and converts that
 * record into a run_job. read_arguments walks argv from the second entry and hands each non-empty
 * argument to argument_reader. The reader sends anything starting with '-' or '/' to the switch
 * reader and anything else to the keyword reader, filling slots of cmd_flags and the value
 * strings. validate_settings must run after the walk. It makes the source and mode checks, copies
 * plain settings, converts values, picks the search value and reads the offset. Every refusal
 * prints a message, calls terminate_run and returns false, stop or nothing, so the caller stops
 * too.
 */
#include "driver/cmdline.hpp"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/paths.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

// Keeps a command's value; a value over the limit is refused, since a cut value would
// patch something the user did not ask for.
bool store_value(std::string& slot, std::string_view value, const char* keyword) {
  // A value over value_limit is refused whole, and the slot keeps what it held before.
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
  // keep_digits works in place on a char buffer, so the string is trimmed back to its first
  // terminator afterwards; the loop treats every character left as a decimal digit.
  std::string digits(value);
  keep_digits(digits.data());
  digits.resize(std::strlen(digits.c_str()));
  // The sum is kept in 64 bits and checked after each digit: "2147483647" passes, while
  // "2147483648" goes over on its last digit and is refused. An empty run of digits gives 0.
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

// next goes on to the following argument, help ends the walk for the help screen, and stop ends
// the run.
enum class arg_result { next, help, stop };

// Reads one argument at a time into the record; the -s steps reset what they name.
class argument_reader {
 public:
  argument_reader(run_settings_t& settings, attribute_resets& resets)
      : s_(settings), resets_(resets) {}

  // arg is never empty here, since read_arguments skips empty arguments, so arg[0] is always
  // there.
  arg_result read(std::string_view arg) {
    return (arg[0] == '-' || arg[0] == '/') ? read_switch(arg) : read_word(arg);
  }

 private:
  // The -s steps for one path. False when the run stops.
  bool add_source(const std::string& path) {
    // Attributes are saved for the first path only, and resets_ records every path before the
    // existence check, even a path that is then refused.
    if (s_.source_count == 0) s_.source_attributes = platform::save_attributes(path);
    resets_.reset(path);
    if (!platform::file_exists(path)) {
      sys_error_report(" * Input file specified, was not correct");
      terminate_run();
      return false;
    }
    // A third source is refused, but only after the existence check, so a missing third file
    // reports the input-file error instead.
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
    const std::string_view rest = arg.size() > 2 ? arg.substr(2) : std::string_view{};
    // -d, -s and -m need at least one character after the letter. -p counts only as exactly two
    // characters, so "-px" and a bare "-d" do nothing.
    if (arg.size() >= 3) {
      switch (letter) {
        case 'd':
        case 'D':
          s_.out_dir = std::string(rest);
          s_.out_dir_given = 1;
          break;
        case 's':
        case 'S':
          if (!add_source(std::string(rest))) return arg_result::stop;
          break;
        case 'm':
        case 'M':
          // rest is not empty here. "-m:hex" sets hex, any other value after the colon sets text,
          // and "-mhex" without a colon sets neither.
          if (rest[0] == ':') {
            if (equal_nocase(rest.substr(1), "hex")) {
              s_.cmd_flags[slot_hex] = 1;
            } else {
              s_.cmd_flags[slot_text] = 1;
            }
          }
          break;
        default:
          break;
      }
    } else if (arg.size() == 2 && (letter == 'p' || letter == 'P')) {
      s_.pause_at_end = 1;
    }
    return arg_result::next;
  }

  // A value command: slot 1 with its value kept, or (`bare` not 0) the bare form.
  bool read_value(std::string_view arg, int slot, std::string& value, const char* keyword,
                  int bare) {
    // Only the first colon splits, so "find:a:b" keeps "a:b". Without a colon, find and change set
    // 2 while offset and to set nothing.
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      if (bare != 0) s_.cmd_flags[slot] = bare;
      return true;
    }
    if (!store_value(value, arg.substr(colon + 1), keyword)) return false;
    s_.cmd_flags[slot] = 1;
    return true;
  }

  arg_result read_word(std::string_view arg) {
    // Any word beginning with '?', 'h' or 'H' means help, "hello" included; no keyword begins with
    // h.
    if (arg[0] == '?' || arg[0] == 'h' || arg[0] == 'H') return arg_result::help;
    bool ok = true;
    // Tests are prefix matches without regard to case, the first match wins, and a word matching
    // none is ignored without error.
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
      // read_choice reports nothing, so backup and chksum never stop the run.
      read_choice(arg, slot_backup, {{"yes", 2}});
    } else if (starts_with_nocase(arg, "chksum")) {
      read_choice(arg, slot_chksum, {{"total", 2}, {"normal", 1}});
    } else if (starts_with_nocase(arg, "COMPARE")) {
      ok = read_compare(arg);
    }
    return ok ? arg_result::next : arg_result::stop;
  }

  bool read_counter(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) return true;
    if (!read_number(arg.substr(colon + 1), s_.counter)) return false;
    s_.cmd_flags[slot_counter] = 1;
    return true;
  }

  bool read_compare(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    // The number after the colon becomes the slot's value itself, so it is both the switch and the
    // comparison style.
    if (colon == std::string_view::npos) {
      s_.cmd_flags[slot_compare] = 1;
      return true;
    }
    std::int32_t style = 0;
    if (!read_number(arg.substr(colon + 1), style)) return false;
    s_.cmd_flags[slot_compare] = style;
    return true;
  }

  // backup and chksum: the bare word of six letters sets 1; a value sets what it names,
  // and any other value leaves the slot alone.
  struct choice {
    const char* word;
    int value;
  };
  void read_choice(std::string_view arg, int slot, std::initializer_list<choice> choices) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      // Both keywords have six letters, so only the exact word counts bare: "backups" without a
      // colon sets nothing.
      if (arg.size() == 6) s_.cmd_flags[slot] = 1;
      return;
    }
    for (const choice& c : choices) {
      if (equal_nocase(arg.substr(colon + 1), c.word)) s_.cmd_flags[slot] = c.value;
    }
  }

  run_settings_t& s_;
  attribute_resets& resets_;
};

// Converts one of the find, change and to values; nothing when a hex value is refused.
std::optional<std::vector<unsigned char>> convert_value(const std::string& typed, bool hex) {
  // In text mode the bytes are the characters as typed, and an empty value gives no bytes.
  if (!hex) return std::vector<unsigned char>(typed.begin(), typed.end());
  std::string text = typed;
  text.append(2, '\0');  // room for the digit a lone one gains
  normalize_hex(text.data(), hex_mode::value);
  // The length is taken up to the first terminator after normalize_hex; the value needs an even
  // count of characters, all of them hex digits.
  const std::size_t n = std::strlen(text.c_str());
  bool valid = n % 2 == 0;
  for (std::size_t i = 0; i < n; ++i) valid = valid && is_hex_digit(text[i]);
  if (!valid) {
    std::printf(" * Error: '%s' is not a hex value.\n", typed.c_str());
    terminate_run();
    return std::nullopt;
  }
  // The first count characters of text hold the converted bytes.
  const std::int32_t count = hex_to_bytes(text.data());
  return std::vector<unsigned char>(text.begin(), text.begin() + count);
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
  // Both modes given or neither given are refused alike.
  if (flag_set(s, slot_text) == flag_set(s, slot_hex)) {
    std::printf(" * Please, shall be only one of two MODE parameter(text or hex).\n");
    terminate_run();
    return false;
  }
  return true;
}

// 1 is a value given after a colon and 2 is a bare find or change; any other number reads as none.
value_kind kind_of(std::int32_t flag) {
  return flag == 1 ? value_kind::value : flag == 2 ? value_kind::raw : value_kind::none;
}

// Compare outranks find, and find outranks change.
run_mode mode_of(const run_settings_t& s) {
  if (flag_set(s, slot_compare)) return run_mode::compare;
  if (flag_set(s, slot_find)) return run_mode::find;
  if (flag_set(s, slot_change)) return run_mode::change;
  return run_mode::count_only;
}

// The value searched for and the block length: find's value wins over change's, and find's
// length over change's; a block is never empty.
void choose_work_val(run_job& job, const std::vector<unsigned char>& find_bytes) {
  // For example, find:abc with change:wxyz gives a block of 3, and change:xy alone gives 2. A bare
  // find converts an empty value, so it gives a search length of 0 and a block of 1.
  const std::size_t search_len = job.find != value_kind::none     ? find_bytes.size()
                                 : job.change != value_kind::none ? job.change_bytes.size()
                                                                  : 0;
  job.block_len = search_len == 0 ? 1 : search_len;
  // Raw kinds get no work value, and has_work_val stays false. An empty "change:" value gives a
  // block of 1 and a work value of one zero byte.
  if (job.find == value_kind::value) {
    job.work_val = find_bytes;
  } else if (job.change == value_kind::value) {
    job.work_val = job.change_bytes;
  } else {
    return;
  }
  job.has_work_val = true;
  // Bytes a shorter value does not have compare as zero, the end of its text.
  job.work_val.resize(job.block_len, 0);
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
  // chksum 2 is total and 0 is none, with any other value normal; backup 2 is yes and 0 is none,
  // with the bare word's 1 meaning asked.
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
}

}  // namespace

parse_outcome read_arguments(int argc, char** argv, run_settings_t& settings,
                             attribute_resets& resets) {
  argument_reader reader(settings, resets);
  // argv[0] is skipped. --help and --version must match exactly in case and are seen before the
  // reader.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return parse_outcome::help;
    if (arg == "--version") return parse_outcome::version;
    if (arg.empty()) continue;
    const arg_result r = reader.read(arg);
    if (r == arg_result::help) return parse_outcome::help;
    if (r == arg_result::stop) return parse_outcome::stop;
  }
  // proceed only when every argument was read; a stop has already printed its message and called
  // terminate_run.
  return parse_outcome::proceed;
}

std::optional<run_job> validate_settings(const run_settings_t& s) {
  // Nothing is copied or converted until the source and mode checks pass.
  if (!check_sources_and_mode(s)) return std::nullopt;
  run_job job;
  copy_plain_settings(s, job);

  // The values are converted in this order, so the first bad one is the one reported.
  if (flag_set(s, slot_to)) {
    auto to = convert_value(s.to_value, job.hex);
    if (!to) return std::nullopt;
    job.to_bytes = std::move(*to);
  }
  if (job.change != value_kind::none) {
    auto change = convert_value(s.change_value, job.hex);
    if (!change) return std::nullopt;
    job.change_bytes = std::move(*change);
  }
  std::vector<unsigned char> find_bytes;
  if (job.find != value_kind::none) {
    auto find = convert_value(s.find_value, job.hex);
    if (!find) return std::nullopt;
    find_bytes = std::move(*find);
  }
  choose_work_val(job, find_bytes);

  // The name is built from the first source only.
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
    // offset_position reads the normalised text up to its terminator.
    job.offset = offset_position(offset.c_str());
  }

  // This check comes after the conversions, so a bad hex value is reported before a missing TO.
  if (flag_set(s, slot_change) && !flag_set(s, slot_to)) {
    std::printf(" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n");
    terminate_run();
    return std::nullopt;
  }
  return job;
}

}  // namespace niblo
