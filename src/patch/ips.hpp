// IPS patches: "PATCH", records of bytes to write (a 3-byte big-endian offset, a 2-byte
// big-endian size and that many bytes; size 0: a 2-byte run length and the one byte it
// repeats), "EOF", and an optional 3-byte size to cut the file to. Reading and writing here
// are pure: bytes in, records or bytes out; nothing opens a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "patch/edit_list.hpp"

namespace niblo {

// One record, or the part of one that a result shows, in 16 bytes: a patch of a million
// records is held in 16 MB, whatever its bytes.
struct ips_record {
  std::uint32_t offset = 0;  // where its first byte goes in the file (24 bits)
  std::uint16_t length = 0;  // the bytes it writes (a run-length record: the run's)
  std::uint8_t run = 0;      // 1 for a run-length record
  std::uint8_t value = 0;    // the byte a run-length record repeats
  // Where its first byte stands in the patch (a run-length record: where it begins): also
  // its place among the records, as the patch gives them.
  std::uint64_t at = 0;
};
static_assert(sizeof(ips_record) == 16);

// The largest offset a record can name, plus one: the size an IPS can describe.
inline constexpr std::uint64_t ips_limit = std::uint64_t{1} << 24;
// The offset "EOF" spells: a record that starts there would end the patch.
inline constexpr std::uint32_t ips_eof_offset = 0x454F46;

enum class ips_fault {
  none,
  damaged,  // not "PATCH", a record cut short, no "EOF", or more than a size after it
  no_edit,  // neither a record nor a size
};

struct ips_contents {
  ips_fault fault = ips_fault::none;
  edit_list<ips_record> records;  // in the patch's order
  std::optional<std::uint32_t> cut;
};

// Reads an IPS patch given in blocks of any size, from its first byte ("PATCH").
class ips_reader {
 public:
  // False once the patch is refused: the rest need not be read.
  bool read(std::string_view bytes);
  ips_contents finish();

 private:
  enum class step { magic, offset, size, data, run, tail };
  void take(unsigned char b);
  void end_field();

  step step_ = step::magic;
  std::uint64_t pos_ = 0;        // bytes read so far
  std::uint32_t field_ = 0;      // the field being read, big-endian
  int field_bytes_ = 0;          // of it read so far
  std::uint32_t data_left_ = 0;  // of a record's bytes, still to pass over
  ips_record record_;
  std::string tail_;  // what follows "EOF"
  ips_contents result_;
};

// The parts of the records that the result shows, in ascending order of offset: where
// records overlap, the later one in the patch writes over the earlier, as writing them in
// turn does. `records` is sorted by offset on the way. Each part is a record of its own,
// `at` moved along with its offset (a run-length part keeps `at`).
edit_list<ips_record> visible_parts(edit_list<ips_record>& records);

// The size of the result: the cut when the patch gives one, else the source's size or the
// end of the last byte a record writes past it.
std::uint64_t ips_result_size(const ips_contents& patch, std::uint64_t source_size);

// Writes an IPS patch from the bytes the result holds where the source does not (each
// byte that differs, and every byte past the source's end), given in ascending order of
// offset: a record per run of them, cut at 65,535 bytes, nine or more of one value inside a
// run as a run-length record, and no record at the offset "EOF" spells (it begins a byte
// before). `put` takes the patch's bytes (false: stop); `byte_at` gives the result's byte
// at an offset, for a record that begins a byte early over a byte no run holds.
class ips_writer {
 public:
  using put_bytes = std::function<bool(std::string_view)>;
  using result_byte = std::function<std::optional<unsigned char>(std::uint32_t)>;
  ips_writer(put_bytes put, result_byte byte_at);

  bool begin();
  bool add(std::uint32_t offset, unsigned char b);
  // The last run, "EOF", and the size to cut to when there is one.
  bool finish(std::optional<std::uint32_t> cut);
  std::uint64_t records() const { return records_; }

 private:
  bool flush_run();
  bool emit_plain(std::uint32_t start, std::string_view bytes);
  bool emit_run(std::uint32_t start, std::uint32_t count, unsigned char value);
  bool write_plain(std::uint32_t start, std::string_view bytes);
  bool write_run(std::uint32_t start, std::uint32_t count, unsigned char value);
  std::optional<unsigned char> byte_before_eof();

  put_bytes put_;
  result_byte byte_at_;
  std::uint32_t next_ = 0;  // the offset that continues the current run
  bool in_run_ = false;
  std::string plain_;  // the run's bytes not yet written, from plain_start_
  std::uint32_t plain_start_ = 0;
  std::uint32_t repeats_ = 0;  // how many of plain_'s last bytes are one value
  bool repeating_ = false;     // a run-length record is being counted
  std::uint32_t repeat_start_ = 0;
  std::uint32_t repeat_count_ = 0;
  unsigned char repeat_value_ = 0;
  std::uint64_t written_end_ = 0;  // the end of the last record written
  unsigned char last_byte_ = 0;    // the last byte it writes
  std::uint64_t records_ = 0;
};

}  // namespace niblo
