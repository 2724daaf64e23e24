// The PE header scan and the image checksum against a plain reading of the rules on
// mutated images: the stub that total mode finds, whether the image at the stub of each
// mode is one to write into, and its checksum by a word-by-word one's-complement sum,
// under every sum kernel; then the write on the scratch copy, which must change the four
// bytes of the field and nothing else. Some images are put behind zeros so that they
// straddle the scan's and the sum's block boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checksum/chsum.hpp"
#include "fuzz_support.hpp"

namespace niblo::fuzz {
namespace {

using bytes = std::vector<unsigned char>;

// The scan's and the sum's block.
constexpr std::size_t block = std::size_t{1} << 18;
constexpr std::int64_t field_at = 88;   // behind the NT headers' start
constexpr std::int64_t nt_needed = 92;  // the signature up to the end of the field

std::uint32_t le(const bytes& d, std::int64_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(at + i)];
  return v;
}

std::int64_t size_of(const bytes& d) { return static_cast<std::int64_t>(d.size()); }

// The NT headers of the image whose "MZ" stands at stub: -1 when there is none.
std::int64_t image_nt(const bytes& d, std::int64_t stub) {
  if (stub < 0 || stub + 64 > size_of(d) || d[static_cast<std::size_t>(stub)] != 'M' ||
      d[static_cast<std::size_t>(stub) + 1] != 'Z') {
    return -1;
  }
  const auto e_lfanew = static_cast<std::int32_t>(le(d, stub + 0x3C, 4));
  if (e_lfanew < 0) return -1;
  const std::int64_t nt = stub + e_lfanew;
  if (nt + nt_needed > size_of(d)) return -1;
  if (le(d, nt, 4) != 0x4550) return -1;
  const std::uint32_t magic = le(d, nt + 24, 2);
  if (magic != 0x10B && magic != 0x20B) return -1;
  const std::uint32_t optional_size = le(d, nt + 20, 2);
  if (optional_size < nt_needed - 24 || nt + 24 + optional_size > size_of(d)) return -1;
  return nt;
}

// Total mode's stub: the first "MZ" with an image behind it, the scan ending at a stub
// whose e_lfanew leads to or past the end of the file.
std::int64_t model_scan(const bytes& d) {
  for (std::int64_t i = 0; i + 1 < size_of(d); ++i) {
    if (d[static_cast<std::size_t>(i)] != 'M' || d[static_cast<std::size_t>(i) + 1] != 'Z') {
      continue;
    }
    if (i + 64 <= size_of(d)) {
      const auto e_lfanew = static_cast<std::int32_t>(le(d, i + 0x3C, 4));
      if (e_lfanew >= 0 && i + e_lfanew >= size_of(d)) return no_pe_image;
    }
    if (image_nt(d, i) >= 0) return i;
    ++i;  // the next pair starts behind the "Z"
  }
  return no_pe_image;
}

// The 16-bit one's-complement sum of the image from stub, the field counted as zero,
// plus the image's length.
std::uint32_t model_sum(const bytes& d, std::int64_t stub, std::int64_t nt) {
  std::uint32_t sum = 0;
  for (std::int64_t i = stub; i < size_of(d); i += 2) {
    std::uint32_t word = 0;
    for (std::int64_t k = 0; k < 2 && i + k < size_of(d); ++k) {
      const std::int64_t at = i + k;
      const bool in_field = at >= nt + field_at && at < nt + field_at + 4;
      if (!in_field) word |= static_cast<std::uint32_t>(d[static_cast<std::size_t>(at)]) << (8 * k);
    }
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<std::uint32_t>(size_of(d) - stub);
}

void check_image(const bytes& d, const std::string& path, std::int64_t stub) {
  const std::int64_t nt = image_nt(d, stub);
  std::uint32_t want = nt >= 0 ? model_sum(d, stub, nt) : 0;
  for (const kernel k : {kernel::portable, kernel::sse2}) {
    if (!pin_chsum_kernel(k)) continue;
    std::uint32_t got = 0;
    const chsum_fault fault = calc_chsum(stub, path, got);
    check(fault.ok() == (nt >= 0), "calc_chsum: whether there is an image");
    check(!fault.ok() || got == want, "calc_chsum: the sum");
  }
  pin_chsum_kernel(kernel::automatic);
  if (nt < 0) {
    check(!write_chsum(stub, path, chsum_field_offset, 0x12345678, 4).ok(), "wrote no image");
  } else {
    check(write_chsum(stub, path, chsum_field_offset, want, 4).ok(), "write_chsum");
  }
  std::ifstream f(path, std::ios::binary);
  const bytes after{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  check(after.size() == d.size(), "the write changed the file's size");
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    const bool in_field = nt >= 0 && at >= nt + field_at && at < nt + field_at + 4;
    const unsigned char expect =
        in_field ? static_cast<unsigned char>(want >> (8 * (at - nt - field_at))) : d[i];
    check(after[i] == expect, "the write: the field and nothing else");
  }
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  using namespace niblo::fuzz;
  FuzzedDataProvider in(data, size);
  // Now and then the image begins up to 255 bytes before the end of the first block.
  const bool straddle = in.ConsumeIntegral<std::uint8_t>() == 0xFF;
  const std::size_t before_end = straddle ? in.ConsumeIntegral<std::uint8_t>() : 0;
  bytes image = in.ConsumeRemainingBytes<unsigned char>();
  if (straddle) image.insert(image.begin(), block - before_end, 0);
  const std::string path = scratch().put("image.exe", image.data(), image.size());
  const std::int64_t stub = model_scan(image);
  check(find_pe_header(path).stub == stub, "find_pe_header");
  // Normal mode at the start of the file, total mode at the stub found.
  check_image(image, path, 0);
  if (stub > 0) {
    scratch().put("image.exe", image.data(), image.size());
    check_image(image, path, stub);
  }
  return 0;
}
