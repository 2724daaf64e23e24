#include "values/hex.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace niblo {

namespace {

// Two digits per byte value, so that a byte costs one table read instead of two
// divisions: listings of millions of lines are written with these.
struct digit_pairs {
  char upper[512];
  char lower[512];
  constexpr digit_pairs() : upper(), lower() {
    constexpr char up[] = "0123456789ABCDEF";
    constexpr char low[] = "0123456789abcdef";
    for (std::size_t v = 0; v < 256; ++v) {
      upper[2 * v] = up[v >> 4];
      upper[2 * v + 1] = up[v & 15];
      lower[2 * v] = low[v >> 4];
      lower[2 * v + 1] = low[v & 15];
    }
  }
};
constexpr digit_pairs pairs;

}  // namespace

std::optional<std::uint64_t> hex_number(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

void normalize_hex(char* text, hex_mode mode) {
  const char* digits = text;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  std::string result;
  if (mode == hex_mode::offset) {
    bool skipped = false;
    while (*digits == '0') {
      ++digits;
      skipped = true;
    }
    if (*digits == '\0') {
      result = skipped ? "0" : "";
    } else {
      result = digits;
    }
  } else {
    result = digits;
    if (result.size() == 1) result.insert(result.begin(), '0');
  }
  // The result is never longer than the text it came from, except that a single digit
  // gains a zero, which the dropped "0x" or the buffer's spare byte makes room for.
  std::memcpy(text, result.c_str(), result.size() + 1);
}

std::int32_t hex_to_bytes(char* text) {
  const std::size_t len = std::strlen(text);
  std::int32_t count = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    const char pair[3] = {text[i], text[i + 1], '\0'};
    const long v = std::strtol(pair, nullptr, 16);
    text[count++] = static_cast<char>(static_cast<unsigned long>(v) & 0xFFu);
  }
  return count;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// 0x or \x, either case, at text[i].
bool prefix_at(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && (text[i] == '0' || text[i] == '\\') &&
         (text[i + 1] == 'x' || text[i + 1] == 'X');
}

}  // namespace

std::optional<hex_value> read_hex_value(std::string_view text) {
  hex_value v;
  // The pairs' digits, each '?' as 0, for hex_to_bytes.
  std::string digits;
  const std::string_view after_prefix = prefix_at(text, 0) ? text.substr(2) : text;
  if (after_prefix.size() == 1 && is_hex_digit(after_prefix[0])) {
    digits = {'0', after_prefix[0]};
  } else if (after_prefix.empty() && text.size() == 2 && text[0] == '0') {
    return v;  // "0x": no byte at all, which the caller may refuse as empty
  } else {
    bool masked = false;
    for (std::size_t i = 0; i < text.size();) {
      if (i > 0) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == text.size()) return std::nullopt;
      }
      if (prefix_at(text, i)) i += 2;
      if (text.size() - i < 2) return std::nullopt;
      unsigned char mask = 0xFF;
      for (std::size_t k = 0; k < 2; ++k) {
        const char c = text[i + k];
        if (c == '?') {
          mask &= k == 0 ? 0x0F : 0xF0;
          digits.push_back('0');
        } else if (is_hex_digit(c)) {
          digits.push_back(c);
        } else {
          return std::nullopt;
        }
      }
      masked = masked || mask != 0xFF;
      v.mask.push_back(mask);
      i += 2;
    }
    if (!masked) v.mask.clear();
  }
  const std::int32_t count = hex_to_bytes(digits.data());
  v.bytes.assign(digits.begin(), digits.begin() + count);
  return v;
}

std::optional<std::uint64_t> offset_position(std::string_view text) {
  // A position is never written with a leading zero, except position 0 itself.
  if (!text.empty() && text[0] == '0' && text.size() > 1) return std::nullopt;
  return hex_number(text, max_hex_digits);
}

char* put_upper_hex(char* out, std::uint64_t v, int min_digits) {
  const int digits = std::max(min_digits, static_cast<int>((std::bit_width(v) + 3) / 4));
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = pairs.upper[2 * (v & 15) + 1];
    v >>= 4;
  }
  return out + digits;
}

char* put_byte_hex(char* out, unsigned char b) {
  std::memcpy(out, &pairs.lower[std::size_t{2} * b], 2);
  return out + 2;
}

char* put_byte_upper_hex(char* out, unsigned char b) {
  std::memcpy(out, &pairs.upper[std::size_t{2} * b], 2);
  return out + 2;
}

char* put_bytes_hex(char* out, const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out = put_byte_hex(out, bytes[i]);
  return out;
}

std::string upper_hex(std::uint64_t v, int min_digits) {
  char buf[max_hex_digits + 64];
  const int digits = std::min(min_digits, static_cast<int>(sizeof buf));
  return {buf, put_upper_hex(buf, v, digits)};
}

std::string lower_hex(std::uint64_t v) {
  std::string text = upper_hex(v, 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string byte_hex(unsigned char b) { return {&pairs.lower[std::size_t{2} * b], 2}; }

std::string bytes_to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  put_bytes_hex(out.data(), bytes, n);
  return out;
}

char* bytes_to_hex(char* buffer, std::size_t n) {
  // Back to front, so that each byte is read before its two digits overwrite it.
  buffer[2 * n] = '\0';
  for (std::size_t i = n; i-- > 0;) {
    put_byte_hex(buffer + 2 * i, static_cast<unsigned char>(buffer[i]));
  }
  return buffer;
}

}  // namespace niblo
