// Reading one file, or two side by side, from start to end in blocks, with a second thread
// that reads too. Copying a file out of the page cache costs more than anything the
// program does with the bytes, so a thread that only read ahead while the caller scanned
// gained little: the caller then scanned bytes that had landed in the other processor's
// cache. Here each block is read by whichever thread is free, the caller's own included
// while it waits, and the thread that read a block also looks it over at once (the
// `inspector`: the walk looks for the first match, the comparison for a difference) while
// the bytes are still in its cache. The caller takes the blocks in file order with what
// the look found, and for most blocks of a large file has nothing left to do. Each thread
// reads into buffers it wrote itself the last time where it can: copying into memory the
// other processor wrote last costs half as much again, each line first taken from that
// processor's cache.
//
// A file that fits in one block is read by the caller's thread alone: starting a thread
// would cost more than it saves, and so would a thread for blocks smaller than 64 KiB.
//
// The second thread only pays while it runs beside the caller's. Where the process may not run two
// threads at once (one processor allowed it by its affinity, or a control group or job object
// granting less than two processors' time: usable_processors()), no thread is started. The second
// thread starts on another processor than the caller's: a system that puts a thread it wakes beside
// the thread that woke it would otherwise have the two take turns on one processor while another
// stands idle. Should the system move the caller onto the second thread's processor later, that
// thread moves off it before its next block. Where the machine is busy with other work, the second
// thread takes turns with that work, and a block it has begun may wait for it for a whole time
// slice of the scheduler. The caller never waits for it: a block the other thread is still reading
// when the caller needs it and has nothing else left to read, the caller reads again itself (into a
// free buffer; the other read's bytes are dropped when it ends). Once is a hiccup. But once it has
// had to do so more than once, and more than once for every `blocks_per_catch_up` blocks the other
// thread handed over in time (counted from the first it handed over: before, it is only starting),
// the other thread stops taking blocks and the caller reads on alone, as a reader without a thread
// does. So it does where the two threads take turns on one processor (the scheduler put them there,
// and the other work keeps the other): most blocks the other thread hands over were then read on
// the processor the caller runs on. Nothing here looks at a clock: the counts tell how the run
// goes.
//
// Blocks come in file order, each as its read left it: a read that failed is reported at
// its own block (with the system's error handed to the caller's thread). Nothing is
// mapped into memory.
//
// A file that shrinks or grows while it is read ends where the reads find its end, and
// every block before that comes whole. Of a file that shrinks, every byte before its new
// end comes as the file holds it; at or past the new end a block holds what its read
// brought: the old bytes where it was read before the cut, and where a read raced the
// cut, old bytes or zeros (the system may hand back zero pages for what is no longer in
// the file). The reader cannot tell these apart, so a find lists, and a comparison
// compares, the bytes as they were read; whether the file stayed as it was is for the
// caller to ask of its status at the end (a change does, before it places its result).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/memory.hpp"
#include "platform/platform.hpp"

namespace niblo::platform {

class read_ahead {
 public:
  static constexpr std::size_t default_block = std::size_t{1} << 20;
  // Who reads the blocks of a file larger than one block.
  enum class readers {
    one,             // the caller's thread alone
    two,             // the caller's and a second thread, until the second falls behind
    where_they_pay,  // two where the process can run two threads at once, else one
  };
  // Unless the caller says otherwise. A build made to compare against (NIBLO_ONE_READER)
  // reads with one thread.
#ifdef NIBLO_ONE_READER
  static constexpr readers default_readers = readers::one;
#else
  static constexpr readers default_readers = readers::where_they_pay;
#endif
  // The caller reads on alone once it had to read a block the other thread had begun more
  // than once, and more than once for every this many blocks the other thread handed over
  // in time.
  static constexpr std::size_t blocks_per_catch_up = 8;
  // And once more than half of the blocks the other thread handed over, from this many
  // on, were read on the processor the caller runs on: the two take turns on one.
  static constexpr std::size_t turns_seen_after = 8;
  // The ring holds at most this many bytes of blocks (of all files together) and
  // most_slots blocks, and never fewer than three: the one the caller holds, the one
  // before it (whose tail it may need) and one being read. One more buffer per file comes
  // on top, for a block read again while the other read of it ends. Two readers that each take the
  // next block need only a few blocks of room: a deeper ring only costs memory to fault in.
  static constexpr std::size_t ring_bytes = std::size_t{4} << 20;
  static constexpr std::size_t most_slots = 16;
  // What the reading thread is called where threads have names.
  static constexpr const char* thread_name = "niblo-read";

  // What a look at a block answered, carried from the thread that looked to the caller as
  // one word. The reader gives it no meaning: each use declares its answer as a type of
  // its own and reads and writes the word only through `look<Answer>` below.
  using look_word = std::uint64_t;

  // The look at one block: the bytes of each file (`count` of them, one or two) as read,
  // before the caller has them. What it answers comes with the block. It runs on either
  // thread, and so must touch nothing but the bytes and what it only reads.
  using inspector = std::function<look_word(const unsigned char* const data[],
                                            const std::size_t size[], std::size_t count)>;

  struct options {
    // Room before each block: the bytes just before it (as far as the file had any), so
    // that the caller sees the end of what came before and the block as one piece.
    std::size_t keep_room = 0;
    std::size_t block_size = default_block;
    readers reading = default_readers;
    inspector inspect;  // none when empty
  };

  struct block {
    unsigned char* data = nullptr;  // the bytes read, with keep_room bytes before them
    std::size_t size = 0;
    bool failed = false;  // the read failed: current_error() tells why
    bool last = false;    // the end of the file: nothing follows (size may be 0)
    // Whether the inspector looked at this block as it is now, and its answer (read it
    // with look<Answer>::of). A block the caller's thread read when it was needed is not
    // looked at: the caller can do that itself as well, and nothing is gained by it.
    bool inspected = false;
    look_word answer = 0;
  };

  // One use's look, with its answer typed: `Answer` is a small value copied as bytes
  // (its meaning and invariants are written where it is declared).
  template <typename Answer>
  struct look {
    static_assert(std::is_trivially_copyable_v<Answer> && sizeof(Answer) <= sizeof(look_word));
    using function = std::function<Answer(const unsigned char* const data[],
                                          const std::size_t size[], std::size_t count)>;
    // The inspector that runs `f` and carries its answer in the block.
    static inspector with(function f) {
      return [f = std::move(f)](const unsigned char* const data[], const std::size_t size[],
                                std::size_t count) {
        const Answer a = f(data, size, count);
        look_word w = 0;
        std::memcpy(&w, &a, sizeof a);
        return w;
      };
    }
    // The answer of a block that was looked at; none for a block that was not.
    static std::optional<Answer> of(const block& b) {
      if (!b.inspected) return std::nullopt;
      Answer a;
      std::memcpy(&a, &b.answer, sizeof a);
      return a;
    }
  };

  // Reads `f` from its current position in blocks of `block_size` bytes. `expected_size`
  // (the size a status of the file gave; -1: ask) only chooses the buffers and whether a
  // thread is worth starting. While the reader lives, nobody else uses `f`; afterwards its
  // position is wherever the reads left it.
  read_ahead(file& f, std::int64_t expected_size, options o);
  read_ahead(file& f, std::int64_t expected_size, std::size_t keep_room = 0,
             std::size_t block_size = default_block, readers reading = default_readers);
  // Two files, each from its own current position, in blocks of the same size: block k
  // of one and block k of the other come together.
  read_ahead(file& f0, std::int64_t expected0, file& f1, std::int64_t expected1, options o);
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // The next block: the first file's part of it (part(i) gives each). A part fails on its
  // own, and the error made current is that of the first part that failed; when none
  // failed, every part is the last once the read of either file ended in this block.
  // After a failed or last block the same end is given again.
  block next();
  // File i's part of the block next() gave last.
  block part(std::size_t i) const { return given_[i]; }

  // From now on no block is looked at: the caller no longer needs to know.
  void stop_inspecting() { inspecting_.store(false, std::memory_order_relaxed); }

  // Whether a second thread was started.
  bool threaded() const { return worker_.joinable(); }
  // Whether the second thread fell behind and the caller's thread reads on alone.
  bool fell_back() const { return fell_back_; }

 private:
  struct part_state {
    std::size_t size = 0;
    bool failed = false;
    bool short_read = false;
    error_record error;
  };
  struct slot_state {
    part_state parts[2];
    look_word answer = 0;
    bool inspected = false;
    bool ends = false;       // a part failed or came short: the run of blocks ends here
    bool by_worker = false;  // the second thread read it
    int processor = -1;      // where the second thread ran when it had read it
  };
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  void start(std::int64_t expected0, std::int64_t expected1, readers reading);
  unsigned char* buffer_data(std::size_t i, std::size_t buffer) const {
    return memory_ + (i * buffers_ + buffer) * stride_ + room_stride_;
  }
  unsigned char* slot_data(std::size_t i, std::size_t k) const {
    return buffer_data(i, slot_buffer_[k % slots_]);
  }
  // A free buffer for a read by `reader` (caller or worker): one that reader wrote last
  // where there is one; none when every buffer is in use. Called with the lock held.
  std::size_t take_buffer(std::size_t reader);
  // Gives block k's slot a buffer for a read by `reader`.
  void assign(std::size_t k, std::size_t buffer, std::size_t reader) {
    slot_buffer_[k % slots_] = buffer;
    slot_reader_[k % slots_] = reader;
  }
  // Puts the last keep_room bytes before block k in the room before it.
  void carry_tail(std::size_t k);
  slot_state read_block(std::size_t k, std::size_t buffer, bool inspect);
  // Takes a block that nobody has claimed yet and reads it into its slot; false when
  // none may be claimed now. Called with the lock held, which it gives up while reading.
  bool read_one(std::unique_lock<std::mutex>& hold, bool by_worker);
  void produce();
  slot_state take(std::size_t k);
  slot_state take_over(std::size_t k, std::size_t buffer, std::unique_lock<std::mutex>& hold);
  slot_state read_here(std::size_t k, std::size_t buffer, std::unique_lock<std::mutex>& hold);
  // Called with the lock held.
  void count_handed_over(const slot_state& s);
  void fall_back();
  void move_off_caller();
  void stop_worker();
  void top_up(std::size_t k, slot_state& s);

  file* files_[2] = {nullptr, nullptr};
  std::int64_t start_[2] = {0, 0};  // where each file was when the reader was made
  std::size_t count_ = 1;
  std::size_t keep_room_;
  std::size_t block_size_;
  std::size_t slots_ = 1;
  inspector inspect_;
  std::atomic<bool> inspecting_{false};
  // A buffer for each slot, and with a thread one more; each holds a block of every file.
  // Each buffer is `stride_` bytes: the room, then the block from
  // `room_stride_` bytes in. Not cleared: reads fill them. A large ring is block_memory;
  // a small file's one buffer is plain memory, which costs no call to the system.
  std::size_t buffers_ = 1;
  std::size_t stride_ = 0;
  std::size_t room_stride_ = 0;
  block_memory large_;
  std::unique_ptr<unsigned char[]> small_;
  unsigned char* memory_ = nullptr;
  std::size_t next_ = 0;               // the index of the block next() gives
  std::size_t last_size_[2] = {0, 0};  // the sizes of the block given before
  bool positioned_ = false;  // blocks are read at their places, not from the file's position
  bool ended_ = false;
  block given_[2];
  bool late_failure_ = false;  // the read at the end, made when the caller got there, failed
  std::size_t late_part_ = 0;  // the file whose read failed there, the first if both did
  error_record late_error_;
  // What the caller's thread counts: the blocks the other thread handed over in time, and
  // those the caller read again because it would have had to wait for them.
  std::size_t handed_over_ = 0;
  std::size_t caught_up_ = 0;
  std::size_t taken_turns_ = 0;  // of those handed over, read on the caller's processor
  bool fell_back_ = false;
  // Where the caller ran when it last took a block the other thread had read, and the
  // processor the other thread was last kept off (only that thread uses it).
  std::atomic<int> caller_processor_{-1};
  int kept_off_ = -1;

  // Shared with the reading thread, under lock_.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<slot_state> states_;
  std::vector<std::size_t> ready_;  // per slot: 1 + the index of the block read into it
  // Per slot, the buffer its block is read into, and which thread reads it (caller or
  // worker). A block takes a free buffer when it is claimed, one that the same thread
  // wrote last where there is one, and gives it back when the caller has moved past it.
  // Copying into memory that the other processor wrote last costs half as much again as
  // copying into memory of one's own: each line must first be taken from that
  // processor's cache, which on some machines sits on another die. The caller changes a
  // slot's buffer when it reads a block again that the other thread is still reading: the
  // other read goes on into the old buffer, which is free again when it ends.
  static constexpr std::size_t caller = 0;
  static constexpr std::size_t worker = 1;
  std::vector<std::size_t> slot_buffer_;
  std::vector<std::size_t> slot_reader_;
  std::vector<std::size_t> free_[2];  // the free buffers that each thread wrote last
  std::size_t dropped_ = none;  // the block the caller read again while the other thread read it
  bool alone_ = false;          // the other thread takes no more blocks
  std::size_t claimed_ = 0;     // blocks below this index are read or being read
  std::size_t released_ = 0;    // blocks below this index are done with: their slots are free
  std::size_t end_at_ = static_cast<std::size_t>(-1);  // the first block known to end the run
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace niblo::platform
