#include "patch/ips.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace niblo {

namespace {

constexpr std::string_view ips_magic = "PATCH";
constexpr std::string_view ips_eof = "EOF";
constexpr std::size_t cut_bytes = 3;
constexpr std::uint32_t most_per_record = 0xFFFF;
// A run of one value this long inside the bytes to write becomes a run-length record: it
// takes 8 bytes, a record of its own bytes 5 and one more for each.
constexpr std::uint32_t run_from = 9;

std::string big_endian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

// ---- reading ----------------------------------------------------------------------------

bool ips_reader::read(std::string_view bytes) {
  while (!bytes.empty() && result_.fault == ips_fault::none) {
    if (step_ == step::data) {
      // A record's bytes are passed over: they are read again where the result needs them.
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data_left_, bytes.size()));
      bytes.remove_prefix(n);
      pos_ += n;
      data_left_ -= n;
      if (data_left_ == 0) {
        result_.records.push_back(record_);
        step_ = step::offset;
      }
      continue;
    }
    take(static_cast<unsigned char>(bytes.front()));
    bytes.remove_prefix(1);
  }
  return result_.fault == ips_fault::none;
}

void ips_reader::take(unsigned char b) {
  ++pos_;
  switch (step_) {
    case step::magic:
      if (b != static_cast<unsigned char>(ips_magic[static_cast<std::size_t>(pos_ - 1)]))
        result_.fault = ips_fault::damaged;
      if (pos_ == ips_magic.size()) step_ = step::offset;
      return;
    case step::tail:
      tail_.push_back(static_cast<char>(b));
      if (tail_.size() > cut_bytes) result_.fault = ips_fault::damaged;
      return;
    case step::offset:
    case step::size:
    case step::run:
      field_ = (field_ << 8) | b;
      ++field_bytes_;
      end_field();
      return;
    case step::data: return;  // read() passes the bytes over
  }
}

// A field of a record is complete when it has all its bytes: the offset 3, the size 2, a
// run's length and value 3.
void ips_reader::end_field() {
  const int wanted = step_ == step::size ? 2 : 3;
  if (field_bytes_ < wanted) return;
  const std::uint32_t v = field_;
  field_ = 0;
  field_bytes_ = 0;
  if (step_ == step::offset) {
    record_ = ips_record();
    record_.offset = v;
    step_ = v == ips_eof_offset ? step::tail : step::size;
  } else if (step_ == step::size) {
    record_.at = pos_;
    if (v == 0) {
      step_ = step::run;
      return;
    }
    record_.length = static_cast<std::uint16_t>(v);
    data_left_ = v;
    step_ = step::data;
  } else {
    record_.length = static_cast<std::uint16_t>(v >> 8);
    record_.run = 1;
    record_.value = static_cast<std::uint8_t>(v & 0xFF);
    result_.records.push_back(record_);
    step_ = step::offset;
  }
}

ips_contents ips_reader::finish() {
  ips_contents result = std::move(result_);
  result_ = ips_contents();
  if (result.fault == ips_fault::none) {
    if (step_ != step::tail || (!tail_.empty() && tail_.size() != cut_bytes)) {
      result.fault = ips_fault::damaged;
    } else if (!tail_.empty()) {
      std::uint32_t cut = 0;
      for (const char c : tail_) cut = (cut << 8) | static_cast<unsigned char>(c);
      result.cut = cut;
    }
  }
  if (result.fault == ips_fault::none && result.records.empty() && !result.cut) {
    result.fault = ips_fault::no_edit;
  }
  if (result.fault != ips_fault::none) result.records.clear();
  return result;
}

// ---- what a result shows ----------------------------------------------------------------

namespace {

std::uint64_t end_of(const ips_record& r) { return std::uint64_t{r.offset} + r.length; }

// The parts of one record that stand in the result, as they are found: a part that goes
// on where the last one of the same record ended joins it.
class part_list {
 public:
  void add(const ips_record& r, std::size_t index, std::uint64_t from, std::uint64_t to) {
    if (!parts_.empty() && index == last_ && end_of(parts_[parts_.size() - 1]) == from) {
      parts_[parts_.size() - 1].length =
          static_cast<std::uint16_t>(parts_[parts_.size() - 1].length + (to - from));
      return;
    }
    ips_record p = r;
    p.offset = static_cast<std::uint32_t>(from);
    p.length = static_cast<std::uint16_t>(to - from);
    if (p.run == 0) p.at += from - r.offset;
    parts_.push_back(p);
    last_ = index;
  }
  edit_list<ips_record> take() { return std::move(parts_); }

 private:
  edit_list<ips_record> parts_;
  std::size_t last_ = 0;
};

}  // namespace

// A sweep in ascending order of offset that holds the records covering the current offset
// in a heap, the latest in the patch on top: it writes there until it ends or a record
// begins that may be later still.
edit_list<ips_record> visible_parts(edit_list<ips_record>& records) {
  std::sort(records.begin(), records.end(), [](const ips_record& a, const ips_record& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.at < b.at;
  });
  const auto later = [&records](std::size_t a, std::size_t b) {
    return records[a].at < records[b].at;
  };
  std::vector<std::size_t> heap;
  part_list parts;
  std::size_t next = 0;
  std::uint64_t x = 0;
  for (;;) {
    while (!heap.empty() && end_of(records[heap.front()]) <= x) {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    if (heap.empty()) {
      if (next == records.size()) break;
      x = std::max<std::uint64_t>(x, records[next].offset);
    }
    for (; next < records.size() && records[next].offset <= x; ++next) {
      if (end_of(records[next]) <= x) continue;
      heap.push_back(next);
      std::push_heap(heap.begin(), heap.end(), later);
    }
    if (heap.empty()) continue;
    const std::size_t top = heap.front();
    std::uint64_t stop = end_of(records[top]);
    if (next < records.size()) stop = std::min<std::uint64_t>(stop, records[next].offset);
    parts.add(records[top], top, x, stop);
    x = stop;
  }
  return parts.take();
}

std::uint64_t ips_result_size(const ips_contents& patch, std::uint64_t source_size) {
  if (patch.cut) return *patch.cut;
  std::uint64_t size = source_size;
  for (const ips_record& r : patch.records) size = std::max(size, end_of(r));
  return size;
}

// ---- writing ----------------------------------------------------------------------------

ips_writer::ips_writer(put_bytes put, result_byte byte_at)
    : put_(std::move(put)), byte_at_(std::move(byte_at)) {}

bool ips_writer::begin() { return put_(ips_magic); }

bool ips_writer::add(std::uint32_t offset, unsigned char b) {
  if (in_run_ && offset != next_ && !flush_run()) return false;
  if (!in_run_) {
    in_run_ = true;
    plain_start_ = offset;
  }
  next_ = offset + 1;
  if (repeating_) {
    if (b == repeat_value_ && repeat_count_ < most_per_record) {
      ++repeat_count_;
      return true;
    }
    repeating_ = false;
    if (!emit_run(repeat_start_, repeat_count_, repeat_value_)) return false;
    plain_start_ = offset;
  }
  repeats_ = !plain_.empty() && static_cast<unsigned char>(plain_.back()) == b ? repeats_ + 1 : 1;
  plain_.push_back(static_cast<char>(b));
  if (repeats_ >= run_from) {
    // The repeats become a record of their own, the bytes before them one of theirs.
    const std::size_t before = plain_.size() - repeats_;
    if (before > 0 && !emit_plain(plain_start_, std::string_view(plain_).substr(0, before))) {
      return false;
    }
    repeating_ = true;
    repeat_start_ = plain_start_ + static_cast<std::uint32_t>(before);
    repeat_count_ = repeats_;
    repeat_value_ = b;
    plain_.clear();
    repeats_ = 0;
  } else if (plain_.size() == most_per_record) {
    // The last repeats wait: they may yet become a run-length record.
    const std::size_t full = plain_.size() - repeats_;
    if (!emit_plain(plain_start_, std::string_view(plain_).substr(0, full))) return false;
    plain_.erase(0, full);
    plain_start_ += static_cast<std::uint32_t>(full);
  }
  return true;
}

bool ips_writer::flush_run() {
  in_run_ = false;
  if (repeating_) {
    repeating_ = false;
    if (!emit_run(repeat_start_, repeat_count_, repeat_value_)) return false;
  }
  if (plain_.empty()) return true;
  const std::string bytes = std::move(plain_);
  plain_.clear();
  repeats_ = 0;
  return emit_plain(plain_start_, bytes);
}

bool ips_writer::finish(std::optional<std::uint32_t> cut) {
  if (in_run_ && !flush_run()) return false;
  if (!put_(ips_eof)) return false;
  return !cut || put_(big_endian(*cut, 3));
}

// The byte before the offset "EOF" spells, as the result holds it: the last one written
// when the last record ended there, else the result's own.
std::optional<unsigned char> ips_writer::byte_before_eof() {
  if (written_end_ == ips_eof_offset) return last_byte_;
  return byte_at_(ips_eof_offset - 1);
}

// A record that would begin at the offset "EOF" spells begins a byte before it, with the
// byte the result holds there.
bool ips_writer::emit_plain(std::uint32_t start, std::string_view bytes) {
  if (start != ips_eof_offset) return write_plain(start, bytes);
  const std::optional<unsigned char> before = byte_before_eof();
  if (!before) return false;
  std::string moved(1, static_cast<char>(*before));
  moved += bytes;
  const std::size_t first = std::min<std::size_t>(moved.size(), most_per_record);
  if (!write_plain(start - 1, std::string_view(moved).substr(0, first))) return false;
  return first == moved.size() || write_plain(start - 1 + static_cast<std::uint32_t>(first),
                                              std::string_view(moved).substr(first));
}

bool ips_writer::emit_run(std::uint32_t start, std::uint32_t count, unsigned char value) {
  if (start != ips_eof_offset) return write_run(start, count, value);
  const std::optional<unsigned char> before = byte_before_eof();
  if (!before) return false;
  if (*before == value) {
    const std::uint32_t first = std::min(count + 1, most_per_record);
    return write_run(start - 1, first, value) &&
           (first == count + 1 || write_run(start - 1 + first, count + 1 - first, value));
  }
  const char pair[2] = {static_cast<char>(*before), static_cast<char>(value)};
  return write_plain(start - 1, std::string_view(pair, 2)) &&
         (count == 1 || write_run(start + 1, count - 1, value));
}

bool ips_writer::write_plain(std::uint32_t start, std::string_view bytes) {
  ++records_;
  written_end_ = start + bytes.size();
  last_byte_ = static_cast<unsigned char>(bytes.back());
  return put_(big_endian(start, 3) + big_endian(static_cast<std::uint32_t>(bytes.size()), 2)) &&
         put_(bytes);
}

bool ips_writer::write_run(std::uint32_t start, std::uint32_t count, unsigned char value) {
  ++records_;
  written_end_ = std::uint64_t{start} + count;
  last_byte_ = value;
  return put_(big_endian(start, 3) + big_endian(0, 2) + big_endian(count, 2) +
              std::string(1, static_cast<char>(value)));
}

}  // namespace niblo
