// Repair of the checksum field in the PE optional header of a Windows executable.
//
// The image checksum is the 16-bit one's-complement sum of the image (from its DOS header
// to the end of the file) with its own CheckSum field counted as zero, plus the image's
// length. It is computed here, streaming the file in blocks, so memory stays small
// whatever the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.hpp"
#include "values/kernel.hpp"

namespace niblo {

// The stub offset that stands for "no image found".
inline constexpr std::int64_t no_pe_image = -1;
// Where the CheckSum field lies behind the start of the NT headers: the signature and the
// file header take 24 bytes, the field is at 64 in the optional header (PE32 and PE32+).
inline constexpr std::int64_t chsum_field_offset = 88;

// What went wrong in a step; the caller turns it into its message.
enum class chsum_error {
  none,
  cannot_open,   // the file could not be opened
  read_failed,   // a read failed
  not_dos,       // no "MZ" where the image should start
  not_pe,        // no valid PE header behind it, or the field outside the file
  no_memory,     // the read buffer could not be had
  write_failed,  // the four bytes could not be written
};
struct chsum_fault {
  chsum_error error = chsum_error::none;
  std::string why;  // the system's description, taken where the call failed
  bool ok() const { return error == chsum_error::none; }
};

// Where find_pe_header found an image.
struct pe_location {
  std::int64_t stub = 0;
  chsum_fault fault;  // set on failure; a fault does not always end the repair
};

// An image is valid where "MZ" stands, its e_lfanew is not negative and leads to "PE\0\0",
// the optional header's magic is 0x10B (PE32) or 0x20B (PE32+), its declared size covers
// the checksum field and the whole optional header lies inside the file. Nothing is ever
// written into anything else.

// True when a valid image begins at `stub` (the checks above); nt_pos is then the position
// of its NT headers. A read that fails counts as no image.
bool image_at(platform::file& f, std::int64_t stub, std::int64_t& nt_pos);

// The offset of the first "MZ" in the file that starts a valid image; no_pe_image when
// there is none or a read failed; 0 when the file cannot be opened (the following steps
// then meet the same failure and stop there).
pe_location find_pe_header(const std::string& path);
pe_location find_pe_header(platform::file& f);

// The checksum of the image from stub_offset to the end of the file, with the image's own
// CheckSum field left out. A fault when the file cannot be read or holds no valid image at
// stub_offset; the value is then not set. `stored`, when given, gets the checksum the
// field holds now, read on the way.
chsum_fault calc_chsum(std::int64_t stub_offset, const std::string& path, std::uint32_t& value);
chsum_fault calc_chsum(std::int64_t stub_offset, platform::file& f, std::uint32_t& value,
                       std::uint32_t* stored = nullptr);

// Writes width (at most 4) bytes of value, low byte first, at stub_offset + e_lfanew +
// field_offset, keeping the file's last-write time. Nothing is written, and a fault is
// returned, when the file cannot be opened for writing (its mode is never changed: a
// read-only file stays unwritten), holds no valid image there or the bytes would lie
// outside the file; a failed write is a fault too.
chsum_fault write_chsum(std::int64_t stub_offset, const std::string& path,
                        std::int64_t field_offset, std::uint32_t value, int width);
// The same through a file open for reading and writing, which stays open.
chsum_fault write_chsum(std::int64_t stub_offset, platform::file& f, std::int64_t field_offset,
                        std::uint32_t value, int width);

// Whether the word sum can run kernel k here (portable, or sse2 where built; there is no
// avx2 sum): built in, and the processor has it. automatic always can.
bool chsum_kernel_available(kernel k);

// For tests only (the program never calls it): every chsum_accumulator made from now on
// sums with kernel k alone, automatic gives the choice back to the processor. False, with
// nothing changed, when the kernel is not available.
bool pin_chsum_kernel(kernel k);

// The running sum behind calc_chsum, exposed so it can be checked on its own. Bytes are
// fed in file order in pieces of any size; the word boundaries follow the image's start.
class chsum_accumulator {
 public:
  chsum_accumulator();
  void add(const unsigned char* data, std::size_t n);
  // What add() has summed so far, folded to 16 bits, to be added into another accumulator
  // with merge(): pieces of an even length that start at an even distance from the
  // image's start may be summed apart (each in an accumulator of its own, on any thread)
  // and merged in any order; the result is the same as had one accumulator been fed them
  // all.
  std::uint32_t partial() const;
  void merge(std::uint64_t partial_sum);
  // The folded 16-bit sum plus the image length (kept to 32 bits, as the field is).
  std::uint32_t finish(std::uint64_t image_length) const;

 private:
  // Sum of little-endian 32-bit words (or 16-bit words at the edges). Since 2^16 and 2^32
  // are both 1 modulo 0xFFFF, this is the one's-complement word sum with the fold deferred.
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the next byte is the high half of a word
  kernel kernel_;     // never automatic: settled when the accumulator is made
};

}  // namespace niblo
