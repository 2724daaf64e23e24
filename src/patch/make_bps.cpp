#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "patch/bps_encoder.hpp"
#include "patch/crc32.hpp"
#include "patch/make_binary.hpp"
#include "platform/read_ahead.hpp"

// The BPS patch of two files, read once side by side: the stretches where the second holds
// the first's bytes at the same place are source reads, the others target reads; past the
// first file's end, the second's bytes are target reads. The CRC-32 of each block of the
// first file is taken by the thread that read it, with whether the second's block is the
// same (whose CRC is then the same); only a block that differs is looked at again.

namespace niblo {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
// The piece memcmp is asked about before the bytes of a piece are looked at one by one.
constexpr std::size_t skip_stretch = 4096;

struct block_look {
  std::uint32_t crc;  // of the first file's block, from the register 0
  bool same;          // the second file's block holds the same bytes
};
using pair_look = platform::read_ahead::look<block_look>;

// The actions for n bytes at the same place in both files, and the register (from 0) of
// their difference: the bytes XOR each other, counted as zeros where they are the same.
// The second file's block has the first's register XOR that one, which costs a few steps
// for each run of changed bytes instead of a reading of the whole block.
class block_describer {
 public:
  explicit block_describer(bps_encoder& e) : e_(e) {}

  bool describe(const unsigned char* a, const unsigned char* b, std::size_t n) {
    difference_ = 0;
    std::size_t counted = 0;  // the difference is counted to here
    for (std::size_t i = 0; i < n;) {
      const std::size_t j = same_run_end(a, b, i, n);
      std::size_t k = j;
      while (k < n && a[k] != b[k]) ++k;
      if (!e_.source_read(j - i) ||
          !e_.target_read({reinterpret_cast<const char*>(b + j), k - j})) {
        return false;
      }
      if (k > j) {
        difference_ = crc32::shift(difference_, j - counted);
        add_difference(a + j, b + j, k - j);
        counted = k;
      }
      i = k;
    }
    difference_ = crc32::shift(difference_, n - counted);
    return true;
  }

  std::uint32_t difference() const { return difference_; }

 private:
  static std::size_t same_run_end(const unsigned char* a, const unsigned char* b, std::size_t j,
                                  std::size_t n) {
    while (j < n) {
      if (j % skip_stretch == 0 && n - j >= skip_stretch &&
          std::memcmp(a + j, b + j, skip_stretch) == 0) {
        j += skip_stretch;
      } else if (a[j] == b[j]) {
        ++j;
      } else {
        break;
      }
    }
    return j;
  }

  void add_difference(const unsigned char* a, const unsigned char* b, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, sizeof xored_);
      for (std::size_t i = 0; i < k; ++i) xored_[i] = static_cast<unsigned char>(a[i] ^ b[i]);
      difference_ = crc32::update(difference_, xored_, k);
      a += k;
      b += k;
      n -= k;
    }
  }

  bps_encoder& e_;
  std::uint32_t difference_ = 0;
  unsigned char xored_[skip_stretch] = {};
};

// How far the reading of both files went, and the CRC-32 registers of each so far.
struct scan_state {
  std::uint64_t at = 0;
  std::uint32_t reg[2] = {0xFFFFFFFFU, 0xFFFFFFFFU};
};

// Both files side by side to the end of the shorter one.
bool scan_common(file_plan_t& plan, const std::int64_t sizes[2], bps_encoder& e, scan_state& s,
                 binary_written& w) {
  const auto common = static_cast<std::uint64_t>(std::min(sizes[0], sizes[1]));
  platform::read_ahead::options o;
  o.block_size = block_size;
  o.inspect =
      pair_look::with([](const unsigned char* const data[], const std::size_t n[], std::size_t) {
        return block_look{crc32::update(0, data[0], n[0]),
                          n[0] == n[1] && std::memcmp(data[0], data[1], n[0]) == 0};
      });
  platform::read_ahead reader(plan.sources[0], sizes[0], plan.sources[1], sizes[1], std::move(o));
  block_describer describer(e);
  while (s.at < common) {
    reader.next();
    const platform::read_ahead::block got[2] = {reader.part(0), reader.part(1)};
    for (int i = 0; i < 2; ++i) {
      if (got[i].failed) w.failed = i;
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(got[0].size, got[1].size), common - s.at));
    if (w.failed >= 0 || n == 0) return false;
    const std::optional<block_look> look = pair_look::of(got[0]);
    const bool whole = got[0].size == n && got[1].size == n;
    const bool same = look && whole ? look->same : std::memcmp(got[0].data, got[1].data, n) == 0;
    const std::uint32_t crc_a =
        look && got[0].size == n ? look->crc : crc32::update(0, got[0].data, n);
    if (!(same ? e.source_read(n) : describer.describe(got[0].data, got[1].data, n))) return false;
    const std::uint32_t crc_b = same ? crc_a : crc_a ^ describer.difference();
    w.differs = w.differs || !same;
    s.reg[0] = crc32::join(s.reg[0], crc_a, n);
    s.reg[1] = crc32::join(s.reg[1], crc_b, n);
    s.at += n;
    // A file that ended before the size it had was cut meanwhile: the reading stops short.
    if ((got[0].last || got[1].last) && s.at < common) return false;
  }
  return true;
}

// The longer file past the shorter one's end: its CRC-32, and the second file's bytes as
// target reads.
bool scan_rest(file_plan_t& plan, const std::int64_t sizes[2], bps_encoder& e, scan_state& s,
               binary_written& w) {
  const int i = sizes[0] > sizes[1] ? 0 : 1;
  const auto size = static_cast<std::uint64_t>(sizes[i]);
  if (s.at >= size) return true;
  platform::file& f = plan.sources[i];
  if (!f.seek(static_cast<std::int64_t>(s.at))) {
    w.failed = i;
    return false;
  }
  platform::read_ahead reader(f, sizes[i] - static_cast<std::int64_t>(s.at), 0, block_size);
  while (s.at < size) {
    const platform::read_ahead::block b = reader.next();
    if (b.failed) w.failed = i;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size, size - s.at));
    if (w.failed >= 0 || n == 0) return false;
    s.reg[i] = crc32::update(s.reg[i], b.data, n);
    if (i == 1 && !e.target_read({reinterpret_cast<const char*>(b.data), n})) return false;
    s.at += n;
    if (b.last && s.at < size) return false;
  }
  return true;
}

}  // namespace

binary_written write_bps_patch(file_plan_t& plan, const std::int64_t sizes[2], binary_sink& sink) {
  binary_written w;
  w.differs = sizes[0] != sizes[1];
  bool delivered = true;
  bps_encoder e([&sink, &delivered](std::string_view b) { return delivered = sink.put(b); });
  scan_state s;
  bool going = e.begin(static_cast<std::uint64_t>(sizes[0]), static_cast<std::uint64_t>(sizes[1]));
  for (int i = 0; i < 2 && going; ++i) {
    if (!plan.sources[i].seek(0)) {
      w.failed = i;
      going = false;
    }
  }
  going = going && scan_common(plan, sizes, e, s, w) && scan_rest(plan, sizes, e, s, w);
  going = going && e.finish(~s.reg[0], ~s.reg[1]);
  w.sink_failed = !delivered;
  w.read_all = s.at == static_cast<std::uint64_t>(std::max(sizes[0], sizes[1]));
  return w;
}

}  // namespace niblo
