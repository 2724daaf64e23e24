// What the command line said, in the shape of its grammar (named flag slots, values as
// typed): `main` owns the one record, the argument reader fills it, and the validation
// turns it into the run's command (job/command.hpp). Nothing writes into it after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

// The longest find, change, to or offset value; a longer one is refused when read.
inline constexpr std::size_t value_limit = 79;

// The slots of cmd_flags.
enum flag_slot : int {
  slot_backup = 0,    // 1 "backup", 2 "backup:yes"
  slot_text = 1,      // 1 after -m: naming anything but hex
  slot_hex = 2,       // 1 after -m:hex
  slot_counter = 3,   // 1 when counter: was given
  slot_offset = 4,    // 1 when offset: was given
  slot_find = 5,      // 1 with a value, 2 without (the raw listing)
  slot_change = 6,    // 1 with a value, 2 without
  slot_to = 7,        // 1 when to: was given
  slot_chksum = 9,    // 1 normal, 2 total
  slot_compare = 10,  // the table style; 0 is no comparison
};
inline constexpr int flag_slots = 12;

// The arguments that only some kinds of run use. Where a run has no use for one, the
// validation names it as ignored, as the reader names a word it does not know.
enum class run_option {
  offset,
  counter,
  expect,
  backup,
  out_dir,
  chksum,
  revert,
  rva,
  resume,
  wide
};

// One of them as it was typed.
struct given_option {
  run_option option;
  std::string typed;
};

struct run_settings_t {
  std::string source_files[2];  // the paths given with -s, in order
  std::string out_dir;          // the directory given with -d
  // The values as typed behind their command's ':' (at most value_limit bytes each).
  std::string find_value;
  std::string change_value;
  std::string to_value;
  // The same three in UTF-8, which --wide converts: the bytes typed on POSIX, the wide
  // command line's characters on Windows, where the values above are in the code page.
  std::string find_text;
  std::string change_text;
  std::string to_text;
  std::string offset_text;
  std::int32_t counter = 0;
  // expect: with a digit in its value, and the number its digits make.
  bool expect_given = false;
  std::int32_t expect = 0;
  std::int32_t cmd_flags[flag_slots] = {};
  std::int32_t source_count = 0;
  std::int32_t out_dir_given = 0;
  std::int32_t pause_at_end = 0;
  // The switches that have no slot of their own: --exact, -n / --dry-run and --wide.
  bool exact = false;
  bool dry_run = false;
  bool wide = false;
  // apply: and patch: with their paths as typed; --revert, --rva and --resume.
  bool apply_given = false;
  std::string apply_path;
  bool patch_given = false;
  std::string patch_out;
  bool revert = false;
  bool rva = false;
  bool resume = false;
  // The arguments of run_option in the order given: each value as typed (offset:, counter:,
  // expect:, backup, chksum and -d each time they set something), each switch once.
  std::vector<given_option> options_given;
  // How many arguments the reader passed over and named as ignored.
  std::int32_t ignored_count = 0;
  // The first source's attributes as they were before its -s reset them; the in-place
  // result gets them back.
  platform::saved_attributes source_attributes;
};

// True when the slot exists and is not zero; every "was it given" test goes through it.
bool flag_set(const run_settings_t& settings, int slot);

// Every path whose attributes a -s switch reset, with what it had before, so that the end
// of the run can give them back (a file the run replaced already has them).
class attribute_resets {
 public:
  // Saves the path's attributes once (a path given twice keeps its first ones) and resets
  // them.
  void reset(const std::string& path);
  // Drops the paths that now name `placed`, a result put there by this run: the result
  // got its attributes on purpose, and giving the old ones back would undo that.
  void forget(const std::string& placed);
  // Gives every path its saved attributes back; once.
  void restore_all();

 private:
  struct record {
    std::string path;
    platform::saved_attributes saved;
  };
  std::vector<record> records_;
};

}  // namespace niblo
