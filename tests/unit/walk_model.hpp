// The plain model of the engine's walk: one block read per position, a step of one byte
// after a mismatch, the state changed block by block, as the walk is written down. The
// unit tests and the walk's fuzz target check the block-reading walk against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "search/patching.hpp"
#include "search/walk.hpp"
#include "values/codec.hpp"

namespace niblo {
namespace walk_model {

using bytes = std::vector<unsigned char>;

struct walk_case {
  bytes data;
  std::optional<bytes> value;  // none: every full block matches
  // Empty, or a mask per byte of the value: 0 matches any byte, 0xF0 or 0x0F any byte
  // with the half it gives, 0xFF the byte.
  bytes mask;
  bool exact = false;  // letters match only themselves
  std::size_t len = 1;
  bool has_offset = false;
  std::string offset_text;
  bool has_counter = false;
  std::int32_t counter = 0;
  bytes to;
  // Empty, or a mask per byte of `to` (never one beyond the value's length): a half it
  // leaves out is the match's half at the same index.
  bytes to_mask;
};

struct walk_result {
  std::vector<std::int64_t> acted;
  bytes copy;  // the patched copy: passed-over bytes and the to value for each acted match
};

inline std::string lower_hex(std::int64_t p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(p));
  return buf;
}

inline bool equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_case(static_cast<unsigned char>(a[i])) != fold_case(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The plain rule of a match: byte by byte, a byte with a wildcard half matching on the
// half it gives, exactly (a wildcard byte gives none), a whole byte itself, letters their
// other case too unless exact or the byte is cased.
inline bool plain_match(const unsigned char* block, const bytes& value, const bytes& mask,
                        bool exact, const std::vector<bool>& cased = {}) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned m = i < mask.size() ? mask[i] : 0xFF;
    if (m != 0xFF) {
      if ((m & 0xF0) != 0 && (block[i] >> 4) != (value[i] >> 4)) return false;
      if ((m & 0x0F) != 0 && (block[i] & 0x0F) != (value[i] & 0x0F)) return false;
      continue;
    }
    const bool only_itself = exact || (i < cased.size() && cased[i]);
    const bool same =
        only_itself ? block[i] == value[i] : same_bytes_nocase(block + i, value.data() + i, 1);
    if (!same) return false;
  }
  return true;
}

// The walk as written down: one block read per position, a step of one byte after a
// mismatch, the state changed block by block.
inline walk_result model_walk(const walk_case& c) {
  enum { idle, armed, active, done } state = idle;
  walk_result r;
  std::int64_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t n = std::min(c.len, c.data.size() - pos);
    if (n == 0) break;
    const unsigned char* block = c.data.data() + pos;
    const auto p = static_cast<std::int64_t>(pos);
    if (c.has_offset) {
      if (equal_nocase(lower_hex(p), c.offset_text)) state = armed;
    } else if (state == idle) {
      state = armed;
    }
    const bool match = n == c.len && (!c.value || plain_match(block, *c.value, c.mask, c.exact));
    if (!match) {
      r.copy.push_back(block[0]);
      pos += 1;
      if (c.has_offset) state = idle;
      continue;
    }
    if (state == idle || state == done) {
      r.copy.insert(r.copy.end(), block, block + n);
    } else {
      state = active;
      ++count;
      if (c.has_offset && !c.has_counter) state = done;
      if (c.has_counter && count == c.counter) state = done;
      r.acted.push_back(p);
      for (std::size_t i = 0; i < c.to.size(); ++i) {
        const unsigned m = i < c.to_mask.size() ? c.to_mask[i] : 0xFF;
        const unsigned high = (m & 0xF0) != 0 ? c.to[i] >> 4 : block[i] >> 4;
        const unsigned low = (m & 0x0F) != 0 ? c.to[i] & 0x0F : block[i] & 0x0F;
        r.copy.push_back(static_cast<unsigned char>(high << 4 | low));
      }
    }
    pos += n;
  }
  return r;
}

// The walk's handler that records what the walk acted on and the copy it would make, with
// the bytes a change writes for each match.
class recorder final : public match_handler {
 public:
  recorder(walk_result& r, const bytes& to, const bytes& to_mask, bool rest)
      : r_(r), to_(to, to_mask), rest_(rest) {}
  bool copy(const unsigned char* p, std::size_t n) override {
    r_.copy.insert(r_.copy.end(), p, p + n);
    return true;
  }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t) override {
    r_.acted.push_back(pos);
    const bytes& to = to_.for_match(block);
    r_.copy.insert(r_.copy.end(), to.begin(), to.end());
    return true;
  }
  bool needs_rest() const override { return rest_; }

 private:
  walk_result& r_;
  replacement to_;
  bool rest_;
};

}  // namespace walk_model
}  // namespace niblo
