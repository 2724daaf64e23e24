#include "patch/format.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"

namespace niblo {

namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// An edit from the text of its three parts: an address of up to 16 hex digits, the old
// and the new byte of two digits each; none when a part is not so.
std::optional<patch_edit> edit_of(std::string_view address_text, std::string_view old_text,
                                  std::string_view new_text) {
  const auto address = hex_number(address_text, 16);
  const auto old_byte = hex_number(old_text, 2);
  const auto new_byte = hex_number(new_text, 2);
  if (!address || !old_byte || !new_byte || old_text.size() != 2 || new_text.size() != 2) {
    return std::nullopt;
  }
  patch_edit e;
  e.address = *address;
  e.old_byte = static_cast<unsigned char>(*old_byte);
  e.new_byte = static_cast<unsigned char>(*new_byte);
  return e;
}

// "ADDR:OLD->NEW", blanks allowed around each part; the line is trimmed already.
std::optional<patch_edit> parse_edit(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view bytes = line.substr(colon + 1);
  const std::size_t arrow = bytes.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  return edit_of(trim(line.substr(0, colon)), trim(bytes.substr(0, arrow)),
                 trim(bytes.substr(arrow + 2)));
}

// "OFFSET: OLD NEW", blanks allowed around each part and one or more between the bytes;
// the line is trimmed already.
std::optional<patch_edit> parse_dif_edit(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view bytes = trim(line.substr(colon + 1));
  std::size_t gap = 0;
  while (gap < bytes.size() && !is_blank(bytes[gap])) ++gap;
  return edit_of(trim(line.substr(0, colon)), bytes.substr(0, gap), trim(bytes.substr(gap)));
}

// The lines of a text that tell its format: DIF's first four, or fewer.
constexpr std::size_t dif_head_lines = 4;

// UTF-16 turned into UTF-8 is handed to the line reader in pieces of this size, so that
// what a block of the file becomes is never held longer than that.
constexpr std::size_t utf8_piece = std::size_t{1} << 16;

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_mark = "\xFF\xFE";
constexpr std::string_view utf16be_mark = "\xFE\xFF";

// The first bytes of a file that may still grow into a byte order mark.
bool may_become_mark(std::string_view head) {
  return utf8_mark.starts_with(head) || utf16le_mark.starts_with(head) ||
         utf16be_mark.starts_with(head);
}

bool is_mark(std::string_view head) {
  return head == utf8_mark || head == utf16le_mark || head == utf16be_mark;
}

// What stands for a UTF-16 code unit that is no character.
constexpr std::uint32_t replacement_character = 0xFFFD;

// What a message shows of a text taken from a file.
constexpr std::size_t shown_text_bytes = 60;

// Sorts the edits by address and finds the first line, in file order, that repeats one.
void check_addresses(patch_contents& p) {
  // Sorted by line where the address is the same, the second of a run of one address is
  // the first line that repeats it. In place: a stable sort would want half the list again.
  std::sort(p.edits.begin(), p.edits.end(), [](const patch_edit& a, const patch_edit& b) {
    return a.address != b.address ? a.address < b.address : a.line < b.line;
  });
  const patch_edit* again = nullptr;
  for (std::size_t i = 1; i < p.edits.size(); ++i) {
    const patch_edit& e = p.edits[i];
    if (e.address == p.edits[i - 1].address && (again == nullptr || e.line < again->line)) {
      again = &e;
    }
  }
  if (again != nullptr) {
    p.fault = patch_fault::address_again;
    p.line = static_cast<std::int64_t>(again->line);
    p.address = again->address;
  }
}

}  // namespace

std::string_view last_component(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !platform::is_separator(path[start - 1])) --start;
  return path.substr(start);
}

patch_reader::patch_reader(std::string_view source_name) : source_name_(source_name) {}

bool patch_reader::read(std::string_view bytes) {
  if (refused()) return false;
  // The first bytes wait until they are a byte order mark or cannot become one.
  while (encoding_ == encoding::undecided && !bytes.empty()) {
    head_ += bytes.front();
    bytes.remove_prefix(1);
    if (!may_become_mark(head_) || is_mark(head_)) decide_encoding();
  }
  if (encoding_ == encoding::utf8) {
    read_text(bytes);
  } else if (encoding_ != encoding::undecided) {
    read_utf16(bytes);
  }
  return !refused();
}

// Decides on the bytes in head_, which are then read as the text's first.
void patch_reader::decide_encoding() {
  std::string head;
  head.swap(head_);
  std::string_view rest = head;
  if (rest.starts_with(utf16le_mark) || rest.starts_with(utf16be_mark)) {
    encoding_ = rest.starts_with(utf16le_mark) ? encoding::utf16le : encoding::utf16be;
    read_utf16(rest.substr(utf16le_mark.size()));
    return;
  }
  encoding_ = encoding::utf8;
  if (rest.starts_with(utf8_mark)) rest.remove_prefix(utf8_mark.size());
  read_text(rest);
}

void patch_reader::read_utf16(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (odd_byte_ < 0) {
      odd_byte_ = b;
      continue;
    }
    const auto first = static_cast<unsigned>(odd_byte_);
    odd_byte_ = -1;
    put_utf16_unit(encoding_ == encoding::utf16le ? (unsigned{b} << 8) | first : (first << 8) | b);
    if (utf8_.size() >= utf8_piece) {
      flush_utf8();
      if (refused()) return;
    }
  }
  flush_utf8();
}

void patch_reader::put_utf16_unit(unsigned unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ != 0) {
    const unsigned first = std::exchange(high_surrogate_, 0U);
    if (low) {
      put_code_point(0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    put_code_point(replacement_character);
  }
  if (high) {
    high_surrogate_ = unit;
  } else {
    put_code_point(low ? replacement_character : unit);
  }
}

void patch_reader::put_code_point(std::uint32_t c) {
  const auto byte = [this](std::uint32_t v) { utf8_.push_back(static_cast<char>(v & 0xFF)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

void patch_reader::flush_utf8() {
  read_text(utf8_);
  utf8_.clear();
}

// Splits the UTF-8 form into lines. A line whose end lies in a later block waits in
// partial_, which never holds more than one byte past the longest line a patch may have:
// a longer line is refused there and then, however long it goes on.
void patch_reader::read_text(std::string_view text) {
  while (!text.empty() && !refused()) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = text.substr(0, end);
    if (end == std::string_view::npos || !partial_.empty()) {
      const std::size_t room = max_patch_line_bytes + 1 - partial_.size();
      if (piece.size() > room) {
        partial_.append(piece.substr(0, room));
        not_an_edit(line_number_ + 1, partial_);
        return;
      }
      partial_.append(piece);
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
    if (partial_.empty()) {
      end_line(piece);
    } else {
      end_line(partial_);
      partial_.clear();
    }
  }
}

void patch_reader::not_an_edit(std::int64_t line, std::string_view text) {
  result_.fault = patch_fault::not_an_edit;
  result_.line = line;
  result_.line_text.assign(text);
}

// One line, without its LF.
void patch_reader::end_line(std::string_view line) {
  ++line_number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_patch_line_bytes) {
    not_an_edit(line_number_, line.substr(0, max_patch_line_bytes + 1));
    return;
  }
  if (format_known_) {
    take_line(line, line_number_);
  } else {
    hold_head_line(line);
  }
}

// A second line that is not blank tells a `.1337` at once.
void patch_reader::hold_head_line(std::string_view line) {
  head_lines_.emplace_back(line);
  const std::size_t held = head_lines_.size();
  if (held == dif_head_lines || (held == 2 && !trim(line).empty())) decide_text_format();
}

// The held lines tell the format; they are then read as the lines of that format.
void patch_reader::decide_text_format() {
  format_known_ = true;
  const bool dif = head_lines_.size() == dif_head_lines && trim(head_lines_[1]).empty() &&
                   parse_dif_edit(trim(head_lines_[3])).has_value();
  result_.format = dif ? text_format::dif : text_format::dot1337;
  std::vector<std::string> held;
  held.swap(head_lines_);
  for (std::size_t i = 0; i < held.size() && !refused(); ++i) {
    take_line(held[i], static_cast<std::int64_t>(i) + 1);
  }
}

void patch_reader::take_line(std::string_view line, std::int64_t number) {
  if (result_.format == text_format::dif) {
    take_dif_line(line, number);
  } else {
    take_dot1337_line(line, number);
  }
}

void patch_reader::take_dot1337_line(std::string_view line, std::int64_t number) {
  const std::string_view body = trim(line);
  if (body.empty() || body.front() == ';' || body.front() == '#') return;
  if (body.front() == '>') {
    begin_section(trim(body.substr(1)));
    return;
  }
  const std::optional<patch_edit> edit = parse_edit(body);
  if (!edit) {
    not_an_edit(number, line);
    return;
  }
  keep_edit(*edit, number);
}

// A DIF's first line holds words of the program that wrote it, its second is blank, its
// third names the file: its one section.
void patch_reader::take_dif_line(std::string_view line, std::int64_t number) {
  if (number < 3) return;
  if (number == 3) {
    begin_section(trim(line));
    return;
  }
  const std::string_view body = trim(line);
  if (body.empty() || body.front() == ';' || body.front() == '#') return;
  const std::optional<patch_edit> edit = parse_dif_edit(body);
  if (!edit) {
    not_an_edit(number, line);
    return;
  }
  keep_edit(*edit, number);
}

void patch_reader::keep_edit(patch_edit edit, std::int64_t number) {
  if (number > max_patch_line) {
    result_.fault = patch_fault::too_large;
    return;
  }
  edit.line = static_cast<std::uint64_t>(number) & static_cast<std::uint64_t>(max_patch_line);
  // Edits before any '>' line form a section without a name.
  if (sections_ == 0) begin_section({});
  if (keeping_) result_.edits.push_back(edit);
}

// A section begins. The first is kept while it may be the only one; from the second on,
// only a section named for the source can be the one used, and only while it is the one
// such section.
void patch_reader::begin_section(std::string_view name) {
  ++sections_;
  const bool for_source = equal_nocase(name, source_name_);
  if (for_source) ++source_sections_;
  if (sections_ == 1) {
    first_for_source_ = for_source;
    keeping_ = true;
    return;
  }
  if (sections_ == 2 && !first_for_source_) result_.edits.clear();
  keeping_ = for_source && source_sections_ == 1;
  if (source_sections_ > 1) result_.edits.clear();
}

patch_contents patch_reader::finish() {
  if (!refused()) {
    if (encoding_ == encoding::undecided) decide_encoding();
    if (encoding_ != encoding::utf8) {
      // A high surrogate the text ends on, and a code unit cut short, belong to no
      // character.
      if (high_surrogate_ != 0) put_code_point(replacement_character);
      if (odd_byte_ >= 0) put_code_point(replacement_character);
      odd_byte_ = -1;
      high_surrogate_ = 0;
      flush_utf8();
    }
  }
  // The last line, which had no line end.
  if (!refused() && !partial_.empty()) {
    const std::string last = std::move(partial_);
    partial_.clear();
    end_line(last);
  }
  // A text of fewer lines than tell a DIF.
  if (!refused() && !format_known_) decide_text_format();
  patch_contents result = std::move(result_);
  result_ = patch_contents();
  if (result.fault == patch_fault::none) {
    if (sections_ > 1 && source_sections_ != 1) {
      result.fault = patch_fault::no_section;
    } else if (result.edits.empty()) {
      result.fault = patch_fault::no_edit;
    } else {
      check_addresses(result);
    }
  }
  if (result.fault != patch_fault::none) result.edits.clear();
  return result;
}

patch_contents read_patch(std::string_view text, std::string_view source_name) {
  patch_reader reader(source_name);
  reader.read(text);
  return reader.finish();
}

std::string shown_text(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, shown_text_bytes)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E) {
      out += c;
    } else {
      char digits[2];
      out += "\\x";
      out.append(digits, put_byte_upper_hex(digits, b));
    }
  }
  if (text.size() > shown_text_bytes) out += "...";
  return out;
}

namespace {

// A line of one byte's edit: the address in eight uppercase digits, the old and the new
// byte in two, with the separators a format writes between them.
std::string byte_line(std::uint64_t address, const char* after_address, unsigned char from,
                      const char* between, unsigned char to) {
  std::string line = upper_hex(address, 8);
  line += after_address;
  line += upper_hex(from, 2);
  line += between;
  line += upper_hex(to, 2);
  line += '\n';
  return line;
}

}  // namespace

std::string dif_line(std::uint64_t offset, unsigned char from, unsigned char to) {
  return byte_line(offset, ": ", from, " ", to);
}

std::string edit_line(std::uint64_t address, unsigned char from, unsigned char to) {
  return byte_line(address, ":", from, "->", to);
}

}  // namespace niblo
