#include "patch/crc32.hpp"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NIBLO_CRC_CLMUL 1
#endif

namespace niblo::crc32 {

namespace {

// The polynomial with its bits reflected: bit i of a register is the coefficient of
// x^(31-i), so that the first bit of each byte, its lowest, is the highest power.
constexpr std::uint32_t polynomial = 0xEDB88320U;
// x^0 in that order.
constexpr std::uint32_t one = 0x80000000U;

constexpr std::uint32_t times_x(std::uint32_t v) {
  return (v & 1U) != 0 ? (v >> 1) ^ polynomial : v >> 1;
}

// Eight tables of 256: the register moved past one byte, and past one byte and then k zero
// bytes, so that eight bytes are taken in one step (the tables of "slicing by 8").
using table_set = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr table_set make_tables() {
  table_set t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = times_x(c);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr table_set tables = make_tables();

constexpr std::uint32_t little_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::uint32_t update_by_tables(std::uint32_t reg, const unsigned char* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = reg ^ little_endian(p);
    const std::uint32_t hi = little_endian(p + 4);
    reg = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
          tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
          tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) reg = (reg >> 8) ^ tables[0][(reg ^ *p) & 0xFF];
  return reg;
}

// a * b modulo the polynomial, both in the reflected order.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int k = 0; k < 32; ++k) {
    if (((a >> (31 - k)) & 1U) != 0) product ^= b;
    b = times_x(b);
  }
  return product;
}

// x^bits modulo the polynomial.
constexpr std::uint32_t power(unsigned bits) {
  std::uint32_t v = one;
  for (unsigned i = 0; i < bits; ++i) v = times_x(v);
  return v;
}

// x^(8 * 2^k): a register moved past 2^k zero bytes is multiplied by it.
constexpr std::array<std::uint32_t, 64> make_byte_powers() {
  std::array<std::uint32_t, 64> p{};
  p[0] = power(8);
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiply(p[k - 1], p[k - 1]);
  return p;
}

constexpr std::array<std::uint32_t, 64> byte_powers = make_byte_powers();

// Fewer zero bytes than this are taken through the table, one by one.
constexpr std::uint64_t few_zero_bytes = 32;

#ifdef NIBLO_CRC_CLMUL

// Folding with carry-less multiplication: 16 bytes of the message, loaded as they lie, hold
// a polynomial of degree below 128 in the reflected order (bit i the coefficient of
// x^(127-i)). Such a piece followed by d more bits counts as the piece times x^d, which is
// folded into the piece d bits on as its low half H times x^(d+64) plus its high half L
// times x^d, each modulo the polynomial: a product of 64 and 32 bits that fits in 128.
// Multiplying two reflected 64-bit halves gives the product times x, so the constants are
// x^(d+63) and x^(d-1). In the end the one piece left is run through the tables as the
// message's last 16 bytes: the register of everything before is folded into it.
struct fold_constants {
  std::uint64_t high_half;  // for H: x^(d+63)
  std::uint64_t low_half;   // for L: x^(d-1)
};

constexpr fold_constants constants_for(unsigned d) {
  return {std::uint64_t{power(d + 63)} << 32, std::uint64_t{power(d - 1)} << 32};
}

constexpr fold_constants by_64_bytes = constants_for(512);
constexpr fold_constants by_16_bytes = constants_for(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i piece, __m128i k, __m128i into) {
  const __m128i high = _mm_clmulepi64_si128(piece, k, 0x00);
  const __m128i low = _mm_clmulepi64_si128(piece, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), into);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse2"))) std::uint32_t update_by_clmul(std::uint32_t reg,
                                                                     const unsigned char* p,
                                                                     std::size_t n) {
  const __m128i k64 = _mm_set_epi64x(static_cast<long long>(by_64_bytes.low_half),
                                     static_cast<long long>(by_64_bytes.high_half));
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(by_16_bytes.low_half),
                                     static_cast<long long>(by_16_bytes.high_half));
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, k64, load(p));
    x1 = fold(x1, k64, load(p + 16));
    x2 = fold(x2, k64, load(p + 32));
    x3 = fold(x3, k64, load(p + 48));
  }
  x1 = fold(x0, k16, x1);
  x2 = fold(x1, k16, x2);
  x3 = fold(x2, k16, x3);
  for (; n >= 16; p += 16, n -= 16) x3 = fold(x3, k16, load(p));
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x3);
  return update_by_tables(update_by_tables(0, last, sizeof last), p, n);
}

// The same four pieces of 16 bytes at a time in each of four 64-byte registers, where the
// processor multiplies four pairs at once (AVX-512 with VPCLMULQDQ): 256 bytes a round.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold_wide(__m512i piece, __m512i k,
                                                                       __m512i into) {
  const __m512i high = _mm512_clmulepi64_epi128(piece, k, 0x00);
  const __m512i low = _mm512_clmulepi64_epi128(piece, k, 0x11);
  return _mm512_xor_si512(_mm512_xor_si512(high, low), into);
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i load_wide(const unsigned char* p) {
  return _mm512_loadu_si512(p);
}

__attribute__((target("avx512f,vpclmulqdq"))) __m512i wide_constants(fold_constants c) {
  const auto h = static_cast<long long>(c.high_half);
  const auto l = static_cast<long long>(c.low_half);
  return _mm512_set_epi64(l, h, l, h, l, h, l, h);
}

constexpr fold_constants by_256_bytes = constants_for(2048);

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse2"))) std::uint32_t update_by_wide_clmul(
    std::uint32_t reg, const unsigned char* p, std::size_t n) {
  const __m512i k256 = wide_constants(by_256_bytes);
  const __m512i k64 = wide_constants(by_64_bytes);
  __m512i z0 = _mm512_xor_si512(load_wide(p),
                                _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m512i z1 = load_wide(p + 64);
  __m512i z2 = load_wide(p + 128);
  __m512i z3 = load_wide(p + 192);
  for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
    z0 = fold_wide(z0, k256, load_wide(p));
    z1 = fold_wide(z1, k256, load_wide(p + 64));
    z2 = fold_wide(z2, k256, load_wide(p + 128));
    z3 = fold_wide(z3, k256, load_wide(p + 192));
  }
  z1 = fold_wide(z0, k64, z1);
  z2 = fold_wide(z1, k64, z2);
  z3 = fold_wide(z2, k64, z3);
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(by_16_bytes.low_half),
                                     static_cast<long long>(by_16_bytes.high_half));
  alignas(64) unsigned char lanes[64];
  _mm512_store_si512(lanes, z3);
  __m128i x = load(lanes);
  x = fold(x, k16, load(lanes + 16));
  x = fold(x, k16, load(lanes + 32));
  x = fold(x, k16, load(lanes + 48));
  for (; n >= 16; p += 16, n -= 16) x = fold(x, k16, load(p));
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  return update_by_tables(update_by_tables(0, last, sizeof last), p, n);
}

bool has_clmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}

bool has_wide_clmul() {
  static const bool has =
      has_clmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}

// Below this the tables are as fast, and the folding needs 64 bytes to begin with (the
// wide folding 256).
constexpr std::size_t clmul_from = 256;
constexpr std::size_t wide_clmul_from = 1024;

#endif

}  // namespace

std::uint32_t update(std::uint32_t reg, const unsigned char* data, std::size_t n) {
#ifdef NIBLO_CRC_CLMUL
  if (n >= wide_clmul_from && has_wide_clmul()) return update_by_wide_clmul(reg, data, n);
  if (n >= clmul_from && has_clmul()) return update_by_clmul(reg, data, n);
#endif
  return update_by_tables(reg, data, n);
}

std::uint32_t shift(std::uint32_t reg, std::uint64_t n) {
  if (n < few_zero_bytes) {
    for (; n > 0; --n) reg = (reg >> 8) ^ tables[0][reg & 0xFF];
    return reg;
  }
  for (std::size_t k = 0; n != 0; ++k, n >>= 1) {
    if ((n & 1U) != 0) reg = multiply(reg, byte_powers[k]);
  }
  return reg;
}

bool uses_clmul() {
#ifdef NIBLO_CRC_CLMUL
  return has_clmul();
#else
  return false;
#endif
}

}  // namespace niblo::crc32
