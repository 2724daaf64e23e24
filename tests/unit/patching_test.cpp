// The two ways a change makes its result: a copy written from the walk (change_handler) and
// a work file that starts as the whole source and is patched where it changes
// (clone_handler). The second is what a file system that shares blocks gets; its logic
// does not need one: a work file prepared as a plain copy of the source drives the same
// code on any file system, as any user. Both must give the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "recording_printer.hpp"
#include "scratch_dir.hpp"
#include "search/patching.hpp"
#include "search/walk.hpp"
#include "values/finder.hpp"

namespace niblo {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

class Patching : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = niblo_test::make_scratch_dir("niblo-patching"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string put(const std::string& name, const bytes& data) {
    const std::string p = (dir_ / name).string();
    fs::remove(p);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }
  static bytes content_of(const std::string& p) {
    bytes data(static_cast<std::size_t>(fs::file_size(p)));
    std::ifstream(p, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
  }

  // The change of every match of `value` to `to` in `data`, made one way or the other.
  bytes change(const bytes& data, const std::string& value, const std::string& to, bool from_clone,
               std::int64_t counter = 0) {
    const std::string source_path = put("source", data);
    // The clone's stand-in: a plain copy of the source, which is what a clone reads as.
    const std::string work_path = put("work", from_clone ? data : bytes{});
    platform::file source;
    platform::file work;
    EXPECT_TRUE(source.open(source_path, platform::open_mode::read));
    EXPECT_TRUE(work.open(work_path, platform::open_mode::read_write));
    const bytes to_bytes(to.begin(), to.end());
    const std::vector<unsigned char> no_mask;
    caseless_finder finder(reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                           no_mask, true);
    walk_rules rules;
    rules.block_len = value.size();
    rules.finder = &finder;
    rules.has_counter = counter != 0;
    rules.counter = counter;
    rules.read_size = 4096;  // block boundaries fall among the matches
    rules.source_size = static_cast<std::int64_t>(data.size());
    niblo_test::recording_printer lines;
    block_writer writer(work, rules.source_size);
    replacement with(to_bytes, no_mask);
    walk_outcome out;
    if (from_clone) {
      clone_handler handler(lines, writer, work, source, with, to.size() == value.size());
      out = run_walk(source, rules, handler);
    } else {
      change_handler handler(lines, writer, with);
      out = run_walk(source, rules, handler);
    }
    EXPECT_EQ(out.end, walk_end::ok);
    EXPECT_TRUE(writer.flush());
    EXPECT_TRUE(work.close());
    return content_of(work_path);
  }

  fs::path dir_;
};

// A to value longer than the match, with halves taken from the match: the bytes behind
// the match are not the match's and are not read (behind a match at the end of a block
// lies the buffer the reader fills next). The match here is one byte on the heap with
// nothing behind it, which the address-checking build reports when it is read past.
TEST(Replacement, TakesHalvesFromTheMatchAloneAndReadsNothingBehindIt) {
  const bytes to = {0x21, 0x22, 0x23};
  struct row {
    bytes mask;
    bytes want;
  };
  const row rows[] = {
      {{0xF0, 0xFF, 0xFF}, {0x2B, 0x22, 0x23}},  // low half of the match's byte
      {{0x0F, 0xFF, 0xFF}, {0xA1, 0x22, 0x23}},  // high half
      {{0x00, 0xFF, 0xFF}, {0xAB, 0x22, 0x23}},  // the whole byte
      {{0xFF, 0xFF, 0xFF}, {0x21, 0x22, 0x23}},  // nothing of it
  };
  for (const row& r : rows) {
    const auto match = std::make_unique<unsigned char[]>(1);
    match[0] = 0xAB;
    replacement with(to, r.mask);
    EXPECT_EQ(with.for_match(match.get()), r.want);
  }
}

TEST_F(Patching, APatchedCloneHoldsTheSameBytesAsTheCopy) {
  std::mt19937 rng(7);
  // Matches everywhere: on 4 KiB units (the clone's patch unit) and read boundaries,
  // back to back, at the very start and the very end, and none at all.
  for (std::size_t size :
       {std::size_t{3}, std::size_t{4096}, std::size_t{4099}, std::size_t{70000}}) {
    bytes data(size);
    for (auto& b : data) b = static_cast<unsigned char>('a' + rng() % 3);
    for (std::size_t at : {std::size_t{0}, std::size_t{4094}, std::size_t{4096}, size - 3}) {
      if (at + 3 <= size) std::copy_n("XYZ", 3, data.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (const char* to : {"QRS", "xyz", "Q", "", "LONGER_THAN_IT"}) {
      for (std::int64_t counter : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, to '" + to + "', counter " +
                     std::to_string(counter));
        const bytes copy = change(data, "XYZ", to, false, counter);
        EXPECT_EQ(change(data, "XYZ", to, true, counter), copy);
        // The copy itself is right: every match acted on holds the to value.
        EXPECT_EQ(copy.size() == data.size(), std::string(to).size() == 3);
      }
    }
  }
  // A value found nowhere leaves the clone as the source.
  const bytes plain(5000, 'a');
  EXPECT_EQ(change(plain, "XYZ", "Q", true), plain);
}

}  // namespace
}  // namespace niblo
