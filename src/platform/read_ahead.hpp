// Reading a file from start to end while its reader works on what came before: a second
// thread reads the next blocks into a small ring while the first one scans, so that the
// reading and the scanning share the two halves of the time instead of taking turns. A
// file that fits in one block is read by the caller's thread alone: starting a thread
// would cost more than it saves, and so would a thread for blocks smaller than 64 KiB.
//
// Blocks come in file order, each as its read left it: a read that failed is reported at
// its own block (with the system's error handed to the caller's thread), and a file that
// shrinks or grows during the run simply ends where the reads find its end. Nothing is
// mapped into memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace niblo::platform {

class read_ahead {
 public:
  static constexpr std::size_t default_block = std::size_t{1} << 20;
  static constexpr std::size_t ring_slots = 4;
  // Whether a file larger than one block is read on a second thread unless the caller
  // says otherwise. Off: on the two-processor machine the benchmarks run on, the thread
  // made a find over 1 GiB from the page cache 10-15 % slower, not faster (the copy from
  // the page cache dominates, and into a ring that the other processor just read it runs
  // slower than into one buffer kept in this processor's cache; bench/overlap.py). The
  // scan then reads each block as it comes, in the caller's thread.
  static constexpr bool threads_by_default = false;

  struct block {
    // The bytes read. The `keep_room` bytes before data are the last ones before this
    // block (as far as the file had any), so that the caller sees the end of what came
    // before and the block as one piece.
    unsigned char* data = nullptr;
    std::size_t size = 0;
    bool failed = false;  // the read failed: current_error() tells why
    bool last = false;    // the end of the file: nothing follows (size may be 0)
  };

  // Reads `f` from its current position in blocks of `block_size` bytes. `expected_size`
  // (the size a status of the file gave; -1: ask) only chooses the buffers and whether a
  // thread is worth starting. While the reader lives, nobody else uses `f`.
  read_ahead(file& f, std::int64_t expected_size, std::size_t keep_room = 0,
             std::size_t block_size = default_block, bool use_thread = threads_by_default);
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // The next block, valid until next() is called again. After a failed or last block the
  // same end is given again.
  block next();

  bool threaded() const { return worker_.joinable(); }

 private:
  struct slot_state {
    std::size_t size = 0;
    bool failed = false;
    bool last = false;
    error_record error;
  };

  unsigned char* slot_data(std::size_t k) {
    return buffers_[k % buffers_.size()].get() + keep_room_;
  }
  // Puts the last keep_room bytes before block k in the room before it.
  void carry_tail(std::size_t k);
  slot_state read_block(std::size_t k);
  void produce();
  void top_up(std::size_t k, slot_state& s);

  file& file_;
  std::size_t keep_room_;
  std::size_t block_size_;
  std::vector<std::unique_ptr<unsigned char[]>> buffers_;  // not cleared: reads fill them
  std::vector<slot_state> states_;
  std::size_t next_ = 0;  // the index of the block next() gives
  std::size_t last_size_ = 0;  // the size of the block given before
  bool ended_ = false;
  block end_;
  bool late_failure_ = false;  // the read at the end, made when the caller got there, failed
  error_record late_error_;

  // Shared with the reading thread.
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t produced_ = 0;  // blocks read so far
  std::size_t released_ = 0;  // blocks below this index are the reader's again
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace niblo::platform
