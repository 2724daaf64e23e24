// The BPS reader: numbers in their one form, the header, and each way an action reads or
// writes where it may not, which makes the patch damaged before anything is built.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "patch/bps.hpp"
#include "patch/bps_encoder.hpp"
#include "patch/crc32.hpp"

namespace niblo {
namespace {

// Each read goes through the callback, which refuses any span whose end passes the string's size;
// the lambda holds `bytes` by reference, so the string must outlive the cursor, and `from` and
// `end` bound where the cursor itself may read.
patch_cursor cursor(const std::string& bytes, std::uint64_t from, std::uint64_t end) {
  return patch_cursor(
      [&bytes](unsigned char* to, std::size_t n, std::uint64_t at) {
        if (at + n > bytes.size()) return false;
        std::memcpy(to, bytes.data() + at, n);
        return true;
      },
      from, end);
}

// The kind goes in the low two bits and the length less one above them, so action(1, 2) packs (1
// << 2) | 1 = 5; a length of 0 would wrap, and the tests only pass lengths of 1 or more.
std::string action(int kind, std::uint64_t length) {
  return bps_number(((length - 1) << 2) | static_cast<std::uint64_t>(kind));
}

// A relative offset: its magnitude shifted left once, with the sign in the low bit, so moved(-1)
// packs 3 and moved(2) packs 4.
std::string moved(std::int64_t d) {
  const std::uint64_t abs = d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
  return bps_number((abs << 1) | (d < 0 ? 1U : 0U));
}

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A patch of the given sizes and actions, its footer's CRCs given.
std::string patch(std::uint64_t source, std::uint64_t target, const std::string& actions,
                  const std::string& metadata = "") {
  // The footer's source and target CRCs are the fixed values 1 and 2, which the header test reads
  // back; only the patch CRC over all bytes before it is real.
  std::string p = "BPS1" + bps_number(source) + bps_number(target) + bps_number(metadata.size()) +
                  metadata + actions + le32(1) + le32(2);
  return p + le32(crc32::of(p));
}

// How reading the actions of a patch ends, and what the last action said.
bps_actions::got walk(const std::string& p) {
  // The cursor ends before the footer so that no action can read into it, while the header reader
  // is handed the last 12 bytes holding the three CRCs.
  patch_cursor c = cursor(p, 0, p.size() - bps_footer);
  const std::optional<bps_header> h = read_bps_header(c, p.size(), p.substr(p.size() - 12));
  EXPECT_TRUE(h);
  if (!h) return bps_actions::got::damaged;
  bps_actions actions(c, *h, p.size() - bps_footer);
  for (bps_action a;;) {
    const bps_actions::got g = actions.next(a);
    if (g != bps_actions::got::action) return g;
    // A target read's bytes follow its action in the patch, so they are skipped for the next
    // action to be read after them.
    if (a.kind == bps_kind::target_read) c.skip(a.length);
  }
}

TEST(Bps, NumbersHaveOneFormAndReadBack) {
  // Each byte carries 7 bits, with the high bit on the last one, and a continuing byte subtracts
  // one before the next, so 128 becomes 0x00 0x80; 16511 (127 + 128 * 128) is the largest two-byte
  // value and 16512 the first three-byte one.
  EXPECT_EQ(bps_number(0), "\x80");
  EXPECT_EQ(bps_number(127), "\xFF");
  EXPECT_EQ(bps_number(128), std::string("\x00\x80", 2));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{16511},
                                std::uint64_t{16512}, std::uint64_t{1} << 63, max - 1, max}) {
    const std::string n = bps_number(v);
    patch_cursor c = cursor(n, 0, n.size());
    EXPECT_EQ(c.number(), v);
    EXPECT_EQ(c.left(), 0u);
    // With the end one byte short, the stop byte is out of reach, so the number must fail rather
    // than read partly.
    patch_cursor cut = cursor(n, 0, n.size() - 1);
    EXPECT_FALSE(cut.number());
  }
  // One past the largest: ten bytes that do not fit.
  const std::string big = std::string(9, '\x7F') + "\x81";
  patch_cursor c = cursor(big, 0, big.size());
  EXPECT_FALSE(c.number());
}

TEST(Bps, ReadsTheHeaderAndItsFooter) {
  const std::string p = patch(10, 12, action(0, 10) + action(1, 2) + "ab", "<meta/>");
  patch_cursor c = cursor(p, 0, p.size() - bps_footer);
  const std::optional<bps_header> h = read_bps_header(c, p.size(), p.substr(p.size() - 12));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->source_size, 10u);
  EXPECT_EQ(h->target_size, 12u);
  // Four magic bytes, three one-byte numbers (10, 12 and 7) and the 7 bytes of "<meta/>".
  EXPECT_EQ(h->actions_at, 4u + 3u + 7u);
  EXPECT_EQ(h->source_crc, 1u);
  EXPECT_EQ(h->target_crc, 2u);
  EXPECT_EQ(h->patch_crc, crc32::of(std::string_view(p).substr(0, p.size() - 4)));
  EXPECT_EQ(walk(p), bps_actions::got::end);
  // Metadata longer than the patch, and no magic.
  const std::string long_meta =
      "BPS1" + bps_number(1) + bps_number(1) + bps_number(99) + "x" + std::string(12, '\0');
  patch_cursor d = cursor(long_meta, 0, long_meta.size() - bps_footer);
  EXPECT_FALSE(read_bps_header(d, long_meta.size(), long_meta.substr(long_meta.size() - 12)));
  std::string other = p;
  // The magic becomes "BPS2".
  other[3] = '2';
  patch_cursor e = cursor(other, 0, other.size() - bps_footer);
  EXPECT_FALSE(read_bps_header(e, other.size(), other.substr(other.size() - 12)));
}

TEST(Bps, AnActionThatReadsOrWritesWhereItMayNotIsDamage) {
  using got = bps_actions::got;
  const struct {
    const char* what;
    std::string patch;
    got expected;
  } cases[] = {
      {"all four kinds within bounds",
       patch(
           8, 20,
           action(0, 4) + action(1, 2) + "xy" + action(2, 3) + moved(1) + action(3, 11) + moved(1)),
       got::end},
      {"a source read past the source", patch(4, 6, action(0, 6)), got::damaged},
      {"a target read past the patch", patch(4, 6, action(1, 6) + "abc"), got::damaged},
      {"a source copy before the start", patch(4, 2, action(2, 2) + moved(-1)), got::damaged},
      {"a source copy past the end", patch(4, 3, action(2, 3) + moved(2)), got::damaged},
      {"a source copy from the end", patch(4, 1, action(2, 1) + moved(4)), got::damaged},
      {"a target copy of nothing written", patch(4, 2, action(3, 2) + moved(0)), got::damaged},
      {"a target copy from the current offset", patch(4, 3, action(0, 1) + action(3, 2) + moved(1)),
       got::damaged},
      {"a target copy just behind repeats", patch(4, 9, action(0, 1) + action(3, 8) + moved(0)),
       got::end},
      {"a write past the target", patch(4, 3, action(0, 4)), got::damaged},
      {"a target shorter than its size", patch(4, 5, action(0, 4)), got::damaged},
      {"an action cut short", patch(4, 4, action(0, 4) + "\x01"), got::damaged},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.patch), c.expected) << c.what;
}

// The target a patch builds from `source`, its actions done in turn; empty when the patch
// is refused.
std::string build(const std::string& source, const std::string& p) {
  patch_cursor c = cursor(p, 0, p.size() - bps_footer);
  const std::optional<bps_header> h = read_bps_header(c, p.size(), p.substr(p.size() - 12));
  // A patch whose own CRC does not match is refused before any action is built.
  if (!h || h->patch_crc != crc32::of(std::string_view(p).substr(0, p.size() - 4))) return {};
  bps_actions actions(c, *h, p.size() - bps_footer);
  std::string target;
  for (bps_action a;;) {
    const bps_actions::got g = actions.next(a);
    if (g == bps_actions::got::end) return target;
    if (g != bps_actions::got::action) return {};
    for (std::uint64_t i = 0; i < a.length; ++i) {
      switch (a.kind) {
        case bps_kind::source_read:
        // Both source kinds index the source at a.from plus the step.
        case bps_kind::source_copy: target += source[a.from + i]; break;
        // The literal comes from the same cursor the actions read, so taking it moves the actions
        // past it.
        case bps_kind::target_read: target += static_cast<char>(*c.byte()); break;
        // The target grows within this loop, so a copy that overlaps what it writes repeats its
        // bytes.
        case bps_kind::target_copy: target += target[a.from + i]; break;
      }
    }
  }
}

TEST(BpsEncoder, WritesEveryKindOfActionThatReadsBack) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // The source is never empty, so the source copy's range below is never zero.
    std::string source(1 + rng() % 300, '\0');
    for (char& ch : source) ch = static_cast<char>(rng());
    std::string p;
    bps_encoder e([&p](std::string_view b) {
      p += b;
      return true;
    });
    std::string target;
    const std::size_t target_size = rng() % 2000;
    // The actions first, as the target they describe, then the patch of them.
    std::vector<std::pair<int, std::pair<std::uint64_t, std::uint64_t>>> steps;
    while (target.size() < target_size) {
      // The last step is clipped to what the target still lacks.
      const std::uint64_t n = std::min<std::uint64_t>(1 + rng() % 100, target_size - target.size());
      const int kind = static_cast<int>(rng() % 4);
      // A source read copies the source at the target's own offset, so it is chosen only where
      // that span lies in the source.
      if (kind == 0 && target.size() + n <= source.size()) {
        steps.push_back({0, {target.size(), n}});
        target += source.substr(target.size(), n);
      } else if (kind == 2 && n <= source.size()) {
        const std::uint64_t from = rng() % (source.size() - n + 1);
        steps.push_back({2, {from, n}});
        target += source.substr(from, n);
      } else if (kind == 3 && !target.empty()) {
        // `from` may lie fewer than n bytes behind the end, which makes an overlapping copy that
        // repeats bytes.
        const std::uint64_t from = rng() % target.size();
        steps.push_back({3, {from, n}});
        for (std::uint64_t i = 0; i < n; ++i) target += target[from + i];
      } else {
        // `from` is the target offset, so the literal is taken back out of `target` when the step
        // is written.
        steps.push_back({1, {target.size(), n}});
        for (std::uint64_t i = 0; i < n; ++i) target += static_cast<char>(rng());
      }
    }
    // Even rounds carry no metadata and odd rounds carry "meta", so both header forms are read
    // back.
    ASSERT_TRUE(e.begin(source.size(), target.size(), round % 2 == 0 ? "" : "meta"));
    for (const auto& [kind, span] : steps) {
      const auto [from, n] = span;
      const bool written = kind == 0   ? e.source_read(n)
                           : kind == 1 ? e.target_read(std::string_view(target).substr(from, n))
                           : kind == 2 ? e.source_copy(from, n)
                                       : e.target_copy(from, n);
      ASSERT_TRUE(written);
    }
    ASSERT_TRUE(e.finish(crc32::of(source), crc32::of(target)));
    EXPECT_EQ(build(source, p), target) << round;
    // The actions described must add up to exactly the target's length.
    EXPECT_EQ(e.described(), target.size());
  }
}

}  // namespace
}  // namespace niblo
