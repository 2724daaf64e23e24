#include "values/codec.hpp"

namespace niblo {

void keep_digits(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in >= '0' && *in <= '9') *out++ = *in;
  }
  *out = '\0';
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

std::string utf8_or_replacement(std::string_view text, bool& replaced) {
  replaced = false;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (next_code_point(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      replaced = true;
      i = start + 1;
    }
  }
  return out;
}

}  // namespace niblo
