/*
 * Writes a BPS patch as a stream of bytes to put_, taking its CRC-32 on the way. begin must come
 * first, then any mix of reads and copies in target order, then finish. Consecutive source reads
 * are held as one length, and target reads as a buffer of up to 65536 bytes. flush writes the held
 * action before any other action or the footer, and an action's length is added to described()
 * only when its number is written.
 */
#include "patch/bps_encoder.hpp"

#include <utility>

#include "patch/bps.hpp"
#include "patch/crc32.hpp"

namespace niblo {

namespace {

// A target read is written once it holds this many bytes: an action's length comes before
// its bytes, which wait meanwhile.
constexpr std::size_t most_new_bytes = std::size_t{1} << 16;

// The values match bps_kind's order, and they are the low two bits of each action's number.
enum : unsigned { source_read_kind, target_read_kind, source_copy_kind, target_copy_kind };

std::string little_endian32(std::uint32_t v) {
  std::string out;
  // Lowest byte first, as the footer stores the CRCs.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

bps_encoder::bps_encoder(put_bytes put) : put_(std::move(put)) {}

bool bps_encoder::emit(std::string_view bytes) {
  // Every byte written through emit counts towards the patch's own CRC.
  reg_ = crc32::update(reg_, bytes);
  return put_(bytes);
}

bool bps_encoder::begin(std::uint64_t source_size, std::uint64_t target_size,
                        std::string_view metadata) {
  std::string head(bps_magic);
  head += bps_number(source_size);
  head += bps_number(target_size);
  head += bps_number(metadata.size());
  return emit(head) && emit(metadata);
}

bool bps_encoder::action(unsigned kind, std::uint64_t length) {
  output_ += length;
  // length must be at least one, and every caller returns early on zero. For a target read of 3
  // bytes the number is (2 << 2) | 1, which is 9.
  return emit(bps_number(((length - 1) << 2) | kind));
}

bool bps_encoder::flush() {
  // pending_ is cleared before writing, so a failed write leaves nothing to be written twice.
  const pending was = std::exchange(pending_, pending::none);
  if (was == pending::source_read) return action(source_read_kind, pending_length_);
  if (was == pending::target_read) {
    // A target read's number must come before its bytes, which is why they are held until here.
    const bool ok = action(target_read_kind, new_bytes_.size()) && emit(new_bytes_);
    new_bytes_.clear();
    return ok;
  }
  return true;
}

bool bps_encoder::source_read(std::uint64_t length) {
  if (length == 0) return true;
  // Only a switch from another kind writes the held action; reads of one kind keep adding up.
  if (pending_ != pending::source_read) {
    if (!flush()) return false;
    pending_ = pending::source_read;
    pending_length_ = 0;
  }
  pending_length_ += length;
  return true;
}

bool bps_encoder::target_read(std::string_view bytes) {
  while (!bytes.empty()) {
    if (pending_ != pending::target_read && !flush()) return false;
    pending_ = pending::target_read;
    // 100000 bytes give one action of 65536, written at once, and 34464 bytes still held.
    const std::size_t n = std::min(bytes.size(), most_new_bytes - new_bytes_.size());
    new_bytes_ += bytes.substr(0, n);
    bytes.remove_prefix(n);
    if (new_bytes_.size() == most_new_bytes && !flush()) return false;
  }
  return true;
}

// The signed distance from where the last copy of its kind ended.
bool bps_encoder::moved(std::uint64_t& at, std::uint64_t to) {
  const bool back = to < at;
  const std::uint64_t distance = back ? at - to : to - at;
  // The next copy of this kind is measured from here; callers then add the length so it counts
  // from the copy's end.
  at = to;
  // Going from 10 back to 4 writes 13, which is distance 6 with the low bit set for backward.
  return emit(bps_number((distance << 1) | (back ? 1U : 0U)));
}

bool bps_encoder::source_copy(std::uint64_t from, std::uint64_t length) {
  if (length == 0) return true;
  // The held read is written first, so the actions stay in target order.
  if (!flush() || !action(source_copy_kind, length) || !moved(source_at_, from)) return false;
  source_at_ += length;
  return true;
}

bool bps_encoder::target_copy(std::uint64_t from, std::uint64_t length) {
  if (length == 0) return true;
  if (!flush() || !action(target_copy_kind, length) || !moved(target_at_, from)) return false;
  target_at_ += length;
  return true;
}

bool bps_encoder::finish(std::uint32_t source_crc, std::uint32_t target_crc) {
  if (!flush() || !emit(little_endian32(source_crc)) || !emit(little_endian32(target_crc))) {
    return false;
  }
  // The patch's CRC covers every byte before it, the other two CRCs included, and is written with
  // put_ directly since nothing follows it.
  const std::string own = little_endian32(~reg_);
  return put_(own);
}

}  // namespace niblo
