// The literal finder: proposes the positions where a value starts in a buffer. By default
// the letters a-z match A-Z, as the codec's comparison does; in exact mode every byte
// matches only itself. A byte of the value may be a wildcard, which matches any byte. It
// knows nothing of offsets, counters or files; the engine's walk decides what a position
// means.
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

  // The value is copied; it must not be empty. `wild` is empty or holds one flag per byte
  // of the value, set for a wildcard. `exact`: letters match only themselves. `cased` is
  // empty or holds one flag per byte, set for a byte that matches only itself even
  // without `exact` (a byte of a wide character that only looks like a letter).
  caseless_finder(const unsigned char* value, std::size_t length,
                  const std::vector<bool>& wild = {}, bool exact = false,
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
  // handles wildcard and exact bytes alike.
  std::size_t find_plain(const unsigned char* data, std::size_t size, std::size_t from) const;
  std::size_t find_sse2(const unsigned char* data, std::size_t size, std::size_t& i) const;
  std::size_t find_avx2(const unsigned char* data, std::size_t size, std::size_t& i) const;

  // A position matches when, for every j, (table_[data[j]] & mask_[j]) == want_[j]: the
  // table folds a-z to A-Z (or is the identity in exact mode), the mask is 0 for a
  // wildcard and 0xFF otherwise, and want_ holds the value mapped by the table and masked.
  // Where some bytes fold and others do not, tables_ holds each byte's own table instead
  // (and table_ is unused); it is empty otherwise, which keeps the common compare simple.
  std::vector<unsigned char> want_;
  std::vector<unsigned char> mask_;
  const unsigned char* table_;
  std::vector<const unsigned char*> tables_;
  bool anything_ = false;
  // The two bytes the prefilter looks for: the first and the last byte of the value that
  // are not wildcards (a wildcard says nothing about a position, so it never anchors the
  // filter). Without exact mode a letter is tested with the 0x20 bit forced on, which lets
  // both cases through (and a few non-letters too; the full compare turns those away).
  std::size_t first_at_ = 0;
  std::size_t second_at_ = 0;
  unsigned char first_or_ = 0, first_want_ = 0;
  unsigned char second_or_ = 0, second_want_ = 0;
  kernel kernel_;  // never automatic: settled when the finder is made
};

}  // namespace niblo
