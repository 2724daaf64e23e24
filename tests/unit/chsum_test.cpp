#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "checksum/chsum.hpp"
#include "kernel_params.hpp"
#include "platform/platform.hpp"

namespace niblo {
namespace {

using bytes = std::vector<unsigned char>;

// The textbook form of the image checksum: one 16-bit word at a time, the carry folded
// after every addition, the CheckSum field's four bytes counted as zero.
std::uint32_t model_chsum(const bytes& img, std::int64_t field) {
  std::uint32_t sum = 0;
  auto at = [&](std::size_t i) -> std::uint32_t {
    const auto pos = static_cast<std::int64_t>(i);
    if (i >= img.size() || (pos >= field && pos < field + 4)) return 0;
    return img[i];
  };
  for (std::size_t i = 0; i < img.size(); i += 2) {
    sum += at(i) | (at(i + 1) << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<std::uint32_t>(img.size());
}

bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  // Random data rarely holds "MZ"; take out the few that occur so that a layout's own
  // stubs are the only ones.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (b[i] == 'M' && b[i + 1] == 'Z') b[i] = 'm';
  }
  return b;
}

// Writes the bytes of v that fall inside b (a header may be cut off by the end).
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4 && at + k < b.size(); ++k) {
    b[at + k] = static_cast<unsigned char>(v >> (8 * k));
  }
}

// "MZ" and e_lfanew at stub, and nothing where e_lfanew leads.
void put_stub(bytes& b, std::size_t stub, std::int32_t e_lfanew) {
  b[stub] = 'M';
  b[stub + 1] = 'Z';
  put32(b, stub + 0x3C, static_cast<std::uint32_t>(e_lfanew));
}

// A minimal image header at stub: "MZ", e_lfanew, "PE\0\0", the optional header's size
// (0xE0, a PE32's) at e_lfanew + 20 and its magic (0x10B for PE32) at e_lfanew + 24, as far
// as the file reaches.
void put_image(bytes& b, std::size_t stub, std::int32_t e_lfanew, std::uint16_t magic = 0x10B,
               std::uint16_t optional_size = 0xE0) {
  put_stub(b, stub, e_lfanew);
  if (e_lfanew < 0) return;
  const std::size_t nt = stub + static_cast<std::size_t>(e_lfanew);
  const char sig[] = {'P', 'E', 0, 0};
  for (std::size_t k = 0; k < 4 && nt + k < b.size(); ++k) {
    b[nt + k] = static_cast<unsigned char>(sig[k]);
  }
  if (nt + 22 <= b.size()) {
    b[nt + 20] = static_cast<unsigned char>(optional_size);
    b[nt + 21] = static_cast<unsigned char>(optional_size >> 8);
  }
  if (nt + 26 <= b.size()) {
    b[nt + 24] = static_cast<unsigned char>(magic);
    b[nt + 25] = static_cast<unsigned char>(magic >> 8);
  }
}

class temp_file {
 public:
  explicit temp_file(const bytes& content) {
    // Unique across the test processes that run at the same time.
    static const std::string prefix = "chsum-unit-" + std::to_string(std::random_device{}()) + "-";
    static int counter = 0;
    path_ =
        (std::filesystem::temp_directory_path() / (prefix + std::to_string(++counter))).string();
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  ~temp_file() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  bytes content() const {
    std::ifstream in(path_, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

constexpr std::size_t MiB = std::size_t{1} << 20;

// The sums below run over each kernel of the word sum the machine can run.
using chsum_kernel_test = kernel_test<pin_chsum_kernel>;
const auto chsum_kernels = ::testing::Values(kernel::portable, kernel::sse2);

class ChsumAccumulator : public chsum_kernel_test {};
class CalcChsumKernels : public chsum_kernel_test {};

TEST_P(ChsumAccumulator, MatchesTheWordModelInAnyPieces) {
  std::mt19937 gen(7);
  std::vector<bytes> inputs;
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 4096u, 4097u, 100001u}) {
    inputs.push_back(random_bytes(n, static_cast<std::uint32_t>(n)));
  }
  // Sums that are multiples of 0xFFFF, where a wrong fold shows as 0 instead of 0xFFFF.
  inputs.push_back(bytes(2, 0xFF));
  inputs.push_back(bytes(4098, 0xFF));
  inputs.push_back(bytes(4097, 0x00));
  inputs.push_back(bytes{0xFF, 0xFF, 0x00, 0x00, 0xFF});
  // Over 2^16 sixteen-byte groups in one piece, where the SSE2 sum starts a new run of its
  // 32-bit lanes; all 0xFF is the largest each lane can be given.
  inputs.push_back(bytes(MiB + 48, 0xFF));
  inputs.push_back(random_bytes(2 * MiB + 17, 11));
  for (const auto& in : inputs) {
    const std::uint32_t want = model_chsum(in, -100);
    // Whole, then in random pieces, so odd piece lengths shift the word boundaries.
    chsum_accumulator whole;
    whole.add(in.data(), in.size());
    EXPECT_EQ(whole.finish(in.size()), want) << "length " << in.size();
    chsum_accumulator pieces;
    std::size_t at = 0;
    while (at < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - at, gen() % 23);
      pieces.add(in.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.finish(in.size()), want) << "length " << in.size() << " in pieces";
    // Pieces of even lengths summed apart and merged in reverse order, as the reading
    // threads sum their blocks (the last piece may be odd).
    std::vector<std::uint32_t> partials;
    for (at = 0; at < in.size();) {
      const std::size_t n = std::min<std::size_t>(in.size() - at, 2 * (gen() % 12));
      chsum_accumulator piece;
      piece.add(in.data() + at, n);
      partials.push_back(piece.partial());
      at += n;
    }
    chsum_accumulator merged;
    for (auto p = partials.rbegin(); p != partials.rend(); ++p) merged.merge(*p);
    EXPECT_EQ(merged.finish(in.size()), want) << "length " << in.size() << " merged";
  }
}

// Every length up to a few groups at every place against a 16-byte boundary; each piece
// ends where its allocation ends, so a load past it shows under AddressSanitizer.
TEST_P(ChsumAccumulator, MatchesTheWordModelAtEveryLengthAndAlignment) {
  const bytes data = random_bytes(200, 5);
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t n = 0; n <= 160; ++n) {
      const bytes piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      bytes buf(align + n);  // exactly: no spare capacity behind the piece
      std::copy(piece.begin(), piece.end(), buf.begin() + static_cast<std::ptrdiff_t>(align));
      chsum_accumulator acc;
      acc.add(buf.data() + align, n);
      ASSERT_EQ(acc.finish(n), model_chsum(piece, -100)) << "length " << n << " align " << align;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChsumAccumulator, chsum_kernels, kernel_test_name());

TEST_P(CalcChsumKernels, LeavesOutTheFieldWhereverItLies) {
  struct layout {
    const char* what;
    std::size_t size;
    std::size_t stub;
    std::int32_t e_lfanew;
  };
  const layout layouts[] = {
      {"small image, even length", 1024, 0, 0x80},
      {"odd length", 1025, 0, 0x80},
      {"image behind other data, odd stub", 4096 + 7, 513, 0x40},
      {"field at an odd place", 2000, 0, 0x81},
      {"field across a block boundary (1 MiB)", 3 * MiB + 1, 0,
       static_cast<std::int32_t>(MiB - chsum_field_offset - 2)},
      {"several blocks, image behind a block", 2 * MiB + 333, MiB + 5, 0xF8},
  };
  for (const auto& l : layouts) {
    bytes b = random_bytes(l.size, static_cast<std::uint32_t>(l.size));
    put_image(b, l.stub, l.e_lfanew);
    const temp_file f(b);
    const bytes image(b.begin() + static_cast<std::ptrdiff_t>(l.stub), b.end());
    std::uint32_t got = 0;
    ASSERT_TRUE(calc_chsum(static_cast<std::int64_t>(l.stub), f.path(), got).ok()) << l.what;
    EXPECT_EQ(got, model_chsum(image, l.e_lfanew + chsum_field_offset)) << l.what;
    EXPECT_EQ(f.content(), b) << l.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CalcChsumKernels, chsum_kernels, kernel_test_name());

TEST(CalcChsum, RefusesWhatHoldsNoPeHeader) {
  struct refusal {
    const char* what;
    bytes content;
    chsum_error error;
  };
  bytes no_mz = random_bytes(512, 1);
  bytes negative = random_bytes(512, 2);
  put_image(negative, 0, -8);
  bytes past_end = random_bytes(512, 3);
  put_image(past_end, 0, 0x1000);
  bytes field_cut = random_bytes(0x80 + 60, 4);  // the signature is there, the field is not
  put_image(field_cut, 0, 0x80);
  bytes no_signature = random_bytes(512, 5);
  put_image(no_signature, 0, 0x80);
  no_signature[0x80] = 'N';
  // Data that only looks like an image: a magic that is neither PE32 nor PE32+, an
  // optional header too small to hold the field, an image cut off inside its headers.
  std::vector<bytes> bad_magic;
  for (int m : {0, 1, 64, 0x107, 0xFFFF}) {
    bad_magic.push_back(random_bytes(512, 6));
    put_image(bad_magic.back(), 0, 0x80, static_cast<std::uint16_t>(m));
  }
  bytes small_header = random_bytes(512, 7);
  put_image(small_header, 0, 0x80, 0x10B, 64);
  bytes cut_image = random_bytes(220, 8);  // the field ends at 220, the header does not
  put_image(cut_image, 0, 0x80);
  const refusal cases[] = {
      {"optional header magic 0", bad_magic[0], chsum_error::not_pe},
      {"optional header magic 1", bad_magic[1], chsum_error::not_pe},
      {"optional header magic 64", bad_magic[2], chsum_error::not_pe},
      {"optional header magic 0x107", bad_magic[3], chsum_error::not_pe},
      {"optional header magic 0xFFFF", bad_magic[4], chsum_error::not_pe},
      {"optional header too small for the field", small_header, chsum_error::not_pe},
      {"image cut inside its optional header", cut_image, chsum_error::not_pe},
      {"no MZ", no_mz, chsum_error::not_dos},
      {"MZ alone", bytes{'M', 'Z'}, chsum_error::not_pe},
      {"negative e_lfanew", negative, chsum_error::not_pe},
      {"e_lfanew past the end", past_end, chsum_error::not_pe},
      {"checksum field past the end", field_cut, chsum_error::not_pe},
      {"no PE signature", no_signature, chsum_error::not_pe},
  };
  for (const auto& c : cases) {
    const temp_file f(c.content);
    std::uint32_t got = 0x12345678;
    EXPECT_EQ(calc_chsum(0, f.path(), got).error, c.error) << c.what;
    EXPECT_EQ(got, 0x12345678u) << c.what;
    // Nothing is written into what is not an image.
    EXPECT_EQ(write_chsum(0, f.path(), chsum_field_offset, 0xA5A5A5A5u, 4).error, c.error)
        << c.what;
    EXPECT_EQ(f.content(), c.content) << c.what;
  }
}

struct placed_stub {
  std::size_t at;
  std::int32_t e_lfanew;
  bool signature = true;  // "PE\0\0" where e_lfanew leads
};

TEST(FindPeHeader, FindsTheFirstStubThatLeadsToAPeHeader) {
  struct scan_case {
    const char* what;
    std::size_t size;
    std::vector<placed_stub> stubs;  // in file order
    std::int64_t want;
    std::uint16_t first_magic = 0x10B;
  };
  const std::size_t far = 70000 + 3;  // beyond 64 KiB, at an odd place
  const scan_case cases[] = {
      {"image at the start", 4096, {{0, 0x80}}, 0},
      {"behind 512 bytes of other data", 4096, {{512, 0x80}}, 512},
      {"beyond 64 KiB", 200000, {{far, 0xF0}}, static_cast<std::int64_t>(far)},
      {"no stub at all", 4096, {}, no_pe_image},
      {"a false stub leading past the end ends the scan",
       4096,
       {{100, 0x100000}, {1000, 0x80}},
       no_pe_image},
      {"a false stub leading exactly to the end ends it too",
       4096,
       {{100, 4096 - 100}, {1000, 0x80}},
       no_pe_image},
      {"a negative e_lfanew is passed over", 4096, {{100, -64}, {1000, 0x80}}, 1000},
      {"a stub leading to no signature is passed over",
       4096,
       {{100, 200, false}, {1000, 0x80}},
       1000},
      {"a DOS header cut off at the end", 4096, {{4096 - 30, 0x10}}, no_pe_image},
      {"an NT header without its checksum field", 4096, {{0, 4096 - 60}}, no_pe_image},
      {"a cut NT header is passed over for a later image",
       4096,
       {{0, 4096 - 60}, {1000, 0x80}},
       1000},
      {"a stub across a block boundary (1 MiB)",
       2 * MiB,
       {{MiB - 1, 0x80}},
       static_cast<std::int64_t>(MiB - 1)},
      {"headers across a block boundary (1 MiB)",
       2 * MiB,
       {{MiB - 40, 0x30}},
       static_cast<std::int64_t>(MiB - 40)},
      {"a stub in the third block",
       3 * MiB,
       {{2 * MiB + 10, 0x100}},
       static_cast<std::int64_t>(2 * MiB + 10)},
  };
  for (const auto& c : cases) {
    bytes b = random_bytes(c.size, static_cast<std::uint32_t>(c.size + c.stubs.size()));
    for (const auto& s : c.stubs) {
      if (s.signature) {
        put_image(b, s.at, s.e_lfanew);
      } else {
        put_stub(b, s.at, s.e_lfanew);
      }
    }
    const temp_file f(b);
    EXPECT_EQ(find_pe_header(f.path()).stub, c.want) << c.what;
  }
}

TEST(FindPeHeader, JudgesTheOptionalHeaderMagic) {
  // Only a PE32 or PE32+ magic qualifies (a stray "PE\0\0" in data does not); the scan
  // passes over the others to the next image.
  for (int m : {0, 1, 63, 64, 0x10C, 0xFFFF, 0x10B, 0x20B}) {
    const auto magic = static_cast<std::uint16_t>(m);
    bytes b = random_bytes(8192, magic);
    put_image(b, 16, 0x80, magic);
    put_image(b, 4000, 0x80);
    const temp_file f(b);
    const bool valid = magic == 0x10B || magic == 0x20B;
    EXPECT_EQ(find_pe_header(f.path()).stub, valid ? 16 : 4000) << "magic " << magic;
  }
}

TEST(FindPeHeader, PassesOverAnOptionalHeaderThatCannotHoldTheField) {
  for (int n : {0, 67, 68, 0xE0, 0xF0}) {
    const auto size = static_cast<std::uint16_t>(n);
    bytes b = random_bytes(8192, size);
    put_image(b, 16, 0x80, 0x20B, size);
    put_image(b, 4000, 0x80);
    const temp_file f(b);
    EXPECT_EQ(find_pe_header(f.path()).stub, size >= 68 ? 16 : 4000) << "size " << size;
  }
  // An image whose optional header runs past the end of the file is no image either.
  bytes b = random_bytes(4000 + 0x80 + 200, 9);
  put_image(b, 4000, 0x80);
  const temp_file f(b);
  EXPECT_EQ(find_pe_header(f.path()).stub, no_pe_image);
}

TEST(FindPeHeader, AnUnopenableFileGivesOffsetZero) {
  const pe_location at = find_pe_header("/nonexistent-dir-niblo/none.exe");
  EXPECT_EQ(at.stub, 0);
  EXPECT_EQ(at.fault.error, chsum_error::cannot_open);
  // The system's own words for a missing directory differ (Windows tells a missing
  // directory from a missing file); the fault carries them as the system gave them.
  platform::file probe;
  ASSERT_FALSE(probe.open("/nonexistent-dir-niblo/none.exe", platform::open_mode::read));
  EXPECT_EQ(at.fault.why, platform::error_text());
}

}  // namespace
}  // namespace niblo
