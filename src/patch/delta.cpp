#include "patch/delta.hpp"
#include "patch/delta_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/fault.hpp"
#include "patch/crc32.hpp"
#include "platform/read_ahead.hpp"

// How the search goes. The source is read once first: a hash of `window` bytes at every
// `step`-th offset goes into an index, `step` as small as the memory allows. The target
// is then read from where the walk of both files in step (delta_walk.cpp) left it to its
// end. At each target offset that no copy covers, a rolling
// hash of the next `window` bytes looks the index up: a stretch of the target that holds
// a sampled window of the source is found wherever it stands there, and any stretch of at
// least `step + window - 1` bytes holds one. Each candidate is checked byte by byte, both
// ways, against the source read through a cache of its pages, and the copy that saves the
// most bytes of the patch is taken (unless one that begins a byte later saves more) and
// extended as far as the bytes agree. Shorter matches are looked for where they are most
// likely: on the diagonal of the last copy (a copy interrupted by a few changed bytes, as
// an address in code that moved), at the same offset in the source, at the byte before
// (a run), and through an index of the source around where the file's own shift leads.
// New bytes are indexed too, so that new data repeating itself becomes a copy from the
// target. Where nothing is found for long, fewer offsets are looked up.

namespace niblo::delta {

namespace {

// ---- the rolling hash ---------------------------------------------------------------------

// The bytes one hash covers: long enough that a match of the hash is seldom a match of
// chance, short enough that the stretches found between changes are short.
constexpr std::size_t window = 16;
constexpr std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}
// Each byte stands for a random 64-bit number, so that bytes that differ in a few bits
// (text, small numbers) give hashes that differ everywhere.
constexpr std::array<std::uint64_t, 256> make_byte_values() {
  std::array<std::uint64_t, 256> v{};
  std::uint64_t s = 0x6E69626C6F;
  for (auto& x : v) x = splitmix(s);
  return v;
}
constexpr auto byte_values = make_byte_values();
constexpr std::uint64_t multiplier = 0x2545F4914F6CDD1Du;
constexpr std::uint64_t power_of(std::size_t n) {
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < n; ++i) p *= multiplier;
  return p;
}
// What the byte leaving the window weighs: multiplier^(window - 1).
constexpr std::uint64_t leaving_weight = power_of(window - 1);

// The hash of `window` bytes: the sum of their values, each times the multiplier to the
// power of the bytes after it (arithmetic mod 2^64).
std::uint64_t hash_of(const unsigned char* p) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < window; ++i) h = h * multiplier + byte_values[p[i]];
  return h;
}
// The hash of the window one byte further: `out` leaves it, `in` comes in.
std::uint64_t roll(std::uint64_t h, unsigned char out, unsigned char in) {
  return (h - byte_values[out] * leaving_weight) * multiplier + byte_values[in];
}

// ---- the search's measures ----------------------------------------------------------------

// The densest sampling of the source: one window in `least_step` offsets.
constexpr std::uint64_t least_step = 4;
// How many offsets of one short hash are looked at, newest first.
constexpr std::size_t chain_depth = 16;
// A copy shorter than this is weighed against those that begin at the bytes after it.
constexpr std::uint64_t lazy_length = 64;
// A copy on a cheap diagonal at least this long is taken without looking further.
constexpr std::uint64_t long_enough = 32;
// How far a candidate's bytes are compared before the copies are weighed.
constexpr std::uint64_t weighed_length = std::uint64_t{64} << 10;
// Copies up to this long go into the recent target's index too.
constexpr std::uint64_t copied_indexed = 4096;
// Where no copy of `lazy_length` bytes was found otherwise, the source is searched for
// the next target bytes as far as `near_reach` bytes either way from where the file's
// own shift leads, through an index of `near_span` offsets that moves along; of up to
// `near_depth` places found, the `near_weighed` nearest are weighed.
constexpr std::uint64_t near_reach = 8192;
constexpr std::uint64_t near_span = 4 * near_reach;
constexpr std::size_t near_depth = 48;
constexpr std::size_t near_weighed = 8;
// Only as far as `near_after` bytes after the last long source copy: further on, where
// the source seems to hold nothing of the target, the search near costs for nothing.
constexpr std::uint64_t near_after = std::uint64_t{64} << 10;
// The longest stride between the offsets looked up among new bytes.
constexpr std::uint64_t longest_stride = 16;
// New bytes of the target are sampled every `target_step` offsets.
constexpr std::uint64_t target_step = 8;

// ---- the index ----------------------------------------------------------------------------

// Sampled windows by their hash: buckets of four entries, each the number of a sample
// (its offset divided by the step) and 31 more bits of its hash, which turn away nearly
// every window that only shares the bucket. A bucket fills one cache line's half.
class sample_index {
 public:
  static constexpr std::size_t ways = 4;
  static constexpr std::size_t bucket_bytes = ways * sizeof(std::uint64_t);

  // `buckets` buckets; `newest`: a full bucket gives its oldest entry up for a new one,
  // and a window already there takes the new sample's number (the target's index, where
  // the latest repeat is the nearest); otherwise the first samples stay (the source's).
  void allocate(std::size_t buckets, bool newest) {
    buckets_ = std::max<std::size_t>(buckets, 1);
    newest_ = newest;
    entries_.assign(buckets_ * ways, 0);
  }
  bool empty() const { return entries_.empty(); }

  void insert(std::uint64_t hash, std::uint32_t sample) {
    std::uint64_t* b = bucket_of(hash);
    const std::uint64_t entry = check_of(hash) << 32 | sample;
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < ways; ++i) {
      if (b[i] == 0 || b[i] >> 32 == entry >> 32) {
        if (b[i] == 0 || newest_) b[i] = entry;
        return;
      }
      if (static_cast<std::uint32_t>(b[i]) < static_cast<std::uint32_t>(b[oldest])) oldest = i;
    }
    if (newest_) b[oldest] = entry;
  }
  // Asks for the bucket of `hash` to be brought into the cache, for a find soon after:
  // a large index is mostly elsewhere, and the other checks can go on meanwhile.
  void prefetch(std::uint64_t hash) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!entries_.empty()) __builtin_prefetch(bucket_of(hash));
#else
    (void)hash;
#endif
  }
  // The samples whose window may be the one of `hash`, in `out`; their count.
  std::size_t find(std::uint64_t hash, std::uint32_t out[ways]) const {
    if (entries_.empty()) return 0;
    const std::uint64_t* b = bucket_of(hash);
    const std::uint64_t check = check_of(hash);
    std::size_t n = 0;
    for (std::size_t i = 0; i < ways; ++i) {
      if (b[i] >> 32 == check) out[n++] = static_cast<std::uint32_t>(b[i]);
    }
    return n;
  }

 private:
  // The hash's bits mixed, so that the bucket and the check depend on all of them.
  static std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93u;
    return h ^ (h >> 32);
  }
  // Never 0, which marks an empty entry.
  static std::uint64_t check_of(std::uint64_t h) { return (mixed(h) & 0xFFFFFFFFu) | 1; }
  std::uint64_t* bucket_of(std::uint64_t h) { return entries_.data() + bucket_number(h) * ways; }
  const std::uint64_t* bucket_of(std::uint64_t h) const {
    return entries_.data() + bucket_number(h) * ways;
  }
  std::size_t bucket_number(std::uint64_t h) const {
    // The top 32 bits scaled to the count of buckets, which stays below 2^32.
    return static_cast<std::size_t>(((mixed(h) >> 32) * buckets_) >> 32);
  }

  std::size_t buckets_ = 0;
  bool newest_ = false;
  std::vector<std::uint64_t> entries_;
};

// Offsets of a file by the hash of the `short_window` bytes at each, newest first: the
// newest offset of each hash, and for each offset of the last `span` inserted the
// distance back to the one before it with the same hash. Every offset is indexed, so
// that a match is found however short, as long as it is recent.
class chain_index {
 public:
  // `span` is rounded up to a power of two: an offset's place is then found by a mask,
  // where a division would cost more than the rest of a step along a chain.
  void allocate(unsigned hash_bits, std::uint64_t span) {
    bits_ = hash_bits;
    span_ = std::bit_ceil(std::max<std::uint64_t>(span, 1));
    heads_.assign(std::size_t{1} << hash_bits, 0);
    back_.assign(static_cast<std::size_t>(span_), 0);
  }
  bool empty() const { return heads_.empty(); }
  // Forgets every offset: the next may be any.
  void clear() {
    std::fill(heads_.begin(), heads_.end(), 0);
    latest_ = next_ = 0;
  }

  // The hash of the `short_window` bytes at `p`; 0 for an index not allocated.
  std::uint32_t hash(const unsigned char* p) const {
    if (bits_ == 0) return 0;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < short_window; ++i) x = x << 8 | p[i];
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15u) >> (64 - bits_));
  }

  // Offsets come in ascending order: one not above the last is passed over.
  void insert(std::uint32_t h, std::uint64_t pos) {
    if (pos < next_) return;
    next_ = pos + 1;
    const std::uint64_t before = heads_[h];  // 1 + the offset, or 0
    std::uint64_t d = 0;
    if (before != 0 && pos + 1 - before < span_) d = pos + 1 - before;
    back_[static_cast<std::size_t>(pos & (span_ - 1))] = static_cast<std::uint32_t>(d);
    heads_[h] = pos + 1;
    latest_ = pos;
  }
  // Calls `f(offset)` for at most `most` offsets of hash `h`, newest first.
  template <typename F>
  void each(std::uint32_t h, std::size_t most, F&& f) const {
    if (heads_.empty() || heads_[h] == 0) return;
    std::uint64_t pos = heads_[h] - 1;
    for (std::size_t n = 0; n < most && latest_ - pos < span_; ++n) {
      f(pos);
      const std::uint32_t d = back_[static_cast<std::size_t>(pos & (span_ - 1))];
      if (d == 0 || d > pos) return;
      pos -= d;
    }
  }

  static constexpr std::size_t short_window = 5;

 private:
  unsigned bits_ = 0;
  std::uint64_t span_ = 1;
  std::uint64_t latest_ = 0;
  std::uint64_t next_ = 0;  // the least offset that may come next
  std::vector<std::uint64_t> heads_;
  std::vector<std::uint32_t> back_;
};

// ---- pages of a file ----------------------------------------------------------------------

// The bytes of a file anywhere in it, read in pages of 16 KiB that stay while no other
// page takes their place (a page's place is its number modulo the count, a power of
// two): a copy read
// along its source reads each page once, and checks near one another read few.
class file_pages {
 public:
  static constexpr std::size_t page = std::size_t{16} << 10;

  file_pages(platform::file& f, std::uint64_t size, std::size_t count)
      : file_(f), size_(size), count_(count) {
    tags_.assign(count_, none);
    filled_.assign(count_, 0);
    memory_.reset(new unsigned char[count_ * page]);
  }

  // The bytes from `pos` on, as many as its page holds after it (`n`); nullptr with n 0
  // past the end of what the file holds, and where a read failed (failed() then tells).
  const unsigned char* at(std::uint64_t pos, std::size_t& n) {
    n = 0;
    if (pos >= size_) return nullptr;
    const std::uint64_t number = pos / page;
    const std::size_t slot = static_cast<std::size_t>(number & (count_ - 1));
    unsigned char* data = memory_.get() + slot * page;
    if (tags_[slot] != number) {
      const std::uint64_t start = number * page;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(page, size_ - start));
      const std::int64_t got = file_.pread(data, want, static_cast<std::int64_t>(start));
      if (got < 0) {
        failed_ = true;
        why_ = reason_now();
        tags_[slot] = none;
        return nullptr;
      }
      tags_[slot] = number;
      filled_[slot] = static_cast<std::size_t>(got);
    }
    const auto within = static_cast<std::size_t>(pos % page);
    if (within >= filled_[slot]) return nullptr;  // the file was cut meanwhile
    n = filled_[slot] - within;
    return data + within;
  }
  bool failed() const { return failed_; }
  // What the system said of the read that failed.
  const std::string& why() const { return why_; }

 private:
  static constexpr std::uint64_t none = ~std::uint64_t{0};
  platform::file& file_;
  std::uint64_t size_;
  std::size_t count_;
  std::vector<std::uint64_t> tags_;  // the page each slot holds
  std::vector<std::size_t> filled_;  // how many of its bytes the read brought
  std::unique_ptr<unsigned char[]> memory_;
  bool failed_ = false;
  std::string why_;
};

// The index of the first of `n` bytes where `a` and `b` differ, or `n`, comparing a word at
// a time from `i` on.
std::size_t first_difference(const unsigned char* a, const unsigned char* b, std::size_t i,
                             std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      } else {
        return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
      }
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// How many of the first `n` bytes of `a` and `b` are equal before the first that is not.
// Most candidates differ within a few bytes: those are told word by word. A stretch that
// goes on goes to memcmp, which compares long ones fastest, a piece at a time.
std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t n) {
  constexpr std::size_t first = 64;
  constexpr std::size_t piece = 1024;
  std::size_t i = first_difference(a, b, 0, std::min(n, first));
  if (i < first || i == n) return i;
  while (i + piece <= n && std::memcmp(a + i, b + i, piece) == 0) i += piece;
  return first_difference(a, b, i, n);
}

// The bytes a number takes in BPS's variable-length form (seven bits a byte, each byte
// but the last standing for one more than its bits say).
int number_bytes(std::uint64_t x) {
  int n = 1;
  for (x >>= 7; x != 0; x >>= 7) {
    --x;
    ++n;
  }
  return n;
}
// A copy's offset as BPS writes it: the distance from where the last copy of its kind
// ended, its sign in the lowest bit.
std::uint64_t signed_distance(std::uint64_t from, std::uint64_t last_end) {
  return from >= last_end ? (from - last_end) << 1 : ((last_end - from) << 1) | 1;
}

// ---- the search ---------------------------------------------------------------------------

constexpr std::size_t stream_block = std::size_t{1} << 20;

// The CRC-32 register (from 0) of a block, found by the thread that read it while its
// bytes are in that processor's cache; the caller joins the blocks' registers.
struct block_crc {
  std::uint32_t reg;
};
using crc_look = platform::read_ahead::look<block_crc>;
platform::read_ahead::inspector crc_of_blocks() {
  return crc_look::with([](const unsigned char* const data[], const std::size_t sizes[],
                           std::size_t) { return block_crc{crc32::update(0, data[0], sizes[0])}; });
}
std::uint32_t with_block(std::uint32_t reg, const platform::read_ahead::block& b) {
  if (const std::optional<block_crc> look = crc_look::of(b)) {
    return crc32::join(reg, look->reg, b.size);
  }
  return crc32::update(reg, b.data, b.size);
}
// The target bytes kept before the block being searched: a match found may take up to
// this many bytes before it that were about to become new bytes.
constexpr std::size_t keep_room = std::size_t{64} << 10;

enum class from_file { source, target };

// A copy: `length` bytes of the target from `at` on, taken from `from` in the source or
// the target.
struct copy {
  from_file kind = from_file::source;
  std::uint64_t from = 0;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};

class searcher {
 public:
  searcher(platform::file& source, std::uint64_t source_size, platform::file& target,
           std::uint64_t target_size, action_sink& sink, const options& o, const resume& r)
      : source_(source),
        source_size_(source_size),
        target_(target),
        target_size_(target_size),
        sink_(sink),
        resume_(r),
        source_pages_(source, source_size, page_count(o.memory / 8, source_size)),
        target_pages_(target, target_size, page_count(o.memory / 32, target_size)) {
    // What the memory goes to: an eighth to the source's pages and a thirty-second to the
    // target's; a sixteenth to the sampled index of the target's new bytes and an eighth
    // to the index of its recent bytes (eight bytes an offset); what is left to the
    // sampled index of the source. The index of the source near the copies is small.
    const std::size_t target_index_bytes = o.memory / 16;
    const std::size_t recent_bytes = o.memory / 8;
    const std::size_t left = o.memory - std::min(o.memory, o.memory / 8 + o.memory / 32 +
                                                               target_index_bytes + recent_bytes);
    target_index_.allocate(static_cast<std::size_t>(std::min<std::uint64_t>(
                               target_index_bytes / sample_index::bucket_bytes,
                               target_size / target_step / sample_index::ways + 1)),
                           true);
    const std::uint64_t recent = std::min<std::uint64_t>(recent_bytes / 8, target_size + 1);
    target_chain_.allocate(bits_for(recent), recent);
    size_source_index(left);
    near_index_.allocate(14, near_span);
    // A stride that shares no factor with the source's step meets every offset of a
    // sample, modulo the step, in `step` strides: a stretch of the source that comes
    // after new bytes is found at most `step * stride` bytes in (and extended back to its
    // start), however the two files are shifted. A fixed stride that shared a factor
    // with the step would never meet some shifts.
    stride_ = std::min<std::uint64_t>(longest_stride, std::max<std::uint64_t>(1, 4096 / step_));
    while (stride_ > 1 && (std::gcd(stride_, step_) != 1 || std::gcd(stride_, target_step) != 1)) {
      --stride_;
    }
  }

  outcome run() {
    if (index_source()) search_target();
    return out_;
  }

 private:
  // Hash bits for an index of `n` offsets: two for each head on average, which the
  // chains tell apart.
  static unsigned bits_for(std::uint64_t n) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(std::bit_width(n), 11, 19) - 1);
  }
  // Pages for a file within `bytes`: as many as the file has, or as many as fit, a power
  // of two either way.
  static std::size_t page_count(std::size_t bytes, std::uint64_t file_size) {
    const std::uint64_t need = (file_size + file_pages::page - 1) / file_pages::page;
    const std::uint64_t fit = std::bit_floor(std::max<std::size_t>(bytes / file_pages::page, 1));
    return static_cast<std::size_t>(std::min(std::bit_ceil(std::max<std::uint64_t>(need, 1)), fit));
  }

  // The step between the source's samples: as small as `least_step` where the index of
  // every sample fits in `bytes` with a quarter of its entries to spare, else as large as
  // needed.
  void size_source_index(std::size_t bytes) {
    if (source_size_ < window) return;
    const std::uint64_t most_entries =
        std::max<std::uint64_t>(bytes / sizeof(std::uint64_t), sample_index::ways);
    const std::uint64_t samples = source_size_ / least_step + 1;
    std::uint64_t entries = samples + samples / 3;
    if (entries > most_entries) entries = most_entries;
    const std::uint64_t usable = entries * 3 / 4;
    step_ = std::max<std::uint64_t>(least_step, (source_size_ + usable - 1) / usable);
    source_index_.allocate(static_cast<std::size_t>(entries / sample_index::ways + 1), false);
  }

  // Reads the source from its start: its CRC, and its samples into the index.
  bool index_source() {
    if (!source_.seek(0)) return fail(0);
    platform::read_ahead::options ro;
    ro.keep_room = window;
    ro.block_size = stream_block;
    ro.inspect = crc_of_blocks();
    platform::read_ahead reader(source_, static_cast<std::int64_t>(source_size_), std::move(ro));
    std::uint64_t start = 0;
    std::uint64_t next_sample = 0;
    std::uint32_t crc = 0xFFFFFFFFU;  // the CRC-32 register
    for (;;) {
      const platform::read_ahead::block b = reader.next();
      if (b.failed) return fail(0);
      crc = with_block(crc, b);
      const std::uint64_t end = start + b.size;
      if (!source_index_.empty()) {
        for (; next_sample + window <= end && next_sample + window <= source_size_;
             next_sample += step_) {
          const unsigned char* p = b.data - static_cast<std::ptrdiff_t>(start - next_sample);
          source_index_.insert(hash_of(p), static_cast<std::uint32_t>(next_sample / step_));
        }
      }
      start = end;
      if (b.last || b.size == 0) break;
    }
    out_.source_length = start;
    out_.source_crc32 = ~crc;
    return true;
  }

  // A read of file `which` failed: the system's reason, taken now or by the pages' read.
  bool fail(int which) { return fail(which, reason_now()); }
  bool fail(int which, std::string why) {
    out_.failed = which;
    out_.why = std::move(why);
    return false;
  }
  bool stopped() {
    out_.stopped = true;
    return false;
  }

  // The target byte at `p`, which lies in what the current block and its room hold.
  const unsigned char* at(std::uint64_t p) const {
    // The difference in 64 bits first: it is small, the offsets may not fit a pointer's.
    return data_ + static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(p - block_start_));
  }

  // Reads the target from where the search takes over, and describes it from there.
  bool search_target() {
    if (!target_.seek(static_cast<std::int64_t>(resume_.read_from))) return fail(1);
    platform::read_ahead::options ro;
    ro.keep_room = keep_room;
    ro.block_size = stream_block;
    ro.inspect = crc_of_blocks();
    platform::read_ahead reader(
        target_,
        static_cast<std::int64_t>(target_size_ - std::min(target_size_, resume_.read_from)),
        std::move(ro));
    std::uint32_t crc = resume_.target_reg;
    block_start_ = resume_.read_from;
    t_ = lit_ = resume_.describe_from;
    for (;;) {
      const platform::read_ahead::block b = reader.next();
      if (b.failed) return fail(1);
      crc = with_block(crc, b);
      data_ = b.data;
      // The first block has no room: nothing was read before it.
      low_ = std::max(resume_.read_from,
                      block_start_ - std::min<std::uint64_t>(keep_room, block_start_));
      high_ = block_start_ + b.size;
      last_ = b.last || b.size == 0;
      if (!search_block()) return false;
      if (last_) break;
      // What is about to leave memory can no longer join a copy: it goes as new bytes.
      const std::uint64_t keep_from = high_ - std::min<std::uint64_t>(high_, keep_room / 2);
      if (!copying_ && !new_bytes_until(std::min(keep_from, t_))) return false;
      block_start_ = high_;
    }
    out_.target_length = high_;
    out_.target_crc32 = ~crc;
    if (copying_ && !emit(current_)) return false;
    if (!new_bytes_until(high_)) return false;
    out_.differs = differs_ || out_.target_length != out_.source_length;
    return true;
  }

  // Goes through the target as far as the current block allows.
  bool search_block() {
    for (;;) {
      if (copying_) {
        current_.length += forward(current_, current_.at + current_.length, high_);
        if (!read_well()) return false;
        if (current_.at + current_.length == high_ && !last_) return true;  // on in the next
        if (!emit(current_)) return false;
      }
      if (!searchable()) return true;
      copy found;
      std::int64_t gain = 0;
      if (!best_copy(found, gain)) {
        if (!read_well()) return false;
        next_byte();
        // Where nothing was found for long the bytes are new ones: fewer offsets are
        // looked up, the hash rolling over the others. A copy found later takes back the
        // bytes before it that match, extended backwards.
        ++misses_;
        for (std::uint64_t skip = std::min(misses_ / 256, stride_ - 1); skip > 0; --skip) {
          if (!hashed_ || t_ + window >= high_) break;
          hash_ = roll(hash_, *at(t_), *at(t_ + window));
          ++t_;
        }
        continue;
      }
      misses_ = 0;
      // A copy that begins at a later byte may save more (the first found is often a
      // short one by chance, in front of the long one).
      while (found.length < lazy_length) {
        next_byte();
        copy later;
        std::int64_t later_gain = 0;
        if (!searchable() || !best_copy(later, later_gain) || later_gain <= gain) break;
        found = later;
        gain = later_gain;
      }
      if (!read_well() || !new_bytes_until(found.at)) return false;
      current_ = found;
      copying_ = true;
    }
  }

  // Whether the search may look for a copy at t_ now: the block holds the window there,
  // or nothing follows. Its hash is then ready.
  bool searchable() {
    if (t_ >= high_) return false;
    whole_window_ = t_ + window <= high_;
    if (!whole_window_ && !last_) return false;  // the window ends in the next block
    if (whole_window_ && !hashed_) {
      hash_ = hash_of(at(t_));
      hashed_ = true;
    }
    return true;
  }

  // t_ stays a new byte unless a later copy takes it: it goes into the target's indexes,
  // and the search moves on by one.
  void next_byte() {
    if (whole_window_ && t_ % target_step == 0) {
      target_index_.insert(hash_, static_cast<std::uint32_t>(t_ / target_step));
    }
    if (t_ + chain_index::short_window <= high_) {
      target_chain_.insert(target_chain_.hash(at(t_)), t_);
    }
    if (hashed_ && t_ + window < high_) {
      hash_ = roll(hash_, *at(t_), *at(t_ + window));
    } else {
      hashed_ = false;
    }
    ++t_;
  }

  bool read_well() {
    if (source_pages_.failed()) return fail(0, source_pages_.why());
    if (target_pages_.failed()) return fail(1, target_pages_.why());
    return true;
  }

  file_pages& pages_of(from_file k) {
    return k == from_file::source ? source_pages_ : target_pages_;
  }

  // How many bytes of the target from `t` on (before `end`, within memory) equal the
  // copy's file from the matching offset on.
  std::uint64_t forward(const copy& c, std::uint64_t t, std::uint64_t end) {
    file_pages& pages = pages_of(c.kind);
    std::uint64_t from = c.from + (t - c.at);
    std::uint64_t n = 0;
    while (t + n < end) {
      std::size_t got = 0;
      const unsigned char* p = pages.at(from + n, got);
      if (p == nullptr) break;
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(got, end - t - n));
      const std::size_t same = common_prefix(p, at(t + n), len);
      n += same;
      if (same < len) break;
    }
    return n;
  }
  // How many bytes before `t` (and after `floor`) equal those before `from` in its file.
  std::uint64_t backward(from_file k, std::uint64_t from, std::uint64_t t, std::uint64_t floor) {
    file_pages& pages = pages_of(k);
    std::uint64_t n = 0;
    const std::uint64_t most = std::min(from, t - floor);
    while (n < most) {
      std::size_t got = 0;
      const unsigned char* p = pages.at(from - n - 1, got);
      if (p == nullptr || *p != *at(t - n - 1)) break;
      ++n;
    }
    return n;
  }

  // What a copy costs in the patch's bytes.
  int cost(const copy& c) const {
    const std::uint64_t length_field = (c.length - 1) << 2;
    if (c.kind == from_file::source && c.from == c.at) return number_bytes(length_field);
    const std::uint64_t last = c.kind == from_file::source ? source_end_ : target_end_;
    return number_bytes(length_field | 2) + number_bytes(signed_distance(c.from, last));
  }

  // Weighs a copy from `from` for the target at t_: extended both ways, kept in `best`
  // when it saves more than `best` does. `least` is the length it needs forward to count.
  void weigh(from_file k, std::uint64_t from, std::uint64_t least, copy& best,
             std::int64_t& best_gain) {
    if (k == from_file::source ? from >= source_size_ : from >= t_) return;
    copy c{k, from, t_, 0};
    // Candidates are compared as far as `weighed_length`: one that goes as far is long
    // enough to be taken, and the copy taken goes on as far as the bytes agree.
    const std::uint64_t fwd = forward(c, t_, std::min(high_, t_ + weighed_length));
    if (fwd < least) return;
    const std::uint64_t floor = std::max(lit_, low_);
    const std::uint64_t back = backward(k, from, t_, floor);
    c.from -= back;
    c.at -= back;
    c.length = fwd + back;
    const std::int64_t gain = static_cast<std::int64_t>(c.length) - cost(c);
    if (gain > best_gain) {
      best = c;
      best_gain = gain;
    }
  }

  // The copy that saves most at t_, when one saves anything: one byte at least for the
  // new bytes' action that has to follow it, and one more.
  bool best_copy(copy& best, std::int64_t& gain) {
    gain = 1;
    if (whole_window_) {
      source_index_.prefetch(hash_);
      target_index_.prefetch(hash_);
    }
    const unsigned char here = *at(t_);
    // The diagonals that are cheap to check: a match there needs no index.
    const std::uint64_t on_last = t_ + static_cast<std::uint64_t>(source_diagonal_);
    auto source_byte = [&](std::uint64_t pos) {
      std::size_t got = 0;
      const unsigned char* p = pos < source_size_ ? source_pages_.at(pos, got) : nullptr;
      return p != nullptr && *p == here;
    };
    if (source_byte(t_)) weigh(from_file::source, t_, 2, best, gain);
    if (on_last != t_ && source_byte(on_last)) weigh(from_file::source, on_last, 3, best, gain);
    const std::uint64_t on_main = t_ + static_cast<std::uint64_t>(main_diagonal_);
    if (on_main != t_ && on_main != on_last && source_byte(on_main)) {
      weigh(from_file::source, on_main, 3, best, gain);
    }
    if (t_ > 0 && *at(t_ - 1) == here) weigh(from_file::target, t_ - 1, 4, best, gain);
    const std::uint64_t target_last = t_ + static_cast<std::uint64_t>(target_diagonal_);
    if (target_diagonal_ != 0 && target_last < t_ - 1) {
      std::size_t got = 0;
      const unsigned char* p = target_pages_.at(target_last, got);
      if (p != nullptr && *p == here) weigh(from_file::target, target_last, 4, best, gain);
    }
    // A long copy on one of them is seldom bettered by much: the indexes are spared.
    if (best.length >= long_enough) return true;
    if (t_ + chain_index::short_window <= high_) {
      const std::uint64_t least = chain_index::short_window;
      target_chain_.each(target_chain_.hash(at(t_)), chain_depth, [&](std::uint64_t pos) {
        weigh(from_file::target, pos, least, best, gain);
      });
    }
    if (whole_window_) {
      std::uint32_t samples[sample_index::ways];
      std::size_t n = source_index_.find(hash_, samples);
      for (std::size_t i = 0; i < n; ++i) {
        weigh(from_file::source, samples[i] * step_, window, best, gain);
      }
      n = target_index_.find(hash_, samples);
      const std::uint64_t turn = t_ / target_step >> 32 << 32;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t sample = turn | samples[i];
        if (sample * target_step >= t_) sample -= std::uint64_t{1} << 32;
        weigh(from_file::target, sample * target_step, window, best, gain);
      }
    }
    if (best.length < lazy_length && t_ - main_end_ < near_after) near_search(best, gain);
    return gain > 1;
  }

  // Looks for the next short_window bytes of the target in the source around where the
  // file's own shift leads: after bytes were inserted, removed or replaced, the copy goes
  // on there, a little further or back, and the bytes of the change may stand nearby
  // too, where a copy's offset is cheap. Where the source repeats itself (text, tables)
  // the other indexes' offsets of a window lie anywhere; these lie where the target is.
  // The index of that stretch of the source moves along with it.
  void near_search(copy& best, std::int64_t& gain) {
    if (source_size_ < chain_index::short_window || t_ + chain_index::short_window > high_) {
      return;
    }
    const auto expected = static_cast<std::int64_t>(t_) + main_diagonal_;
    const auto reach = static_cast<std::int64_t>(near_reach);
    if (expected + reach < 0 || expected - reach >= static_cast<std::int64_t>(source_size_)) {
      return;
    }
    const auto low = static_cast<std::uint64_t>(std::max<std::int64_t>(expected - reach, 0));
    const std::uint64_t high = std::min<std::uint64_t>(static_cast<std::uint64_t>(expected + reach),
                                                       source_size_ - chain_index::short_window);
    if (!index_near(low, high)) return;
    std::uint64_t found[near_depth];
    std::size_t n = 0;
    near_index_.each(near_index_.hash(at(t_)), near_depth,
                     [&](std::uint64_t pos) { found[n++] = pos; });
    // The nearest first: the others seldom go on as far.
    const auto distance = [&](std::uint64_t pos) {
      const auto d = static_cast<std::int64_t>(pos) - expected;
      return d < 0 ? -d : d;
    };
    std::sort(found, found + n,
              [&](std::uint64_t a, std::uint64_t b) { return distance(a) < distance(b); });
    for (std::size_t i = 0; i < std::min<std::size_t>(n, near_weighed); ++i) {
      weigh(from_file::source, found[i], chain_index::short_window, best, gain);
    }
  }
  // Makes the index of the source near hold the offsets from `low` to `high`, adding
  // those after what it holds, or starting anew where the stretch lies elsewhere.
  bool index_near(std::uint64_t low, std::uint64_t high) {
    if (low < near_low_ || high > near_high_ + near_span / 2) {
      near_index_.clear();
      near_low_ = near_high_ = low;
    }
    while (near_high_ <= high) {
      std::size_t got = 0;
      const unsigned char* p = source_pages_.at(near_high_, got);
      if (p == nullptr) return false;
      // Windows that cross into the next page are hashed from a copy.
      unsigned char edge[chain_index::short_window];
      std::size_t whole =
          got >= chain_index::short_window ? got - chain_index::short_window + 1 : 0;
      for (std::size_t i = 0; i < whole && near_high_ <= high; ++i, ++near_high_) {
        near_index_.insert(near_index_.hash(p + i), near_high_);
      }
      if (near_high_ > high) break;
      for (std::size_t i = 0; i < chain_index::short_window; ++i) {
        std::size_t one = 0;
        const unsigned char* b = source_pages_.at(near_high_ + i, one);
        if (b == nullptr) return false;
        edge[i] = *b;
      }
      near_index_.insert(near_index_.hash(edge), near_high_);
      ++near_high_;
    }
    if (near_high_ > near_low_ + near_span) near_low_ = near_high_ - near_span;
    return true;
  }

  // New bytes up to `end`, as one action or a few.
  bool new_bytes_until(std::uint64_t end) {
    while (lit_ < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - lit_, stream_block));
      // Equal files are all source reads but for a few bytes at the end too short for
      // one: whether those are the source's tells whether the files differ.
      if (!differs_) {
        const copy same_place{from_file::source, lit_, lit_, 0};
        differs_ = forward(same_place, lit_, lit_ + n) != n;
      }
      if (!sink_.target_read(at(lit_), n)) return stopped();
      lit_ += n;
    }
    return true;
  }

  bool emit(const copy& c) {
    copying_ = false;
    bool ok = true;
    if (c.kind == from_file::source) {
      if (c.from == c.at) {
        ok = sink_.source_read(c.length);
      } else {
        differs_ = true;
        ok = sink_.source_copy(c.from, c.length);
        source_end_ = c.from + c.length;
      }
      source_diagonal_ = static_cast<std::int64_t>(c.from - c.at);
      if (c.length >= lazy_length) {
        main_diagonal_ = source_diagonal_;
        main_end_ = c.at + c.length;
      }
    } else {
      differs_ = true;
      ok = sink_.target_copy(c.from, c.length);
      target_end_ = c.from + c.length;
      target_diagonal_ = static_cast<std::int64_t>(c.from - c.at);
    }
    if (!ok) return stopped();
    const std::uint64_t end = c.at + c.length;
    if (c.length <= copied_indexed) {
      for (std::uint64_t p = std::max(c.at, low_);
           p + chain_index::short_window <= std::min(end, high_); ++p) {
        target_chain_.insert(target_chain_.hash(at(p)), p);
      }
    }
    t_ = lit_ = end;
    hashed_ = false;
    return true;
  }

  platform::file& source_;
  std::uint64_t source_size_;
  platform::file& target_;
  std::uint64_t target_size_;
  action_sink& sink_;
  resume resume_;
  file_pages source_pages_;
  file_pages target_pages_;
  sample_index source_index_;
  sample_index target_index_;
  chain_index target_chain_;
  std::uint64_t step_ = least_step;
  std::uint64_t stride_ = 1;  // among new bytes, at most one offset in this many is looked up
  outcome out_;

  // The target block in memory: `data_` is the byte at `block_start_`; bytes from `low_`
  // (the room before it) to `high_` are there. `last_`: nothing follows.
  const unsigned char* data_ = nullptr;
  std::uint64_t block_start_ = 0;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
  bool last_ = false;

  std::uint64_t t_ = 0;        // the first target byte no action gives yet, unless new
  std::uint64_t lit_ = 0;      // the first new byte not handed to the sink yet
  std::uint64_t misses_ = 0;   // offsets looked up since the last copy found
  bool whole_window_ = false;  // the block holds the window at t_
  bool hashed_ = false;        // hash_ is that of the window at t_
  std::uint64_t hash_ = 0;
  // The index of the source's offsets from near_low_ up to near_high_, around where the
  // file's own shift leads.
  chain_index near_index_;
  std::uint64_t near_low_ = 0;
  std::uint64_t near_high_ = 0;
  bool copying_ = false;  // current_ is a copy being extended
  bool differs_ = false;  // an action so far gave other bytes than the source's there
  copy current_;
  // Where the last copy from each file ended there (BPS counts a copy's offset from it),
  // and the difference between a copy's offset and its place in the target.
  std::uint64_t source_end_ = 0;
  std::uint64_t target_end_ = 0;
  std::int64_t source_diagonal_ = 0;
  // That of the last long source copy: a few short copies from elsewhere (bytes that
  // happen to stand there too) leave the file's own shift as it was.
  std::int64_t main_diagonal_ = 0;
  std::uint64_t main_end_ = 0;  // where that copy ended in the target
  std::int64_t target_diagonal_ = 0;
};

}  // namespace

outcome search(platform::file& source, std::int64_t source_size, platform::file& target,
               std::int64_t target_size, action_sink& sink, const options& o, const resume& r) {
  searcher s(source, static_cast<std::uint64_t>(std::max<std::int64_t>(source_size, 0)), target,
             static_cast<std::uint64_t>(std::max<std::int64_t>(target_size, 0)), sink, o, r);
  return s.run();
}

}  // namespace niblo::delta
