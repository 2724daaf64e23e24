// A result that is its source with other bytes written over stretches of it, and cut or
// grown to a size of its own: what an IPS patch makes, and a BPS patch whose steps keep
// the source's bytes where they stand. Where the file system shares blocks, the result
// begins as a clone of the source and only the pages that hold other bytes are written;
// elsewhere it is a copy, made in large blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace niblo {

// Where the other bytes come from: stretches in ascending order, none overlapping.
class overlay_source {
 public:
  virtual ~overlay_source() = default;
  // The next stretch, at or after the end of the last one; false after the last.
  virtual bool next(std::uint64_t& offset, std::uint64_t& length) = 0;
  // The next n bytes of the current stretch; false with the error recorded when the patch
  // that holds them cannot be read.
  virtual bool bytes(unsigned char* to, std::size_t n) = 0;
};

// How making a result ended. source_cut: the source held fewer bytes than when it was
// checked. damaged: the patch proved to be (said by the caller).
enum class build_end { ok, read_failed, write_failed, source_cut, patch_failed, damaged };

struct overlay_request {
  platform::file* source = nullptr;
  std::int64_t source_size = 0;    // its size when it was checked
  platform::file* work = nullptr;  // empty, open for writing
  std::uint64_t size = 0;          // the result's
  bool share_blocks = true;        // a clone may be tried
  bool replaces_source = false;    // the source's cached pages may be given up behind a copy
};

// Makes `work` hold the result: the source's bytes below its checked size, zeros from there
// to the result's size, the stretches written over both.
build_end build_overlay(const overlay_request& r, overlay_source& other);

}  // namespace niblo
