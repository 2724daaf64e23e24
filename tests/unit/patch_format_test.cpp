// The patch reader: sections, line ends, comments, byte order marks, each way a patch is
// refused, what it keeps while it reads and the list it keeps edits in, and how a message
// shows a file's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/format.hpp"

namespace niblo {
namespace {

// The text given to a reader in pieces of `piece` bytes.
patch_contents read_in_pieces(std::string_view text, std::string_view source, std::size_t piece) {
  patch_reader reader(source);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.read(text.substr(at, piece))) break;
  }
  return reader.finish();
}

// The code units as UTF-16 of the given byte order, after its byte order mark.
std::string utf16(std::u16string_view units, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t u : units) {
    const auto high = static_cast<char>(u >> 8);
    const auto low = static_cast<char>(u & 0xFF);
    out += little_endian ? low : high;
    out += little_endian ? high : low;
  }
  return out;
}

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

TEST(PatchFormat, ReadsTheSameWhateverPiecesTheFileComesIn) {
  const std::string texts[] = {
      "\xEF\xBB\xBF# a\r\n1:00->01\r\n>B\n2:00->02\n>a.exe\n 4:00->04 \r\n3:00->03",
      utf16(u"1:00->01\r\n>x\xE9\n2:00->02\n>A.EXE\n4:00->04\n3:00->03\n", true),
      utf16(u"7:00->01\n7:01->02\n", false),
      std::string(5000, ' ') + "\n1:00->01\n",
      "IDA\r\n\r\nb.exe\r\n00000004: 00 04\r\n00000001: 00 01",
  };
  for (const std::string& text : texts) {
    const patch_contents whole = read_patch(text, "a.exe");
    for (const std::size_t piece : {1U, 2U, 3U, 7U, 4096U}) {
      const patch_contents p = read_in_pieces(text, "a.exe", piece);
      EXPECT_EQ(p.fault, whole.fault) << piece;
      EXPECT_EQ(p.line, whole.line) << piece;
      EXPECT_EQ(p.line_text, whole.line_text) << piece;
      ASSERT_EQ(p.edits.size(), whole.edits.size()) << piece;
      for (std::size_t i = 0; i < p.edits.size(); ++i) {
        EXPECT_EQ(p.edits[i].address, whole.edits[i].address);
        EXPECT_EQ(p.edits[i].line, whole.edits[i].line);
      }
    }
  }
  const patch_contents p = read_patch(texts[1], "a.exe");
  ASSERT_EQ(p.fault, patch_fault::none);
  ASSERT_EQ(p.edits.size(), 2u);
  EXPECT_EQ(p.edits[0].address, 3u);
  EXPECT_EQ(p.edits[0].line, 6);
}

TEST(PatchFormat, ALineOfMoreThan4096BytesIsNoEditAndIsNotHeldWhole) {
  const std::string edit = "1:00->01";
  const std::string longest = edit + std::string(max_patch_line_bytes - edit.size(), ' ');
  EXPECT_EQ(read_patch(longest + "\n", "a").fault, patch_fault::none);
  EXPECT_EQ(read_patch(longest + "\r\n", "a").fault, patch_fault::none);
  EXPECT_EQ(read_patch(longest + "\r", "a").fault, patch_fault::none);
  // Lines of 4,097 bytes and more, the last without its line end, in pieces of 1000 bytes:
  // what is kept of the line is its first 4,097 bytes.
  for (const std::string& line : {longest + " ", "#" + longest, edit + std::string(5000, 'x')}) {
    const patch_contents p = read_in_pieces("\n\n" + line, "a", 1000);
    EXPECT_EQ(p.fault, patch_fault::not_an_edit);
    EXPECT_EQ(p.line, 3);
    EXPECT_EQ(p.line_text, line.substr(0, max_patch_line_bytes + 1));
  }
  // The reader stops at the first byte that makes the line too long: the rest of it, which
  // may never end, need not be read.
  patch_reader reader("a");
  EXPECT_TRUE(reader.read(std::string(max_patch_line_bytes + 1, 'x')));
  EXPECT_FALSE(reader.read("x"));
  EXPECT_FALSE(reader.read("\n1:00->01\n"));
  EXPECT_EQ(reader.finish().fault, patch_fault::not_an_edit);
}

TEST(PatchFormat, KeepsOnlyTheEditsOfASectionThatCanStillBeTheOneUsed) {
  patch_reader reader("a.exe");
  reader.read("1:00->01\n2:00->02\n");
  EXPECT_EQ(reader.kept(), 2u);  // the only section so far
  reader.read(">b\n3:00->03\n");
  EXPECT_EQ(reader.kept(), 0u);  // neither is the source's
  reader.read(">A.EXE\n4:00->04\n5:00->05\n");
  EXPECT_EQ(reader.kept(), 2u);
  reader.read("; notes\n\n>c\n6:00->06\n");
  EXPECT_EQ(reader.kept(), 2u);
  reader.read(">a.exe\n");
  EXPECT_EQ(reader.kept(), 0u);  // two sections for the source: none is used
  EXPECT_EQ(reader.finish().fault, patch_fault::no_section);

  // A first section named for the source stays when others follow.
  patch_reader first("a.exe");
  first.read(">a.exe\n1:00->01\n>b\n2:00->02\n");
  EXPECT_EQ(first.kept(), 1u);
  const patch_contents p = first.finish();
  ASSERT_EQ(p.fault, patch_fault::none);
  EXPECT_EQ(p.edits[0].address, 1u);
}

TEST(PatchFormat, ReadsUtf16AsTheUtf8ItStandsFor) {
  for (const bool le : {true, false}) {
    // A surrogate pair is one character: the section for a file named with one.
    const patch_contents p = read_patch(
        utf16(u">x\n1:00->01\n>\xD83D\xDE00.exe\r\n2:00->02\r\n", le), "\xF0\x9F\x98\x80.EXE");
    ASSERT_EQ(p.fault, patch_fault::none) << le;
    ASSERT_EQ(p.edits.size(), 1u);
    EXPECT_EQ(p.edits[0].address, 2u);
    // A code unit that is no character is U+FFFD: a lone high or low surrogate, a high
    // surrogate at the end of the text, an odd last byte (after one).
    struct no_character {
      std::u16string units;
      bool odd_byte;  // one byte more at the end
      std::string shown;
    };
    for (const auto& [units, odd, shown] :
         {no_character{u"a\xD800\x62", false, "a\xEF\xBF\xBD\x62"},
          no_character{u"a\xDC00", false, "a\xEF\xBF\xBD"},
          no_character{u"a\xD800", false, "a\xEF\xBF\xBD"},
          no_character{u"a", true, "a\xEF\xBF\xBD"},
          no_character{u"a\xD800", true, "a\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
      std::string text = utf16(u"; \xD800 passes in a note\n" + units, le);
      if (odd) text += 'b';
      const patch_contents bad = read_patch(text, "a");
      EXPECT_EQ(bad.fault, patch_fault::not_an_edit);
      EXPECT_EQ(bad.line, 2);
      EXPECT_EQ(bad.line_text, shown);
    }
  }
  // The limit is the UTF-8 form's: 2 bytes a character in UTF-16, 3 in UTF-8.
  EXPECT_EQ(
      read_patch(utf16(u"#" + std::u16string(1365, u'\x20AC') + u"\n1:00->01", true), "a").fault,
      patch_fault::none);
  EXPECT_EQ(
      read_patch(utf16(u"#" + std::u16string(1366, u'\x20AC') + u"\n1:00->01", true), "a").fault,
      patch_fault::not_an_edit);
  EXPECT_EQ(read_patch(utf16(u"#" + std::u16string(4095, u'x') + u"\n1:00->01", true), "a").fault,
            patch_fault::none);
  // A mark only at the very start; a start that is no whole mark is text.
  EXPECT_EQ(read_patch(std::string("1:00->01\n\xEF\xBB\xBF") + "2:00->01\n", "a").line, 2);
  EXPECT_EQ(read_patch("\xEF\xBB", "a").line_text, "\xEF\xBB");
  EXPECT_EQ(read_patch("\xFF", "a").line_text, "\xFF");
  EXPECT_EQ(read_patch("\xFF\xFE", "a").fault, patch_fault::no_edit);
}

TEST(PatchFormat, AFilesTextIsShownEscapedAndCut) {
  EXPECT_EQ(shown_text("1:0->01"), "1:0->01");
  EXPECT_EQ(shown_text(std::string_view("\x1B]0;t\x07\x00 ~\x7F\\\xC3\xA9", 13)),
            "\\x1B]0;t\\x07\\x00 ~\\x7F\\\\xC3\\xA9");
  const std::string sixty(60, 'x');
  EXPECT_EQ(shown_text(sixty), sixty);
  EXPECT_EQ(shown_text(sixty + "y"), sixty + "...");
  EXPECT_EQ(shown_text(std::string(59, 'x') + "\n\n"), std::string(59, 'x') + "\\x0A...");
}

TEST(EditList, SortsAcrossItsBlocksAndGivesThemBack) {
  // Records over three blocks, sorted in place as the reader sorts them.
  const std::size_t n = 2 * edit_list<patch_edit>::per_block + 5;
  edit_list<patch_edit> list;
  for (std::size_t i = 0; i < n; ++i) {
    patch_edit e;
    e.address = (n - i) / 2;  // each address twice, descending
    e.line = (i + 1) & 0xFFFFFF;
    list.push_back(e);
  }
  std::sort(list.begin(), list.end(), [](const patch_edit& a, const patch_edit& b) {
    return a.address != b.address ? a.address < b.address : a.line < b.line;
  });
  for (std::size_t i = 1; i < n; ++i) {
    ASSERT_TRUE(list[i - 1].address < list[i].address ||
                (list[i - 1].address == list[i].address && list[i - 1].line < list[i].line))
        << i;
  }
  // The blocks before a position go back; what lies behind it stays where it was.
  const std::uint64_t last = list[n - 1].address;
  list.release_before(n - 1);
  EXPECT_EQ(list[n - 1].address, last);
  edit_list<patch_edit> moved = std::move(list);
  EXPECT_EQ(moved.size(), n);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a list moved from is empty
}

TEST(PatchFormat, KnowsADifByItsSecondAndFourthLines) {
  const patch_contents p = read_patch(
      "This difference file was created by IDA\r\n\r\nother.exe\r\n00000003: 43 63\r\n"
      "\n ; note\n 1 :  4a\t5B \n",
      "a.exe");
  EXPECT_EQ(p.format, text_format::dif);
  ASSERT_EQ(p.fault, patch_fault::none);
  ASSERT_EQ(p.edits.size(), 2u);
  EXPECT_EQ(p.edits[0].address, 1u);
  EXPECT_EQ(p.edits[0].old_byte, 0x4A);
  EXPECT_EQ(p.edits[0].new_byte, 0x5B);
  EXPECT_EQ(p.edits[0].line, 7);
  EXPECT_EQ(p.edits[1].line, 4);
  // A .1337 edit is no DIF edit, nor is a DIF edit a .1337 one.
  const patch_contents mixed = read_patch("w\n\nname\n1: 41 61\n3:43->63\n", "a");
  EXPECT_EQ(mixed.format, text_format::dif);
  EXPECT_EQ(mixed.fault, patch_fault::not_an_edit);
  EXPECT_EQ(mixed.line, 5);
  for (const char* bad : {"1: 4 61", "1: 41 61 7", "1: 4161", "1 41 61", "x: 41 61"}) {
    const patch_contents q = read_patch(std::string("w\n\nn\n0: 00 01\n") + bad, "a");
    EXPECT_EQ(q.fault, patch_fault::not_an_edit) << bad;
    EXPECT_EQ(q.line, 5) << bad;
  }
  EXPECT_EQ(read_patch("w\n\nn\n5: 00 01\n05: 00 02\n", "a").fault, patch_fault::address_again);
  // A fourth line that is no DIF edit, a second that is not blank, fewer than four lines:
  // .1337, whose first line is then no edit.
  for (const char* other : {"w\n\nn\n1:41->61\n", "w\nx\nn\n1: 41 61\n", "w\n\nn\n"}) {
    const patch_contents q = read_patch(other, "a");
    EXPECT_EQ(q.format, text_format::dot1337) << other;
    EXPECT_EQ(q.fault, patch_fault::not_an_edit) << other;
    EXPECT_EQ(q.line, 1) << other;
  }
  EXPECT_EQ(read_patch("1:41->61", "a").format, text_format::dot1337);
}

TEST(PatchFormat, WritesLinesAsTheyAreRead) {
  EXPECT_EQ(dif_line(0x1A, 0x0b, 0xC0), "0000001A: 0B C0\n");
  EXPECT_EQ(edit_line(0x1A, 0x0b, 0xC0), "0000001A:0B->C0\n");
  EXPECT_EQ(edit_line(0x123456789ULL, 0, 0xFF), "123456789:00->FF\n");
  EXPECT_EQ(last_component("dir/sub/app.exe"), "app.exe");
}

}  // namespace
}  // namespace niblo
