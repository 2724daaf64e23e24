// The value codec: command-line values turned into the bytes that are searched for and
// written, and the caseless byte comparison. Hex digits are read and written in hex.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

// Reduces a zero-terminated text in place to its decimal digits.
void keep_digits(char* text);
// True when the first n bytes agree, the letters a-z matched to A-Z (no other byte has a
// case partner).
bool same_bytes_nocase(const unsigned char* a, const unsigned char* b, std::size_t n);
// The same rule for words: equal length and equal letters but for case.
bool equal_nocase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, letters compared without regard to case.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// The UTF-16LE form of UTF-8 text, as Windows programs keep their strings: each code point
// as one 16-bit unit, low byte first, one above U+FFFF as a surrogate pair. Nothing when
// the text is not UTF-8: a byte that starts no sequence, a sequence cut short, an overlong
// form, a surrogate, or a code point above U+10FFFF.
std::optional<std::vector<unsigned char>> utf8_to_utf16le(std::string_view text);
// Text as a reader of UTF-8 may take it: every byte that begins no well-formed sequence is
// replaced by U+FFFD. `replaced` tells whether any was.
std::string utf8_or_replacement(std::string_view text, bool& replaced);

// The caseless byte map: a-z to A-Z, every other byte unchanged.
constexpr unsigned char fold_case(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

}  // namespace niblo
