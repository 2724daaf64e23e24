// IPS patches: the reader (records, run-length records, the size to cut to, each way a
// patch is damaged), the parts of overlapping records a result shows against writing the
// records in turn, and the writer against the reader on random files, the records around
// the offset "EOF" spells included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "patch/ips.hpp"

namespace niblo {
namespace {

std::string be(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string record(std::uint32_t offset, std::string_view bytes) {
  return be(offset, 3) + be(static_cast<std::uint32_t>(bytes.size()), 2) + std::string(bytes);
}

std::string run_record(std::uint32_t offset, std::uint32_t count, char value) {
  return be(offset, 3) + be(0, 2) + be(count, 2) + std::string(1, value);
}

ips_contents read_ips(std::string_view patch, std::size_t piece = 1000) {
  ips_reader reader;
  for (std::size_t at = 0; at < patch.size(); at += piece) {
    if (!reader.read(patch.substr(at, piece))) break;
  }
  return reader.finish();
}

// The result of a patch as writing its records in turn makes it.
std::string apply_in_turn(std::string file, std::string_view patch) {
  const ips_contents p = read_ips(patch);
  EXPECT_EQ(p.fault, ips_fault::none);
  for (const ips_record& r : p.records) {
    if (file.size() < std::size_t{r.offset} + r.length) file.resize(r.offset + r.length, '\0');
    for (std::size_t i = 0; i < r.length; ++i) {
      file[r.offset + i] = r.run != 0 ? static_cast<char>(r.value) : patch[r.at + i];
    }
  }
  if (p.cut) file.resize(*p.cut, '\0');
  return file;
}

// The same made from the parts the result shows, over the source grown or cut to the
// result's size.
std::string apply_parts(std::string file, std::string_view patch) {
  ips_contents p = read_ips(patch);
  file.resize(ips_result_size(p, file.size()), '\0');
  const edit_list<ips_record> parts = visible_parts(p.records);
  std::uint64_t last_end = 0;
  for (const ips_record& r : parts) {
    EXPECT_GE(r.offset, last_end);
    last_end = std::uint64_t{r.offset} + r.length;
    for (std::size_t i = 0; i < r.length && r.offset + i < file.size(); ++i) {
      file[r.offset + i] = r.run != 0 ? static_cast<char>(r.value) : patch[r.at + i];
    }
  }
  return file;
}

TEST(Ips, ReadsRecordsRunsAndTheCut) {
  const std::string patch = "PATCH" + record(2, "ab") + run_record(0x10, 300, 'z') +
                            record(0, "q") + "EOF" + be(0x123456, 3);
  for (const std::size_t piece : {1U, 2U, 7U, 1000U}) {
    const ips_contents p = read_ips(patch, piece);
    ASSERT_EQ(p.fault, ips_fault::none);
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(p.records[0].offset, 2u);
    EXPECT_EQ(p.records[0].length, 2u);
    EXPECT_EQ(patch.substr(p.records[0].at, 2), "ab");
    EXPECT_EQ(p.records[1].run, 1);
    EXPECT_EQ(p.records[1].length, 300u);
    EXPECT_EQ(p.records[1].value, 'z');
    ASSERT_TRUE(p.cut);
    EXPECT_EQ(*p.cut, 0x123456u);
  }
  EXPECT_FALSE(read_ips("PATCH" + record(1, "x") + "EOF").cut);
  EXPECT_EQ(read_ips("PATCHEOF" + be(5, 3)).fault, ips_fault::none);
}

TEST(Ips, RefusesAPatchCutShortOrWithoutItsEnd) {
  const std::string whole = "PATCH" + record(2, "abc") + "EOF";
  for (std::size_t n = 5; n < whole.size(); ++n) {
    EXPECT_EQ(read_ips(whole.substr(0, n)).fault, ips_fault::damaged) << n;
  }
  EXPECT_EQ(read_ips(whole + "x").fault, ips_fault::damaged);
  EXPECT_EQ(read_ips(whole + "xy").fault, ips_fault::damaged);
  EXPECT_EQ(read_ips(whole + "xyzw").fault, ips_fault::damaged);
  EXPECT_EQ(read_ips("PATCX" + record(2, "abc") + "EOF").fault, ips_fault::damaged);
  EXPECT_EQ(read_ips("PATCHEOF").fault, ips_fault::no_edit);
  EXPECT_TRUE(read_ips(whole.substr(0, 9)).records.empty());
}

TEST(Ips, OverlappingRecordsShowTheLaterOneAsWritingThemInTurnDoes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string patch = "PATCH";
    const int records = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < records; ++i) {
      const auto offset = static_cast<std::uint32_t>(rng() % 200);
      const std::size_t length = rng() % 40;
      if (rng() % 3 == 0) {
        patch += run_record(offset, static_cast<std::uint32_t>(length), static_cast<char>('A' + i));
      } else {
        std::string bytes;
        for (std::size_t k = 0; k < length + 1; ++k) bytes.push_back(static_cast<char>('a' + i));
        patch += record(offset, bytes);
      }
    }
    patch += "EOF";
    if (rng() % 4 == 0) patch += be(static_cast<std::uint32_t>(rng() % 260), 3);
    const std::string source(static_cast<std::size_t>(1 + rng() % 220), '.');
    EXPECT_EQ(apply_parts(source, patch), apply_in_turn(source, patch)) << round;
  }
}

// Writes a patch with ips_writer of every byte of `b` that differs from `a` and of its
// tail, as patch: does.
std::string write_ips(const std::string& a, const std::string& b, std::uint64_t* records) {
  std::string out;
  ips_writer w(
      [&out](std::string_view bytes) {
        out += bytes;
        return true;
      },
      [&b](std::uint32_t at) -> std::optional<unsigned char> {
        return static_cast<unsigned char>(b[at]);
      });
  EXPECT_TRUE(w.begin());
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i >= a.size() || a[i] != b[i]) {
      EXPECT_TRUE(w.add(static_cast<std::uint32_t>(i), static_cast<unsigned char>(b[i])));
    }
  }
  std::optional<std::uint32_t> cut;
  if (b.size() < a.size()) cut = static_cast<std::uint32_t>(b.size());
  EXPECT_TRUE(w.finish(cut));
  if (records != nullptr) *records = w.records();
  return out;
}

TEST(Ips, WritesWhatItReadsBackWithRunsAndNoRecordAtTheOffsetEofSpells) {
  std::mt19937 rng(11);
  const std::size_t base = ips_eof_offset - 70000;
  for (int round = 0; round < 40; ++round) {
    std::string a(140000, '\0');
    for (char& c : a) c = static_cast<char>(rng() % 3);
    std::string b = a;
    // Stretches of new bytes, runs of one value among them, some of them at "EOF".
    for (int k = 0; k < 30; ++k) {
      std::size_t at = rng() % a.size();
      if (k < 3) at = ips_eof_offset - base - rng() % 12;
      const std::size_t len = 1 + rng() % (k % 5 == 0 ? 70000 : 40);
      const char fill = static_cast<char>(3 + rng() % 2);
      for (std::size_t i = at; i < std::min(b.size(), at + len); ++i) {
        b[i] = rng() % 4 == 0 ? static_cast<char>(3 + rng() % 250) : fill;
      }
    }
    if (round % 3 == 1) b.resize(b.size() - rng() % 1000);
    if (round % 3 == 2) b.append(rng() % 1000, '\x05');
    // The files as they lie in a larger one, so that "EOF" falls inside them.
    const std::string big_a = std::string(base, 'x') + a;
    const std::string big_b = std::string(base, 'x') + b;
    std::uint64_t records = 0;
    const std::string patch = write_ips(big_a, big_b, &records);
    ASSERT_EQ(apply_in_turn(big_a, patch), big_b) << round;
    ips_contents p = read_ips(patch);
    EXPECT_EQ(p.records.size(), records);
    for (const ips_record& r : p.records) {
      EXPECT_NE(r.offset, ips_eof_offset);
      EXPECT_GT(r.length, 0u);
      // A run of nine or more of one value inside a written run is a run-length record.
      if (r.run == 0) {
        std::size_t same = 1;
        for (std::size_t i = 1; i < r.length; ++i) {
          same = patch[r.at + i] == patch[r.at + i - 1] ? same + 1 : 1;
          EXPECT_LT(same, 9u) << round;
        }
      }
    }
  }
}

TEST(Ips, AResultOfNoRecordsIsTheSourceCut) {
  std::uint64_t records = 0;
  const std::string patch = write_ips("abcdef", "abc", &records);
  EXPECT_EQ(patch, "PATCHEOF" + be(3, 3));
  EXPECT_EQ(records, 0u);
}

TEST(Ips, ARecordAtTheOffsetEofSpellsBeginsAByteBefore) {
  constexpr std::uint32_t eof = ips_eof_offset;
  const std::string a(eof + 40, '\0');
  const auto with = [&a](std::uint32_t at, std::string_view bytes) {
    std::string b = a;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  const std::string z12(12, 'z');
  // Plain, run-length after a byte no record holds, and after a record that ends there.
  EXPECT_EQ(write_ips(a, with(eof, "abc"), nullptr),
            "PATCH" + record(eof - 1, std::string("\0abc", 4)) + "EOF");
  EXPECT_EQ(
      write_ips(a, with(eof, z12), nullptr),
      "PATCH" + record(eof - 1, std::string("\0z", 2)) + run_record(eof + 1, 11, 'z') + "EOF");
  EXPECT_EQ(write_ips(a, with(eof - 5, "abcde" + z12), nullptr),
            "PATCH" + record(eof - 5, "abcde") + record(eof - 1, "ez") +
                run_record(eof + 1, 11, 'z') + "EOF");
  // A run of the byte before: the run-length record takes it in.
  const std::string b = with(eof - 3, "zz" + z12);
  EXPECT_EQ(write_ips(with(eof - 1, "z"), b, nullptr),
            "PATCH" + record(eof - 3, "zz") + run_record(eof - 1, 12, 'z') + "EOF");
}

}  // namespace
}  // namespace niblo
