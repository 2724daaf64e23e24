// The lines a search prints: positions in hex, progress lines, the bytes of a block, and
// the block of output they are collected in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace niblo {

// The position in uppercase hex, zero-filled to min_digits; min_digits 0 prints nothing
// for zero, as a precision of zero does.
char* put_hex(char* out, std::uint64_t v, int min_digits);
// The progress line's text without its carriage return: "%20s [%#4.6X]" with "hex
// address" and the position. The "0X" prefix counts towards the six digits of the
// precision: four remain.
char* put_progress(char* p, std::int64_t pos);
inline constexpr std::size_t progress_room = 24 + 16 + 1;
// Two lowercase hex digits per byte.
char* put_bytes_hex(char* p, const unsigned char* bytes, std::size_t n);

// Listing and progress lines, collected in a block and handed to standard output whole;
// on a terminal each line is handed over at once, so that progress shows as it happens.
class line_output {
 public:
  line_output();
  ~line_output() { flush(); }
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;

  // Room for one line of at most `need` bytes.
  char* reserve(std::size_t need);
  void commit(char* end);
  void flush();

 private:
  std::unique_ptr<char[]> buf_;  // not cleared: only what was put in is written
  std::size_t used_ = 0;
  bool terminal_;
};

// A change's progress line for a match at pos, ended by a carriage return.
void show_progress(line_output& out, std::int64_t pos);

}  // namespace niblo
