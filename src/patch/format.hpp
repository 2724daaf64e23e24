// The patch file: single-byte edits, one a line, grouped in sections that name the file
// they are for (">name", then "address:old->new"). Reading it is pure: text in, the
// chosen section's edits or the first fault out; nothing here opens a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

struct patch_edit {
  std::uint64_t address = 0;  // as the patch writes it: a file offset or an RVA
  unsigned char old_byte = 0;
  unsigned char new_byte = 0;
  std::int64_t line = 0;  // counted from 1
};

enum class patch_fault {
  none,
  not_an_edit,    // `line`, `line_text`
  no_section,     // several sections and not exactly one for the source
  no_edit,        // the section used (or the file) holds no edit
  address_again,  // `line` edits `address` a second time
};

struct patch_contents {
  patch_fault fault = patch_fault::none;
  std::int64_t line = 0;
  std::string line_text;  // without its line end
  std::uint64_t address = 0;
  // The edits of the section used, in ascending order of address, each address once.
  std::vector<patch_edit> edits;
};

// Reads a whole patch file and picks the section for the file named `source_name` (a last
// path component): the only one when there is one, else the one whose name equals it
// without regard to case. Lines end with LF or CR LF, the last may have none; blank lines
// and those whose first non-blank character is ';' or '#' are passed over.
patch_contents read_patch(std::string_view text, std::string_view source_name);

// The last component of a path, as a section names its file.
std::string_view last_component(std::string_view path);

// Uppercase hex digits, at least `min_digits` of them.
std::string upper_hex(std::uint64_t v, int min_digits = 1);
// Two lowercase hex digits.
std::string byte_hex(unsigned char b);

// One line of a patch as it is written: the address zero-filled to 8 uppercase digits (more
// when needed), ':', the two bytes as uppercase hex with "->" between them, a line feed.
std::string edit_line(std::uint64_t address, unsigned char from, unsigned char to);

}  // namespace niblo
