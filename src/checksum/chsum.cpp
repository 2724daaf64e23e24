#include "checksum/chsum.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

// SSE2 belongs to every x86-64 processor; 32-bit builds use it when the compiler may.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define NIBLO_CHSUM_SSE2 1
#include <emmintrin.h>
#else
#define NIBLO_CHSUM_SSE2 0
#endif

#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"

namespace niblo {

namespace {

// Large enough that a read costs little next to the data it brings, small enough to stay
// in the processor's cache while it is summed.
constexpr std::size_t block_size = std::size_t{1} << 18;
// The sum of one block, made by the thread that read it: chsum_accumulator::partial() of
// the block's bytes alone, folded to 16 bits, to be merged into the whole. The block that
// holds the stored checksum is summed by the caller instead, with the field zeroed.
struct block_sum {
  std::uint32_t partial;
};
using sum_look = platform::read_ahead::look<block_sum>;

constexpr std::size_t dos_header_size = 64;
constexpr std::size_t e_lfanew_offset = 0x3C;
// What the scan must see of an NT header to judge it and to be able to write its
// checksum: the signature, the optional header magic at 24 and the field at 88.
constexpr std::size_t nt_needed = static_cast<std::size_t>(chsum_field_offset) + 4;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t e_lfanew_of(const unsigned char* dos) {
  return static_cast<std::int32_t>(le32(dos + e_lfanew_offset));
}

bool is_pe_signature(const unsigned char* nt) {
  return nt[0] == 'P' && nt[1] == 'E' && nt[2] == 0 && nt[3] == 0;
}

// Behind the signature: the file header's SizeOfOptionalHeader at 20, the optional
// header from 24 with its magic first.
constexpr std::size_t optional_header_at = 24;
constexpr std::size_t optional_size_at = 20;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;

// The NT headers at nt_pos (nt_needed bytes of them in `nt`) begin a valid image: the
// signature, a PE32 or PE32+ magic, an optional header large enough to hold the checksum
// field and lying whole inside the file. Data that merely starts with "MZ" and "PE\0\0"
// (a magic of 0, 1 or 0xFFFF, a cut-off image) is not an image to write into.
bool is_valid_image(const unsigned char* nt, std::int64_t nt_pos, std::int64_t file_size) {
  if (!is_pe_signature(nt)) return false;
  const std::uint16_t magic = le16(nt + optional_header_at);
  if (magic != pe32_magic && magic != pe32_plus_magic) return false;
  const std::uint16_t optional_size = le16(nt + optional_size_at);
  if (optional_size < nt_needed - optional_header_at) return false;
  return nt_pos + static_cast<std::int64_t>(optional_header_at) + optional_size <= file_size;
}

// A failure with the system's description of it, taken at once.
chsum_fault system_fault(chsum_error e) { return {e, platform::error_text()}; }

std::unique_ptr<unsigned char[]> take_buffer(std::size_t n) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

enum class header_state { ok, not_dos, not_pe, read_error };

// Checks the image at stub: "MZ" there, a non-negative e_lfanew leading to a valid image
// (is_valid_image), and the bytes [nt + field_offset, + width) inside the file. On success
// nt_pos is the position of the NT headers. Bytes that are not in the file are never
// judged.
header_state check_header(platform::file& f, std::int64_t stub, std::int64_t field_offset,
                          int width, std::int64_t& nt_pos, std::int64_t* size_out = nullptr) {
  if (stub < 0) return header_state::not_dos;
  unsigned char dos[dos_header_size];
  const std::int64_t got = f.pread(dos, sizeof dos, stub);
  if (got < 0) return header_state::read_error;
  if (got < 2 || dos[0] != 'M' || dos[1] != 'Z') return header_state::not_dos;
  if (got < static_cast<std::int64_t>(sizeof dos)) return header_state::not_pe;
  const std::int32_t e_lfanew = e_lfanew_of(dos);
  if (e_lfanew < 0) return header_state::not_pe;
  const std::int64_t nt = stub + e_lfanew;
  unsigned char headers[nt_needed];
  const std::int64_t nt_got = f.pread(headers, sizeof headers, nt);
  if (nt_got < 0) return header_state::read_error;
  if (nt_got < static_cast<std::int64_t>(sizeof headers)) return header_state::not_pe;
  const std::int64_t size = f.size();
  if (size < 0) return header_state::read_error;
  if (!is_valid_image(headers, nt, size)) return header_state::not_pe;
  if (field_offset < 0 || nt + field_offset + width > size) return header_state::not_pe;
  nt_pos = nt;
  if (size_out != nullptr) *size_out = size;
  return header_state::ok;
}

// Why check_header refused; no fault for ok.
chsum_fault header_fault(header_state s) {
  switch (s) {
    case header_state::ok: return {};
    case header_state::not_dos: return {chsum_error::not_dos, {}};
    case header_state::not_pe: return {chsum_error::not_pe, {}};
    case header_state::read_error: return system_fault(chsum_error::read_failed);
  }
  return {};
}

// The scan of find_pe_header: walks the file in blocks, proposes every "MZ" in order and
// judges each candidate's headers, reading them from the block when they lie inside it.
class pe_scan {
 public:
  pe_scan(platform::file& f, unsigned char* buf, std::int64_t file_size)
      : f_(f), buf_(buf), size_(file_size) {}

  // The first qualifying stub, no_pe_image, or -2 after a read error.
  std::int64_t run() {
    std::int64_t pos = 0;
    for (;;) {
      const std::int64_t n = f_.pread(buf_, block_size, pos);
      if (n < 0) return -2;
      if (n < 2) return no_pe_image;
      base_ = pos;
      len_ = static_cast<std::size_t>(n);
      // A pair that straddles two blocks is seen at the start of the next one, which
      // begins at the last byte of this one.
      const std::size_t last = len_ - 1;
      std::size_t i = 0;
      while (i < last) {
        const void* m = std::memchr(buf_ + i, 'M', last - i);
        if (m == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(m) - buf_);
        if (buf_[i + 1] == 'Z') {
          switch (judge(base_ + static_cast<std::int64_t>(i))) {
            case verdict::found: return base_ + static_cast<std::int64_t>(i);
            case verdict::end: return no_pe_image;
            case verdict::failed: return -2;
            case verdict::next: break;
          }
          i += 2;  // the next pair starts behind the "Z"
        } else {
          ++i;
        }
      }
      if (len_ < block_size) return no_pe_image;
      pos = base_ + static_cast<std::int64_t>(last);
    }
  }

 private:
  enum class verdict { found, next, end, failed };

  // Up to n bytes at pos, from the block when they all lie in it.
  std::int64_t fetch(unsigned char* dst, std::size_t n, std::int64_t pos) {
    if (pos >= base_ &&
        pos - base_ + static_cast<std::int64_t>(n) <= static_cast<std::int64_t>(len_)) {
      std::memcpy(dst, buf_ + (pos - base_), n);
      return static_cast<std::int64_t>(n);
    }
    return f_.pread(dst, n, pos);
  }

  verdict judge(std::int64_t candidate) {
    unsigned char dos[dos_header_size];
    const std::int64_t got = fetch(dos, sizeof dos, candidate);
    if (got < 0) return verdict::failed;
    // A DOS header cut off by the end of the file has no e_lfanew to follow.
    if (got < static_cast<std::int64_t>(sizeof dos)) return verdict::next;
    const std::int32_t e_lfanew = e_lfanew_of(dos);
    // The write refuses a negative e_lfanew; the scan must not settle on one.
    if (e_lfanew < 0) return verdict::next;
    unsigned char nt[nt_needed];
    const std::int64_t nt_got = fetch(nt, sizeof nt, candidate + e_lfanew);
    if (nt_got < 0) return verdict::failed;
    // e_lfanew leading to or past the end of the file ends the scan, even if a later stub
    // would qualify.
    if (nt_got == 0) return verdict::end;
    if (nt_got < static_cast<std::int64_t>(sizeof nt)) return verdict::next;
    return is_valid_image(nt, candidate + e_lfanew, size_) ? verdict::found : verdict::next;
  }

  platform::file& f_;
  unsigned char* buf_;
  std::int64_t size_;
  std::int64_t base_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

// ---- the sum --------------------------------------------------------------------------
//
// The kernels add up the little-endian 16-bit words of whole 16-byte groups. Each result
// need only be congruent to the word sum modulo 0xFFFF and zero only when every word is,
// since that is all the one's-complement fold that follows looks at.

namespace {

// Any processor: a 64-bit sum of 32-bit words (2^32 is 1 modulo 0xFFFF), which the
// compiler turns into vector additions; big-endian machines take the words one by one.
std::uint64_t sum_groups_portable(const unsigned char* p, std::size_t groups) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t k = 0; k < 2 * groups; ++k) {
      std::uint64_t x;
      std::memcpy(&x, p + 8 * k, 8);
      lo += x & 0xFFFFFFFFu;
      hi += x >> 32;
    }
  } else {
    for (std::size_t k = 0; k < 8 * groups; ++k) lo += le16(p + 2 * k);
  }
  return lo + hi;
}

#if NIBLO_CHSUM_SSE2
// pmaddwd adds neighbouring words into 32-bit lanes in one instruction, but reads them as
// signed: each word is first biased by -0x8000, which makes the signed sum exact, and the
// bias is given back at the end. A lane meets at most 2^14 additions of values below 2^16
// in size per run, far from 2^31.
std::uint64_t sum_groups_sse2(const unsigned char* p, std::size_t groups) {
  const __m128i bias = _mm_set1_epi16(INT16_MIN);
  const __m128i one = _mm_set1_epi16(1);
  auto load = [&](std::size_t k) {
    const void* at = p + 16 * k;
    const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(at));
    return _mm_madd_epi16(_mm_xor_si128(x, bias), one);
  };
  std::int64_t total = 0;
  for (std::size_t left = groups; left > 0;) {
    const std::size_t run = std::min<std::size_t>(left, std::size_t{1} << 16);
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = _mm_setzero_si128();
    __m128i a2 = _mm_setzero_si128();
    __m128i a3 = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 4 <= run; k += 4) {
      a0 = _mm_add_epi32(a0, load(k));
      a1 = _mm_add_epi32(a1, load(k + 1));
      a2 = _mm_add_epi32(a2, load(k + 2));
      a3 = _mm_add_epi32(a3, load(k + 3));
    }
    for (; k < run; ++k) a0 = _mm_add_epi32(a0, load(k));
    for (const __m128i a : {a0, a1, a2, a3}) {
      alignas(16) std::int32_t lanes[4];
      _mm_store_si128(static_cast<__m128i*>(static_cast<void*>(lanes)), a);
      total += std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
    p += 16 * run;
    left -= run;
  }
  return static_cast<std::uint64_t>(total + static_cast<std::int64_t>(groups) * 8 * 0x8000);
}
#endif

std::uint64_t sum_groups([[maybe_unused]] kernel k, const unsigned char* p, std::size_t groups) {
#if NIBLO_CHSUM_SSE2
  if (k == kernel::sse2) return sum_groups_sse2(p, groups);
#endif
  return sum_groups_portable(p, groups);
}

// The kernel each new one takes: automatic, except while a test pins one. A test hook,
// process-wide so that a pin reaches the ones a run makes deep inside; the program itself
// never sets it.
std::atomic<kernel> pinned_kernel{kernel::automatic};

}  // namespace

bool chsum_kernel_available(kernel k) {
  switch (k) {
    case kernel::automatic:
    case kernel::portable: return true;
    case kernel::sse2: return NIBLO_CHSUM_SSE2 != 0;
    case kernel::avx2: return false;
  }
  return false;
}

bool pin_chsum_kernel(kernel k) {
  if (!chsum_kernel_available(k)) return false;
  pinned_kernel.store(k, std::memory_order_relaxed);
  return true;
}

chsum_accumulator::chsum_accumulator() : kernel_(pinned_kernel.load(std::memory_order_relaxed)) {
  if (kernel_ == kernel::automatic) kernel_ = NIBLO_CHSUM_SSE2 ? kernel::sse2 : kernel::portable;
}

void chsum_accumulator::add(const unsigned char* p, std::size_t n) {
  // The sums below stay far from 2^64 for a slice; larger pieces go in slices.
  constexpr std::size_t slice = std::size_t{1} << 30;
  while (n > slice) {
    add(p, slice);
    p += slice;
    n -= slice;
  }
  if (n == 0) return;
  std::uint64_t s = 0;
  if (odd_) {
    s += static_cast<std::uint64_t>(*p++) << 8;
    --n;
    odd_ = false;
  }
  const std::size_t groups = n / 16;
  s += sum_groups(kernel_, p, groups);
  p += 16 * groups;
  n -= 16 * groups;
  for (; n >= 2; p += 2, n -= 2) s += le16(p);
  if (n == 1) {
    s += *p;
    odd_ = true;
  }
  merge(s);
}

void chsum_accumulator::merge(std::uint64_t partial_sum) {
  // Fold the piece's share into the running sum; 2^32 is 1 modulo 0xFFFF and a non-zero
  // sum stays non-zero, so nothing is lost.
  sum_ += (partial_sum & 0xFFFFFFFFu) + (partial_sum >> 32);
  sum_ = (sum_ & 0xFFFFFFFFu) + (sum_ >> 32);
}

std::uint32_t chsum_accumulator::partial() const {
  std::uint64_t s = sum_;
  while ((s >> 16) != 0) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

std::uint32_t chsum_accumulator::finish(std::uint64_t image_length) const {
  return static_cast<std::uint32_t>(partial() + image_length);
}

// ---- the steps ------------------------------------------------------------------------

bool image_at(platform::file& f, std::int64_t stub, std::int64_t& nt_pos) {
  return check_header(f, stub, chsum_field_offset, 4, nt_pos) == header_state::ok;
}

pe_location find_pe_header(const std::string& path) {
  platform::file f;
  if (!f.open(path, platform::open_mode::read)) return {0, system_fault(chsum_error::cannot_open)};
  return find_pe_header(f);
}

pe_location find_pe_header(platform::file& f) {
  f.advise_sequential();
  const std::int64_t size = f.size();
  if (size < 0) return {no_pe_image, system_fault(chsum_error::read_failed)};
  const auto buf = take_buffer(block_size);
  if (!buf) return {no_pe_image, {chsum_error::no_memory, {}}};
  const std::int64_t stub = pe_scan(f, buf.get(), size).run();
  if (stub == -2) return {no_pe_image, system_fault(chsum_error::read_failed)};
  return {stub, {}};
}

chsum_fault calc_chsum(std::int64_t stub_offset, const std::string& path, std::uint32_t& value) {
  platform::file f;
  if (!f.open(path, platform::open_mode::read)) return system_fault(chsum_error::cannot_open);
  return calc_chsum(stub_offset, f, value);
}

chsum_fault calc_chsum(std::int64_t stub_offset, platform::file& f, std::uint32_t& value,
                       std::uint32_t* stored) {
  // The field's place is needed to leave it out, and a file without a PE header is not
  // worth reading to its end.
  std::int64_t nt = 0;
  std::int64_t size = 0;
  chsum_fault header = header_fault(check_header(f, stub_offset, chsum_field_offset, 4, nt, &size));
  if (!header.ok()) return header;
  const std::int64_t field = nt + chsum_field_offset;
  f.advise_sequential();
  if (!f.seek(stub_offset)) return system_fault(chsum_error::read_failed);
  // The thread that reads a block also sums it. The blocks are of an even size, so each
  // starts at an even distance from the image's start and its sum merges into the whole.
  static_assert(block_size % 2 == 0);
  platform::read_ahead::options o;
  o.block_size = block_size;
  o.inspect =
      sum_look::with([](const unsigned char* const data[], const std::size_t sizes[], std::size_t) {
        chsum_accumulator piece;
        piece.add(data[0], sizes[0]);
        return block_sum{piece.partial()};
      });
  platform::read_ahead reader(f, size - stub_offset, std::move(o));
  chsum_accumulator acc;
  std::uint32_t field_now = 0;
  std::int64_t pos = stub_offset;
  for (;;) {
    const platform::read_ahead::block b = reader.next();
    if (b.failed) return system_fault(chsum_error::read_failed);
    const std::int64_t end = pos + static_cast<std::int64_t>(b.size);
    // The stored checksum counts as zero: the block that holds it is summed here.
    const std::int64_t from = std::max(pos, field);
    const std::int64_t to = std::min(end, field + 4);
    if (from < to) {
      for (std::int64_t at = from; at < to; ++at) {
        field_now |= std::uint32_t{b.data[at - pos]} << (8 * (at - field));
      }
      std::memset(b.data + (from - pos), 0, static_cast<std::size_t>(to - from));
      acc.add(b.data, b.size);
    } else if (const std::optional<block_sum> look = sum_look::of(b)) {
      acc.merge(look->partial);
    } else {
      acc.add(b.data, b.size);
    }
    pos = end;
    if (b.last) break;
  }
  value = acc.finish(static_cast<std::uint64_t>(pos - stub_offset));
  if (stored != nullptr) *stored = field_now;
  return {};
}

namespace {

// The bytes into the open file, its time kept.
chsum_fault put_field(platform::file& f, std::int64_t at, std::uint32_t value, int width) {
  platform::file_time time;
  const bool have_time = f.get_time(time);
  unsigned char bytes[4];
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(value >> (8 * k));
  chsum_fault fault;
  if (!f.pwrite(bytes, static_cast<std::size_t>(width), at)) {
    fault = system_fault(chsum_error::write_failed);
  }
  if (have_time) f.set_time(time);
  return fault;
}

}  // namespace

chsum_fault write_chsum(std::int64_t stub_offset, const std::string& path,
                        std::int64_t field_offset, std::uint32_t value, int width) {
  // Opened for writing as it is: a file the user may not write is not made writable.
  platform::file f;
  if (!f.open(path, platform::open_mode::read_write)) {
    return system_fault(chsum_error::cannot_open);
  }
  chsum_fault fault = write_chsum(stub_offset, f, field_offset, value, width);
  // A close that fails is a write that failed late.
  if (!f.close() && fault.ok()) fault = system_fault(chsum_error::write_failed);
  return fault;
}

chsum_fault write_chsum(std::int64_t stub_offset, platform::file& f, std::int64_t field_offset,
                        std::uint32_t value, int width) {
  width = std::clamp(width, 0, 4);
  std::int64_t nt = 0;
  chsum_fault fault = header_fault(check_header(f, stub_offset, field_offset, width, nt));
  if (!fault.ok()) return fault;
  return put_field(f, nt + field_offset, value, width);
}

}  // namespace niblo
