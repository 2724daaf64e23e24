// Key presses decoded from what a terminal sends.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/terminal_keys.hpp"

namespace {

// Each case decodes complete input with the flag false, so nothing may wait for more bytes. A key
// with a scan code comes out as two entries, 0 and then the code: ESC [ A gives 0, 0x48.
TEST(TerminalKeys, CharactersAndScanCodes) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> keys;
  } cases[] = {
      {"letters", "Hh", {'H', 'h'}},
      {"enter and backspace as a PC keyboard gives them", "\r\x7f", {13, 8}},
      {"codes above 127 come back negative", "\xe9", {-23}},
      {"cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", {0, 0x48, 0, 0x50, 0, 0x4D, 0, 0x4B}},
      {"cursor keys in application mode", "\x1bOA\x1bOH", {0, 0x48, 0, 0x47}},
      {"a modifier does not change the key", "\x1b[1;5C", {0, 0x4D}},
      {"editing keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~",
       {0, 0x52, 0, 0x53, 0, 0x49, 0, 0x51, 0, 0x47, 0, 0x4F}},
      {"function keys",
       "\x1bOP\x1b[15~\x1b[21~\x1b[24~\x1b[[A",
       {0, 0x3B, 0, 0x3F, 0, 0x44, 0, 0x86, 0, 0x3B}},
      {"shift-tab", "\x1b[Z", {0, 0x0F}},
      {"a function key with a modifier", "\x1b[1;2R", {0, 0x3D}},
      {"reports are no key presses", "\x1b[I\x1b[12;40Rx", {'x'}},
      {"alt with a letter is Escape and the letter", "\x1bq", {27, 'q'}},
  };
  for (const auto& c : cases) {
    std::string input = c.bytes;
    std::deque<int> keys;
    niblo::platform::decode_terminal_keys(input, false, keys);
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), c.keys) << c.name;
    // Every byte the decoder uses is taken out of the input, so complete input must leave it
    // empty.
    EXPECT_TRUE(input.empty()) << c.name;
  }
}

TEST(TerminalKeys, AnUnfinishedSequenceWaitsForItsRest) {
  // Each head is a prefix a longer sequence could still finish.
  for (const std::string head : {"\x1b", "\x1b[", "\x1b[1", "\x1bO", "\x1b[["}) {
    std::string input = "a" + head;
    std::deque<int> keys;
    niblo::platform::decode_terminal_keys(input, false, keys);
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), std::vector<int>{'a'});
    // With the flag false the unfinished head is kept, untouched, for the next call.
    EXPECT_EQ(input, head);
    // Nothing more came: its ESC is the Escape key.
    niblo::platform::decode_terminal_keys(input, true, keys);
    // Checked before indexing so that a short deque fails the test instead of being read past its
    // end.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[1], 27);
  }
  // A sequence split over two calls: the first call adds no key and keeps "\x1b[" in rest, and the
  // second call, with the rest appended, gives the same two entries as the whole sequence in the
  // first test.
  std::string rest = "\x1b[";
  std::deque<int> keys;
  niblo::platform::decode_terminal_keys(rest, false, keys);
  rest += "15~";
  niblo::platform::decode_terminal_keys(rest, false, keys);
  EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), (std::vector<int>{0, 0x3F}));
}

}  // namespace
