// The rows of a comparison against a plain model: for two sources held in memory, every
// style (and styles that list nothing), caseless or exact, the window that offset and
// counter open, in the UTF-8 and the code page 437 glyphs. A row is the position in at
// least six upper-case hex digits, the two bytes unless the style lists positions only,
// and the mark of a difference where every position is listed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "compare/compare.hpp"
#include "compare_rows.hpp"
#include "fuzz_support.hpp"
#include "job/settings.hpp"
#include "values/codec.hpp"

namespace niblo::fuzz {
namespace {

using bytes = std::vector<unsigned char>;

std::string model_row(const compare_command& job, std::uint64_t pos, unsigned char a,
                      unsigned char b, bool differ, bool utf8) {
  char text[64];
  std::snprintf(text, sizeof text, "%06llX", static_cast<unsigned long long>(pos));
  std::string row = text;
  const int style = job.style;
  if (style != 5) {
    const std::string bar = style == 2 || style == 4 ? (utf8 ? "   \xE2\x94\x82" : "   \xB3") : "";
    std::snprintf(text, sizeof text, "  %02x", static_cast<unsigned>(a));
    row += bar + text;
    std::snprintf(text, sizeof text, "  %02x", static_cast<unsigned>(b));
    row += bar + text;
  }
  if ((style == 1 || style == 2) && differ) row += "   *";
  return row + "\n";
}

std::string model_rows(const compare_command& job, const bytes& a, const bytes& b, bool utf8) {
  std::string rows;
  if (job.style < 1 || job.style > 5) return rows;
  if (job.window.has_offset && !job.window.offset) return rows;
  const std::uint64_t first = job.window.has_offset ? *job.window.offset : 0;
  std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
  if (job.window.has_counter && job.window.counter > 0)
    count = static_cast<std::uint64_t>(job.window.counter);
  if (!job.window.has_counter && job.window.has_offset) count = 1;
  const std::uint64_t common = std::min(a.size(), b.size());
  for (std::uint64_t pos = first; pos < common && pos - first < count; ++pos) {
    const unsigned char x = a[pos];
    const unsigned char y = b[pos];
    const bool differ = job.exact ? x != y : fold_case(x) != fold_case(y);
    if (differ || job.style <= 2) rows += model_row(job, pos, x, y, differ, utf8);
  }
  return rows;
}

compare_command make_job(FuzzedDataProvider& in) {
  compare_command job;
  job.style = in.ConsumeIntegralInRange<int>(0, 6);
  job.exact = in.ConsumeBool();
  job.window.has_offset = in.ConsumeBool();
  if (job.window.has_offset && in.ConsumeIntegral<std::uint8_t>() != 0) {
    job.window.offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 5000)
                                         : in.ConsumeIntegral<std::uint64_t>();
  }
  job.window.has_counter = in.ConsumeBool();
  if (job.window.has_counter) {
    job.window.counter = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 300)
                                          : in.ConsumeIntegral<std::int64_t>();
  }
  return job;
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  using namespace niblo::fuzz;
  FuzzedDataProvider in(data, size);
  const compare_command job = make_job(in);
  const bool utf8 = in.ConsumeBool();
  const bytes a = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 6000));
  // The second source is the first with a few bytes changed (long equal stretches, as
  // real files have), or mostly follows it: the same byte, its other case, or its own.
  bytes b;
  if (in.ConsumeBool()) {
    b = a;
    b.resize(in.ConsumeIntegralInRange<std::size_t>(0, a.size() + 16), '.');
    for (int k = in.ConsumeIntegralInRange<int>(0, 8); k > 0 && !b.empty(); --k) {
      const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, b.size() - 1);
      b[at] = in.ConsumeIntegral<unsigned char>();
    }
  } else {
    const std::size_t b_size = in.ConsumeIntegralInRange<std::size_t>(0, 6000);
    for (std::size_t i = 0; i < b_size && in.remaining_bytes() > 0; ++i) {
      const auto x = in.ConsumeIntegral<std::uint8_t>();
      const unsigned char own = i < a.size() ? a[i] : x;
      b.push_back(x % 4 == 0 ? own : x % 4 == 1 ? static_cast<unsigned char>(own ^ 0x20) : x);
    }
  }
  const std::string got = compare_rows(job, a.data(), a.size(), b.data(), b.size(), utf8);
  check(got == model_rows(job, a, b, utf8), "compare rows");
  return 0;
}
