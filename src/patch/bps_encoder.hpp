// Writes a BPS patch as the actions that build the target from its first byte to its last:
// a source read (the source's bytes at the same place), a target read (new bytes), a source
// copy (bytes from anywhere in the source) and a target copy (bytes from what the target
// holds already). The caller decides which action describes each stretch of the target:
// the linear writer of `patch:` uses source and target reads; a search for data that moved
// can drive the copies. Consecutive reads of one kind become one action, and the offsets of
// copies are written relative to where the last copy of their kind ended, as the format
// keeps them. The patch's bytes go to `put` as they are made, with the patch's own CRC-32
// taken on the way: memory stays the same whatever the files' sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace niblo {

class bps_encoder {
 public:
  // Takes the patch's next bytes; false stops the writing.
  using put_bytes = std::function<bool(std::string_view)>;
  explicit bps_encoder(put_bytes put);

  bool begin(std::uint64_t source_size, std::uint64_t target_size, std::string_view metadata = {});
  bool source_read(std::uint64_t length);
  bool target_read(std::string_view bytes);
  bool source_copy(std::uint64_t from, std::uint64_t length);
  bool target_copy(std::uint64_t from, std::uint64_t length);
  // The last action, then the CRC-32 of the source, of the target and of the patch.
  bool finish(std::uint32_t source_crc, std::uint32_t target_crc);

  // The target's bytes described so far.
  std::uint64_t described() const { return output_; }

 private:
  enum class pending { none, source_read, target_read };
  bool flush();
  bool action(unsigned kind, std::uint64_t length);
  bool emit(std::string_view bytes);
  bool moved(std::uint64_t& at, std::uint64_t to);

  put_bytes put_;
  std::uint32_t reg_ = 0xFFFFFFFFU;  // the patch's CRC-32 so far
  pending pending_ = pending::none;
  std::uint64_t pending_length_ = 0;  // of a source read
  std::string new_bytes_;             // of a target read
  std::uint64_t output_ = 0;
  std::uint64_t source_at_ = 0;
  std::uint64_t target_at_ = 0;
};

}  // namespace niblo
