// The value codec: command-line values turned into the bytes that are searched for and
// written, the caseless byte comparison, and bytes rendered as hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

enum class hex_mode { value, offset };

// Reduces a zero-terminated text in place to its decimal digits.
void keep_digits(char* text);
// Strips a leading 0x/0X and rewrites the zero-terminated text in place: offset mode drops
// leading zeros ("0" for zero, empty for no digits); value mode pads one digit to two.
void normalize_hex(char* text, hex_mode mode);
// Converts pairs of characters to bytes over the start of the same buffer; returns the
// count. A pair that is not two hex digits gives what strtol reads from it.
std::int32_t hex_to_bytes(char* text);

// A find, change or to value of hex mode as bytes. `mask` is empty when every bit of every
// byte is given, else one mask per byte whose set bits are the ones the value gives: 0xFF
// for a byte of two digits, 0xF0 for "7?", 0x0F for "?4", 0 for the wildcard byte "??".
// The bits a mask leaves out are 0 in the byte.
struct hex_value {
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> mask;
};
// Reads a hex value: two characters a byte, each a hex digit (either case) or '?'. The
// ways other tools write bytes are passed over: blanks (spaces, tabs) between bytes, and
// 0x or \x (either case) before a byte. As always, a value of one hex digit, with a 0x or
// without, is the byte 0D, and "0x" alone is empty. Nothing when the text is not such a
// value: a character that is neither a digit nor '?', a digit left over (a lone '?', an
// odd count), a blank inside a byte or before the first or behind the last, a prefix with
// no byte behind it.
std::optional<hex_value> read_hex_value(std::string_view text);
// True when the first n bytes agree, the letters a-z matched to A-Z (no other byte has a
// case partner).
bool same_bytes_nocase(const unsigned char* a, const unsigned char* b, std::size_t n);
// The same rule for words: equal length and equal letters but for case.
bool equal_nocase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, letters compared without regard to case.
bool starts_with_nocase(std::string_view text, std::string_view prefix);
// The position a normalised offset text names: lowercase hex without leading zeros, as
// positions are written, compared without regard to case. Any other text (empty, a
// character that is not a hex digit, a leading zero, more than 16 digits) names none.
std::optional<std::uint64_t> offset_position(std::string_view text);
// Two lowercase hex digits per byte.
std::string bytes_to_hex(const unsigned char* bytes, std::size_t n);
// The same into a caller's buffer of at least 2n+1 bytes, which it returns (the raw bytes
// in it are lost when they are the same buffer).
char* bytes_to_hex(char* buffer, std::size_t n);

// The UTF-16LE form of UTF-8 text, as Windows programs keep their strings: each code point
// as one 16-bit unit, low byte first, one above U+FFFF as a surrogate pair. Nothing when
// the text is not UTF-8: a byte that starts no sequence, a sequence cut short, an overlong
// form, a surrogate, or a code point above U+10FFFF.
std::optional<std::vector<unsigned char>> utf8_to_utf16le(std::string_view text);

// True for the characters 0-9, a-f, A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caseless byte map: a-z to A-Z, every other byte unchanged.
constexpr unsigned char fold_case(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

}  // namespace niblo
