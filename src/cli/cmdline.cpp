#include "cli/cmdline.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "job/settings.hpp"
#include "platform/platform.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

// Keeps a command's value; a value over the limit is refused, since a cut value would
// patch something the user did not ask for.
std::optional<fault> store_value(std::string& slot, std::string_view value, const char* keyword) {
  if (value.size() > value_limit) return fault::line(msg::value_too_long, {keyword});
  slot.assign(value);
  return std::nullopt;
}

// The decimal digits of a value read as a number; digits beyond a 32-bit signed number
// are refused rather than wrapped.
std::optional<fault> read_number(std::string_view value, std::int32_t& number) {
  std::string digits(value);
  keep_digits(digits.data());
  digits.resize(std::strlen(digits.c_str()));
  std::int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return fault::line(msg::number_out_of_range, {digits});
  }
  number = static_cast<std::int32_t>(n);
  return std::nullopt;
}

bool holds_digit(std::string_view value) {
  for (char c : value) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

enum class arg_result { next, help, stop };

// Reads one argument at a time into the record; the -s steps reset what they name.
class argument_reader {
 public:
  argument_reader(run_settings_t& settings, attribute_resets& resets, arguments_read& read)
      : s_(settings), resets_(resets), read_(read) {}

  // `text` is the argument in UTF-8 (platform::argument_utf8).
  arg_result read(std::string_view arg, std::string_view text) {
    text_ = text;
    const bool is_switch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
    return is_switch ? read_switch(arg) : read_word(arg);
  }

 private:
  // An argument the grammar passes over without effect is named, so that a mistyped word
  // does not pass in silence; the count lets a run that writes stop at it.
  void note_ignored(std::string_view arg) {
    read_.notes.push_back(said(msg::ignored_argument, {arg}));
    ++s_.ignored_count;
  }

  // counter: and compare: read a value without digits as 0; that is said too.
  void note_no_digit(std::string_view arg, std::string_view value) {
    if (!holds_digit(value)) {
      read_.notes.push_back(said(msg::no_digit, {arg}));
    }
  }

  // Reading stops at `f`; false, so that a step can return it.
  bool stop_at(fault f) {
    read_.stopped = stop(std::move(f));
    return false;
  }
  bool stop_at(std::optional<fault> f) { return !f || stop_at(std::move(*f)); }

  // An argument that only some kinds of run use, kept as typed for the validation.
  void keep_option(run_option option, std::string_view arg) {
    s_.options_given.push_back({option, std::string(arg)});
  }

  // A switch sets its flag however often it is given, and is kept once.
  void keep_switch(run_option option, std::string_view arg) {
    for (const given_option& g : s_.options_given) {
      if (g.option == option) return;
    }
    keep_option(option, arg);
  }

  // The -s steps for one path. False when the run stops.
  bool add_source(const std::string& path) {
    // What the system says from here on is about this path alone: an error an earlier
    // call left behind is not its reason.
    platform::restore_error({});
    // The saved attributes serve only where the attribute reset exists (they are what the
    // result gets there); elsewhere the path is looked at once, by file_exists.
    if (platform::attribute_reset_exists && s_.source_count == 0) {
      s_.source_attributes = platform::save_attributes(path);
    }
    resets_.reset(path);
    if (!platform::file_exists(path)) {
      return stop_at(fault::about(msg::bad_source, path, reason_now()));
    }
    if (s_.source_count >= 2) {
      // A third file is refused for being one too many; the system has a reason only when
      // resetting its attributes failed.
      const platform::error_record e = platform::current_error();
      const bool none = e.code == 0 && e.own == nullptr;
      return stop_at(fault::about(msg::too_many_sources, path,
                                  none ? msg::too_many_sources_why.text : platform::describe(e)));
    }
    s_.source_files[s_.source_count++] = path;
    return true;
  }

  arg_result read_switch(std::string_view arg) {
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    if (letter == '?' || letter == 'h' || letter == 'H') return arg_result::help;
    const bool short_n = arg.size() == 2 && (letter == 'n' || letter == 'N');
    if (arg == "--exact") {
      s_.exact = true;
    } else if (arg == "--json") {
      // Looked for before any argument was read: it chose the printer.
    } else if (arg == "--wide") {
      s_.wide = true;
      keep_switch(run_option::wide, arg);
    } else if (arg == "--revert") {
      s_.revert = true;
      keep_switch(run_option::revert, arg);
    } else if (arg == "--rva") {
      s_.rva = true;
      keep_switch(run_option::rva, arg);
    } else if (arg == "--resume") {
      s_.resume = true;
      keep_switch(run_option::resume, arg);
    } else if (arg == "--dry-run" || short_n) {
      s_.dry_run = true;
    } else if (arg.size() >= 3) {
      if (!read_long_switch(arg, letter)) return arg_result::stop;
    } else if (arg.size() == 2 && (letter == 'p' || letter == 'P')) {
      s_.pause_at_end = 1;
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
        keep_option(run_option::out_dir, arg);
        return true;
      case 's':
      case 'S': return add_source(std::string(rest));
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
      default: break;
    }
    note_ignored(arg);
    return true;
  }

  // A value command: slot 1 with its value kept, or (`bare` not 0) the bare form. `text`,
  // when given, keeps the value's UTF-8 form; the keyword and ':' before it are ASCII, as
  // long in either form.
  bool read_value(std::string_view arg, int slot, std::string& value, const char* keyword, int bare,
                  std::string* text = nullptr) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      if (bare != 0) {
        s_.cmd_flags[slot] = bare;
      } else {
        note_ignored(arg);
      }
      return true;
    }
    if (!stop_at(store_value(value, arg.substr(colon + 1), keyword))) return false;
    if (text != nullptr) text->assign(colon < text_.size() ? text_.substr(colon + 1) : "");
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
    } else if (starts_with_nocase(arg, "expect")) {
      ok = read_expect(arg);
    } else if (starts_with_nocase(arg, "offset")) {
      ok = read_value(arg, slot_offset, s_.offset_text, "offset", 0);
      if (ok && arg.find(':') != std::string_view::npos) keep_option(run_option::offset, arg);
    } else if (starts_with_nocase(arg, "find")) {
      ok = read_value(arg, slot_find, s_.find_value, "find", 2, &s_.find_text);
    } else if (starts_with_nocase(arg, "change")) {
      ok = read_value(arg, slot_change, s_.change_value, "change", 2, &s_.change_text);
    } else if (starts_with_nocase(arg, "to")) {
      ok = read_value(arg, slot_to, s_.to_value, "to", 0, &s_.to_text);
    } else if (starts_with_nocase(arg, "backup")) {
      read_choice(arg, slot_backup, run_option::backup, {{"yes", 2}, {"no", 0}});
    } else if (starts_with_nocase(arg, "chksum")) {
      read_choice(arg, slot_chksum, run_option::chksum, {{"total", 2}, {"normal", 1}});
    } else if (starts_with_nocase(arg, "COMPARE")) {
      ok = read_compare(arg);
    } else if (starts_with_nocase(arg, "apply")) {
      read_path(arg, s_.apply_given, s_.apply_path);
    } else if (starts_with_nocase(arg, "patch")) {
      read_path(arg, s_.patch_given, s_.patch_out);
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
    if (!stop_at(read_number(arg.substr(colon + 1), s_.counter))) return false;
    note_no_digit(arg, arg.substr(colon + 1));
    s_.cmd_flags[slot_counter] = 1;
    keep_option(run_option::counter, arg);
    return true;
  }

  // expect: reads the digits of its value as counter: does; a value without a digit
  // gives no number to hold the run to, and is passed over.
  bool read_expect(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos || !holds_digit(arg.substr(colon + 1))) {
      note_ignored(arg);
      return true;
    }
    if (!stop_at(read_number(arg.substr(colon + 1), s_.expect))) return false;
    s_.expect_given = true;
    keep_option(run_option::expect, arg);
    return true;
  }

  bool read_compare(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      s_.cmd_flags[slot_compare] = 1;
      return true;
    }
    std::int32_t style = 0;
    if (!stop_at(read_number(arg.substr(colon + 1), style))) return false;
    note_no_digit(arg, arg.substr(colon + 1));
    s_.cmd_flags[slot_compare] = style;
    return true;
  }

  // apply: and patch: name a file; a path is not a value, so it has no length limit.
  void read_path(std::string_view arg, bool& given, std::string& path) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      note_ignored(arg);
      return;
    }
    given = true;
    path.assign(arg.substr(colon + 1));
  }

  // backup and chksum: the bare word of six letters sets 1; a value sets what it names,
  // and any other value leaves the slot alone. A choice of value 0 is known but sets
  // nothing (backup:no), and asks for nothing a run could pass over.
  struct choice {
    const char* word;
    int value;
  };
  void read_choice(std::string_view arg, int slot, run_option option,
                   std::initializer_list<choice> choices) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
      if (arg.size() == 6) {
        s_.cmd_flags[slot] = 1;
        keep_option(option, arg);
      } else {
        note_ignored(arg);
      }
      return;
    }
    for (const choice& c : choices) {
      if (equal_nocase(arg.substr(colon + 1), c.word)) {
        if (c.value != 0) {
          s_.cmd_flags[slot] = c.value;
          keep_option(option, arg);
        }
        return;
      }
    }
    note_ignored(arg);
  }

  run_settings_t& s_;
  attribute_resets& resets_;
  arguments_read& read_;
  std::string_view text_;  // the argument being read, in UTF-8
};

}  // namespace

arguments_read read_arguments(int argc, char** argv, run_settings_t& settings,
                              attribute_resets& resets) {
  arguments_read read;
  argument_reader reader(settings, resets, read);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    read.outcome = arg == "--help"      ? parse_outcome::help_text
                   : arg == "--version" ? parse_outcome::version
                                        : parse_outcome::proceed;
    if (read.outcome != parse_outcome::proceed) return read;
    const std::string text = platform::argument_utf8(argc, i, argv[i]);
    const arg_result r = reader.read(arg, text);
    if (r == arg_result::help) read.outcome = parse_outcome::help;
    if (r == arg_result::stop) read.outcome = parse_outcome::stop;
    if (r != arg_result::next) return read;
  }
  return read;
}

bool asks_for_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

}  // namespace niblo
