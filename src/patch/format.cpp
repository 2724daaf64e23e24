#include "patch/format.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/platform.hpp"
#include "values/codec.hpp"

namespace niblo {

namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to max_digits hex digits and nothing else.
std::optional<std::uint64_t> hex_number(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// "ADDR:OLD->NEW", blanks allowed around each part; the line is trimmed already.
std::optional<patch_edit> parse_edit(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view bytes = line.substr(colon + 1);
  const std::size_t arrow = bytes.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto address = hex_number(trim(line.substr(0, colon)), 16);
  const auto old_byte = hex_number(trim(bytes.substr(0, arrow)), 2);
  const auto new_byte = hex_number(trim(bytes.substr(arrow + 2)), 2);
  if (!address || !old_byte || !new_byte || trim(bytes.substr(0, arrow)).size() != 2 ||
      trim(bytes.substr(arrow + 2)).size() != 2) {
    return std::nullopt;
  }
  patch_edit e;
  e.address = *address;
  e.old_byte = static_cast<unsigned char>(*old_byte);
  e.new_byte = static_cast<unsigned char>(*new_byte);
  return e;
}

struct section {
  std::string_view name;
  std::vector<patch_edit> edits;
};

}  // namespace

std::string_view last_component(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !platform::is_separator(path[start - 1])) --start;
  return path.substr(start);
}

patch_contents read_patch(std::string_view text, std::string_view source_name) {
  patch_contents result;
  std::vector<section> sections;
  std::int64_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::string_view body = trim(line);
    if (body.empty() || body.front() == ';' || body.front() == '#') continue;
    if (body.front() == '>') {
      sections.push_back({trim(body.substr(1)), {}});
      continue;
    }
    std::optional<patch_edit> edit = parse_edit(body);
    if (!edit) {
      result.fault = patch_fault::not_an_edit;
      result.line = number;
      result.line_text.assign(line);
      return result;
    }
    edit->line = number;
    // Edits before any '>' line form a section without a name.
    if (sections.empty()) sections.push_back({});
    sections.back().edits.push_back(*edit);
  }
  const section* chosen = nullptr;
  if (sections.size() == 1) {
    chosen = &sections.front();
  } else if (!sections.empty()) {
    for (const section& s : sections) {
      if (!equal_nocase(s.name, source_name)) continue;
      if (chosen != nullptr) {
        chosen = nullptr;
        break;
      }
      chosen = &s;
    }
    if (chosen == nullptr) {
      result.fault = patch_fault::no_section;
      return result;
    }
  }
  if (chosen == nullptr || chosen->edits.empty()) {
    result.fault = patch_fault::no_edit;
    return result;
  }
  result.edits = chosen->edits;
  std::stable_sort(result.edits.begin(), result.edits.end(),
                   [](const patch_edit& a, const patch_edit& b) { return a.address < b.address; });
  // The first line, in file order, that repeats an address.
  const patch_edit* again = nullptr;
  for (std::size_t i = 1; i < result.edits.size(); ++i) {
    const patch_edit& e = result.edits[i];
    if (e.address == result.edits[i - 1].address && (again == nullptr || e.line < again->line)) {
      again = &e;
    }
  }
  if (again != nullptr) {
    result.fault = patch_fault::address_again;
    result.line = again->line;
    result.address = again->address;
    result.edits.clear();
  }
  return result;
}

std::string upper_hex(std::uint64_t v, int min_digits) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  while (v != 0) {
    out.push_back(digits[v & 0xF]);
    v >>= 4;
  }
  while (static_cast<int>(out.size()) < min_digits) out.push_back('0');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string byte_hex(unsigned char b) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 0xF]};
}

std::string edit_line(std::uint64_t address, unsigned char from, unsigned char to) {
  std::string line = upper_hex(address, 8);
  line += ':';
  line += upper_hex(from, 2);
  line += "->";
  line += upper_hex(to, 2);
  line += '\n';
  return line;
}

}  // namespace niblo
