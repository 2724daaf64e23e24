// The patch file: single-byte edits, one a line, grouped in sections that name the file
// they are for (">name", then "address:old->new"). Reading it is pure: bytes in, block by
// block, the chosen section's edits or the first fault out; nothing here opens a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patch/edit_list.hpp"

namespace niblo {

// One edit as the patch gives it, in 16 bytes: a patch of ten million edits is read into
// 160 MB, whatever its lines held besides.
struct patch_edit {
  std::uint64_t address = 0;  // as the patch writes it: a file offset or an RVA
  std::uint64_t old_byte : 8 = 0;
  std::uint64_t new_byte : 8 = 0;
  std::uint64_t line : 48 = 0;  // counted from 1
};
static_assert(sizeof(patch_edit) == 16);

// The two patch formats that are text: `.1337` (sections of "address:old->new" lines) and
// DIF, as disassemblers write the patch of a file (a line of words, a blank line, the
// file's name, then "OFFSET: OLD NEW" lines).
enum class text_format { dot1337, dif };

enum class patch_fault {
  none,
  not_an_edit,    // `line`, `line_text`
  no_section,     // several sections and not exactly one for the source
  no_edit,        // the section used (or the file) holds no edit
  address_again,  // `line` edits `address` a second time
  too_large,      // an edit stands on a line past max_patch_line
};

// The longest line a patch may have, without its line end; a longer one is no edit, and
// no more than one byte past this is ever held of it.
inline constexpr std::size_t max_patch_line_bytes = 4096;
// The highest line number an edit may stand on: what a record of an edit found in the
// source keeps of it (40 bits). A file with more lines is larger than any patch.
inline constexpr std::int64_t max_patch_line = (std::int64_t{1} << 40) - 1;

struct patch_contents {
  // Known once the first four lines are read (a shorter file is `.1337`).
  text_format format = text_format::dot1337;
  patch_fault fault = patch_fault::none;
  std::int64_t line = 0;
  // The line that is no edit, without its line end, as the file gives it in UTF-8: at most
  // its first max_patch_line_bytes + 1 bytes.
  std::string line_text;
  std::uint64_t address = 0;
  // The edits of the section used, in ascending order of address, each address once.
  edit_list<patch_edit> edits;
};

// Reads a patch file given in blocks of any size, and picks the section for the file
// named `source_name` (a last path component): the only one when there is one, else the
// one whose name equals it without regard to case. Only the edits of a section that can
// still be the one used are kept: the first until a second section shows it is not the
// source's, then the one named for the source.
//
// A file that begins with a UTF-16 byte order mark (FF FE, FE FF) is read as UTF-16 of
// that order turned into UTF-8, a code unit that belongs to no character (a lone
// surrogate, an odd last byte) as U+FFFD; a UTF-8 mark is passed over. In the UTF-8 form,
// lines end with LF or CR LF, the last may have none; blank lines and those whose first
// non-blank character is ';' or '#' are passed over; a line of more than
// max_patch_line_bytes is no edit.
//
// A text whose second line is blank and whose fourth line is a DIF edit is DIF: its third
// line names the file of its one section, and every line from the fourth on that is not
// blank or a comment is an edit "OFFSET: OLD NEW" (the address 1 to 16 hex digits, the
// bytes two each, either case, blanks around the parts). Anything else is `.1337`.
class patch_reader {
 public:
  explicit patch_reader(std::string_view source_name);

  // The next bytes of the file. False once the patch is refused: the rest of the file
  // need not be read.
  bool read(std::string_view bytes);
  // The end of the file: what the patch holds for the source.
  patch_contents finish();

  // The edits held now (for the tests of what the reader keeps).
  std::size_t kept() const { return result_.edits.size(); }

 private:
  enum class encoding { undecided, utf8, utf16le, utf16be };

  void decide_encoding();
  void read_utf16(std::string_view bytes);
  void put_utf16_unit(unsigned unit);
  void put_code_point(std::uint32_t c);
  void flush_utf8();
  void read_text(std::string_view text);
  void end_line(std::string_view line);
  void hold_head_line(std::string_view line);
  void decide_text_format();
  void take_line(std::string_view line, std::int64_t number);
  void take_dot1337_line(std::string_view line, std::int64_t number);
  void take_dif_line(std::string_view line, std::int64_t number);
  void keep_edit(patch_edit edit, std::int64_t number);
  void not_an_edit(std::int64_t line, std::string_view text);
  void begin_section(std::string_view name);
  bool refused() const { return result_.fault != patch_fault::none; }

  std::string source_name_;
  encoding encoding_ = encoding::undecided;
  std::string head_;             // the first bytes, until they tell the encoding
  std::string utf8_;             // UTF-16 turned into UTF-8, handed on in pieces
  int odd_byte_ = -1;            // the first byte of a UTF-16 code unit whose second is due
  unsigned high_surrogate_ = 0;  // a UTF-16 high surrogate whose low one is due
  std::string partial_;          // the start of a line whose end is in a later block
  std::int64_t line_number_ = 0;
  std::int64_t sections_ = 0;         // sections met so far
  std::int64_t source_sections_ = 0;  // of them, those named for the source
  bool first_for_source_ = false;     // the first section is named for the source
  bool keeping_ = false;              // the edits of the current section are kept
  // The first four lines, held until they tell the text's format.
  bool format_known_ = false;
  std::vector<std::string> head_lines_;
  patch_contents result_;
};

// Reads a whole patch held in memory (tests and tools).
patch_contents read_patch(std::string_view text, std::string_view source_name);

// Text taken from a file as a message shows it: its first 60 bytes, each byte outside
// 0x20-0x7E as \xNN (uppercase hex), then "..." when the text is longer. Such text may
// hold anything, terminal control sequences included, which must not reach the terminal.
std::string shown_text(std::string_view text);

// The last component of a path, as a section names its file.
std::string_view last_component(std::string_view path);

// One line of a DIF as it is written: the offset zero-filled to 8 uppercase digits (more when
// needed), ": ", the two bytes as uppercase hex with a blank between them, a line feed.
std::string dif_line(std::uint64_t offset, unsigned char from, unsigned char to);

// One line of a patch as it is written: the address zero-filled to 8 uppercase digits (more
// when needed), ':', the two bytes as uppercase hex with "->" between them, a line feed.
std::string edit_line(std::uint64_t address, unsigned char from, unsigned char to);

}  // namespace niblo
