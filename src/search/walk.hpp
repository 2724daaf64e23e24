// The walk of the search-and-replace engine: which positions of the source hold a match,
// and which of those are acted on (offset, counter, match_state). What an acted-on match
// does belongs to a match_handler; the walk itself prints and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "job/printer.hpp"
#include "platform/platform.hpp"
#include "values/finder.hpp"

namespace niblo {

class match_handler {
 public:
  virtual ~match_handler() = default;
  // Bytes the walk passes over unchanged (mismatches and matches not acted on), in order.
  virtual bool copy(const unsigned char* p, std::size_t n) = 0;
  // A match acted on at position pos, with its n bytes.
  virtual bool act(std::int64_t pos, const unsigned char* block, std::size_t n) = 0;
  // False when the bytes behind the last match that can be acted on do not matter (no
  // copy is made), so the walk may stop reading there.
  virtual bool needs_rest() const = 0;
};

struct walk_rules {
  std::size_t block_len = 1;                // search_len, at least 1
  const caseless_finder* finder = nullptr;  // none: every full block matches
  bool has_offset = false;
  std::int64_t offset = -1;  // -1: the offset text names no position
  bool has_counter = false;
  std::int64_t counter = 0;
  // Bytes read from the source at a time. Half a megabyte: the thread that reads a block
  // looks it over at once, and the less of it has left its cache meanwhile, the faster
  // that goes; the ring of blocks then holds twice as many for the same memory.
  std::size_t read_size = std::size_t{1} << 19;
  std::int64_t source_size = -1;      // the source's size as its status gave it; -1: ask
  read_progress* progress = nullptr;  // told how far the reading has come, after each read
};

enum class walk_end { ok, read_failed, write_failed };

struct walk_outcome {
  walk_end end = walk_end::ok;
  std::string why;  // what the system said of the read or write that failed
  std::int64_t match_count = 0;
  std::int64_t last_match_pos = 0;
  // The reads found the end of the source before the size its status gave (source_size):
  // it was cut while the walk read it.
  bool ended_early = false;
};

// The walk's offset for a parsed offset position: -1 when there is none, or when no file
// position can reach it.
std::int64_t walk_offset(const std::optional<std::uint64_t>& position);

// Walks the source from its current position (its start) to its end.
walk_outcome run_walk(platform::file& source, const walk_rules& rules, match_handler& handler);

}  // namespace niblo
