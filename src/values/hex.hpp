// Hex digits in and out: the one place that reads them (command-line values, offsets, the
// patch format) and writes them (positions, bytes, patch lines, reports). Every other part
// of the program calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

// ---- reading ------------------------------------------------------------------------------

// True for the characters 0-9, a-f, A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of one hex digit; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// 1 to max_digits hex digits and nothing else, as a number.
std::optional<std::uint64_t> hex_number(std::string_view digits, std::size_t max_digits);

enum class hex_mode { value, offset };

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
// The position a normalised offset text names: lowercase hex without leading zeros, as
// positions are written, compared without regard to case. Any other text (empty, a
// character that is not a hex digit, a leading zero, more than 16 digits) names none.
std::optional<std::uint64_t> offset_position(std::string_view text);

// ---- writing ------------------------------------------------------------------------------

// The longest number put_upper_hex writes: 16 digits.
inline constexpr std::size_t max_hex_digits = 16;

// The number in uppercase hex, zero-filled to min_digits; min_digits 0 writes nothing for
// zero, as a printf precision of zero does. Returns the end.
char* put_upper_hex(char* out, std::uint64_t v, int min_digits);
// Two hex digits of one byte, lowercase or uppercase.
char* put_byte_hex(char* out, unsigned char b);
char* put_byte_upper_hex(char* out, unsigned char b);
// Two lowercase hex digits per byte.
char* put_bytes_hex(char* out, const unsigned char* bytes, std::size_t n);

std::string upper_hex(std::uint64_t v, int min_digits = 1);
// Lowercase hex digits, as few as the number takes (at least one).
std::string lower_hex(std::uint64_t v);
// Two lowercase hex digits.
std::string byte_hex(unsigned char b);
// Two lowercase hex digits per byte.
std::string bytes_to_hex(const unsigned char* bytes, std::size_t n);
// The same into a caller's buffer of at least 2n+1 bytes, which it returns (the raw bytes
// in it are lost when they are the same buffer).
char* bytes_to_hex(char* buffer, std::size_t n);

}  // namespace niblo
