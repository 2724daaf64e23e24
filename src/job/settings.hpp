// The two records of a run. `run_settings_t` is what the command line said, in the shape
// of its grammar (numbered flag slots, values as typed); `main` owns the one record, the
// argument reader fills it and the validation checks it. `run_job` is what the run is to
// do, made once by the validation from a checked record and then only read: every later
// step takes it as `const&`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

// The longest find, change, to or offset value; a longer one is refused when read.
inline constexpr std::size_t value_limit = 79;

// The slots of cmd_flags.
enum flag_slot : int {
  slot_backup = 0,   // 1 "backup", 2 "backup:yes"
  slot_text = 1,     // 1 after -m: naming anything but hex
  slot_hex = 2,      // 1 after -m:hex
  slot_counter = 3,  // 1 when counter: was given
  slot_offset = 4,   // 1 when offset: was given
  slot_find = 5,     // 1 with a value, 2 without (the raw listing)
  slot_change = 6,   // 1 with a value, 2 without
  slot_to = 7,       // 1 when to: was given
  slot_chksum = 9,   // 1 normal, 2 total
  slot_compare = 10, // the table style; 0 is no comparison
};
inline constexpr int flag_slots = 12;

struct run_settings_t {
  std::string current_dir;       // the current directory at start-up
  std::string temp_dir;          // the temporary directory; empty when none was found
  std::string source_files[2];   // the paths given with -s, in order
  std::string out_dir;           // the directory given with -d
  std::string program_name;      // "NIBLO"
  std::string program_version;   // "v1.99 b": version.hpp
  // The values as typed behind their command's ':' (at most value_limit bytes each).
  std::string find_value;
  std::string change_value;
  std::string to_value;
  std::string offset_text;
  std::int32_t counter = 0;
  std::int32_t cmd_flags[flag_slots] = {};
  std::int32_t source_count = 0;
  std::int32_t out_dir_given = 0;
  std::int32_t pause_at_end = 0;
  // The switches that have no slot of their own: --exact, and -n / --dry-run.
  bool exact = false;
  bool dry_run = false;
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

// ---- the validated run ------------------------------------------------------------------

// What the run does with the first source. A run with a find value and a change value
// finds; a run with neither only counts the blocks that offset and counter choose, or,
// with chksum and no offset, only repairs the checksum.
enum class run_mode { find, change, count_only, compare, checksum_only };
// find: or change: with a value, without one (the raw listing), or not given.
enum class value_kind { none, value, raw };
enum class chksum_kind { none, normal, total };
enum class backup_kind { none, asked, yes };

// The run's exit status, as each step reports it and `main` returns it.
enum class run_status : int { ok = 0, error = 1, nothing_done = 2, sizes_differ = 3 };

struct run_job {
  run_mode mode = run_mode::find;
  bool hex = false;
  value_kind find = value_kind::none;
  value_kind change = value_kind::none;
  // The bytes searched for: find's value, else change's; empty when neither has one.
  // It is block_len bytes long, zero-filled where the chosen value is shorter.
  std::vector<unsigned char> work_val;
  bool has_work_val = false;
  // The bytes of a block: the value's length, never 0.
  std::size_t block_len = 1;
  // The converted change and to values; `change_text` and `to_text` are as typed, for
  // the text-mode summary.
  std::vector<unsigned char> change_bytes;
  std::vector<unsigned char> to_bytes;
  // The wildcard bytes ("??" in hex mode) of work_val, change_bytes and to_bytes: empty
  // when a value has none, else one flag per byte. A wildcard's own byte is 0. In the to
  // value it stands for the byte the match has at the same index.
  std::vector<bool> work_wild;
  std::vector<bool> change_wild;
  std::vector<bool> to_wild;
  bool exact = false;    // letters match only themselves (--exact)
  bool dry_run = false;  // -n: report what a change would do, write nothing
  std::string change_text;
  std::string to_text;
  bool has_offset = false;
  std::optional<std::uint64_t> offset;  // none: the offset text names no position
  bool has_counter = false;
  std::int64_t counter = 0;  // 0 never ends the acting
  chksum_kind chksum = chksum_kind::none;
  backup_kind backup = backup_kind::none;
  int compare_style = 0;
  std::vector<std::string> sources;  // one, or two for a comparison
  std::string source_name;           // the first source's name and extension
  bool has_out_dir = false;
  std::string out_dir;
  std::string current_dir;
  std::string temp_dir;
  std::string program_name;
  platform::saved_attributes source_attributes;
};

}  // namespace niblo
