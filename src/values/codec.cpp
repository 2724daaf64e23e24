#include "values/codec.hpp"

#include <cstdlib>
#include <cstring>

namespace niblo {

void keep_digits(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in >= '0' && *in <= '9') *out++ = *in;
  }
  *out = '\0';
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

bool same_bytes_nocase(const unsigned char* a, const unsigned char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  }
  return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         same_bytes_nocase(reinterpret_cast<const unsigned char*>(a.data()),
                           reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> offset_position(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  // A position is never written with a leading zero, except position 0 itself.
  if (text[0] == '0' && text.size() > 1) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    const unsigned digit =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    value = (value << 4) | digit;
  }
  return value;
}

namespace {
constexpr char hex_digits[] = "0123456789abcdef";
}

std::string bytes_to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 0x0F];
  }
  return out;
}

char* bytes_to_hex(char* buffer, std::size_t n) {
  // Back to front, so that each byte is read before its two digits overwrite it.
  buffer[2 * n] = '\0';
  for (std::size_t i = n; i-- > 0;) {
    const auto b = static_cast<unsigned char>(buffer[i]);
    buffer[2 * i + 1] = hex_digits[b & 0x0F];
    buffer[2 * i] = hex_digits[b >> 4];
  }
  return buffer;
}

namespace {

// The code point of the UTF-8 sequence at text[i], which it passes; nothing when the bytes
// there are not a well-formed sequence. Each lead byte allows its second byte only the
// range that keeps the form shortest and clear of the surrogates and of the code points
// beyond U+10FFFF; every further byte is a plain continuation byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t more = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // below U+0800 is overlong
    if (lead == 0xED) high = 0x9F;  // U+D800-DFFF are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // below U+10000 is overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;  // a continuation byte, C0/C1 (overlong) or F5-FF
  }
  if (text.size() - i - 1 < more) return std::nullopt;
  for (std::size_t k = 1; k <= more; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  i += 1 + more;
  return cp;
}

void put_unit(std::vector<unsigned char>& out, char32_t unit) {
  out.push_back(static_cast<unsigned char>(unit & 0xFFu));
  out.push_back(static_cast<unsigned char>((unit >> 8) & 0xFFu));
}

}  // namespace

std::optional<std::vector<unsigned char>> utf8_to_utf16le(std::string_view text) {
  std::vector<unsigned char> out;
  out.reserve(2 * text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<char32_t> cp = next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (*cp < 0x10000) {
      put_unit(out, *cp);
    } else {
      const char32_t v = *cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FFu));
    }
  }
  return out;
}

}  // namespace niblo
