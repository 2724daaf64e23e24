// Runs one step of the checksum repair on a file, for the tests and benchmarks that drive
// it from outside before a whole run can.
//
//   chsum_tool fix normal|total PATH   fix_chsum; exit 0 when the checksum was written
//   chsum_tool calc STUB PATH          print the checksum of the image at STUB (hex)
//   chsum_tool find PATH               print the stub offset of the first image
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum/chsum.hpp"
#include "place/repair.hpp"
#include "platform/platform.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "fix") == 0) {
    const auto streams = niblo::standard_streams();
    niblo::text_printer out(*streams, niblo::platform::locale_is_utf8());
    const auto mode =
        std::strcmp(argv[2], "total") == 0 ? niblo::chksum_kind::total : niblo::chksum_kind::normal;
    // The file the repair must write is the one named now.
    niblo::platform::file_status named;
    niblo::platform::path_status(argv[3], named);
    const niblo::expected<niblo::repair_end> end = niblo::fix_chsum(mode, argv[3], named, out);
    if (!end) niblo::report(out, end.error());
    out.flush();
    return end && *end == niblo::repair_end::written ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "calc") == 0) {
    std::uint32_t value = 0;
    const bool ok = niblo::calc_chsum(std::strtoll(argv[2], nullptr, 0), argv[3], value).ok();
    if (ok) std::printf("%08X\n", value);
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "find") == 0) {
    const long long stub = niblo::find_pe_header(argv[2]).stub;
    std::printf("%lld\n", stub);
    return 0;
  }
  std::fprintf(stderr, "usage: chsum_tool fix normal|total PATH | calc STUB PATH | find PATH\n");
  return 2;
}
