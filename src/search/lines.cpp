/*
 * Formats hex positions, progress text and byte dumps straight into a buffer that line_output
 * hands out, so each caller reserves room, writes through the returned pointer and commits the end
 * it reached. Output is collected in one 64 KiB block and written out when a line would not fit,
 * after each line on a terminal, and on destruction.
 */
#include "search/lines.hpp"

#include <cstring>

#include "job/report.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

constexpr std::size_t listing_block = std::size_t{1} << 16;
constexpr char upper_digits[] = "0123456789ABCDEF";

}  // namespace

// Digits are gathered lowest first in tmp, then written in reverse after any zero fill: 0x1A with
// min_digits 4 gives "001A".
char* put_hex(char* out, std::uint64_t v, int min_digits) {
  char tmp[16];
  int n = 0;
  while (v != 0) {
    tmp[n++] = upper_digits[v & 0xF];
    v >>= 4;
  }
  for (int i = n; i < min_digits; ++i) *out++ = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

char* put_progress(char* p, std::int64_t pos) {
  static constexpr char lead[] = "         hex address [0X";
  std::memcpy(p, lead, sizeof lead - 1);
  p += sizeof lead - 1;
  p = put_hex(p, static_cast<std::uint64_t>(pos), 4);
  *p++ = ']';
  return p;
}

char* put_bytes_hex(char* p, const unsigned char* bytes, std::size_t n) {
  static constexpr char lower_digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    *p++ = lower_digits[bytes[i] >> 4];
    *p++ = lower_digits[bytes[i] & 0xF];
  }
  return p;
}

line_output::line_output()
    : buf_(new char[listing_block]), terminal_(platform::stdout_is_terminal()) {}

char* line_output::reserve(std::size_t need) {
  // Flushing first keeps every reserved line whole in the block; a need above the block size has
  // no room.
  if (used_ + need > listing_block) flush();
  return buf_.get() + used_;
}

void line_output::commit(char* end) {
  used_ = static_cast<std::size_t>(end - buf_.get());
  if (terminal_) flush();
}

void line_output::flush() {
  if (used_ != 0) out_bytes(buf_.get(), used_);
  used_ = 0;
}

void show_progress(line_output& out, std::int64_t pos) {
  // One byte beyond progress_room holds the carriage return.
  char* p = put_progress(out.reserve(progress_room + 1), pos);
  *p++ = '\r';
  out.commit(p);
}

}  // namespace niblo
