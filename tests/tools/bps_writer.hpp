// A BPS file written from the delta search's actions, for the tools that check and
// measure the search before the program writes BPS itself: `BPS1`, the source size, the
// target size and an empty metadata as variable-length numbers, the actions, then the
// CRC-32 of the source, of the target and of all the patch's bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "patch/delta.hpp"
#include "platform/platform.hpp"

namespace niblo_tools {

class bps_writer final : public niblo::delta::action_sink {
 public:
  explicit bps_writer(niblo::platform::file& out) : out_(out) {}

  bool begin(std::uint64_t source_size, std::uint64_t target_size) {
    bytes(reinterpret_cast<const unsigned char*>("BPS1"), 4);
    number(source_size);
    number(target_size);
    number(0);
    return flush_if_full();
  }
  bool source_read(std::uint64_t length) override {
    ++counts[0];
    number((length - 1) << 2);
    return flush_if_full();
  }
  bool target_read(const unsigned char* data, std::size_t length) override {
    ++counts[1];
    new_bytes += length;
    number((std::uint64_t{length} - 1) << 2 | 1);
    bytes(data, length);
    return flush_if_full();
  }
  bool source_copy(std::uint64_t offset, std::uint64_t length) override {
    ++counts[2];
    number((length - 1) << 2 | 2);
    number(distance(offset, source_at_));
    source_at_ = offset + length;
    return flush_if_full();
  }
  bool target_copy(std::uint64_t offset, std::uint64_t length) override {
    ++counts[3];
    number((length - 1) << 2 | 3);
    number(distance(offset, target_at_));
    target_at_ = offset + length;
    return flush_if_full();
  }
  bool end(std::uint32_t source_crc, std::uint32_t target_crc) {
    word(source_crc);
    word(target_crc);
    flush_crc();
    word(crc_);
    return flush();
  }
  std::uint64_t size() const { return written_ + buf_.size(); }

  std::uint64_t counts[4] = {0, 0, 0, 0};  // source reads, target reads, source and target copies
  std::uint64_t new_bytes = 0;

 private:
  static std::uint64_t distance(std::uint64_t offset, std::uint64_t last) {
    return offset >= last ? (offset - last) << 1 : ((last - offset) << 1) | 1;
  }
  void number(std::uint64_t x) {
    for (;;) {
      const auto low = static_cast<unsigned char>(x & 0x7F);
      x >>= 7;
      if (x == 0) {
        buf_.push_back(static_cast<unsigned char>(0x80 | low));
        return;
      }
      buf_.push_back(low);
      --x;
    }
  }
  void word(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<unsigned char>(x >> (8 * i)));
  }
  void bytes(const unsigned char* p, std::size_t n) {
    const std::size_t old = buf_.size();
    buf_.resize(old + n);
    if (n > 0) std::memcpy(buf_.data() + old, p, n);
  }
  void flush_crc() {
    crc_ = niblo::delta::crc32(crc_, buf_.data() + crc_done_, buf_.size() - crc_done_);
    crc_done_ = buf_.size();
  }
  bool flush() {
    flush_crc();
    if (!out_.write(buf_.data(), buf_.size())) return false;
    written_ += buf_.size();
    buf_.clear();
    crc_done_ = 0;
    return true;
  }
  bool flush_if_full() { return buf_.size() < (std::size_t{1} << 20) || flush(); }

  niblo::platform::file& out_;
  std::vector<unsigned char> buf_;
  std::size_t crc_done_ = 0;  // the bytes of buf_ the CRC holds
  std::uint32_t crc_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t source_at_ = 0;
  std::uint64_t target_at_ = 0;
};

}  // namespace niblo_tools
