// The value codec against plain models: keep_digits, normalize_hex in both modes,
// hex_to_bytes (pairs that are not two hex digits read as strtol reads them),
// bytes_to_hex in both forms and back, offset_position, the caseless comparisons, and
// read_hex_value against its grammar written as a regular expression.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"

namespace niblo::fuzz {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What strtol(pair, 16) gives for a two-character text: blanks and a sign before one
// digit, a "0x" with no digit behind it read as 0, and nothing readable as 0.
unsigned char model_pair(char c0, char c1) {
  const int d0 = digit_value(c0);
  const int d1 = digit_value(c1);
  if (d0 >= 0) return static_cast<unsigned char>(d1 >= 0 ? d0 * 16 + d1 : d0);
  const int tail = d1 >= 0 ? d1 : 0;
  if (is_space(c0) || c0 == '+') return static_cast<unsigned char>(tail);
  if (c0 == '-') return static_cast<unsigned char>(-tail & 0xFF);
  return 0;
}

std::string model_normalize(const std::string& text, hex_mode mode) {
  std::string s = text;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
  if (mode == hex_mode::value) return s.size() == 1 ? "0" + s : s;
  const std::size_t nonzero = s.find_first_not_of('0');
  if (nonzero == std::string::npos) return s.empty() ? "" : "0";
  return s.substr(nonzero);
}

std::optional<std::uint64_t> model_offset(const std::string& text) {
  if (text.empty() || text.size() > 16 || (text[0] == '0' && text.size() > 1)) return {};
  std::uint64_t v = 0;
  for (char c : text) {
    if (digit_value(c) < 0) return {};
    v = v * 16 + static_cast<std::uint64_t>(digit_value(c));
  }
  return v;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool model_equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// A hex value by its grammar: bytes of two characters (a hex digit or '?'), each after an
// optional 0x or \x, blanks between them; or one hex digit after an optional prefix; or
// "0x" alone. The pairs of a text the whole pattern matches are the runs of two such
// characters from its start on (a prefix's x is none, so none straddles one).
std::optional<hex_value> model_hex_value(const std::string& text) {
  static const std::regex one(R"((?:0[xX]|\\[xX])?[0-9A-Fa-f])");
  static const std::regex pairs(
      R"((?:(?:0[xX]|\\[xX])?[0-9A-Fa-f?]{2}(?:[ \t]*(?:0[xX]|\\[xX])?[0-9A-Fa-f?]{2})*)?)");
  static const std::regex pair(R"([0-9A-Fa-f?]{2})");
  hex_value v;
  if (std::regex_match(text, one)) {
    v.bytes.push_back(static_cast<unsigned char>(digit_value(text.back())));
    return v;
  }
  if (text == "0x" || text == "0X") return v;
  if (!std::regex_match(text, pairs)) return std::nullopt;
  bool masked = false;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator();
       ++it) {
    const std::string p = it->str();
    const int high = p[0] == '?' ? 0 : digit_value(p[0]);
    const int low = p[1] == '?' ? 0 : digit_value(p[1]);
    v.bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    v.mask.push_back(
        static_cast<unsigned char>((p[0] == '?' ? 0 : 0xF0) | (p[1] == '?' ? 0 : 0x0F)));
    masked = masked || v.mask.back() != 0xFF;
  }
  if (!masked) v.mask.clear();
  return v;
}

void check_hex_value(const std::string& text) {
  const std::optional<hex_value> got = read_hex_value(text);
  const std::optional<hex_value> want = model_hex_value(text);
  check(got.has_value() == want.has_value(), "read_hex_value: a hex value or not");
  if (got && want) {
    check(got->bytes == want->bytes, "read_hex_value: the bytes");
    check(got->mask == want->mask, "read_hex_value: the masks");
  }
}

// A text as the C functions see it: up to its first zero byte, in a buffer with the
// spare bytes the callers give it.
std::vector<char> c_buffer(const std::string& text, std::size_t spare) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(text.size() + 1 + spare, '\0');
  return buf;
}

void check_texts(const std::string& raw) {
  const std::string text = raw.substr(0, raw.find('\0'));
  auto digits = c_buffer(text, 0);
  keep_digits(digits.data());
  std::string want_digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') want_digits += c;
  }
  check(want_digits == digits.data(), "keep_digits");

  for (const hex_mode mode : {hex_mode::value, hex_mode::offset}) {
    auto buf = c_buffer(text, mode == hex_mode::value ? 1 : 0);
    normalize_hex(buf.data(), mode);
    check(model_normalize(text, mode) == buf.data(), "normalize_hex");
  }

  auto pairs = c_buffer(text, 0);
  const std::int32_t count = hex_to_bytes(pairs.data());
  check(count == static_cast<std::int32_t>(text.size() / 2), "hex_to_bytes count");
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    check(static_cast<unsigned char>(pairs[i / 2]) == model_pair(text[i], text[i + 1]),
          "hex_to_bytes pair");
  }
  check(offset_position(raw) == model_offset(raw), "offset_position");
  check_hex_value(raw);
}

void check_bytes(const std::vector<unsigned char>& bytes) {
  std::string want;
  for (unsigned char b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(b));
    want += pair;
  }
  check(bytes_to_hex(bytes.data(), bytes.size()) == want, "bytes_to_hex");
  std::vector<char> in_place(2 * bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(in_place.data(), bytes.data(), bytes.size());
  check(want == bytes_to_hex(in_place.data(), bytes.size()), "bytes_to_hex in place");
  // And back again.
  const std::int32_t count = hex_to_bytes(in_place.data());
  check(count == static_cast<std::int32_t>(bytes.size()) &&
            (bytes.empty() || std::memcmp(in_place.data(), bytes.data(), bytes.size()) == 0),
        "hex_to_bytes of bytes_to_hex");
}

void check_compare(const std::string& a, const std::string& b) {
  check(equal_nocase(a, b) == model_equal_nocase(a, b), "equal_nocase");
  check(starts_with_nocase(a, b) ==
            (a.size() >= b.size() && model_equal_nocase(a.substr(0, b.size()), b)),
        "starts_with_nocase");
  const std::size_t n = std::min(a.size(), b.size());
  check(same_bytes_nocase(reinterpret_cast<const unsigned char*>(a.data()),
                          reinterpret_cast<const unsigned char*>(b.data()),
                          n) == model_equal_nocase(a.substr(0, n), b.substr(0, n)),
        "same_bytes_nocase");
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo::fuzz;
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(200);
  const std::string b = in.ConsumeRandomLengthString(200);
  check_texts(a);
  check_texts(b);
  check_compare(a, b);
  // A word against itself with its letters' case flipped.
  std::string flipped = a;
  for (char& c : flipped) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
  }
  check_compare(a, flipped);
  check_bytes(in.ConsumeRemainingBytes<unsigned char>());
  return 0;
}
