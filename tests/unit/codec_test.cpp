#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "values/codec.hpp"
#include "values/hex.hpp"

namespace niblo {
namespace {

std::string normalized(const char* in, hex_mode mode) {
  char buf[80] = {};
  std::strcpy(buf, in);
  normalize_hex(buf, mode);
  return buf;
}

TEST(NormalizeHex, ValueMode) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0x4142", "4142"}, {"4142", "4142"}, {"0X5", "05"}, {"7", "07"}, {"0041", "0041"},
      {"0", "00"},        {"123", "123"},   {"0x", ""},    {"", ""},    {"x0x1", "x0x1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalized(in, hex_mode::value), want) << in;
}

TEST(NormalizeHex, OffsetMode) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0x00FF", "FF"}, {"000100", "100"}, {"0", "0"}, {"00", "0"},  {"0x0", "0"},
      {"5", "5"},       {"0x05", "5"},     {"0x", ""}, {"1G", "1G"}, {"1a", "1a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalized(in, hex_mode::offset), want) << in;
}

TEST(HexToBytes, PairsAndStrtolQuirks) {
  struct hex_case {
    const char* text;
    std::vector<unsigned char> bytes;
  };
  const std::vector<hex_case> cases = {
      {"4142", {0x41, 0x42}}, {"41424", {0x41, 0x42}}, {"4", {}},      {"", {}},
      {"0041", {0x00, 0x41}}, {"4f4F", {0x4F, 0x4F}},  {"4g", {0x04}}, {"g4", {0x00}},
      {"-1", {0xFF}},         {"123", {0x12}},         {"00", {0x00}},
  };
  for (const auto& c : cases) {
    char buf[80] = {};
    std::strcpy(buf, c.text);
    const std::int32_t n = hex_to_bytes(buf);
    ASSERT_EQ(n, static_cast<std::int32_t>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), c.bytes) << c.text;
  }
}

TEST(HexToBytes, LeavesTheRestOfTheBuffer) {
  char buf[80] = "4142";
  EXPECT_EQ(hex_to_bytes(buf), 2);
  EXPECT_EQ(std::string(buf + 2), "42");
}

// The forms a hex value may take, the Parts' own and other tools', as bytes and masks.
TEST(ReadHexValue, PairsWildcardDigitsBlanksAndPrefixes) {
  using bytes = std::vector<unsigned char>;
  struct hex_case {
    const char* text;
    bytes bytes_;
    bytes mask;  // empty: every bit given
  };
  const std::vector<hex_case> cases = {
      {"7403", {0x74, 0x03}, {}},
      {"0x7403", {0x74, 0x03}, {}},
      {"0XaB", {0xAB}, {}},
      {"7", {0x07}, {}},
      {"0x7", {0x07}, {}},
      {"\\x7", {0x07}, {}},
      {"0", {0x00}, {}},
      {"", {}, {}},
      {"0x", {}, {}},
      {"74??8b", {0x74, 0x00, 0x8B}, {0xFF, 0x00, 0xFF}},
      {"7?", {0x70}, {0xF0}},
      {"?4", {0x04}, {0x0F}},
      {"7??4", {0x70, 0x04}, {0xF0, 0x0F}},
      {"0x??", {0x00}, {0x00}},
      {"74 03", {0x74, 0x03}, {}},
      {"74 \t 03  8b", {0x74, 0x03, 0x8B}, {}},
      {"7403 8b", {0x74, 0x03, 0x8B}, {}},
      {"\\x74\\x03", {0x74, 0x03}, {}},
      {"\\X74\\x?3", {0x74, 0x03}, {0xFF, 0x0F}},
      {"0x74 0x03", {0x74, 0x03}, {}},
      {"0x740X03", {0x74, 0x03}, {}},
      {"0x74 03 \\x8b", {0x74, 0x03, 0x8B}, {}},
      {"?? ??", {0x00, 0x00}, {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const std::optional<hex_value> v = read_hex_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->bytes, c.bytes_) << c.text;
    EXPECT_EQ(v->mask, c.mask) << c.text;
  }
  // A digit left over, a blank inside a byte or at either end, a prefix without its byte,
  // anything that is neither a digit nor '?'.
  for (const char* text : {"?",   "???",  "0x?",   "\\x?",  "123",   "7 4",   "7 403",  " 74",
                           "74 ", "74\t", "0x 74", "\\x",   "74\\x", "74 0x", "0x0x74", "\\\\x74",
                           "x74", "4g",   "74-03", "74,03", "? ?",   "0 x74", " "}) {
    EXPECT_FALSE(read_hex_value(text).has_value()) << "'" << text << "'";
  }
}

TEST(SameBytesNocase, OnlyAsciiLettersHavePartners) {
  auto same = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return same_bytes_nocase(a.data(), b.data(), a.size());
  };
  EXPECT_TRUE(same({'A', 'b', 'C'}, {'a', 'B', 'c'}));
  EXPECT_TRUE(same({0x41}, {0x61}));
  EXPECT_FALSE(same({0x80}, {0xA0}));
  EXPECT_FALSE(same({0xE4}, {0xC4}));
  EXPECT_FALSE(same({'@'}, {'`'}));  // 0x40 and 0x60 differ by the case bit but are no letters
  EXPECT_FALSE(same({'['}, {'{'}));
  EXPECT_TRUE(same_bytes_nocase(nullptr, nullptr, 0));
}

TEST(BytesToHex, LowercaseTwoDigitsPerByte) {
  const unsigned char b1[] = {0x05};
  const unsigned char b2[] = {0xC3};
  const unsigned char b3[] = {0x01, 0x02};
  EXPECT_EQ(bytes_to_hex(b1, 1), "05");
  EXPECT_EQ(bytes_to_hex(b2, 1), "c3");
  EXPECT_EQ(bytes_to_hex(b3, 2), "0102");
  EXPECT_EQ(bytes_to_hex(b3, 0), "");
  // In place, and for runs longer than thirteen bytes.
  char buf[80] = "ABCDEFGHIJKLMNOPQRST";
  EXPECT_STREQ(bytes_to_hex(buf, 20), "4142434445464748494a4b4c4d4e4f5051525354");
}

// UTF-8 text to UTF-16LE: every length of sequence at both ends of its range, and the
// surrogate pair of a code point above U+FFFF.
TEST(Utf8ToUtf16le, EachCodePointBecomesItsUnitsLowByteFirst) {
  using units = std::vector<unsigned char>;
  const std::vector<std::pair<std::string, units>> cases = {
      {"", {}},
      {"Ab", {0x41, 0x00, 0x62, 0x00}},
      {std::string(1, '\0'), {0x00, 0x00}},
      {"\x7f", {0x7F, 0x00}},
      {"\xc2\x80", {0x80, 0x00}},                      // U+0080, the first of two bytes
      {"\xc3\xa9", {0xE9, 0x00}},                      // U+00E9 e acute
      {"\xc5\x81", {0x41, 0x01}},                      // U+0141 L with stroke
      {"\xdf\xbf", {0xFF, 0x07}},                      // U+07FF, the last of two bytes
      {"\xe0\xa0\x80", {0x00, 0x08}},                  // U+0800, the first of three
      {"\xe4\xb8\xad", {0x2D, 0x4E}},                  // U+4E2D
      {"\xed\x9f\xbf", {0xFF, 0xD7}},                  // U+D7FF, just below the surrogates
      {"\xee\x80\x80", {0x00, 0xE0}},                  // U+E000, just above them
      {"\xef\xbb\xbf", {0xFF, 0xFE}},                  // U+FEFF, a byte order mark is a character
      {"\xef\xbf\xbf", {0xFF, 0xFF}},                  // U+FFFF, the last of three
      {"\xf0\x90\x80\x80", {0x00, 0xD8, 0x00, 0xDC}},  // U+10000, the first pair
      {"\xf0\x9f\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // U+1F600
      {"\xf4\x8f\xbf\xbf", {0xFF, 0xDB, 0xFF, 0xDF}},  // U+10FFFF, the last code point
      {"a\xc3\xa9\xf0\x9f\x98\x80z", {0x61, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x7A, 0x00}},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<units> got = utf8_to_utf16le(text);
    ASSERT_TRUE(got.has_value()) << bytes_to_hex(
        reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(*got, want) << bytes_to_hex(reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size());
  }
}

// What is not UTF-8 is refused whole, wherever in the text it stands.
TEST(Utf8ToUtf16le, RefusesWhatIsNotUtf8) {
  const std::vector<std::string> refused = {
      "\x80",  // a continuation byte with no lead
      "\xbf",
      std::string("a\x80") + "b",
      "\xc0\x80",  // overlong forms: NUL, '/' and U+007F in two bytes
      "\xc0\xaf",
      "\xc1\xbf",
      "\xe0\x80\x80",              // U+0000 in three bytes
      "\xe0\x9f\xbf",              // U+07FF in three bytes
      "\xf0\x80\x80\x80",          // U+0000 in four bytes
      "\xf0\x8f\xbf\xbf",          // U+FFFF in four bytes
      "\xed\xa0\x80",              // U+D800, a surrogate, encoded on its own
      "\xed\xbf\xbf",              // U+DFFF
      "\xed\xa0\xbd\xed\xb8\x80",  // a surrogate pair written as two sequences
      "\xf4\x90\x80\x80",          // U+110000, beyond the last code point
      "\xf5\x80\x80\x80",          // lead bytes that start no sequence
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xc3",  // sequences cut short, at the end and in the middle
      "\xe4\xb8",
      "\xf0\x9f\x98",
      "\xe4\xb8z",
      "\xc3\xa9\xc3",
      "\xf0\x9f\x98\x80\x80",  // one continuation byte too many
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(utf8_to_utf16le(text).has_value())
        << bytes_to_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
}

TEST(KeepDigits, DropsEverythingElse) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1x2", "12"}, {"abc", ""}, {"-12", "12"}, {"", ""}, {"007", "007"}};
  for (const auto& [in, want] : cases) {
    char buf[80] = {};
    std::strcpy(buf, in);
    keep_digits(buf);
    EXPECT_STREQ(buf, want) << in;
  }
}

}  // namespace
}  // namespace niblo
