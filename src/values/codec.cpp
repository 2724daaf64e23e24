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

}  // namespace niblo
