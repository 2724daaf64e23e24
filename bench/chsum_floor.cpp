// The floor for the checksum repair: reads a file from start to end in the same blocks and
// through the same platform layer, and looks at every byte once with memchr. No checksum
// computation can be faster than reading its input, so this is the yardstick.
//
//   bench_chsum_floor PATH      prints the number of bytes read and the count of 0xA5
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_chsum_floor PATH\n");
    return 2;
  }
  niblo::platform::file f;
  if (!f.open(argv[1], niblo::platform::open_mode::read)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], niblo::platform::error_text().c_str());
    return 1;
  }
  f.advise_sequential();
  constexpr std::size_t block = std::size_t{1} << 20;
  const auto buf = std::make_unique<unsigned char[]>(block);
  long long total = 0;
  long long hits = 0;
  for (;;) {
    const std::int64_t n = f.read(buf.get(), block);
    if (n < 0) return 1;
    if (n == 0) break;
    const unsigned char* p = buf.get();
    const unsigned char* end = p + n;
    while (p < end) {
      const void* hit = std::memchr(p, 0xA5, static_cast<std::size_t>(end - p));
      if (hit == nullptr) break;
      ++hits;
      p = static_cast<const unsigned char*>(hit) + 1;
    }
    total += n;
  }
  std::printf("%lld %lld\n", total, hits);
  return 0;
}
