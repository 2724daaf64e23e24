// The actions that build one file (the target) out of another (the source): where each
// stretch of the target stands in the source, anywhere in it, and what is new. Both files
// are first walked in step, read side by side: where the target's bytes stand at the
// source's places with a few changed, that is all it takes, at the speed of a comparison.
// Where they stop standing there (bytes inserted, removed or moved), a search takes over:
// it reads the source once to index it and the target from there to its end. Both read in
// large blocks; what the search holds is bounded whatever the files' sizes, the index of
// the source sampled as sparsely as the bound needs.
//
// The actions go to a sink in target order, as a patch format that copies from both files
// writes them (BPS): together they give every byte of the target once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace niblo::delta {

// Where the actions go. Each call answers false when the sink cannot take it (its output
// failed): the search then stops.
class action_sink {
 public:
  virtual ~action_sink() = default;
  // The next `length` bytes of the target are the source's at the same offset.
  virtual bool source_read(std::uint64_t length) = 0;
  // The next `length` bytes of the target are these (new bytes).
  virtual bool target_read(const unsigned char* bytes, std::size_t length) = 0;
  // The next `length` bytes of the target are the source's from `source_offset` on.
  virtual bool source_copy(std::uint64_t source_offset, std::uint64_t length) = 0;
  // The next `length` bytes of the target repeat the target's from `target_offset` on, an
  // offset before the bytes being made. The two may overlap: the copy is made byte by
  // byte, so a copy from the byte just before repeats that byte `length` times.
  virtual bool target_copy(std::uint64_t target_offset, std::uint64_t length) = 0;
};

struct options {
  // What the index and the caches of both files may hold together, in bytes; the read
  // blocks (a few MiB) come on top.
  std::size_t memory = std::size_t{44} << 20;
};

// How a search ended.
struct outcome {
  int failed = -1;       // the file whose read failed (0 source, 1 target), or -1
  std::string why;       // what the system said of that read
  bool stopped = false;  // the sink refused an action
  // How much of each file was read: the sizes given, unless a file was cut meanwhile (the
  // caller asks the files' status to know whether they held still).
  std::uint64_t source_length = 0;
  std::uint64_t target_length = 0;
  std::uint32_t source_crc32 = 0;  // of the bytes read (CRC-32 as zlib and BPS compute it)
  std::uint32_t target_crc32 = 0;
  bool differs = false;  // the target read is not the source read, byte for byte
  // The first target byte the search described, where it took over from the walk in step;
  // none where the walk described the whole target.
  std::optional<std::uint64_t> searched_from;
};

// Reads `source` and `target` (from their starts, of the sizes their status gave) and
// hands the actions that make the target to `sink`.
outcome find_actions(platform::file& source, std::int64_t source_size, platform::file& target,
                     std::int64_t target_size, action_sink& sink, const options& o = {});

}  // namespace niblo::delta
