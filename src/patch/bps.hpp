// BPS patches: "BPS1", the source's size, the target's size and the metadata's size as
// variable-length numbers, the metadata, the actions that build the target from its first
// byte to its last, then the CRC-32 of the source, of the target and of every byte of the
// patch before it, each 4 bytes little-endian. An action is a number, its kind in the low
// two bits and its length less one above them:
//   source read  - the source's bytes at the target's current offset;
//   target read  - its bytes follow in the patch;
//   source copy  - from the source, at a position moved by a signed number that follows;
//   target copy  - from what the target already holds, likewise.
// Everything here is pure: the patch's bytes come through a function that reads them at a
// position, so that the same reader serves a file and a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

inline constexpr std::string_view bps_magic = "BPS1";
// The three CRC-32s at the end.
inline constexpr std::size_t bps_footer = 12;

// A number as BPS writes it: seven bits a byte, the lowest first, the top bit set on the
// last byte, and one taken off each step so that every number has one form.
std::string bps_number(std::uint64_t v);

// The patch's bytes from a position to an end, read in blocks as they are taken.
class patch_cursor {
 public:
  // Reads n bytes at a position into `to`: false when they cannot be read.
  using read_fn = std::function<bool(unsigned char* to, std::size_t n, std::uint64_t at)>;
  patch_cursor(read_fn read, std::uint64_t from, std::uint64_t end);

  std::uint64_t position() const { return position_; }
  std::uint64_t left() const { return end_ - position_; }
  bool failed() const { return failed_; }
  // The next byte; nothing at the end or when the read failed.
  std::optional<unsigned char> byte();
  // The next bytes, at most n (fewer only at the end of a block; none at the end or after
  // a failed read): valid until the next call.
  std::string_view take(std::size_t n);
  // Passes over n bytes (no more than are left) without reading them.
  void skip(std::uint64_t n);
  // A number; nothing when the patch ends inside it, or it does not fit 64 bits.
  std::optional<std::uint64_t> number();

 private:
  bool fill();

  read_fn read_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::vector<unsigned char> buf_;
  std::uint64_t buf_at_ = 0;  // the patch position of buf_[0]
  std::size_t buf_size_ = 0;
  bool failed_ = false;
};

struct bps_header {
  std::uint64_t source_size = 0;
  std::uint64_t target_size = 0;
  std::uint64_t actions_at = 0;  // where the actions begin, after the metadata
  std::uint32_t source_crc = 0;
  std::uint32_t target_crc = 0;
  std::uint32_t patch_crc = 0;
};

// The header of a patch of `size` bytes whose last 12 are `footer`; nothing when it is no
// BPS header (the cursor tells a failed read).
std::optional<bps_header> read_bps_header(patch_cursor& c, std::uint64_t size,
                                          std::string_view footer);

enum class bps_kind : std::uint8_t { source_read, target_read, source_copy, target_copy };

struct bps_action {
  bps_kind kind = bps_kind::source_read;
  std::uint64_t length = 0;
  std::uint64_t to = 0;    // where its first byte goes in the target
  std::uint64_t from = 0;  // where a read or copy takes its first byte (source or target)
};

// The actions of a patch, each checked against the sizes as it is read: an action that
// would read past the source or the target, or before their start, that would read target
// bytes not yet written or write past the target's end, or a target shorter than its size
// at the end, is damaged. The bytes of a target read are the cursor's next `length`: the
// caller takes or skips them before it asks for the next action.
class bps_actions {
 public:
  bps_actions(patch_cursor& c, const bps_header& h, std::uint64_t actions_end);

  enum class got { action, end, damaged, read_failed };
  got next(bps_action& a);
  std::uint64_t written() const { return output_; }

 private:
  got moved(std::uint64_t& position, std::uint64_t limit);

  patch_cursor& cursor_;
  std::uint64_t source_size_;
  std::uint64_t target_size_;
  std::uint64_t end_;
  std::uint64_t output_ = 0;
  std::uint64_t source_at_ = 0;  // where a source copy goes on from
  std::uint64_t target_at_ = 0;  // where a target copy goes on from
};

}  // namespace niblo
