#include "driver/cmdline.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/paths.hpp"
#include "driver/report.hpp"
#include "driver/settings.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_case(static_cast<unsigned char>(a[i])) != fold_case(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// Copies a value into its 80-byte buffer; a value that does not fit is refused, since a
// cut value would patch something the user did not ask for.
bool store_value(void* buffer, std::string_view value, const char* keyword) {
  if (value.size() >= value_capacity) {
    std::printf(" * Error: value of '%s' is longer than 79 bytes.\n", keyword);
    terminate_run();
    return false;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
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

// The -s steps for one path. False when the run stops.
bool add_source(const std::string& path) {
  if (run_settings.source_count == 0) source_attributes = platform::save_attributes(path);
  bool known = false;
  for (const reset_record& r : reset_paths) known = known || r.path == path;
  if (!known) {
    const platform::saved_attributes before = platform::save_attributes(path);
    if (before.valid) reset_paths.push_back({path, before});
  }
  platform::reset_attributes(path);
  if (!platform::file_exists(path)) {
    sys_error_report(" * Input file specified, was not correct");
    terminate_run();
    return false;
  }
  if (run_settings.source_count >= 2) {
    sys_error_report(" * Too many parameters '-S'");
    terminate_run();
    return false;
  }
  run_settings.source_files[run_settings.source_count++] = path;
  return true;
}

enum class arg_result { next, help, stop };

arg_result read_switch(std::string_view arg) {
  const char letter = arg.size() > 1 ? arg[1] : '\0';
  if (letter == '?' || letter == 'h' || letter == 'H') return arg_result::help;
  const std::string_view rest = arg.size() > 2 ? arg.substr(2) : std::string_view{};
  if (arg.size() >= 3) {
    switch (letter) {
      case 'd':
      case 'D':
        run_settings.out_dir = std::string(rest);
        run_settings.out_dir_given = 1;
        break;
      case 's':
      case 'S':
        if (!add_source(std::string(rest))) return arg_result::stop;
        break;
      case 'm':
      case 'M':
        if (rest[0] == ':') {
          if (equal_nocase(rest.substr(1), "hex")) {
            run_settings.cmd_flags[slot_hex] = 1;
          } else {
            run_settings.cmd_flags[slot_text] = 1;
          }
        }
        break;
      default:
        break;
    }
  } else if (arg.size() == 2 && (letter == 'p' || letter == 'P')) {
    run_settings.pause_at_end = 1;
  }
  return arg_result::next;
}

arg_result read_word(std::string_view arg) {
  if (arg[0] == '?' || arg[0] == 'h' || arg[0] == 'H') return arg_result::help;
  const std::size_t colon = arg.find(':');
  const bool has_value = colon != std::string_view::npos;
  const std::string_view value = has_value ? arg.substr(colon + 1) : std::string_view{};
  auto& flags = run_settings.cmd_flags;

  if (starts_with_nocase(arg, "counter")) {
    if (has_value) {
      if (!read_number(value, run_settings.counter)) return arg_result::stop;
      flags[slot_counter] = 1;
    }
  } else if (starts_with_nocase(arg, "offset")) {
    if (has_value) {
      if (!store_value(run_settings.offset_text, value, "offset")) return arg_result::stop;
      flags[slot_offset] = 1;
    }
  } else if (starts_with_nocase(arg, "find")) {
    if (has_value) {
      if (!store_value(run_settings.find_value, value, "find")) return arg_result::stop;
      flags[slot_find] = 1;
    } else {
      flags[slot_find] = 2;
    }
  } else if (starts_with_nocase(arg, "change")) {
    if (has_value) {
      if (!store_value(run_settings.change_value, value, "change")) return arg_result::stop;
      flags[slot_change] = 1;
    } else {
      flags[slot_change] = 2;
    }
  } else if (starts_with_nocase(arg, "to")) {
    if (has_value) {
      if (!store_value(run_settings.to_value, value, "to")) return arg_result::stop;
      flags[slot_to] = 1;
    }
  } else if (starts_with_nocase(arg, "backup")) {
    if (has_value) {
      if (equal_nocase(value, "yes")) flags[slot_backup] = 2;
    } else if (arg.size() == 6) {
      flags[slot_backup] = 1;
    }
  } else if (starts_with_nocase(arg, "chksum")) {
    if (has_value) {
      if (equal_nocase(value, "total")) flags[slot_chksum] = 2;
      if (equal_nocase(value, "normal")) flags[slot_chksum] = 1;
    } else if (arg.size() == 6) {
      flags[slot_chksum] = 1;
    }
  } else if (starts_with_nocase(arg, "COMPARE")) {
    if (has_value) {
      std::int32_t style = 0;
      if (!read_number(value, style)) return arg_result::stop;
      flags[slot_compare] = style;
    } else {
      flags[slot_compare] = 1;
    }
  }
  return arg_result::next;
}

// Converts one of the find, change and to values; false when a hex value is refused.
bool convert_value(unsigned char* buffer, std::int32_t& length) {
  char* text = reinterpret_cast<char*>(buffer);
  if (!flag_set(slot_hex)) {
    length = static_cast<std::int32_t>(std::strlen(text));
    return true;
  }
  const std::string typed = text;
  normalize_hex(text, hex_mode::value);
  const std::size_t n = std::strlen(text);
  bool valid = n % 2 == 0;
  for (std::size_t i = 0; i < n; ++i) valid = valid && is_hex_digit(text[i]);
  if (!valid) {
    std::printf(" * Error: '%s' is not a hex value.\n", typed.c_str());
    terminate_run();
    return false;
  }
  length = hex_to_bytes(text);
  return true;
}

}  // namespace

parse_outcome read_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return parse_outcome::help;
    if (arg == "--version") return parse_outcome::version;
    if (arg.empty()) continue;
    const arg_result r = (arg[0] == '-' || arg[0] == '/') ? read_switch(arg) : read_word(arg);
    if (r == arg_result::help) return parse_outcome::help;
    if (r == arg_result::stop) return parse_outcome::stop;
  }
  return parse_outcome::proceed;
}

bool validate_settings() {
  const char* name = run_settings.program_name.c_str();
  if (run_settings.source_count == 0) {
    std::printf(" * %s was not find input file specified.\n", name);
    terminate_run();
    return false;
  }
  if (flag_set(slot_compare) && run_settings.source_count != 2) {
    std::printf(" * %s can not but find second-input file specified, to make a comparison.\n",
                name);
    terminate_run();
    return false;
  }
  if (flag_set(slot_text) == flag_set(slot_hex)) {
    std::printf(" * Please, shall be only one of two MODE parameter(text or hex).\n");
    terminate_run();
    return false;
  }
  if (flag_set(slot_to) && !convert_value(run_settings.to_value, to_len)) return false;
  if (flag_set(slot_change) && !convert_value(run_settings.change_value, search_len))
    return false;
  if (flag_set(slot_find) && !convert_value(run_settings.find_value, search_len)) return false;

  std::string name_part;
  std::string ext_part;
  split_path(name_part, run_settings.source_files[0], part_name);
  split_path(ext_part, run_settings.source_files[0], part_ext);
  source_name = name_part + ext_part;

  if (flag_set(slot_offset)) normalize_hex(run_settings.offset_text, hex_mode::offset);

  if (flag_set(slot_change) && !flag_set(slot_to)) {
    std::printf(" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n");
    terminate_run();
    return false;
  }
  return true;
}

}  // namespace niblo
