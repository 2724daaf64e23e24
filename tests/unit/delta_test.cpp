// The delta search: the actions it hands over rebuild the target exactly, each inside its
// file, for pairs of every shape (empty, equal, insertions, deletions, moves, repeats and
// runs inside the target, changes at the edges of the read blocks, random small pairs),
// also with an index sampled sparsely by a small memory bound; and what they cost, as BPS
// writes them, stays near the new bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "patch/crc32.hpp"
#include "patch/delta.hpp"
#include "platform/platform.hpp"
#include "scratch_dir.hpp"

namespace niblo {
namespace {

using bytes = std::vector<unsigned char>;

// The bytes a number takes in BPS's variable-length form.
std::uint64_t number_bytes(std::uint64_t x) {
  std::uint64_t n = 1;
  for (x >>= 7; x != 0; x >>= 7) {
    --x;
    ++n;
  }
  return n;
}
std::uint64_t distance(std::uint64_t offset, std::uint64_t last) {
  return offset >= last ? (offset - last) << 1 : ((last - offset) << 1) | 1;
}

// Makes the target again from the source and the actions, as a patch would be applied,
// and counts what they cost as BPS writes them. Each action must stay inside its file.
class rebuilding_sink final : public delta::action_sink {
 public:
  explicit rebuilding_sink(const bytes& source) : source_(source) {}

  bool source_read(std::uint64_t length) override {
    if (!fits(length) || made.size() + length > source_.size()) return fault("source read");
    made.insert(made.end(), source_.begin() + static_cast<std::ptrdiff_t>(made.size()),
                source_.begin() + static_cast<std::ptrdiff_t>(made.size() + length));
    cost += number_bytes((length - 1) << 2);
    return true;
  }
  bool target_read(const unsigned char* data, std::size_t length) override {
    if (!fits(length)) return fault("target read");
    made.insert(made.end(), data, data + length);
    new_bytes += length;
    cost += number_bytes((length - 1) << 2) + length;
    return true;
  }
  bool source_copy(std::uint64_t offset, std::uint64_t length) override {
    if (!fits(length) || offset + length > source_.size()) return fault("source copy");
    made.insert(made.end(), source_.begin() + static_cast<std::ptrdiff_t>(offset),
                source_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    cost += number_bytes((length - 1) << 2) + number_bytes(distance(offset, source_at_));
    source_at_ = offset + length;
    ++source_copies;
    return true;
  }
  bool target_copy(std::uint64_t offset, std::uint64_t length) override {
    if (!fits(length) || offset >= made.size()) return fault("target copy");
    for (std::uint64_t i = 0; i < length; ++i) {
      made.push_back(made[static_cast<std::size_t>(offset + i)]);
    }
    cost += number_bytes((length - 1) << 2) + number_bytes(distance(offset, target_at_));
    target_at_ = offset + length;
    ++target_copies;
    return true;
  }

  bytes made;
  std::uint64_t cost = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t source_copies = 0;
  std::uint64_t target_copies = 0;
  std::string wrong;  // the first action that was out of place

 private:
  bool fits(std::uint64_t length) const { return length > 0 && made.size() + length <= (1u << 30); }
  bool fault(const char* what) {
    if (wrong.empty()) wrong = std::string(what) + " at " + std::to_string(made.size());
    return false;
  }
  const bytes& source_;
  std::uint64_t source_at_ = 0;
  std::uint64_t target_at_ = 0;
};

// A sink whose output fails at its `refuse_at`-th action.
class refusing_sink final : public delta::action_sink {
 public:
  explicit refusing_sink(int refuse_at) : left_(refuse_at) {}
  bool source_read(std::uint64_t) override { return take(); }
  bool target_read(const unsigned char*, std::size_t) override { return take(); }
  bool source_copy(std::uint64_t, std::uint64_t) override { return take(); }
  bool target_copy(std::uint64_t, std::uint64_t) override { return take(); }
  int taken = 0;

 private:
  bool take() {
    ++taken;
    return --left_ > 0;
  }
  int left_;
};

class DeltaSearch : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = niblo_test::make_scratch_dir("niblo-delta"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the search on files holding `source` and `target` and checks that the actions
  // make the target; what they cost comes back.
  rebuilding_sink search(const bytes& source, const bytes& target, delta::options o = {},
                         delta::outcome* outcome = nullptr) {
    platform::file files[2];
    open_files(source, target, files);
    rebuilding_sink sink(source);
    const delta::outcome got =
        delta::find_actions(files[0], static_cast<std::int64_t>(source.size()), files[1],
                            static_cast<std::int64_t>(target.size()), sink, o);
    EXPECT_EQ(sink.wrong, "");
    EXPECT_EQ(got.failed, -1);
    EXPECT_FALSE(got.stopped);
    EXPECT_EQ(got.source_length, source.size());
    EXPECT_EQ(got.target_length, target.size());
    EXPECT_EQ(got.source_crc32, crc32::of(source.data(), source.size()));
    EXPECT_EQ(got.target_crc32, crc32::of(target.data(), target.size()));
    EXPECT_EQ(got.differs, source != target);
    EXPECT_TRUE(sink.made == target)
        << "made " << sink.made.size() << " bytes of " << target.size();
    if (outcome != nullptr) *outcome = got;
    return sink;
  }

  // The two files opened, holding `source` and `target`.
  void open_files(const bytes& source, const bytes& target, platform::file (&files)[2]) {
    const bytes* contents[2] = {&source, &target};
    for (int i = 0; i < 2; ++i) {
      const std::string path = (dir_ / (i == 0 ? "source" : "target")).string();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(contents[i]->data()),
                 static_cast<std::streamsize>(contents[i]->size()));
      ASSERT_TRUE(files[i].open(path, platform::open_mode::read));
    }
  }

  std::filesystem::path dir_;
};

bytes random_bytes(std::mt19937& rng, std::size_t n) {
  bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}
void insert(bytes& b, std::size_t at, const bytes& what) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
}
void erase(bytes& b, std::size_t at, std::size_t n) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
          b.begin() + static_cast<std::ptrdiff_t>(at + n));
}
// Moves `n` bytes from `from` to stand before what stood at `to` (`to` outside them).
void move(bytes& b, std::size_t from, std::size_t n, std::size_t to) {
  const bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                    b.begin() + static_cast<std::ptrdiff_t>(from + n));
  erase(b, from, n);
  insert(b, to > from ? to - n : to, piece);
}

TEST_F(DeltaSearch, EmptyFilesOnEitherSide) {
  std::mt19937 rng(1);
  const bytes some = random_bytes(rng, 5000);
  EXPECT_TRUE(search({}, {}).made.empty());
  EXPECT_EQ(search(some, {}).cost, 0u);
  const rebuilding_sink all_new = search({}, some);
  EXPECT_EQ(all_new.new_bytes, some.size());
}

TEST_F(DeltaSearch, EqualFilesAreOneSourceRead) {
  std::mt19937 rng(2);
  const bytes b = random_bytes(rng, (3 << 20) + 17);
  EXPECT_LE(search(b, b).cost, 4u);
  const bytes tiny = {1, 2, 3};
  EXPECT_EQ(search(tiny, tiny).new_bytes, 0u);
}

// Insertions, deletions and moves at random places in a file of random bytes: the patch
// holds the inserted bytes and little more, wherever the rest went.
TEST_F(DeltaSearch, InsertionsDeletionsAndMovesCostTheNewBytes) {
  std::mt19937 rng(3);
  const bytes source = random_bytes(rng, 6 << 20);
  bytes target = source;
  std::uint64_t inserted = 0;
  for (int i = 0; i < 30; ++i) {
    const std::size_t at = rng() % target.size();
    const std::size_t n = 1 + rng() % 4000;
    switch (i % 3) {
      case 0:
        insert(target, at, random_bytes(rng, n));
        inserted += n;
        break;
      case 1: erase(target, at, std::min(n, target.size() - at)); break;
      default: {
        const std::size_t from = rng() % (target.size() - 100000);
        const std::size_t len = 1000 + rng() % 90000;
        const std::size_t to = rng() % target.size();
        if (to < from || to > from + len) move(target, from, len, to);
      }
    }
  }
  const rebuilding_sink got = search(source, target);
  EXPECT_LE(got.new_bytes, inserted + 64);
  EXPECT_LE(got.cost, inserted + 2000);
}

// New data that repeats itself, and a run of one byte, become copies from the target.
TEST_F(DeltaSearch, RepeatsAndRunsInsideTheTarget) {
  std::mt19937 rng(4);
  const bytes source = random_bytes(rng, 300000);
  const bytes fresh = random_bytes(rng, 70000);
  bytes target = source;
  insert(target, 1000, fresh);
  insert(target, 200000, fresh);
  insert(target, 5000, bytes(500000, 0x41));
  target.insert(target.end(), fresh.begin(), fresh.begin() + 3000);
  const rebuilding_sink got = search(source, target);
  EXPECT_LE(got.new_bytes, fresh.size() + 64);
  EXPECT_GE(got.target_copies, 3u);
  EXPECT_LE(got.cost, fresh.size() + 200);
}

// Text of few words, each change a few words in place of a few bytes: every window of
// the target stands in many places of the source, and the copies must go on where the
// change was, not anywhere the words stand too. The words a change brings stand nearby:
// it costs about half of its bytes.
TEST_F(DeltaSearch, ChangesInTextThatRepeatsItself) {
  std::mt19937 rng(11);
  std::vector<bytes> words;
  for (int i = 0; i < 50; ++i) words.push_back(random_bytes(rng, 2 + rng() % 6));
  const auto some_words = [&](std::size_t n) {
    bytes b;
    for (std::size_t i = 0; i < n; ++i) {
      const bytes& w = words[rng() % words.size()];
      b.insert(b.end(), w.begin(), w.end());
      b.push_back(' ');
    }
    return b;
  };
  const bytes source = some_words(400000);
  bytes target = source;
  std::uint64_t brought = 0;
  for (int i = 0; i < 200; ++i) {
    const std::size_t at = rng() % (target.size() - 100);
    erase(target, at, rng() % 30);
    const bytes change = some_words(5);
    insert(target, at, change);
    brought += change.size();
  }
  const rebuilding_sink got = search(source, target);
  EXPECT_LE(got.cost, brought * 55 / 100) << brought;
}

// Changes where the target's blocks of 1 MiB meet, and at the very edges of both files.
// A copy of three bytes or fewer saves nothing: the last bytes of the source after a
// change may stay new bytes.
TEST_F(DeltaSearch, ChangesAtTheEdgesOfBlocksAndFiles) {
  std::mt19937 rng(5);
  const std::size_t mib = 1 << 20;
  const bytes source = random_bytes(rng, 2 * mib + 100);
  for (const std::size_t at :
       {std::size_t{0}, mib - 20, mib - 1, mib + 3, source.size() - 3, source.size()}) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{70000}}) {
      bytes inserted = source;
      insert(inserted, at, random_bytes(rng, n));
      const rebuilding_sink got = search(source, inserted);
      EXPECT_LE(got.new_bytes, n + 3) << at << " " << n;
      if (at + n <= source.size()) {
        bytes erased = source;
        erase(erased, at, n);
        EXPECT_LE(search(source, erased).new_bytes, 3u) << at << " " << n;
      }
    }
  }
}

// A bound far below the file's size samples the source sparsely: moved stretches of a few
// KiB are still found, and the actions are right.
TEST_F(DeltaSearch, ASmallMemoryBoundSamplesTheSourceSparsely) {
  std::mt19937 rng(6);
  const bytes source = random_bytes(rng, 8 << 20);
  bytes target(source.begin() + (4 << 20), source.end());
  for (int i = 0; i < 40; ++i) {
    const std::size_t from = rng() % (source.size() - 8192);
    target.insert(target.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                  source.begin() + static_cast<std::ptrdiff_t>(from + 8192));
    insert(target, rng() % target.size(), random_bytes(rng, 100));
  }
  delta::options small;
  small.memory = 256 << 10;
  const rebuilding_sink got = search(source, target, small);
  EXPECT_LE(got.new_bytes, 40u * 100 + 40 * 2048);
}

// A sink that refuses an action stops the search at once, whichever action it is.
TEST_F(DeltaSearch, StopsWhereTheSinkRefuses) {
  std::mt19937 rng(9);
  const bytes source = random_bytes(rng, 3 << 20);
  bytes target = source;
  for (int i = 0; i < 20; ++i) insert(target, rng() % target.size(), random_bytes(rng, 50));
  for (const int refuse_at : {1, 2, 3, 10, 30}) {
    platform::file files[2];
    open_files(source, target, files);
    refusing_sink sink(refuse_at);
    const delta::outcome got =
        delta::find_actions(files[0], static_cast<std::int64_t>(source.size()), files[1],
                            static_cast<std::int64_t>(target.size()), sink);
    EXPECT_TRUE(got.stopped) << refuse_at;
    EXPECT_EQ(got.failed, -1);
    EXPECT_EQ(sink.taken, refuse_at);
  }
}

// Sizes that are not the files' (a file cut or grown after its size was taken): the
// search reads what there is and says how much, and what it hands over stays inside the
// bytes it read.
TEST_F(DeltaSearch, FilesOfOtherSizesThanGiven) {
  std::mt19937 rng(10);
  const bytes source = random_bytes(rng, (2 << 20) + 300);
  bytes target = source;
  insert(target, 1 << 20, random_bytes(rng, 4000));
  for (const std::int64_t shift : {-1000000, -5, 5, 1000000}) {
    platform::file files[2];
    open_files(source, target, files);
    rebuilding_sink sink(source);
    const delta::outcome got =
        delta::find_actions(files[0], static_cast<std::int64_t>(source.size()) + shift, files[1],
                            static_cast<std::int64_t>(target.size()) + shift, sink);
    EXPECT_EQ(got.failed, -1) << shift;
    EXPECT_EQ(sink.wrong, "") << shift;
    EXPECT_EQ(got.target_length, target.size()) << shift;
    EXPECT_EQ(got.source_length, source.size()) << shift;
    ASSERT_LE(sink.made.size(), target.size()) << shift;
    EXPECT_TRUE(std::equal(sink.made.begin(), sink.made.end(), target.begin())) << shift;
  }
}

// Pairs of one size with changes in place are walked in step, the source's bytes at the
// same place read as they are and the changed ones given as new. Where the changes go on
// for long, or the target far past the source's end, or the changes pass what the walk may
// give, the search takes over from their first byte, also from a block before the one the
// walk was in, and the target's CRC goes on from what the walk had.
TEST_F(DeltaSearch, TheWalkInStepAndWhereTheSearchTakesOver) {
  std::mt19937 rng(12);
  const std::size_t mib = 1 << 20;
  const bytes source = random_bytes(rng, 3 * mib + 100);
  const std::int64_t walked = -1;     // the walk described the whole target
  const std::int64_t somewhere = -2;  // the search took over, where it matters not
  struct change {
    std::size_t at;
    std::size_t n;
  };
  struct pair_case {
    const char* name;
    std::vector<change> changes;  // bytes flipped in place
    std::size_t kept;             // the target keeps this many bytes of the source (0: all)
    std::size_t appended;         // then this many bytes: new ones, or the source's from 1000
    bool copied;
    std::uint64_t new_bytes;  // the new bytes the actions give
    std::int64_t taken_over;  // where the search took over
  };
  std::vector<change> many;  // 40 bytes changed every 3 KiB: more than the walk gives
  for (std::size_t at = 1000; at + 40 < source.size(); at += 3072) many.push_back({at, 40});
  const std::int64_t end = static_cast<std::int64_t>(source.size());
  const pair_case cases[] = {
      {"bytes here and there",
       {{0, 1}, {5, 1}, {mib - 1, 2}, {2 * mib, 3}, {3 * mib + 99, 1}},
       0,
       0,
       false,
       8,
       walked},
      {"a stretch across the blocks' edge", {{mib - 300, 600}}, 0, 0, false, 600, walked},
      {"equal bytes inside a stretch", {{500, 10}, {512, 10}, {600, 10}}, 0, 0, false, 32, walked},
      {"a long stretch across the blocks' edge",
       {{mib - 2500, 5000}},
       0,
       0,
       false,
       5000,
       mib - 2500},
      {"a long stretch into the short last block",
       {{3 * mib - 1000, 1100}},
       0,
       0,
       false,
       1100,
       3 * mib - 1000},
      {"a long stretch at the start", {{0, 70000}}, 0, 0, false, 70000, 0},
      {"a short tail", {{7, 1}}, 0, 500, false, 501, walked},
      {"a long tail", {{7, 1}}, 0, 5000, true, 1, end},
      {"a target cut short, then a long tail", {}, 2 * mib + 10, 5000, true, 0, 2 * mib + 10},
      {"changes past what the walk gives", many, 0, 0, false, 40 * many.size(), somewhere},
  };
  for (const pair_case& c : cases) {
    bytes target(source.begin(),
                 source.begin() + static_cast<std::ptrdiff_t>(c.kept ? c.kept : source.size()));
    for (const change& ch : c.changes) {
      for (std::size_t i = ch.at; i < ch.at + ch.n; ++i) target[i] ^= 0x5A;
    }
    const bytes fresh = random_bytes(rng, c.appended);
    const bytes& tail = c.copied
                            ? bytes(source.begin() + 1000,
                                    source.begin() + 1000 + static_cast<std::ptrdiff_t>(c.appended))
                            : fresh;
    target.insert(target.end(), tail.begin(), tail.end());
    delta::outcome got;
    const rebuilding_sink made = search(source, target, {}, &got);
    EXPECT_EQ(made.new_bytes, c.new_bytes) << c.name;
    if (c.taken_over == walked) {
      EXPECT_FALSE(got.searched_from) << c.name;
    } else if (c.taken_over == somewhere) {
      EXPECT_TRUE(got.searched_from) << c.name;
    } else {
      EXPECT_EQ(got.searched_from, std::optional<std::uint64_t>(c.taken_over)) << c.name;
    }
    if (HasFailure()) return;
  }
}

// Random small pairs of every kind of edit, the source made of few byte values so that
// short matches are everywhere: the actions are right whatever they are.
TEST_F(DeltaSearch, RandomSmallPairs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t values = rng() % 4 == 0 ? 2 : 256;
    bytes source(rng() % 5000);
    for (auto& x : source) x = static_cast<unsigned char>(rng() % values);
    bytes target = source;
    const int edits = static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = target.empty() ? 0 : rng() % (target.size() + 1);
      const std::size_t n = rng() % 300;
      switch (rng() % 4) {
        case 0: insert(target, at, random_bytes(rng, n)); break;
        case 1: erase(target, at, std::min(n, target.size() - at)); break;
        case 2: insert(target, at, bytes(n, static_cast<unsigned char>(rng()))); break;
        default:
          if (at < target.size()) {
            const bytes piece(
                target.begin() + static_cast<std::ptrdiff_t>(at),
                target.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, target.size())));
            insert(target, rng() % (target.size() + 1), piece);
          }
      }
    }
    search(source, target);
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace
}  // namespace niblo
