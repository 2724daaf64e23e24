// The patch reader: sections, line ends, comments, and each way a patch is refused.
#include <gtest/gtest.h>

#include "patch/format.hpp"

namespace niblo {
namespace {

TEST(PatchFormat, ReadsEditsInAscendingOrderFromTheOnlySection) {
  const patch_contents p = read_patch(">other\r\n; c\n\n 3 : 4a -> 5B \n1:00->ff", "a.exe");
  ASSERT_EQ(p.fault, patch_fault::none);
  ASSERT_EQ(p.edits.size(), 2u);
  EXPECT_EQ(p.edits[0].address, 1u);
  EXPECT_EQ(p.edits[0].new_byte, 0xFF);
  EXPECT_EQ(p.edits[0].line, 5);
  EXPECT_EQ(p.edits[1].address, 3u);
  EXPECT_EQ(p.edits[1].old_byte, 0x4A);
  EXPECT_EQ(p.edits[1].new_byte, 0x5B);
}

TEST(PatchFormat, ChoosesTheSectionNamedAsTheSourceWithoutRegardToCase) {
  const patch_contents p = read_patch("1:00->01\n>B.DLL\n2:00->02\n> A.Exe \n3:00->03\n", "a.exe");
  ASSERT_EQ(p.fault, patch_fault::none);
  ASSERT_EQ(p.edits.size(), 1u);
  EXPECT_EQ(p.edits[0].address, 3u);
  EXPECT_EQ(read_patch("1:00->01\n>b\n2:00->02\n", "a").fault, patch_fault::no_section);
  EXPECT_EQ(read_patch(">a\n1:00->01\n>A\n2:00->02\n", "a").fault, patch_fault::no_section);
}

TEST(PatchFormat, RefusesALineThatIsNoEdit) {
  for (const char* bad : {"1:0->01", "1:000->01", "x:00->01", "1:00-01", "1 00->01", ":00->01",
                          "1:00->01 x", "00000000000000001:00->01"}) {
    const patch_contents p = read_patch(std::string("0:00->01\n") + bad + "\r\n", "a");
    EXPECT_EQ(p.fault, patch_fault::not_an_edit) << bad;
    EXPECT_EQ(p.line, 2) << bad;
    EXPECT_EQ(p.line_text, bad);
    EXPECT_TRUE(p.edits.empty());
  }
}

TEST(PatchFormat, RefusesNoEditAndAnAddressGivenTwice) {
  EXPECT_EQ(read_patch("", "a").fault, patch_fault::no_edit);
  EXPECT_EQ(read_patch("# nothing\n\n", "a").fault, patch_fault::no_edit);
  EXPECT_EQ(read_patch(">a\n", "a").fault, patch_fault::no_edit);
  const patch_contents p = read_patch("5:00->01\n2:00->01\n05:00->02\n2:00->03\n", "a");
  EXPECT_EQ(p.fault, patch_fault::address_again);
  EXPECT_EQ(p.line, 3);
  EXPECT_EQ(p.address, 5u);
}

TEST(PatchFormat, WritesLinesAsTheyAreRead) {
  EXPECT_EQ(edit_line(0x1A, 0x0b, 0xC0), "0000001A:0B->C0\n");
  EXPECT_EQ(edit_line(0x123456789ULL, 0, 0xFF), "123456789:00->FF\n");
  EXPECT_EQ(last_component("dir/sub/app.exe"), "app.exe");
}

}  // namespace
}  // namespace niblo
