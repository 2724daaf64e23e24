// The run's one settings record and the few values that stand beside it. Everything here
// is filled by the command line and its validation and read by every later step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

// A value buffer holds 79 bytes and a terminating zero; longer values are refused.
inline constexpr std::size_t value_capacity = 80;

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

struct run_settings_t {
  std::string current_dir;       // the current directory at start-up
  std::string temp_dir;          // the temporary directory; empty when none was found
  std::string source_files[2];   // the paths given with -s, in order
  std::string out_dir;           // the directory given with -d
  std::string program_name;      // "NIBLO"
  std::string program_version;   // "v1.99 b"
  // Text as typed; after validation in hex mode the converted bytes (counts in search_len
  // and to_len).
  unsigned char find_value[value_capacity];
  unsigned char to_value[value_capacity];
  unsigned char change_value[value_capacity];
  char offset_text[value_capacity];  // normalised hex text, never converted
  std::int32_t counter;
  std::int32_t cmd_flags[12];
  std::int32_t source_count;
  std::int32_t out_dir_given;
  std::int32_t pause_at_end;
};

extern run_settings_t run_settings;
extern std::int32_t search_len;  // bytes of the value searched for
extern std::int32_t to_len;      // bytes of the to value
extern std::string source_name;  // the first source's name and extension
// The first source's attributes as they were before its -s reset them; the in-place
// result gets them back.
extern platform::saved_attributes source_attributes;
extern int exit_status;

// True when the slot exists and is not zero; every "was it given" test goes through it.
bool flag_set(int slot);

// Clears the record and the values beside it.
void clear_run_settings();

// Every path whose attributes a -s switch reset, with what it had before, so that the end
// of the run can give them back (a file the run replaced already has them).
struct reset_record {
  std::string path;
  platform::saved_attributes saved;
};
extern std::vector<reset_record> reset_paths;
void restore_reset_attributes();
// Drops the paths that now name `placed`, a result put there by this run: the result got
// its attributes on purpose, and giving the old ones back would undo that.
void forget_reset_paths(const std::string& placed);

}  // namespace niblo
