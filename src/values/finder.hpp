// The literal finder: proposes the positions where a value starts in a buffer. By default
// the letters a-z match A-Z, as the codec's comparison does; in exact mode every byte
// matches only itself. A byte of the value may be masked: a wildcard byte matches any
// byte, and a byte with a wildcard half matches any byte whose other half it gives (that
// byte is compared exactly, whatever the mode). It knows nothing of offsets, counters or
// files; the engine's walk decides what a position means.
#pragma once

#include <cstddef>
#include <vector>

#include "values/kernel.hpp"

namespace niblo {

// Whether caseless_finder can run kernel k here: built in, and the processor has it.
// automatic and portable always can.
bool finder_kernel_available(kernel k);

// For tests only (the program never calls it): every caseless_finder made from now on
// runs kernel k alone, automatic gives the choice back to the processor. False, with
// nothing changed, when the kernel is not available.
bool pin_finder_kernel(kernel k);

class caseless_finder {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The value is copied; it must not be empty. `mask` is empty or holds one mask per byte
  // of the value, whose set bits are the ones compared (0 for a wildcard byte, 0xF0 or 0x0F
  // for a wildcard half, 0xFF for a whole byte). `exact`: letters match only themselves.
  // `cased` is empty or holds one flag per byte, set for a byte that matches only itself
  // even without `exact` (a byte of a wide character that only looks like a letter).
  caseless_finder(const unsigned char* value, std::size_t length,
                  const std::vector<unsigned char>& mask = {}, bool exact = false,
                  const std::vector<bool>& cased = {});

  std::size_t length() const { return want_.size(); }
  // True when every byte of the value is a wildcard: the value starts at every position.
  bool matches_anything() const { return anything_; }

  // The first i >= from with i + length() <= size at which the value starts in data,
  // or npos.
  std::size_t find(const unsigned char* data, std::size_t size, std::size_t from) const;

  // True when the value starts at data (length() bytes are readable there).
  bool matches_at(const unsigned char* data) const;

 private:
  // The kernels. find_sse2 and find_avx2 look at the positions from i on as far as their
  // width allows and leave i at the first they did not look at; find_plain, the portable
  // kernel, looks at the rest, or at every position when it is the finder's kernel. Each
  // uses the same two-byte filter and confirms a candidate with matches_at, so each
  // handles masked and exact bytes alike.
  std::size_t find_plain(const unsigned char* data, std::size_t size, std::size_t from) const;
  std::size_t find_sse2(const unsigned char* data, std::size_t size, std::size_t& i) const;
  std::size_t find_avx2(const unsigned char* data, std::size_t size, std::size_t& i) const;

  // A position matches when, for every j, (table_[data[j]] & mask_[j]) == want_[j]: the
  // table folds a-z to A-Z (or is the identity in exact mode), the mask is the value's
  // own (0xFF for a whole byte), and want_ holds the value mapped by the table and masked.
  // Where some bytes fold and others do not, and that makes a difference, tables_ holds
  // each byte's own table instead (and table_ is unused); it is empty otherwise, which
  // keeps the common compare simple.
  std::vector<unsigned char> want_;
  std::vector<unsigned char> mask_;
  const unsigned char* table_;
  std::vector<const unsigned char*> tables_;
  bool anything_ = false;
  // The two bytes the prefilter looks for: the first and the last of the bytes that give
  // the most bits, whole bytes before half ones (a wildcard says nothing about a position,
  // so it never anchors the filter; a half byte lets through one byte in sixteen, a whole
  // one one in 256). A position passes when (data | or) == want at both: the bits a mask
  // leaves out are forced on, and without exact mode a letter is tested with the 0x20 bit
  // forced on too, which lets both cases through (and a few non-letters; the full compare
  // turns those away).
  std::size_t first_at_ = 0;
  std::size_t second_at_ = 0;
  unsigned char first_or_ = 0, first_want_ = 0;
  unsigned char second_or_ = 0, second_want_ = 0;
  kernel kernel_;  // never automatic: settled when the finder is made
};

}  // namespace niblo
