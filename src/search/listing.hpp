// What an acted-on match does in the runs that write nothing: a find lists it, a dry run
// of a change shows what would be written, a run without a value only counts it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "search/lines.hpp"
#include "search/patching.hpp"
#include "search/walk.hpp"

namespace niblo {

// Find: one listing line per match; the raw listing shows the block's bytes too.
class listing_handler final : public match_handler {
 public:
  listing_handler(line_output& out, bool raw) : out_(out), raw_(raw) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    char* p = out_.reserve(16 + 1 + n + 1 + 2 * n + 1);
    p = put_hex(p, static_cast<std::uint64_t>(pos), 6);
    if (raw_) {
      *p++ = ' ';
      std::memcpy(p, block, n);
      p += n;
      *p++ = ' ';
      p = put_bytes_hex(p, block, n);
    }
    *p++ = '\n';
    out_.commit(p);
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  line_output& out_;
  bool raw_;
};

// A dry run of a change: in place of each progress line a line that shows the position,
// the bytes found and the bytes that would be written; nothing is written anywhere.
class dry_run_handler final : public match_handler {
 public:
  dry_run_handler(line_output& out, replacement& to) : out_(out), to_(to) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    char* p = put_progress(out_.reserve(progress_room + 2 * n + 4 + 2 * bytes.size() + 1), pos);
    *p++ = ' ';
    p = put_bytes_hex(p, block, n);
    p = std::copy_n(" => ", 4, p);
    p = put_bytes_hex(p, bytes.data(), bytes.size());
    *p++ = '\n';
    out_.commit(p);
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  line_output& out_;
  replacement& to_;
};

// Neither find nor change: the walk only counts the blocks it acts on.
class silent_handler final : public match_handler {
 public:
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t, const unsigned char*, std::size_t) override { return true; }
  bool needs_rest() const override { return false; }
};

}  // namespace niblo
