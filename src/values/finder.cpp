#include "values/finder.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <utility>

#include "values/codec.hpp"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define NIBLO_FINDER_SSE2 1
#endif

// Where the compiler can build a function for AVX2 alone, that wider round is used on the
// processors that have it; the SSE2 round stays for the others.
#if defined(NIBLO_FINDER_SSE2) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define NIBLO_FINDER_AVX2 1
#endif

namespace niblo {

namespace {

constexpr std::array<unsigned char, 256> make_fold_table() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = fold_case(static_cast<unsigned char>(i));
  return t;
}
constexpr std::array<unsigned char, 256> fold_table = make_fold_table();

constexpr std::array<unsigned char, 256> make_same_table() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
  return t;
}
constexpr std::array<unsigned char, 256> same_table = make_same_table();

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

#ifdef NIBLO_FINDER_SSE2
int lowest_bit(unsigned mask) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctz(mask);
#else
  int n = 0;
  while ((mask & 1u) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
#endif
}
#endif

#ifdef NIBLO_FINDER_AVX2
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The kernel each new one takes: automatic, except while a test pins one. A test hook,
// process-wide so that a pin reaches the ones a run makes deep inside; the program itself
// never sets it.
std::atomic<kernel> pinned_kernel{kernel::automatic};

kernel widest_kernel() {
#ifdef NIBLO_FINDER_AVX2
  if (cpu_has_avx2()) return kernel::avx2;
#endif
#ifdef NIBLO_FINDER_SSE2
  return kernel::sse2;
#else
  return kernel::portable;
#endif
}

kernel chosen_kernel() {
  const kernel k = pinned_kernel.load(std::memory_order_relaxed);
  return k == kernel::automatic ? widest_kernel() : k;
}

}  // namespace

bool finder_kernel_available(kernel k) {
  switch (k) {
    // NOLINTNEXTLINE(bugprone-branch-clone): the sse2 case differs where it is not built.
    case kernel::automatic:
    case kernel::portable: return true;
    case kernel::sse2:
#ifdef NIBLO_FINDER_SSE2
      return true;
#else
      return false;
#endif
    case kernel::avx2:
#ifdef NIBLO_FINDER_AVX2
      return cpu_has_avx2();
#else
      return false;
#endif
  }
  return false;
}

bool pin_finder_kernel(kernel k) {
  if (!finder_kernel_available(k)) return false;
  pinned_kernel.store(k, std::memory_order_relaxed);
  return true;
}

// Every kernel looks only at positions whose whole value lies inside the buffer: a round
// of width W at i runs while i + (length - 1) + W <= size, so both filter loads (at most
// length - 1 further on) and every candidate's full compare stay inside [data, data +
// size), whichever bytes anchor the filter.

#ifdef NIBLO_FINDER_AVX2
// Sixty-four positions a round, then one of thirty-two, with the same filter as the SSE2
// kernel below. A lambda would not inherit the target attribute, hence the repeated lines.
__attribute__((target("avx2"))) std::size_t caseless_finder::find_avx2(const unsigned char* data,
                                                                       std::size_t size,
                                                                       std::size_t& i) const {
  const __m256i or1 = _mm256_set1_epi8(static_cast<char>(first_or_));
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(first_want_));
  const __m256i or2 = _mm256_set1_epi8(static_cast<char>(second_or_));
  const __m256i want2 = _mm256_set1_epi8(static_cast<char>(second_want_));
  const std::size_t reach = want_.size() - 1;
  if (size < reach + 32) return npos;
  const std::size_t last32 = size - reach - 32;  // the last i a 32-wide round may take
  while (i + 32 <= last32) {
    const unsigned char* p = data + i;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first_at_));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second_at_));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + first_at_));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + second_at_));
    const __m256i c0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a0, or1), want1),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b0, or2), want2));
    const __m256i c1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a1, or1), want1),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b1, or2), want2));
    if (!_mm256_testz_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c0, c1))) {
      for (const auto& [mask, base] :
           {std::pair{static_cast<unsigned>(_mm256_movemask_epi8(c0)), i},
            std::pair{static_cast<unsigned>(_mm256_movemask_epi8(c1)), i + 32}}) {
        for (unsigned m = mask; m != 0; m &= m - 1) {
          const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(m));
          if (matches_at(data + at)) return at;
        }
      }
    }
    i += 64;
  }
  if (i <= last32) {
    const unsigned char* p = data + i;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first_at_));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second_at_));
    const __m256i c = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, or1), want1),
                                       _mm256_cmpeq_epi8(_mm256_or_si256(b, or2), want2));
    for (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(c)); m != 0; m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (matches_at(data + at)) return at;
    }
    i += 32;
  }
  return npos;
}
#endif

caseless_finder::caseless_finder(const unsigned char* value, std::size_t length,
                                 const std::vector<unsigned char>& mask, bool exact,
                                 const std::vector<bool>& cased)
    : want_(value, value + length),
      mask_(length, 0xFF),
      table_(exact ? same_table.data() : fold_table.data()),
      kernel_(chosen_kernel()) {
  for (std::size_t j = 0; j < length && j < mask.size(); ++j) mask_[j] = mask[j];
  // A whole byte folds unless the search is exact or the byte is cased; a byte with a
  // wildcard half is compared exactly, as its mask gives it.
  auto folds = [&](std::size_t j) {
    return !exact && !(j < cased.size() && cased[j]) && mask_[j] == 0xFF;
  };
  for (std::size_t j = 0; j < length; ++j) {
    want_[j] = static_cast<unsigned char>((folds(j) ? fold_case(want_[j]) : want_[j]) & mask_[j]);
  }
  // Only a byte that does not fold while the others do needs a table of its own, and only
  // when folding would change what it matches: some letter would pass its compare folded
  // and not as it is, or the other way round (a cased letter, "4?" against 'a').
  auto folding_matters = [&](std::size_t j) {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
      const bool folded = (fold_table[c] & mask_[j]) == want_[j];
      const bool plain = (c & mask_[j]) == want_[j];
      if (folded != plain) return true;
    }
    return false;
  };
  bool mixed = false;
  for (std::size_t j = 0; j < length && !exact && !mixed; ++j) {
    mixed = !folds(j) && folding_matters(j);
  }
  if (mixed) {
    tables_.resize(length);
    for (std::size_t j = 0; j < length; ++j) {
      tables_[j] = folds(j) ? fold_table.data() : same_table.data();
    }
  }
  // The anchors: the first byte of the most bits given, and the last of the others that
  // give the most (the same byte when no other gives any).
  auto bits = [&](std::size_t j) { return std::popcount(static_cast<unsigned>(mask_[j])); };
  for (std::size_t j = 1; j < length; ++j) {
    if (bits(j) > bits(first_at_)) first_at_ = j;
  }
  anything_ = bits(first_at_) == 0;
  second_at_ = first_at_;
  for (std::size_t j = 0; j < length; ++j) {
    if (j != first_at_ && bits(j) > 0 && (second_at_ == first_at_ || bits(j) >= bits(second_at_))) {
      second_at_ = j;
    }
  }
  auto filter = [&](std::size_t j, unsigned char& or_bits, unsigned char& want) {
    const unsigned char c = want_[j];
    or_bits = static_cast<unsigned char>(~mask_[j] | (folds(j) && is_letter(c) ? 0x20 : 0x00));
    want = static_cast<unsigned char>(c | or_bits);
  };
  filter(first_at_, first_or_, first_want_);
  filter(second_at_, second_or_, second_want_);
}

bool caseless_finder::matches_at(const unsigned char* data) const {
  const std::size_t n = want_.size();
  if (!tables_.empty()) {
    for (std::size_t j = 0; j < n; ++j) {
      if ((tables_[j][data[j]] & mask_[j]) != want_[j]) return false;
    }
    return true;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if ((table_[data[j]] & mask_[j]) != want_[j]) return false;
  }
  return true;
}

std::size_t caseless_finder::find_plain(const unsigned char* data, std::size_t size,
                                        std::size_t from) const {
  const std::size_t n = want_.size();
  if (size < n) return npos;
  for (std::size_t i = from; i + n <= size; ++i) {
    if (static_cast<unsigned char>(data[i + first_at_] | first_or_) == first_want_ &&
        static_cast<unsigned char>(data[i + second_at_] | second_or_) == second_want_ &&
        matches_at(data + i)) {
      return i;
    }
  }
  return npos;
}

#ifdef NIBLO_FINDER_SSE2
// Sixteen positions at a time: a position passes when its two anchor bytes both pass the
// two-byte filter; only those get the full compare, so the filter may let too much
// through but never too little.
std::size_t caseless_finder::find_sse2(const unsigned char* data, std::size_t size,
                                       std::size_t& i) const {
  const __m128i or1 = _mm_set1_epi8(static_cast<char>(first_or_));
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(first_want_));
  const __m128i or2 = _mm_set1_epi8(static_cast<char>(second_or_));
  const __m128i want2 = _mm_set1_epi8(static_cast<char>(second_want_));
  const std::size_t reach = want_.size() - 1;
  auto candidates = [&](const unsigned char* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first_at_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second_at_));
    const __m128i ea = _mm_cmpeq_epi8(_mm_or_si128(a, or1), want1);
    const __m128i eb = _mm_cmpeq_epi8(_mm_or_si128(b, or2), want2);
    return _mm_and_si128(ea, eb);
  };
  auto confirm = [&](std::size_t base, unsigned mask) -> std::size_t {
    while (mask != 0) {
      const std::size_t at = base + static_cast<std::size_t>(lowest_bit(mask));
      if (matches_at(data + at)) return at;
      mask &= mask - 1;
    }
    return npos;
  };
  if (size >= reach + 32) {
    const std::size_t last32 = size - reach - 32;  // the last i a 32-wide round may take
    while (i <= last32) {
      const __m128i c0 = candidates(data + i);
      const __m128i c1 = candidates(data + i + 16);
      if (_mm_movemask_epi8(_mm_or_si128(c0, c1)) != 0) {
        std::size_t at = confirm(i, static_cast<unsigned>(_mm_movemask_epi8(c0)));
        if (at != npos) return at;
        at = confirm(i + 16, static_cast<unsigned>(_mm_movemask_epi8(c1)));
        if (at != npos) return at;
      }
      i += 32;
    }
  }
  if (size >= reach + 16 && i <= size - reach - 16) {
    const std::size_t at =
        confirm(i, static_cast<unsigned>(_mm_movemask_epi8(candidates(data + i))));
    if (at != npos) return at;
    i += 16;
  }
  return npos;
}
#endif

// The vector kernels look at what fits their width; the plain loop finishes the search,
// or does all of it when the finder runs the portable kernel. A value of wildcards only
// starts everywhere: there is nothing to search.
std::size_t caseless_finder::find(const unsigned char* data, std::size_t size,
                                  std::size_t from) const {
  if (anything_) return from <= size && size - from >= want_.size() ? from : npos;
  std::size_t i = from;
  std::size_t at = npos;
  switch (kernel_) {
#ifdef NIBLO_FINDER_AVX2
    case kernel::avx2: at = find_avx2(data, size, i); break;
#endif
#ifdef NIBLO_FINDER_SSE2
    case kernel::sse2: at = find_sse2(data, size, i); break;
#endif
    default: break;
  }
  return at != npos ? at : find_plain(data, size, i);
}

}  // namespace niblo
