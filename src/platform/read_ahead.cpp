#include "platform/read_ahead.hpp"

#include "platform/processors.hpp"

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
// From this size on the buffers are block_memory, which saves more faults than the call
// to the system costs.
constexpr std::size_t large_memory = std::size_t{1} << 20;

}  // namespace

read_ahead::read_ahead(file& f, std::int64_t expected_size, options o)
    : keep_room_(o.keep_room),
      block_size_(std::max<std::size_t>(o.block_size, 1)),
      inspect_(std::move(o.inspect)) {
  files_[0] = &f;
  start(expected_size, -1, o.reading);
}

read_ahead::read_ahead(file& f, std::int64_t expected_size, std::size_t keep_room,
                       std::size_t block_size, readers reading)
    : read_ahead(f, expected_size, options{keep_room, block_size, reading, {}}) {}

read_ahead::read_ahead(file& f0, std::int64_t expected0, file& f1, std::int64_t expected1,
                       options o)
    : count_(2),
      keep_room_(o.keep_room),
      block_size_(std::max<std::size_t>(o.block_size, 1)),
      inspect_(std::move(o.inspect)) {
  files_[0] = &f0;
  files_[1] = &f1;
  start(expected0, expected1, o.reading);
}

void read_ahead::start(std::int64_t expected0, std::int64_t expected1, readers reading) {
  std::int64_t expected[2] = {expected0, expected1};
  bool one_block = true;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (expected[i] < 0) expected[i] = files_[i]->size();
    if (expected[i] < 0 || static_cast<std::uint64_t>(expected[i]) >= block_size_) {
      one_block = false;
    } else {
      largest = std::max(largest, static_cast<std::size_t>(expected[i]));
    }
  }
  if (one_block) block_size_ = std::min(block_size_, std::max(largest + 1, smallest_block));

  // Each thread reads blocks at their own places in the file, so the places are counted
  // from where the files are now. A file that cannot say where it is is read in turn. The
  // processors are asked last: a small file never needs to know.
  bool threaded = reading != readers::one && !one_block && block_size_ >= smallest_shared_block;
  for (std::size_t i = 0; threaded && i < count_; ++i) {
    start_[i] = files_[i]->tell();
    threaded = start_[i] >= 0;
  }
  threaded = threaded && (reading == readers::two || usable_processors() >= 2);
  // One block at a time needs one buffer; the threads need room to read ahead while the
  // caller holds the current block and the previous one gives its tail, and one more for
  // a block read again.
  slots_ =
      threaded ? std::clamp<std::size_t>(ring_bytes / (block_size_ * count_), 3, most_slots) : 1;
  buffers_ = threaded ? slots_ + 1 : 1;
  // Each block starts on a cache line, each buffer on a page.
  room_stride_ = (keep_room_ + 63) / 64 * 64;
  stride_ = (room_stride_ + block_size_ + 4095) / 4096 * 4096;
  const std::size_t total = stride_ * buffers_ * count_;
  if (total >= large_memory) {
    large_ = block_memory(total);
    memory_ = large_.data();
  } else {
    small_.reset(new unsigned char[total]);
    memory_ = small_.get();
  }
  states_.resize(slots_);
  ready_.assign(slots_, 0);
  slot_buffer_.assign(slots_, 0);
  slot_reader_.assign(slots_, caller);
  if (!threaded) return;
  // Half of the buffers to each thread to begin with; they pass from one to the other
  // only when a thread has none of its own left.
  for (std::size_t b = buffers_; b-- > 0;) free_[b < buffers_ / 2 ? caller : worker].push_back(b);
  positioned_ = true;
  inspecting_.store(static_cast<bool>(inspect_), std::memory_order_relaxed);
  try {
    const signals_kept_from_new_threads quiet;
    // The second thread runs elsewhere than the caller's: a system that puts a thread it
    // wakes on the processor of the thread that woke it would otherwise keep the two
    // taking turns on one processor while another stands idle.
    const int here = current_processor();
    caller_processor_.store(here, std::memory_order_relaxed);
    worker_ = std::thread([this, here] {
      if (keep_off_processor(here)) kept_off_ = here;
      produce();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread reads each block when it is asked for.
  }
}

read_ahead::~read_ahead() { stop_worker(); }

void read_ahead::stop_worker() {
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
  for (std::size_t i = 0; i < count_; ++i) {
    // The previous block with its own room is one piece that ends with the bytes wanted.
    const unsigned char* end = slot_data(i, k - 1) + last_size_[i];
    std::memmove(slot_data(i, k) - keep_room_, end - keep_room_, keep_room_);
  }
}

read_ahead::slot_state read_ahead::read_block(std::size_t k, std::size_t buffer, bool inspect) {
  slot_state s;
  const unsigned char* data[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  for (std::size_t i = 0; i < count_; ++i) {
    part_state& p = s.parts[i];
    unsigned char* into = buffer_data(i, buffer);
    const std::int64_t got =
        positioned_ ? files_[i]->pread(into, block_size_,
                                       start_[i] + static_cast<std::int64_t>(k * block_size_))
                    : files_[i]->read(into, block_size_);
    if (got < 0) {
      p.failed = true;
      p.error = current_error();
    } else {
      p.size = static_cast<std::size_t>(got);
      // The read retries until the block is full or the file ends: a short block is the end.
      p.short_read = p.size < block_size_;
    }
    s.ends = s.ends || p.failed || p.short_read;
    data[i] = into;
    sizes[i] = p.size;
  }
  const bool failed = s.parts[0].failed || s.parts[1].failed;
  if (inspect && !failed && inspecting_.load(std::memory_order_relaxed)) {
    s.answer = inspect_(data, sizes, count_);
    s.inspected = true;
  }
  return s;
}

std::size_t read_ahead::take_buffer(std::size_t reader) {
  for (const std::size_t r : {reader, 1 - reader}) {
    if (!free_[r].empty()) {
      const std::size_t b = free_[r].back();
      free_[r].pop_back();
      return b;
    }
  }
  return none;
}

bool read_ahead::read_one(std::unique_lock<std::mutex>& hold, bool by_worker) {
  // A slot is free once the caller has moved past the one in it (two blocks past where
  // the tail of the block goes into the next one's room); nothing behind the first block
  // that ends the run is read.
  if (stop_ || alone_ || claimed_ >= released_ + slots_ || claimed_ > end_at_) return false;
  const std::size_t reader = by_worker ? worker : caller;
  const std::size_t buffer = take_buffer(reader);
  if (buffer == none) return false;
  const std::size_t k = claimed_++;
  assign(k, buffer, reader);
  hold.unlock();
  if (by_worker) move_off_caller();
  slot_state s = read_block(k, buffer, true);
  s.by_worker = by_worker;
  if (by_worker) s.processor = current_processor();
  hold.lock();
  if (dropped_ == k) {
    // The caller has read this block again meanwhile and given it: these bytes are not
    // wanted, and their buffer is free again.
    dropped_ = none;
    free_[reader].push_back(buffer);
  } else {
    states_[k % slots_] = s;
    ready_[k % slots_] = k + 1;
    if (s.ends) end_at_ = std::min(end_at_, k);
  }
  changed_.notify_all();
  return true;
}

void read_ahead::produce() {
  name_this_thread(thread_name);
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (read_one(hold, true)) continue;
    if (stop_ || alone_ || claimed_ > end_at_) return;
    changed_.wait(hold);
  }
}

// Block k, from whichever thread read it. While another thread is still reading it, this
// one reads a later block meanwhile, as far as the ring has room, and then reads block k
// again itself rather than wait.
read_ahead::slot_state read_ahead::take(std::size_t k) {
  std::unique_lock<std::mutex> hold(lock_);
  // The caller keeps the block before this one where its tail goes in the room before
  // this one; the buffers of everything older are free again.
  for (const std::size_t until = keep_room_ == 0 || k == 0 ? k : k - 1; released_ < until;
       ++released_) {
    const std::size_t slot = released_ % slots_;
    free_[slot_reader_[slot]].push_back(slot_buffer_[slot]);
  }
  changed_.notify_all();
  for (;;) {
    if (ready_[k % slots_] == k + 1) {
      const slot_state& s = states_[k % slots_];
      if (s.by_worker) count_handed_over(s);
      return s;
    }
    if (claimed_ == k) {
      // Nobody has it yet: it is read here, where it is needed now, and not looked at.
      const std::size_t buffer = take_buffer(caller);
      if (buffer == none) {
        changed_.wait(hold);
        continue;
      }
      ++claimed_;
      return read_here(k, buffer, hold);
    }
    // The other thread is reading block k.
    if (read_one(hold, false)) continue;
    const std::size_t buffer = take_buffer(caller);
    if (buffer != none) return take_over(k, buffer, hold);
    // Every buffer is in use, one of them by a read that was dropped; that read ends
    // without waiting for anything (it cannot be this block's: that thread reads one
    // block at a time).
    changed_.wait(hold);
  }
}

// Two threads that take turns on one processor read no faster than one, and lose the
// handing over and a block read twice at each turn: where the blocks the other thread
// handed over were mostly read on the processor the caller runs on, it takes no more.
void read_ahead::count_handed_over(const slot_state& s) {
  ++handed_over_;
  const int here = current_processor();
  caller_processor_.store(here, std::memory_order_relaxed);
  if (s.processor >= 0 && s.processor == here) ++taken_turns_;
  if (!alone_ && handed_over_ >= turns_seen_after && taken_turns_ * 2 > handed_over_) {
    fall_back();
  }
}

// The system may move the caller onto the processor the other thread was kept on (one
// that packs threads onto few processors does, busy or not): the other thread then moves
// off the caller's new one, before it reads its next block.
void read_ahead::move_off_caller() {
  const int c = caller_processor_.load(std::memory_order_relaxed);
  if (c < 0 || c == kept_off_ || c != current_processor()) return;
  if (keep_off_processor(c)) kept_off_ = c;
}

void read_ahead::fall_back() {
  alone_ = true;
  fell_back_ = true;
  changed_.notify_all();
}

// Reads block k, which the other thread has begun, into a free buffer: the slot takes it
// and the other read goes on into the old one, to be dropped when it ends.
// The other thread may have lost the processor in the middle of its read and get it back
// only after a time slice: a copy of the block costs less than such a wait. When the
// other thread falls behind that often, it takes no more blocks. Until it has handed over
// a block it is only starting (a new thread, its first pages of the ring): that it falls
// behind then says nothing of how it keeps up.
read_ahead::slot_state read_ahead::take_over(std::size_t k, std::size_t buffer,
                                             std::unique_lock<std::mutex>& hold) {
  if (handed_over_ != 0) ++caught_up_;
  if (!alone_ && caught_up_ > 1 && caught_up_ * blocks_per_catch_up > handed_over_) fall_back();
  dropped_ = k;
  return read_here(k, buffer, hold);
}

// The caller reads block k into `buffer` itself, now, and does not look at it.
read_ahead::slot_state read_ahead::read_here(std::size_t k, std::size_t buffer,
                                             std::unique_lock<std::mutex>& hold) {
  assign(k, buffer, caller);
  hold.unlock();
  const slot_state s = read_block(k, buffer, false);
  hold.lock();
  if (s.ends) end_at_ = std::min(end_at_, k);
  changed_.notify_all();
  return s;
}

// The reading met the end of a file some time ago; the caller reaches it only now. What
// was appended meanwhile is read still, as a reader without a thread would read it, and
// the caller's thread reads on alone from here.
void read_ahead::top_up(std::size_t k, slot_state& s) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    alone_ = true;
  }
  changed_.notify_all();
  s.ends = false;
  for (std::size_t i = 0; i < count_; ++i) {
    part_state& p = s.parts[i];
    if (p.short_read) {
      const std::int64_t at = start_[i] + static_cast<std::int64_t>(k * block_size_ + p.size);
      const std::int64_t got = files_[i]->pread(slot_data(i, k) + p.size, block_size_ - p.size, at);
      if (got < 0) {
        // The bytes already read are still given; the failure comes as the next block.
        if (!late_failure_) {
          late_failure_ = true;
          late_part_ = i;
          late_error_ = current_error();
        }
        p.short_read = false;
      } else if (got > 0) {
        p.size += static_cast<std::size_t>(got);
        p.short_read = p.size < block_size_;
        s.inspected = false;  // the look saw less than there is now
      }
    }
    s.ends = s.ends || p.failed || p.short_read;
  }
}

read_ahead::block read_ahead::next() {
  if (ended_) return given_[0];
  if (late_failure_) {
    ended_ = true;
    for (std::size_t i = 0; i < count_; ++i) {
      given_[i] = block{slot_data(i, next_), 0, i == late_part_, false};
    }
    restore_error(late_error_);
    return given_[0];
  }
  const std::size_t k = next_++;
  slot_state s;
  if (worker_.joinable()) {
    s = take(k);
    if (s.ends && !s.parts[0].failed && !s.parts[1].failed) top_up(k, s);
    carry_tail(k);
  } else {
    carry_tail(k);  // before the read writes over the previous block
    s = read_block(k, slot_buffer_[k % slots_], false);
  }
  const error_record* first_error = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    if (s.parts[i].failed && first_error == nullptr) first_error = &s.parts[i].error;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    const part_state& p = s.parts[i];
    last_size_[i] = p.size;
    given_[i] = block{slot_data(i, k), p.size,  p.failed, s.ends && first_error == nullptr,
                      s.inspected,     s.answer};
  }
  if (first_error != nullptr) restore_error(*first_error);
  if (s.ends) ended_ = true;
  return given_[0];
}

}  // namespace niblo::platform
