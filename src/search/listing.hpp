// What an acted-on match does in the runs that write nothing: a find lists it, a dry run
// of a change shows what would be written, a run without a value only counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "job/printer.hpp"
#include "search/patching.hpp"
#include "search/walk.hpp"

namespace niblo {

// Find: each match is told to the printer; the raw listing (no value) shows its bytes.
class listing_handler final : public match_handler {
 public:
  listing_handler(printer& out, bool raw) : out_(out), raw_(raw) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    out_.match({pos, {block, n}, raw_});
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  printer& out_;
  bool raw_;
};

// A dry run of a change: each match is told as the edit it would be; nothing is written
// anywhere.
class dry_run_handler final : public match_handler {
 public:
  dry_run_handler(printer& out, replacement& to) : out_(out), to_(to) {}
  bool copy(const unsigned char*, std::size_t) override { return true; }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    out_.edit({pos, {block, n}, {bytes.data(), bytes.size()}, std::nullopt});
    return true;
  }
  bool needs_rest() const override { return false; }

 private:
  printer& out_;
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
