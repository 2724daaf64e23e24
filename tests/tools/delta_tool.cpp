// Writes the BPS patch that turns SOURCE into TARGET with the delta search, for the tests
// and benchmarks that check and measure the search from outside.
//
//   delta_tool SOURCE TARGET OUT [MEMORY]
//
// MEMORY: the bytes the search's index and caches may hold (its default when left out).
// Prints one line: the patch's size, the counts of source reads, target reads, source
// copies and target copies, and the new bytes. Exit 0 when the patch was written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bps_writer.hpp"
#include "patch/delta.hpp"
#include "platform/platform.hpp"

namespace {

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "delta_tool: %s %s: %s\n", what, path,
               niblo::platform::error_text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: delta_tool SOURCE TARGET OUT [MEMORY]\n");
    return 2;
  }
  namespace platform = niblo::platform;
  niblo::delta::options o;
  if (argc == 5) o.memory = std::strtoull(argv[4], nullptr, 0);
  platform::file files[2];
  platform::file_status status[2];
  for (int i = 0; i < 2; ++i) {
    if (!files[i].open(argv[1 + i], platform::open_mode::read, &status[i])) {
      return fail("cannot open", argv[1 + i]);
    }
  }
  platform::file out;
  if (!out.open(argv[3], platform::open_mode::create_truncate)) return fail("cannot make", argv[3]);
  niblo_tools::bps_writer writer(out);
  writer.begin(static_cast<std::uint64_t>(status[0].size),
               static_cast<std::uint64_t>(status[1].size));
  const niblo::delta::outcome got =
      niblo::delta::find_actions(files[0], status[0].size, files[1], status[1].size, writer, o);
  if (got.failed >= 0) return fail("cannot read", argv[1 + got.failed]);
  if (got.stopped || !writer.end(got.source_crc32, got.target_crc32) || !out.close()) {
    return fail("cannot write", argv[3]);
  }
  std::printf("%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(writer.size()),
              static_cast<unsigned long long>(writer.counts[0]),
              static_cast<unsigned long long>(writer.counts[1]),
              static_cast<unsigned long long>(writer.counts[2]),
              static_cast<unsigned long long>(writer.counts[3]),
              static_cast<unsigned long long>(writer.new_bytes));
  return 0;
}
