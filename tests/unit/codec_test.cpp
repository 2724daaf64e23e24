#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "values/codec.hpp"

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
