// The floor a search cannot beat: the file read once in 1 MiB blocks and scanned with
// memchr for one byte. Prints how many times the byte occurs.
//
//     bench_floor FILE [BYTE]      (BYTE as a number: 255, 0xff)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_floor FILE [BYTE]\n");
    return 2;
  }
  const int byte = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 0)) : 0xFF;
  niblo::platform::file f;
  if (!f.open(argv[1], niblo::platform::open_mode::read)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], niblo::platform::error_text().c_str());
    return 1;
  }
  f.advise_sequential();
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  unsigned long long count = 0;
  for (;;) {
    const std::int64_t got = f.read(buf.data(), buf.size());
    if (got < 0) return 1;
    if (got == 0) break;
    const unsigned char* p = buf.data();
    const unsigned char* end = p + got;
    while ((p = static_cast<const unsigned char*>(
                std::memchr(p, byte, static_cast<std::size_t>(end - p)))) != nullptr) {
      ++count;
      ++p;
    }
  }
  std::printf("%llu\n", count);
  return 0;
}
