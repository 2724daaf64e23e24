// The finder and the engine's walk against the plain model of the walk (the unit tests'
// model), with wildcard bytes and halves, exact mode, to values that keep halves of the
// match, offsets, counters and read sizes that put
// block boundaries anywhere, over every finder kernel the processor can run.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/platform.hpp"
#include "search/walk.hpp"
#include "values/codec.hpp"
#include "values/hex.hpp"
#include "values/finder.hpp"
#include "walk_model.hpp"

namespace niblo::fuzz {
namespace {

using walk_model::bytes;
using walk_model::walk_case;
using walk_model::walk_result;

// A few distinct bytes make matches and near matches common; '@' and '`', 0xC1 and 0xE1
// differ only in the bit that tells a letter's case apart.
constexpr unsigned char small_alphabet[] = {'a', 'A', 'b', 'B', '@', '`', 0xC1, 0xE1, 0x00, 'z'};

unsigned char pick_byte(FuzzedDataProvider& in, bool small) {
  const auto b = in.ConsumeIntegral<unsigned char>();
  return small ? small_alphabet[b % sizeof small_alphabet] : b;
}

// A byte's mask: whole, a wildcard, or either half.
unsigned char pick_mask(FuzzedDataProvider& in) {
  static constexpr unsigned char masks[] = {0xFF, 0x00, 0xF0, 0x0F};
  return masks[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
}

std::string offset_text(FuzzedDataProvider& in, std::size_t data_size) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(20);
  std::string t = walk_model::lower_hex(
      static_cast<std::int64_t>(in.ConsumeIntegralInRange<std::size_t>(0, data_size + 4)));
  if (in.ConsumeBool()) {
    for (char& c : t) c = static_cast<char>(c >= 'a' ? c - 32 : c);
  }
  return t;
}

walk_case make_case(FuzzedDataProvider& in, bool small) {
  walk_case c;
  c.len = in.ConsumeIntegralInRange<std::size_t>(1, 79);
  if (in.ConsumeBool()) {
    bytes v;
    bytes mask;
    const bool any_masked = in.ConsumeBool();
    for (std::size_t i = 0; i < c.len; ++i) {
      v.push_back(pick_byte(in, small));
      if (any_masked) mask.push_back(pick_mask(in));
    }
    c.value = v;
    c.mask = mask;
    c.exact = in.ConsumeBool();
  }
  c.to.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4), '#');
  if (c.value && in.ConsumeBool()) {
    for (std::size_t i = 0; i < c.to.size(); ++i) {
      c.to_mask.push_back(i < c.len ? pick_mask(in) : 0xFF);
    }
  }
  c.has_counter = in.ConsumeBool();
  if (c.has_counter) c.counter = in.ConsumeIntegralInRange<std::int32_t>(0, 6);
  c.has_offset = in.ConsumeBool();
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  for (std::size_t i = 0; i < size && in.remaining_bytes() > 0; ++i) {
    c.data.push_back(pick_byte(in, small));
  }
  if (c.has_offset) c.offset_text = offset_text(in, c.data.size());
  return c;
}

// Every start the finder proposes against the plain rule: each start from the one before,
// and the first start from a few other positions.
void check_finder(const caseless_finder& f, const walk_case& c, FuzzedDataProvider& in) {
  const bytes& value = *c.value;
  const std::size_t n = c.data.size();
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + value.size() <= n; ++i) {
    if (walk_model::plain_match(c.data.data() + i, value, c.mask, c.exact)) starts.push_back(i);
  }
  auto model_find = [&](std::size_t from) {
    const auto it = std::lower_bound(starts.begin(), starts.end(), from);
    return it == starts.end() ? caseless_finder::npos : *it;
  };
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = f.find(c.data.data(), n, from);
    check(at == model_find(from), "finder: the next start");
    if (at == caseless_finder::npos) break;
    from = at + 1;
  }
  for (int k = 0; k < 8; ++k) {
    from = in.ConsumeIntegralInRange<std::size_t>(0, n);
    check(f.find(c.data.data(), n, from) == model_find(from), "finder: a start from anywhere");
  }
}

void check_walk(platform::file& src, const walk_case& c, std::size_t read_size,
                const walk_result& want, FuzzedDataProvider& in) {
  std::optional<caseless_finder> finder;
  walk_rules rules;
  rules.block_len = c.len;
  if (c.value) {
    finder.emplace(c.value->data(), c.len, c.mask, c.exact);
    check_finder(*finder, c, in);
    // The engine walks a value of wildcards only as no value at all.
    if (!finder->matches_anything()) rules.finder = &*finder;
  }
  rules.has_offset = c.has_offset;
  if (c.has_offset) rules.offset = walk_offset(offset_position(c.offset_text));
  rules.has_counter = c.has_counter;
  rules.counter = c.counter;
  rules.read_size = read_size;
  for (const bool rest : {true, false}) {
    check(src.seek(0), "seek to the start");
    walk_result got;
    walk_model::recorder rec(got, c.to, c.to_mask, rest);
    const walk_outcome outcome = run_walk(src, rules, rec);
    check(outcome.end == walk_end::ok, "walk ended in a fault");
    check(got.acted == want.acted, "walk: the matches acted on");
    check(outcome.match_count == static_cast<std::int64_t>(want.acted.size()), "match count");
    check(want.acted.empty() || outcome.last_match_pos == want.acted.back(), "last match");
    check(!rest || got.copy == want.copy, "walk: the copy");
  }
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  using namespace niblo::fuzz;
  FuzzedDataProvider in(data, size);
  const bool small = in.ConsumeBool();
  std::size_t read_size = in.ConsumeIntegralInRange<std::size_t>(1, 200);
  const walk_model::walk_case c = make_case(in, small);
  // Boundaries everywhere in small sources, at most some hundred reads in large ones.
  read_size = std::max(read_size, c.data.size() / 128);
  const walk_model::walk_result want = walk_model::model_walk(c);
  const std::string path = scratch().put("source", c.data.data(), c.data.size());
  platform::file src;
  check(src.open(path, platform::open_mode::read), "open the scratch source");
  for (const kernel k : {kernel::portable, kernel::sse2, kernel::avx2}) {
    if (!pin_finder_kernel(k)) continue;
    check_walk(src, c, read_size, want, in);
    // One read for the whole source, as the program reads small files.
    check_walk(src, c, 4096, want, in);
  }
  pin_finder_kernel(kernel::automatic);
  return 0;
}
