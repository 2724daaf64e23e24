// The floor under a comparison of identical files: both files read in the comparison's
// block size and compared with memcmp, nothing formatted or printed.
//
//     bench_read_floor FILE1 FILE2
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE1 FILE2\n", argv[0]);
    return 2;
  }
  constexpr std::size_t block = std::size_t{1} << 20;
  niblo::platform::file f[2];
  for (int i = 0; i < 2; ++i) {
    if (!f[i].open(argv[i + 1], niblo::platform::open_mode::read)) {
      std::fprintf(stderr, "%s: %s\n", argv[i + 1], niblo::platform::error_text().c_str());
      return 2;
    }
    f[i].advise_sequential();
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[2 * block]);
  unsigned long long differing_blocks = 0;
  for (;;) {
    const std::int64_t a = f[0].read(buf.get(), block);
    const std::int64_t b = f[1].read(buf.get() + block, block);
    if (a < 0 || b < 0) return 2;
    const auto n = static_cast<std::size_t>(std::min(a, b));
    if (std::memcmp(buf.get(), buf.get() + block, n) != 0) ++differing_blocks;
    if (n < block) break;
  }
  return differing_blocks == 0 ? 0 : 1;
}
