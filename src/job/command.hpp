// What a run is to do, as one value per kind of run. The validation makes exactly one of
// them from the checked command line; after that nothing writes into it: every step takes
// its command as `const&`. Each kind holds only what its run needs. What the run finds
// around it (the program's name, the directories found at start-up) is the environment,
// made apart and equally fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.hpp"

namespace niblo {

enum class chksum_kind { none, normal, total };
enum class backup_kind { none, asked, yes };

// The run's exit status, as each step reports it and `main` returns it.
enum class run_status : int { ok = 0, error = 1, nothing_done = 2, sizes_differ = 3 };

// The program and the places it found at start-up; the same for every kind of run.
struct run_environment {
  std::string program_name;     // "NIBLO"
  std::string program_version;  // version.hpp
  std::string current_dir;      // the current directory at start-up
  std::string temp_dir;         // the temporary directory; empty when none was found
  // A file of the program's own may begin as a clone that shares the source's blocks;
  // false only where the benchmarks ask (NIBLO_NO_CLONE).
  bool share_blocks = true;
};

// Which positions are acted on: offset and counter, as the walk and the comparison read
// them.
struct acting_window {
  bool has_offset = false;
  std::optional<std::uint64_t> offset;  // none: the offset text names no position
  bool has_counter = false;
  std::int64_t counter = 0;  // 0 never ends the acting
};

// How many matches a find, count or change run must act on (expect:); none when any
// number will do. A run that acts on another number writes nothing and stops with an
// error, so that a pattern made for one build does not patch another one blindly.
using expected_matches = std::optional<std::int64_t>;

// Converted bytes of a find, change or to value. `mask` is empty when every bit of every
// byte is given, else one mask per byte whose set bits are the ones the value gives (hex
// mode: 0 for the wildcard byte "??", 0xF0 for "7?", 0x0F for "?4", 0xFF for two digits);
// the bits a mask leaves out are 0 in the byte. In the to value they stand for the bits
// the match has in its byte at the same index.
// `cased` is empty when every letter byte may match its other case (unless the search is
// exact), else one flag per byte, set for a byte that matches only itself: in a wide value
// the bytes of any character but a-z and A-Z, whose bytes only look like letters.
struct value_bytes {
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> mask;
  std::vector<bool> cased;
};

// What the walk looks for. Without a value every block of full length matches, so that
// offset and counter alone choose the blocks. With one, `value.bytes` is block_len bytes
// long, zero-filled where the chosen value is shorter.
struct search_spec {
  bool has_value = false;
  value_bytes value;
  std::size_t block_len = 1;  // the value's length, never 0
  bool exact = false;         // letters match only themselves (--exact)
};

// The paths given with -s. The first is the one the run works on; a second one given to a
// run that is not a comparison is opened and checked as the first is, and then left alone.
using source_list = std::vector<std::string>;

// find: lists the matches acted on; the raw listing (find without a value) shows the
// bytes too. A run that listed something repairs the checksum afterwards when asked.
struct find_command {
  source_list sources;
  search_spec search;
  acting_window window;
  expected_matches expect;
  bool raw = false;
  chksum_kind chksum = chksum_kind::none;
  bool dry_run = false;
};

// Neither find nor change: the walk only counts the one-byte blocks offset and counter
// choose; a run that counted nothing may still repair the checksum.
struct count_command {
  source_list sources;
  acting_window window;
  expected_matches expect;
  chksum_kind chksum = chksum_kind::none;
  bool dry_run = false;
};

// Where and how a written result is placed: over the source or into the output
// directory, after the backup and the checksum repair asked for. The runs that write a
// result (a change, an applied patch) are placed alike, and the placement sees only this.
struct placement_request {
  source_list sources;
  std::string source_name;  // the first source's name and extension
  chksum_kind chksum = chksum_kind::none;
  backup_kind backup = backup_kind::none;
  std::optional<std::string> out_dir;  // -d
  bool dry_run = false;
  // The first source's attributes as they were before its -s reset them; the in-place
  // result gets them back.
  platform::saved_attributes source_attributes;
};

// change: writes a patched copy and places it.
struct change_command : placement_request {
  search_spec search;
  acting_window window;
  expected_matches expect;
  value_bytes to;
  // The summary's two sides: hex digits of the converted bytes in hex mode, the texts as
  // typed in text mode.
  std::string shown_from;
  std::string shown_to;
};

// Compares the two sources byte by byte in one of the table styles (any other lists
// nothing).
struct compare_command {
  std::array<std::string, 2> sources;
  int style = 0;
  bool exact = false;
  acting_window window;
};

// chksum with nothing to find, change or compare: only the checksum of the first source
// is repaired, after its backup when one was asked for.
struct checksum_command {
  source_list sources;
  chksum_kind chksum = chksum_kind::normal;
  backup_kind backup = backup_kind::none;
  bool dry_run = false;
};

// apply: makes the single-byte edits a patch file lists (or takes them back) in the
// source, and places the result as a change places its own.
struct apply_command : placement_request {
  std::string patch_path;
  bool revert = false;  // each edit's new byte is the one expected, its old one is written
  bool rva = false;     // the addresses are relative virtual addresses of the source's image
  // A source that holds some edits' new bytes already and the others' expected ones (an
  // apply that was cut short, a build patched in part by hand) gets the edits it lacks.
  bool resume = false;
};

// patch: writes the edits that turn the first source into the second to a file, or to
// standard output when the path is "-".
struct patch_command {
  std::array<std::string, 2> sources;
  std::string out_path;
  bool rva = false;  // addresses as relative virtual addresses of the first source's image
  bool dry_run = false;  // the patch is made and counted, and no file is written
};

using command = std::variant<find_command, count_command, change_command, compare_command,
                             checksum_command, apply_command, patch_command>;

}  // namespace niblo
