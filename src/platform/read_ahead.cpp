#include "platform/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace niblo::platform {

namespace {

// A small file gets a small buffer, one byte larger than the file so that the first read
// already finds the end; a page at least, so that a file that grows is not read in crumbs.
constexpr std::size_t smallest_block = 4096;
// Below this the handing over of each block costs more than reading it alongside saves:
// such blocks are read by the caller's thread.
constexpr std::size_t smallest_shared_block = std::size_t{64} << 10;

}  // namespace

read_ahead::read_ahead(file& f, std::int64_t expected_size, std::size_t keep_room,
                       std::size_t block_size, bool use_thread)
    : file_(f), keep_room_(keep_room), block_size_(std::max<std::size_t>(block_size, 1)) {
  if (expected_size < 0) expected_size = f.size();
  const bool one_block =
      expected_size >= 0 && static_cast<std::uint64_t>(expected_size) < block_size_;
  if (one_block) {
    block_size_ = std::min(block_size_,
                           std::max(static_cast<std::size_t>(expected_size) + 1, smallest_block));
  }
  // One block at a time needs one buffer; the thread needs room to read ahead while the
  // caller holds the current block and the previous one gives its tail.
  const bool threaded = use_thread && !one_block && block_size_ >= smallest_shared_block;
  const std::size_t slots = threaded ? ring_slots : 1;
  for (std::size_t i = 0; i < slots; ++i) {
    buffers_.emplace_back(new unsigned char[keep_room_ + block_size_]);
  }
  states_.resize(slots);
  if (!threaded) return;
  try {
    worker_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread reads each block when it is asked for.
  }
}

read_ahead::~read_ahead() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void read_ahead::carry_tail(std::size_t k) {
  if (keep_room_ == 0 || k == 0) return;
  // The previous block with its own room is one piece that ends with the bytes wanted.
  const unsigned char* end = slot_data(k - 1) + last_size_;
  std::memmove(slot_data(k) - keep_room_, end - keep_room_, keep_room_);
}

read_ahead::slot_state read_ahead::read_block(std::size_t k) {
  slot_state s;
  const std::int64_t got = file_.read(slot_data(k), block_size_);
  if (got < 0) {
    s.failed = true;
    s.error = current_error();
  } else {
    s.size = static_cast<std::size_t>(got);
    // The read retries until the block is full or the file ends: a short block is the end.
    s.last = s.size < block_size_;
  }
  return s;
}

void read_ahead::produce() {
  for (std::size_t k = 0;; ++k) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return stop_ || k < released_ + buffers_.size(); });
      if (stop_) return;
    }
    const slot_state s = read_block(k);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      states_[k % states_.size()] = s;
      produced_ = k + 1;
    }
    changed_.notify_all();
    if (s.failed || s.last) return;
  }
}

// The thread met the end of the file some time ago; the caller reaches it only now. What
// was appended meanwhile is read still, as a reader without a thread would read it, and
// the caller's thread reads on from here.
void read_ahead::top_up(std::size_t k, slot_state& s) {
  worker_.join();
  const std::int64_t got = file_.read(slot_data(k) + s.size, block_size_ - s.size);
  if (got < 0) {
    // The bytes already read are still given; the failure comes as the next block.
    late_failure_ = true;
    late_error_ = current_error();
    s.last = false;
    return;
  }
  s.size += static_cast<std::size_t>(got);
  s.last = s.size < block_size_;
}

read_ahead::block read_ahead::next() {
  if (ended_) return end_;
  if (late_failure_) {
    ended_ = true;
    end_ = block{slot_data(next_), 0, true, false};
    restore_error(late_error_);
    return end_;
  }
  const std::size_t k = next_++;
  slot_state s;
  if (worker_.joinable()) {
    std::unique_lock<std::mutex> hold(lock_);
    // The caller keeps the block before this one; everything older may be read over.
    released_ = k == 0 ? 0 : k - 1;
    changed_.notify_all();
    changed_.wait(hold, [&] { return produced_ > k; });
    s = states_[k % states_.size()];
    hold.unlock();
    if (s.last && !s.failed) top_up(k, s);
    carry_tail(k);
  } else {
    carry_tail(k);  // before the read writes over the previous block
    s = read_block(k);
  }
  last_size_ = s.size;
  block b{slot_data(k), s.size, s.failed, s.last};
  if (s.failed) restore_error(s.error);
  if (s.failed || s.last) {
    ended_ = true;
    end_ = b;
  }
  return b;
}

}  // namespace niblo::platform
