/*
 * Decodes BPS patches. A patch_cursor reads the patch's bytes in blocks of up to 65536 through its
 * read function. read_bps_header checks the magic, reads the three sizes, passes over the metadata
 * and takes the CRCs from the footer. bps_actions then reads the actions from the same cursor,
 * checking each against the sizes and the copy positions it tracks. A failed read stays recorded
 * in the cursor, and that is what lets next tell read_failed from damaged; the caller must take or
 * skip a target read's bytes before asking for the next action.
 */
#include "patch/bps.hpp"

#include <algorithm>
#include <utility>

namespace niblo {

namespace {

// The size of one buffered read; a block near the end is cut to the bytes left.
constexpr std::size_t cursor_block = std::size_t{1} << 16;

std::uint32_t little_endian32(std::string_view b) {
  std::uint32_t v = 0;
  // Walks the bytes from the fourth down to the first, so the first byte ends up lowest.
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

std::string bps_number(std::uint64_t v) {
  std::string out;
  for (;;) {
    const auto low = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v == 0) {
      // The last byte carries the stop bit. For 128 the first step pushes 0x00 and leaves 1, which
      // the decrement makes 0, so the output is 0x00 0x80.
      out.push_back(static_cast<char>(0x80 | low));
      return out;
    }
    out.push_back(low);
    // Taking one off each continuing step is what makes every value's encoding unique; number()
    // adds it back through shift.
    --v;
  }
}

// ---- the cursor -------------------------------------------------------------------------

patch_cursor::patch_cursor(read_fn read, std::uint64_t from, std::uint64_t end)
    : read_(std::move(read)), position_(from), end_(std::max(from, end)) {}

bool patch_cursor::fill() {
  if (failed_ || position_ >= end_) return false;
  // The position is still inside the loaded block, so no read is needed.
  if (position_ >= buf_at_ && position_ < buf_at_ + buf_size_) return true;
  buf_.resize(cursor_block);
  buf_at_ = position_;
  // Never past end_, so the read function is never asked for bytes beyond the cursor's range.
  buf_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end_ - position_));
  if (!read_(buf_.data(), buf_size_, buf_at_)) {
    failed_ = true;
    // failed_ stays set, so every later byte, take or number returns nothing and the caller can
    // ask failed() why.
    buf_size_ = 0;
    return false;
  }
  return true;
}

std::optional<unsigned char> patch_cursor::byte() {
  if (!fill()) return std::nullopt;
  // fill guarantees that position_ lies in the buffer, so this index is below buf_size_.
  return buf_[static_cast<std::size_t>(position_++ - buf_at_)];
}

std::string_view patch_cursor::take(std::size_t n) {
  if (!fill()) return {};
  const auto at = static_cast<std::size_t>(position_ - buf_at_);
  // Only the rest of the current block is returned; a caller wanting n bytes calls again for the
  // remainder.
  const std::size_t count = std::min(n, buf_size_ - at);
  position_ += count;
  return {reinterpret_cast<const char*>(buf_.data()) + at, count};
}

// Only moves the position; the next fill reloads if the position has left the block.
void patch_cursor::skip(std::uint64_t n) { position_ += std::min(n, left()); }

std::optional<std::uint64_t> patch_cursor::number() {
  std::uint64_t data = 0;
  std::uint64_t shift = 1;
  for (;;) {
    const std::optional<unsigned char> x = byte();
    if (!x) return std::nullopt;
    std::uint64_t part = 0;
    // An overflow returns nothing without setting failed_, so callers read it as damage. Decoding
    // 0x00 0x80 gives 0, then adds shift 128, then 0 times 128, which is 128.
    if (__builtin_mul_overflow(std::uint64_t{*x & 0x7FU}, shift, &part) ||
        __builtin_add_overflow(data, part, &data)) {
      return std::nullopt;
    }
    if ((*x & 0x80U) != 0) return data;
    // This adds back the one the encoder took off each continuing byte.
    if (__builtin_mul_overflow(shift, std::uint64_t{128}, &shift) ||
        __builtin_add_overflow(data, shift, &data)) {
      return std::nullopt;
    }
  }
}

// ---- the header ---------------------------------------------------------------------------

std::optional<bps_header> read_bps_header(patch_cursor& c, std::uint64_t size,
                                          std::string_view footer) {
  // The smallest patch is the four magic bytes, three one-byte numbers and the 12-byte footer, 19
  // bytes.
  if (size < bps_magic.size() + 3 + bps_footer || footer.size() != bps_footer) return std::nullopt;
  for (const char m : bps_magic) {
    const std::optional<unsigned char> b = c.byte();
    if (!b || *b != static_cast<unsigned char>(m)) return std::nullopt;
  }
  bps_header h;
  const std::optional<std::uint64_t> source = c.number();
  // Each number is read only if the one before it was, so the first failure stops the reads.
  const std::optional<std::uint64_t> target = source ? c.number() : std::nullopt;
  const std::optional<std::uint64_t> metadata = target ? c.number() : std::nullopt;
  // Metadata longer than what remains of the cursor's range is damage, not something to clamp.
  if (!metadata || *metadata > c.left()) return std::nullopt;
  c.skip(*metadata);
  h.source_size = *source;
  h.target_size = *target;
  // The metadata has been passed over, so the cursor now stands at the first action.
  h.actions_at = c.position();
  h.source_crc = little_endian32(footer.substr(0, 4));
  h.target_crc = little_endian32(footer.substr(4, 4));
  h.patch_crc = little_endian32(footer.substr(8, 4));
  return h;
}

// ---- the actions --------------------------------------------------------------------------

bps_actions::bps_actions(patch_cursor& c, const bps_header& h, std::uint64_t actions_end)
    : cursor_(c), source_size_(h.source_size), target_size_(h.target_size), end_(actions_end) {}

// A copy's position moved by the signed number that follows: never before the start, nor
// at or past `limit`.
bps_actions::got bps_actions::moved(std::uint64_t& position, std::uint64_t limit) {
  const std::optional<std::uint64_t> d = cursor_.number();
  // Distinguishes a failed read from a number that ran past the end or overflowed.
  if (!d) return cursor_.failed() ? got::read_failed : got::damaged;
  // The low bit is the sign: 5 means two bytes back, 4 two bytes on.
  const std::uint64_t distance = *d >> 1;
  if ((*d & 1U) != 0) {
    if (distance > position) return got::damaged;
    position -= distance;
  } else {
    if (distance > limit) return got::damaged;
    position += distance;
  }
  // For a target copy the limit is the bytes written so far, so the copy's first byte must already
  // exist.
  return position < limit ? got::action : got::damaged;
}

bps_actions::got bps_actions::next(bps_action& a) {
  // The actions are over; the patch is whole only if they built exactly target_size_ bytes.
  if (cursor_.position() >= end_) return output_ == target_size_ ? got::end : got::damaged;
  const std::optional<std::uint64_t> n = cursor_.number();
  if (!n) return cursor_.failed() ? got::read_failed : got::damaged;
  a.kind = static_cast<bps_kind>(*n & 3U);
  // The stored length is one less, so a length is never zero.
  a.length = (*n >> 2) + 1;
  a.to = output_;
  // output_ never exceeds target_size_, so this subtraction cannot wrap.
  if (a.length > target_size_ - output_) return got::damaged;
  got g = got::action;
  switch (a.kind) {
    case bps_kind::source_read:
      // A source read takes the source's bytes at the target's own offset, so the source must
      // reach that far.
      if (output_ > source_size_ || a.length > source_size_ - output_) return got::damaged;
      a.from = output_;
      break;
    case bps_kind::target_read:
      if (a.length > cursor_.left()) return got::damaged;
      // The bytes follow the action in the patch; the caller consumes them from the cursor.
      a.from = cursor_.position();
      break;
    case bps_kind::source_copy:
      g = moved(source_at_, source_size_);
      // moved checked only the first byte; this checks that the whole copy fits in the source.
      if (g == got::action && a.length > source_size_ - source_at_) g = got::damaged;
      a.from = source_at_;
      source_at_ += a.length;
      break;
    case bps_kind::target_copy:
      // Each byte is read before the next is written: the first must be written already.
      g = moved(target_at_, output_);
      a.from = target_at_;
      target_at_ += a.length;
      break;
  }
  // The write position advances by the action's length.
  output_ += a.length;
  return g;
}

}  // namespace niblo
