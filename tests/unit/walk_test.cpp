// The block-reading walk against a plain model of the walk that reads one block per
// position: on many random small files, values (with wildcard bytes and halves, caseless or
// exact, and to values that keep halves of the match),
// offsets, counters and read sizes (small read sizes put block boundaries everywhere), the
// matches acted on and the patched copy must be the same. Every case runs over each
// kernel of the finder the machine can run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_params.hpp"
#include "scratch_dir.hpp"
#include "search/walk.hpp"
#include "values/codec.hpp"
#include "values/finder.hpp"
#include "values/hex.hpp"
#include "walk_model.hpp"

namespace niblo {
namespace {

using namespace walk_model;

using finder_kernel_test = kernel_test<pin_finder_kernel>;

const auto finder_kernels = ::testing::Values(kernel::portable, kernel::sse2, kernel::avx2);

// A mask that leaves something out: a wildcard byte or either half.
template <typename Pick>
unsigned char any_mask(Pick& pick) {
  static constexpr unsigned char masks[] = {0x00, 0xF0, 0x0F};
  return masks[pick(3)];
}

class WalkTest : public finder_kernel_test {
 protected:
  void SetUp() override {
    finder_kernel_test::SetUp();
    if (IsSkipped()) return;
    dir_ = niblo_test::make_scratch_dir("niblo-walk");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    finder_kernel_test::TearDown();
  }

  std::string write_source(const walk_case& c) {
    const std::string path = (dir_ / "source").string();
    // A new file each time: rewriting a truncated one makes some file systems flush it.
    std::filesystem::remove(path);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(c.data.data()),
            static_cast<std::streamsize>(c.data.size()));
    return path;
  }

  // The walk from the start of src, which stays open for the case's walks: opening it for
  // each would cost more than the walk itself where the system is emulated.
  walk_result real_walk(platform::file& src, const walk_case& c, std::size_t read_size, bool rest,
                        walk_outcome& outcome) {
    EXPECT_TRUE(src.seek(0));
    std::optional<caseless_finder> finder;
    walk_rules rules;
    rules.block_len = c.len;
    if (c.value) {
      finder.emplace(c.value->data(), c.len, c.mask, c.exact);
      // A value of wildcards only needs no finder: the engine walks it as no value at all.
      if (!finder->matches_anything()) rules.finder = &*finder;
    }
    rules.has_offset = c.has_offset;
    if (c.has_offset) rules.offset = walk_offset(offset_position(c.offset_text));
    rules.has_counter = c.has_counter;
    rules.counter = c.counter;
    rules.read_size = read_size;
    walk_result r;
    recorder rec(r, c.to, c.to_mask, rest);
    outcome = run_walk(src, rules, rec);
    return r;
  }

  std::filesystem::path dir_;
};

std::string describe(const walk_case& c, std::size_t read_size) {
  std::string s = "data=" + bytes_to_hex(c.data.data(), c.data.size()) +
                  " len=" + std::to_string(c.len) +
                  " value=" + (c.value ? bytes_to_hex(c.value->data(), c.value->size()) : "none");
  if (!c.mask.empty()) s += " mask=" + bytes_to_hex(c.mask.data(), c.mask.size());
  if (!c.to_mask.empty()) s += " to_mask=" + bytes_to_hex(c.to_mask.data(), c.to_mask.size());
  if (c.exact) s += " exact";
  if (c.has_offset) s += " offset='" + c.offset_text + "'";
  if (c.has_counter) s += " counter=" + std::to_string(c.counter);
  return s + " read_size=" + std::to_string(read_size);
}

TEST_P(WalkTest, BlockWalkActsExactlyAsThePositionByPositionWalk) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Few distinct bytes, so that matches, near-matches and back-to-back runs are common;
  // '@' and '`', 0xC1 and 0xE1 differ in the bit that tells a letter's case apart but are
  // not letters, and must not match each other.
  const unsigned char alphabet[] = {'a', 'A', 'b', 'B', '@', '`', 0xC1, 0xE1, 0x00, 'z'};
  for (int iter = 0; iter < 20000; ++iter) {
    walk_case c;
    const std::size_t size = pick(8) == 0 ? 64 + pick(300) : pick(40);
    const std::size_t letters = 2 + pick(sizeof alphabet - 1);
    for (std::size_t i = 0; i < size; ++i) c.data.push_back(alphabet[pick(letters)]);
    c.len = 1 + pick(pick(6) == 0 ? 20 : 4);
    if (pick(6) != 0) {
      bytes v;
      // Mostly a piece of the file itself with its letters' case flipped at random.
      for (std::size_t i = 0; i < c.len; ++i) {
        unsigned char b = alphabet[pick(letters)];
        if (!c.data.empty() && pick(3) != 0) b = c.data[(i + pick(c.data.size())) % c.data.size()];
        if (((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) && pick(2) != 0) b ^= 0x20;
        v.push_back(b);
      }
      c.value = v;
      // Now and then wildcard bytes and halves, and now and then exact bytes.
      if (pick(3) == 0) {
        for (std::size_t i = 0; i < c.len; ++i)
          c.mask.push_back(pick(3) == 0 ? any_mask(pick) : 0xFF);
      }
      c.exact = pick(4) == 0;
    }
    c.has_offset = pick(2) == 0;
    if (c.has_offset) {
      const std::int64_t at = static_cast<std::int64_t>(pick(size + 4));
      std::string t = lower_hex(at);
      switch (pick(6)) {
        case 0:
          for (char& ch : t) ch = static_cast<char>(std::toupper(ch));
          break;
        case 1: t = "g" + t; break;  // not hex: never arms
        case 2:
          if (pick(4) == 0) t.clear();
          break;
        default: break;
      }
      c.offset_text = t;
    }
    c.has_counter = pick(2) == 0;
    if (c.has_counter) c.counter = static_cast<std::int32_t>(pick(5));
    for (std::size_t i = pick(4); i > 0; --i) c.to.push_back(static_cast<unsigned char>('0' + i));
    // A to value with wildcard halves and bytes where the value has a byte to keep them from.
    if (c.value && pick(3) == 0) {
      for (std::size_t i = 0; i < c.to.size(); ++i) {
        c.to_mask.push_back(i < c.len && pick(2) == 0 ? any_mask(pick) : 0xFF);
      }
    }

    const walk_result want = model_walk(c);
    platform::file src;
    ASSERT_TRUE(src.open(write_source(c), platform::open_mode::read));
    // The program's own read size now and then; the boundaries lie in the small ones.
    const std::size_t read_sizes[] = {1 + pick(2 * c.len + 3), 1 + pick(64),
                                      iter % 8 == 0 ? std::size_t{1} << 20 : 4096};
    for (std::size_t read_size : read_sizes) {
      for (bool rest : {true, false}) {
        walk_outcome outcome;
        const walk_result got = real_walk(src, c, read_size, rest, outcome);
        ASSERT_EQ(outcome.end, walk_end::ok);
        ASSERT_EQ(got.acted, want.acted) << describe(c, read_size);
        ASSERT_EQ(outcome.match_count, static_cast<std::int64_t>(want.acted.size()));
        if (!want.acted.empty()) {
          ASSERT_EQ(outcome.last_match_pos, want.acted.back());
        }
        if (rest) {
          ASSERT_EQ(got.copy, want.copy) << describe(c, read_size);
        }
      }
    }
  }
}

// Files of several blocks of the smallest size that is read on two threads: each block
// then comes with the reading thread's first match in it, and the walk must act as it
// does alone. Matches sit on and around every block boundary (where the kept bytes of one
// block and the start of the next make a match together), back to back, and now and then
// nowhere at all.
TEST_P(WalkTest, WalkOnTwoThreadsActsAsThePositionByPositionWalk) {
  constexpr std::size_t block = std::size_t{64} << 10;
  std::mt19937_64 rng(20261213);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int iter = 0; iter < 24; ++iter) {
    walk_case c;
    const std::size_t blocks = 2 + pick(5);
    const std::size_t size = blocks * block + (pick(2) == 0 ? 0 : pick(block));
    c.data.assign(size, 'q');
    c.len = 1 + pick(pick(3) == 0 ? 40 : 6);
    bytes v(c.len);
    for (auto& b : v) b = static_cast<unsigned char>('a' + pick(3));
    c.value = v;
    c.exact = pick(4) == 0;
    if (pick(3) == 0) {
      for (std::size_t i = 0; i < c.len; ++i) {
        c.mask.push_back(i != 0 && pick(4) == 0 ? any_mask(pick) : 0xFF);
      }
    }
    const auto put = [&](std::size_t at) {
      for (std::size_t i = 0; i < c.len && at + i < size; ++i) {
        const unsigned char b = v[i];
        c.data[at + i] = pick(2) == 0 ? static_cast<unsigned char>(b ^ 0x20) : b;
      }
    };
    if (pick(6) != 0) {
      for (std::size_t k = 1; k <= blocks; ++k) {
        // Starting in the last len bytes of a block, on its first byte, and a pair.
        put(k * block - 1 - pick(c.len));
        if (pick(2) == 0) put(k * block);
        if (pick(3) == 0) {
          const std::size_t at = (k - 1) * block + pick(block);
          put(at);
          put(at + c.len);
        }
      }
    }
    c.has_offset = pick(4) == 0;
    if (c.has_offset) c.offset_text = lower_hex(static_cast<std::int64_t>(pick(size)));
    c.has_counter = pick(3) == 0;
    if (c.has_counter) c.counter = static_cast<std::int32_t>(pick(6));
    c.to = {'!', '!'};
    if (pick(3) == 0) c.to_mask = {0xF0, static_cast<unsigned char>(c.len > 1 ? 0x00 : 0xFF)};

    const walk_result want = model_walk(c);
    platform::file src;
    ASSERT_TRUE(src.open(write_source(c), platform::open_mode::read));
    for (bool rest : {true, false}) {
      walk_outcome outcome;
      const walk_result got = real_walk(src, c, block, rest, outcome);
      ASSERT_EQ(outcome.end, walk_end::ok);
      ASSERT_EQ(got.acted, want.acted) << "iteration " << iter;
      if (rest) {
        ASSERT_TRUE(got.copy == want.copy) << "iteration " << iter;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, WalkTest, finder_kernels, kernel_test_name());

class CaselessFinder : public finder_kernel_test {};

// The finder alone on longer buffers, where the sixteen-, thirty-two- and sixty-four-byte
// rounds run, against a plain scan from every start.
TEST_P(CaselessFinder, FindsTheFirstStartFromEveryPosition) {
  std::mt19937_64 rng(7);
  const unsigned char alphabet[] = {'x', 'X', 'y', '@', '`', 0xC1, 0xE1, '9'};
  for (int iter = 0; iter < 400; ++iter) {
    bytes hay(static_cast<std::size_t>(rng() % 200));
    const std::size_t letters = 2 + rng() % (sizeof alphabet - 1);
    for (auto& b : hay) b = alphabet[rng() % letters];
    bytes needle(1 + rng() % 40);
    for (auto& b : needle) b = alphabet[rng() % letters];
    if (rng() % 2 && hay.size() >= needle.size()) {
      const std::size_t at = rng() % (hay.size() - needle.size() + 1);
      for (std::size_t i = 0; i < needle.size(); ++i) {
        unsigned char b = needle[i];
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 0x20);
        hay[at + i] = b;
      }
    }
    const caseless_finder f(needle.data(), needle.size());
    for (std::size_t from = 0; from <= hay.size(); ++from) {
      std::size_t want = caseless_finder::npos;
      for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (same_bytes_nocase(hay.data() + i, needle.data(), needle.size())) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(f.find(hay.data(), hay.size(), from), want);
    }
  }
}

// Every start of the needle, by the plain definition.
std::vector<std::size_t> model_starts(const bytes& hay, const bytes& needle) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (same_bytes_nocase(hay.data() + i, needle.data(), needle.size())) starts.push_back(i);
  }
  return starts;
}

// Every start the finder gives in `hay`, padded in front (0 to 69 bytes) and behind with
// dots, which no needle of the tables holds, at several distances from an aligned
// address, must be `starts`. The buffer ends where its allocation ends.
void expect_starts_padded(const caseless_finder& f, const std::string& hay_text,
                          const std::vector<std::size_t>& starts, const std::string& what) {
  const std::size_t tails[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  for (std::size_t front = 0; front < 70; ++front) {
    for (std::size_t back : tails) {
      for (std::size_t align : {0u, 5u, 16u, 31u}) {
        const std::size_t n = front + hay_text.size() + back;
        bytes buf(align + n, '.');
        std::copy(hay_text.begin(), hay_text.end(),
                  buf.begin() + static_cast<std::ptrdiff_t>(align + front));
        const unsigned char* hay = buf.data() + align;
        std::vector<std::size_t> got;
        for (std::size_t at = f.find(hay, n, 0); at != caseless_finder::npos;
             at = f.find(hay, n, at + 1)) {
          got.push_back(at - front);
        }
        ASSERT_EQ(got, starts) << what << " front " << front << " back " << back << " align "
                               << align;
      }
    }
  }
}

// Small cases, each padded in front and behind with bytes no needle holds, so that its
// matches fall at every place of the vector rounds and of the plain loop behind them, and
// placed at several distances from an aligned address. The haystack ends where its
// allocation ends: a load past the end shows under AddressSanitizer.
TEST_P(CaselessFinder, FindsEveryMatchPaddedToManyLengthsAndAlignments) {
  using namespace std::string_literals;
  struct finder_case {
    std::string hay;
    std::string needle;
    std::vector<std::size_t> starts;  // every start, overlapping ones too
  };
  std::vector<finder_case> cases = {
      {"a", "A", {0}},
      {"zZ", "z", {0, 1}},
      {"xAbCx", "abc", {1}},
      {"aaaa", "aA", {0, 1, 2}},
      {"abXab", "AB", {0, 3}},
      {"ab", "abc", {}},
      // The first and the last byte agree, the middle does not.
      {"aXXb aYYb", "ayyb", {5}},
      // Bytes that differ only in the bit that tells a letter's case apart, but are not
      // letters, never match each other.
      {"@`", "`", {1}},
      {"[{", "[", {0}},
      {"\xC1\xE1", "\xE1", {1}},
      {"\xDF\xFF", "\xFF", {1}},
      {"\0\0a\0"s, "\0A"s, {1}},
  };
  // Needles about the widths of the rounds, each behind a near miss that passes the
  // two-byte filter and fails the full compare.
  for (std::size_t n : {15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 79u}) {
    std::string needle;
    for (std::size_t i = 0; i < n; ++i) needle += static_cast<char>('a' + i % 26);
    std::string upper = needle;
    for (char& ch : upper) ch = static_cast<char>(ch - 0x20);
    std::string near = upper;
    near[n / 2] = '-';
    cases.push_back({near + upper, needle, {n}});
  }
  for (const auto& c : cases) {
    const bytes needle(c.needle.begin(), c.needle.end());
    ASSERT_EQ(model_starts(bytes(c.hay.begin(), c.hay.end()), needle), c.starts)
        << "the table's own case '" << c.hay << "'";
    const caseless_finder f(needle.data(), needle.size());
    expect_starts_padded(f, c.hay, c.starts, "needle '" + c.needle + "'");
  }
}

// The same padding for values with wildcard bytes and halves and exact bytes: the filter
// stands on the bytes that give the most bits wherever they are, and a byte with a
// wildcard half matches only the bytes with its other half, never without regard to case.
TEST_P(CaselessFinder, FindsEveryMaskedAndExactMatchPaddedToManyLengthsAndAlignments) {
  struct masked_case {
    std::string hay;
    std::string needle;
    std::string mask;  // '?' a wildcard byte, '<' the high half given ("7?"), '>' the low
    bool exact;
    std::vector<std::size_t> starts;
  };
  std::vector<masked_case> cases = {
      {"aXb aYb", "a_b", ".?.", false, {0, 4}},
      {"_ab _AB", "_ab", "?..", true, {0}},
      {"ab_ AB_", "ab_", "..?", false, {0, 4}},
      {"aB Ab", "aB", "..", true, {0}},
      {"@`", "`", ".", true, {1}},
      // "4?" finds '@' and 'A', not '`' or 'a', though the search folds letters.
      {"@A`a", "A", "<", false, {0, 1}},
      // "?1" finds every byte whose low half is 1.
      {"Aa\xC1\x01", "\x01", ">", false, {0, 1, 2, 3}},
      // "7?03": 't' (74) and 7F before 03, never 'T' (54).
      {"t\x03T\x03\x7F\x03", "\x70\x03", "<.", false, {0, 4}},
      // Halves only: both anchors are half bytes.
      {"tA Ta ta", "tA", "<>", false, {0, 6}},
      // A whole byte anchors, though a half byte comes first and last.
      {"q4q X4X", "p4p", "<.<", true, {0}},
  };
  // Wildcards and halves at both ends of values about the widths of the rounds: the
  // anchors stand one byte in from each end, or on the half bytes at the ends.
  for (std::size_t n : {16u, 17u, 32u, 33u, 64u, 65u, 79u}) {
    std::string needle;
    for (std::size_t i = 0; i < n; ++i) needle += static_cast<char>('a' + i % 26);
    std::string near = needle;
    near[n / 2] = '-';
    for (const char* ends : {"??", "<>", "><"}) {
      std::string mask(n, '.');
      mask.front() = ends[0];
      mask.back() = ends[1];
      cases.push_back({near + needle, needle, mask, true, {n}});
    }
    std::string halves(n, '<');
    cases.push_back({near + needle, needle, halves, false, {n}});
  }
  for (const auto& c : cases) {
    const bytes needle(c.needle.begin(), c.needle.end());
    bytes mask;
    for (char m : c.mask)
      mask.push_back(m == '?' ? 0x00 : m == '<' ? 0xF0 : m == '>' ? 0x0F : 0xFF);
    std::vector<std::size_t> plain;
    for (std::size_t i = 0; i + needle.size() <= c.hay.size(); ++i) {
      const auto* at = reinterpret_cast<const unsigned char*>(c.hay.data()) + i;
      if (plain_match(at, needle, mask, c.exact)) plain.push_back(i);
    }
    ASSERT_EQ(plain, c.starts) << "the table's own case '" << c.hay << "' mask " << c.mask;
    const caseless_finder f(needle.data(), needle.size(), mask, c.exact);
    expect_starts_padded(f, c.hay, c.starts, "needle '" + c.needle + "' mask " + c.mask);
  }
}

// A mask per byte: whole bytes mostly, now and then a wildcard byte or half.
bytes random_masks(std::mt19937_64& rng, std::size_t n, unsigned kind) {
  static constexpr unsigned char masks[] = {0xFF, 0x00, 0xF0, 0x0F};
  bytes mask(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char some = masks[1 + rng() % 3];
    mask[i] = kind == 0        ? 0x00
              : kind == 1      ? (i == 0 || i + 1 == n ? some : 0xFF)
              : kind == 2      ? some
              : rng() % 3 == 0 ? masks[rng() % 4]
                               : 0xFF;
  }
  return mask;
}

// The same with wildcard bytes and halves anywhere in the value (first, last, all of them)
// and with exact bytes: the filter is anchored on the bytes that give the most bits, and no
// load or compare may reach past the buffer (the buffer here ends at an allocation's end).
TEST_P(CaselessFinder, WildcardsAndExactBytesFromEveryPosition) {
  std::mt19937_64 rng(11);
  const unsigned char alphabet[] = {'x', 'X', 'y', '@', '`', 0xC1, 0xE1, '9', 'H', 'h'};
  for (int iter = 0; iter < 800; ++iter) {
    const std::size_t size = static_cast<std::size_t>(rng() % 300);
    const std::size_t letters = 2 + rng() % (sizeof alphabet - 1);
    std::unique_ptr<unsigned char[]> hay(new unsigned char[size == 0 ? 1 : size]);
    for (std::size_t i = 0; i < size; ++i) hay[i] = alphabet[rng() % letters];
    bytes needle(1 + rng() % 40);
    for (auto& b : needle) b = alphabet[rng() % letters];
    const unsigned kind = static_cast<unsigned>(rng() % 6);
    const bytes mask = random_masks(rng, needle.size(), kind);
    const bool exact = rng() % 2 == 0;
    if (rng() % 2 && size >= needle.size()) {
      const std::size_t at = static_cast<std::size_t>(rng() % (size - needle.size() + 1));
      for (std::size_t i = 0; i < needle.size(); ++i) {
        hay[at + i] = static_cast<unsigned char>((needle[i] & mask[i]) | (hay[at + i] & ~mask[i]));
      }
    }
    const caseless_finder f(needle.data(), needle.size(), mask, exact);
    EXPECT_EQ(f.matches_anything(),
              std::all_of(mask.begin(), mask.end(), [](unsigned char m) { return m == 0; }));
    for (std::size_t from = 0; from <= size; ++from) {
      std::size_t want = caseless_finder::npos;
      for (std::size_t i = from; i + needle.size() <= size; ++i) {
        if (plain_match(hay.get() + i, needle, mask, exact)) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(f.find(hay.get(), size, from), want)
          << "size=" << size << " from=" << from << " len=" << needle.size() << " exact=" << exact
          << " kind=" << kind << " mask=" << bytes_to_hex(mask.data(), mask.size());
    }
  }
}

// Cased bytes (a wide value's bytes that only look like letters) match only themselves
// while the letters around them still match either case: on every kernel, with the
// filter anchored on a cased byte or a folding one, against the plain rule.
TEST_P(CaselessFinder, CasedBytesMatchOnlyThemselvesFromEveryPosition) {
  std::mt19937_64 rng(13);
  const unsigned char alphabet[] = {'A', 'a', 0x00, 0x01, 'N', 'n', '@', 0xC1};
  for (int iter = 0; iter < 600; ++iter) {
    const std::size_t size = static_cast<std::size_t>(rng() % 300);
    std::unique_ptr<unsigned char[]> hay(new unsigned char[size == 0 ? 1 : size]);
    for (std::size_t i = 0; i < size; ++i) hay[i] = alphabet[rng() % sizeof alphabet];
    bytes needle(1 + rng() % 40);
    for (auto& b : needle) b = alphabet[rng() % sizeof alphabet];
    std::vector<bool> cased(needle.size());
    for (std::size_t i = 0; i < needle.size(); ++i) cased[i] = rng() % 2 == 0;
    const bytes mask = random_masks(rng, needle.size(), 5);
    if (rng() % 2 && size >= needle.size()) {
      // The value with every letter's case flipped: found only where no cased letter is.
      const std::size_t at = static_cast<std::size_t>(rng() % (size - needle.size() + 1));
      for (std::size_t i = 0; i < needle.size(); ++i) {
        const unsigned char b = needle[i];
        const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
        hay[at + i] = letter && rng() % 2 ? static_cast<unsigned char>(b ^ 0x20) : b;
      }
    }
    const caseless_finder f(needle.data(), needle.size(), mask, false, cased);
    for (std::size_t from = 0; from <= size; ++from) {
      std::size_t want = caseless_finder::npos;
      for (std::size_t i = from; i + needle.size() <= size; ++i) {
        if (plain_match(hay.get() + i, needle, mask, false, cased)) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(f.find(hay.get(), size, from), want)
          << "size=" << size << " from=" << from << " len=" << needle.size();
    }
  }
}

// A wide U+0141 (41 01) is not found in U+0161 (61 01), nor a wide 'A' (41 00) in U+4100
// read one byte off; a wide 'a' still finds 'A'.
TEST_P(CaselessFinder, AWideValueFoldsOnlyItsAsciiLetters) {
  const bytes hay = {0x61, 0x01, 0x41, 0x01, 0x41, 0x00, 0x00, 0x61};
  const bytes stroke = {0x41, 0x01};
  const caseless_finder l(stroke.data(), stroke.size(), {}, false, {true, true});
  EXPECT_EQ(l.find(hay.data(), hay.size(), 0), 2u);
  const bytes a = {0x61, 0x00};
  const caseless_finder f(a.data(), a.size(), {}, false, {false, true});
  EXPECT_EQ(f.find(hay.data(), hay.size(), 0), 4u);
  EXPECT_EQ(f.find(hay.data(), hay.size(), 5), caseless_finder::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernels, CaselessFinder, finder_kernels, kernel_test_name());

}  // namespace
}  // namespace niblo
