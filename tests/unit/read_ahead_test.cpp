// The read-ahead: blocks in file order, a failed read reported at its own block with its
// own error, a file that shrinks while it is read ending cleanly, and no thread for a file
// that fits in one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/processors.hpp"
#include "platform/read_ahead.hpp"
#include "scratch_dir.hpp"

// A disk that fails: reads of the one descriptor a test names stop short at an offset and
// then fail with EIO, as tests/e2e/fault/read_fault.cpp makes them fail for the program.
// And a file that is cut at a chosen moment: the first read of the descriptor a test names
// at or past a position cuts the file first, and no other read of it runs beside the cut,
// so what each read sees is the file before or after the cut and nothing in between.
// Every other read of the process passes through. POSIX only: Windows reads are not
// replaced, and the names are set there to no effect.
namespace {
std::atomic<long long> failing_fd{-1};
std::atomic<long long> failing_at{0};
}  // namespace

#ifndef _WIN32
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace {
std::atomic<long long> cutting_fd{-1};
std::mutex cut_lock;
long long cut_when = 0;  // under cut_lock, like the two below
long long cut_to = 0;
std::string cut_path;
}  // namespace

// Reads held back, to fix which thread reads which block: of the reads of the one
// descriptor a test names, each of the test's own thread waits until other threads have
// made `caller_waits_for` reads of it (or the test lets go), and the read of another
// thread numbered `stall_at` (from 0) waits until the test lets go, as a thread does that
// loses the processor in the middle of a read. The read numbered `stall_briefly_at` waits
// only until the test's thread reads the same place: the other thread gets its processor
// back as soon as the caller has read that block again in its stead. From then on, each
// read of the test's thread waits until other threads have made `caller_waits_later` reads.
namespace {
std::atomic<long long> holding_fd{-1};
std::mutex hold_lock;
std::condition_variable hold_changed;
std::thread::id hold_caller;  // the test's own thread; under hold_lock, like the rest
int caller_waits_for = 0;
int stall_at = -1;
int stall_briefly_at = -1;
long long briefly_stalled_pos = -1;  // where the brief stall's read reads, once it has begun
bool read_again = false;             // the test's thread has read there since
int caller_waits_later = 0;
int other_reads = 0;  // the reads of other threads so far
bool let_go = false;
}  // namespace

void hold_reads(int caller_waits, int stall, int stall_briefly = -1, int waits_later = 0) {
  const std::lock_guard<std::mutex> hold(hold_lock);
  hold_caller = std::this_thread::get_id();
  caller_waits_for = caller_waits;
  caller_waits_later = waits_later;
  stall_at = stall;
  stall_briefly_at = stall_briefly;
  briefly_stalled_pos = -1;
  read_again = false;
  other_reads = 0;
  let_go = false;
}

void let_reads_go() {
  const std::lock_guard<std::mutex> hold(hold_lock);
  let_go = true;
  hold_changed.notify_all();
}

void around_hold(int fd, long long pos) {
  if (fd != holding_fd.load()) return;
  std::unique_lock<std::mutex> hold(hold_lock);
  if (std::this_thread::get_id() == hold_caller) {
    if (pos == briefly_stalled_pos && !read_again) {
      read_again = true;
      hold_changed.notify_all();
      return;
    }
    const int wanted = read_again ? caller_waits_later : caller_waits_for;
    const auto ready = [wanted] { return other_reads >= wanted || let_go; };
    if (!read_again) {
      hold_changed.wait(hold, ready);
    } else if (!hold_changed.wait_for(hold, std::chrono::seconds(10), ready)) {
      // A reader that went on alone too early never lets the other thread read again:
      // the test fails on what it sees, and does not hang.
      caller_waits_later = 0;
    }
    return;
  }
  const int mine = other_reads++;
  hold_changed.notify_all();
  if (mine == stall_at) hold_changed.wait(hold, [] { return let_go; });
  if (mine == stall_briefly_at) {
    briefly_stalled_pos = pos;
    hold_changed.wait(hold, [] { return read_again || let_go; });
  }
}

// How many of `count` bytes at `pos` of fd may be read; -1 when none may.
ssize_t allowed(int fd, long long pos, size_t count) {
  if (fd != failing_fd.load()) return static_cast<ssize_t>(count);
  const long long limit = failing_at.load();
  if (pos >= limit) return -1;
  return static_cast<ssize_t>(std::min<long long>(static_cast<long long>(count), limit - pos));
}

// Holds the reads of the file being cut one at a time, and cuts it before the first read
// that reaches the chosen position.
std::unique_lock<std::mutex> around_cut(int fd, long long pos) {
  if (fd != cutting_fd.load()) return {};
  std::unique_lock<std::mutex> hold(cut_lock);
  if (pos >= cut_when && !cut_path.empty()) {
    if (::truncate(cut_path.c_str(), cut_to) != 0) std::abort();
    cut_path.clear();
  }
  return hold;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  const long long pos = lseek(fd, 0, SEEK_CUR);
  around_hold(fd, pos);
  const auto hold = around_cut(fd, pos);
  const ssize_t n = allowed(fd, pos, count);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, static_cast<size_t>(n));
}

// The program is built with 64-bit file offsets: its pread is this one.
extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t pos) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  around_hold(fd, pos);
  const auto hold = around_cut(fd, pos);
  const ssize_t n = allowed(fd, pos, count);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, static_cast<size_t>(n), pos);
}
#endif

namespace niblo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block = std::size_t{64} << 10;  // the smallest that takes a thread
// Two readers wherever a file is large enough, whatever the machine: the threads are
// tested on a machine of one processor too.
constexpr read_ahead::readers two = read_ahead::readers::two;
constexpr read_ahead::readers one = read_ahead::readers::one;

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = niblo_test::make_scratch_dir("niblo-read-ahead");
    path_ = (dir_ / "file").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file of n bytes, each telling its position (modulo a prime, so that no two blocks
  // look alike), opened for reading.
  file make(std::size_t n) {
    content_.resize(n);
    for (std::size_t i = 0; i < n; ++i) content_[i] = static_cast<char>(i % 251);
    file f;
    EXPECT_TRUE(f.open(path_, open_mode::create_truncate)) << error_text();
    EXPECT_TRUE(f.write(content_.data(), n));
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(f.open(path_, open_mode::read)) << error_text();
    return f;
  }
  // Reads to the end; the bytes in order, and whether every block before the last one
  // came full.
  // With `keep`, the room before each block must hold the bytes before it.
  std::string read_all(read_ahead& r, bool& ended_clean, std::size_t size = block,
                       std::size_t keep = 0) {
    std::string got;
    ended_clean = false;
    for (int guard = 0; guard < 100000; ++guard) {
      const read_ahead::block b = r.next();
      if (b.failed) return got;
      const std::size_t before = std::min(keep, got.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data) - before, before),
                got.substr(got.size() - before));
      got.append(reinterpret_cast<const char*>(b.data), b.size);
      if (b.last) {
        ended_clean = true;
        return got;
      }
      EXPECT_EQ(b.size, size);
    }
    ADD_FAILURE() << "no end";
    return got;
  }

  fs::path dir_;
  std::string path_;
  std::string content_;
};

TEST_F(ReadAhead, BlocksComeInOrderAndTheEndStays) {
  // Whole blocks and a part, exactly whole blocks (the end is an empty last block), and
  // one byte past a block.
  for (const std::size_t n : {10 * block + 1234, 16 * block, block + 1}) {
    file f = make(n);
    read_ahead r(f, static_cast<std::int64_t>(n), 16, block, two);
    EXPECT_TRUE(r.threaded()) << n;
    bool clean = false;
    EXPECT_EQ(read_all(r, clean, block, 16), content_) << n;
    EXPECT_TRUE(clean) << n;
    // The end is given again.
    const read_ahead::block again = r.next();
    EXPECT_TRUE(again.last);
    EXPECT_FALSE(again.failed);
  }
}

TEST_F(ReadAhead, AFileInOneBlockTakesNoThread) {
  {
    file f = make(12);
    read_ahead r(f, 12, 0, std::size_t{1} << 20, two);
    EXPECT_FALSE(r.threaded());
    const read_ahead::block b = r.next();
    EXPECT_FALSE(b.failed);
    EXPECT_TRUE(b.last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), content_);
  }
  {
    // Nor do blocks too small to be worth handing over; they come in order all the same.
    file f = make(40 * 1024 + 5);
    read_ahead r(f, 40 * 1024 + 5, 1500, 1024, two);
    EXPECT_FALSE(r.threaded());
    bool clean = false;
    EXPECT_EQ(read_all(r, clean, 1024, 1500), content_);
    EXPECT_TRUE(clean);
  }
  // A size that is not known is asked for; a file of exactly one block needs a second
  // read to see its end, and takes the thread.
  file g = make(block);
  {
    // Unless asked for, the thread is what the build chose, where two can run at once.
    const read_ahead plain(g, -1, 0, block);
    EXPECT_EQ(plain.threaded(),
              read_ahead::default_readers != read_ahead::readers::one && usable_processors() >= 2);
  }
  read_ahead unknown(g, -1, 0, block, two);
  EXPECT_TRUE(unknown.threaded());
}

// What a file that shrinks gives: the bytes before its new end as it holds them, then
// the end. Read on one thread, the cut comes between two blocks the caller takes; read
// on two, at the first read that reaches a chosen place, with no read beside it (a read
// that races a cut may bring zeros past the new end, which is why the run's own checks,
// not the bytes, tell that a file changed).
TEST_F(ReadAhead, AFileThatShrinksWhileItIsReadEndsCleanly) {
  const std::size_t n = 64 * block;
  const std::size_t cut_at = 5 * block + 100;
  {
    file f = make(n);
    read_ahead r(f, static_cast<std::int64_t>(n), 0, block, one);
    ASSERT_FALSE(r.threaded());
    std::string got;
    for (int i = 0; i < 2; ++i) {
      const read_ahead::block b = r.next();
      ASSERT_FALSE(b.failed);
      got.append(reinterpret_cast<const char*>(b.data), b.size);
    }
    file cut;
    ASSERT_TRUE(cut.open(path_, open_mode::read_write));
    ASSERT_TRUE(cut.set_size(static_cast<std::int64_t>(cut_at)));
    bool clean = false;
    got += read_all(r, clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ(got, content_.substr(0, cut_at));
  }
#ifndef _WIN32
  // The cut at the first read of the block that holds the new end: whatever was read
  // before it lies before the end, so exactly the bytes up to the end come. The cut at a
  // read further on: the blocks read before it come whole with their old bytes, so the
  // run ends at the new end or at a block boundary up to that read.
  for (const std::size_t when : {5 * block, 12 * block}) {
    file f = make(n);
    {
      const std::lock_guard<std::mutex> hold(cut_lock);
      cut_when = static_cast<long long>(when);
      cut_to = static_cast<long long>(cut_at);
      cut_path = path_;
    }
    cutting_fd = static_cast<long long>(f.native());
    read_ahead r(f, static_cast<std::int64_t>(n), 0, block, two);
    ASSERT_TRUE(r.threaded());
    bool clean = false;
    const std::string got = read_all(r, clean);
    cutting_fd = -1;
    EXPECT_TRUE(clean) << when;
    EXPECT_EQ(got, content_.substr(0, got.size())) << when;
    if (when <= cut_at) {
      EXPECT_EQ(got.size(), cut_at) << when;
    } else {
      EXPECT_GE(got.size(), cut_at) << when;
      EXPECT_LE(got.size(), when) << when;
      EXPECT_TRUE(got.size() == cut_at || got.size() % block == 0) << got.size();
    }
  }
#endif
}

TEST_F(ReadAhead, BytesAppendedAfterTheThreadMetTheEndAreStillRead) {
  const std::size_t n = 3 * block;
  file f = make(n);
  read_ahead r(f, static_cast<std::int64_t>(n), 0, block, two);
  const read_ahead::block first = r.next();
  ASSERT_FALSE(first.failed);
  std::string got(reinterpret_cast<const char*>(first.data), first.size);
  // Time enough for the thread to read the rest and the empty end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string more(block + 7, 'x');
  {
    file add;
    ASSERT_TRUE(add.open(path_, open_mode::read_write));
    ASSERT_TRUE(add.seek(static_cast<std::int64_t>(n)));
    ASSERT_TRUE(add.write(more.data(), more.size()));
  }
  bool clean = false;
  got += read_all(r, clean);
  EXPECT_TRUE(clean);
  EXPECT_EQ(got, content_ + more);
}

TEST_F(ReadAhead, AFailedReadIsReportedAtItsOwnBlockWithItsOwnError) {
#ifdef _WIN32
  GTEST_SKIP() << "reads are made to fail by replacing read(), which Windows does not use";
#else
  const std::size_t n = 20 * block;
  for (const std::size_t k : {std::size_t{0}, std::size_t{3}, std::size_t{19}}) {
    file f = make(n);
    failing_fd = static_cast<long long>(f.native());
    failing_at = static_cast<long long>(k * block + 100);
    read_ahead r(f, static_cast<std::int64_t>(n), 0, block, two);
    for (std::size_t i = 0; i < k; ++i) {
      const read_ahead::block b = r.next();
      ASSERT_FALSE(b.failed) << "block " << i << " of " << k;
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size),
                content_.substr(i * block, block));
    }
    // This thread's own last error is something else until the failed block is taken.
    set_error(own_error::file_empty);
    const read_ahead::block b = r.next();
    EXPECT_TRUE(b.failed) << "block " << k;
    EXPECT_EQ(error_text(), std::strerror(EIO));
    EXPECT_TRUE(r.next().failed);
    failing_fd = -1;
  }
#endif
}

#ifdef __linux__
// The reading thread takes none of the signals that end the process: they reach the
// program's own thread, which holds them back while it places a file.
TEST_F(ReadAhead, TheReadingThreadTakesNoSignalThatEndsTheProcess) {
  const std::size_t n = 64 * block;
  file f = make(n);
  read_ahead r(f, static_cast<std::int64_t>(n), 0, block, two);
  ASSERT_TRUE(r.threaded());
  ASSERT_FALSE(r.next().failed);
  // The reader's thread is the one by its name (a sanitizer has threads of its own). It
  // names itself when it begins its work, with the mask it keeps; while it is still being
  // started it has every signal blocked, which would prove nothing.
  const auto reading_thread = []() -> fs::path {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == read_ahead::thread_name) return task.path();
    }
    return {};
  };
  fs::path task;
  for (int wait = 0; wait < 500 && (task = reading_thread()).empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(task.empty()) << "no thread named " << read_ahead::thread_name;
  std::ifstream status(task / "status");
  std::string line;
  bool seen = false;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    // Every signal that ends the process, the real-time ones included (all below 65 on
    // Linux, where this mask is read) ...
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                          SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
      EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "signal " << sig << " in " << line;
    }
    // ... and no more than those: the thread is no different otherwise.
    for (const int sig : {SIGCHLD, SIGWINCH, SIGSEGV, SIGPIPE, SIGXFSZ}) {
      EXPECT_FALSE(blocked & (1ULL << (sig - 1))) << "signal " << sig << " in " << line;
    }
    seen = true;
  }
  EXPECT_TRUE(seen);
  // This thread takes them as before.
  sigset_t mine;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
}
#endif

// Two files side by side, of other sizes, with a look at each block: the parts come in
// step, the look's answer is that of the bytes given, and the run ends with the shorter
// file. A read that fails in the second file fails its own part only.
TEST_F(ReadAhead, TwoFilesComeInStepWithTheLookAtEachBlock) {
  const std::size_t n0 = 10 * block + 100;
  const std::size_t n1 = 7 * block + 5;
  file f0 = make(n0);
  const std::string content0 = content_;
  const std::string path1 = path_ + "-second";
  std::string content1(n1, '\0');
  for (std::size_t i = 0; i < n1; ++i) content1[i] = static_cast<char>(i % 241);
  {
    file w;
    ASSERT_TRUE(w.open(path1, open_mode::create_truncate));
    ASSERT_TRUE(w.write(content1.data(), n1));
  }
  // The look: both parts' sizes and first bytes, which tell blocks and files apart.
  const auto look = [](const unsigned char* const data[], const std::size_t size[],
                       std::size_t count) {
    EXPECT_EQ(count, 2u);
    return size[0] * 3 + size[1] * 5 + (size[0] ? data[0][0] : 0) + (size[1] ? data[1][0] : 0);
  };
#ifdef _WIN32
  const std::size_t fail_points[] = {0};
#else
  const std::size_t fail_points[] = {0, 3 * block + 9};
#endif
  for (const std::size_t fail_at : fail_points) {
    file f1;
    ASSERT_TRUE(f1.open(path1, open_mode::read));
    ASSERT_TRUE(f0.seek(0));
    failing_fd = fail_at == 0 ? -1 : static_cast<long long>(f1.native());
    failing_at = static_cast<long long>(fail_at);
    read_ahead::options o;
    o.block_size = block;
    o.reading = two;
    o.inspect = read_ahead::look<std::size_t>::with(look);
    read_ahead r(f0, static_cast<std::int64_t>(n0), f1, static_cast<std::int64_t>(n1), o);
    EXPECT_TRUE(r.threaded());
    std::size_t inspected = 0;
    for (std::size_t k = 0;; ++k) {
      ASSERT_LE(k, 8u);
      r.next();
      const read_ahead::block a = r.part(0);
      const read_ahead::block b = r.part(1);
      if (fail_at != 0 && k == 3) {
        EXPECT_FALSE(a.failed);
        EXPECT_TRUE(b.failed);
        EXPECT_EQ(error_text(), std::strerror(EIO));
        break;
      }
      ASSERT_FALSE(a.failed || b.failed) << k;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data), a.size),
                content0.substr(k * block, block))
          << k;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size),
                content1.substr(k * block, std::min(block, n1 - std::min(n1, k * block))))
          << k;
      if (const auto answer = read_ahead::look<std::size_t>::of(a)) {
        const unsigned char* const data[2] = {a.data, b.data};
        const std::size_t size[2] = {a.size, b.size};
        EXPECT_EQ(*answer, look(data, size, 2)) << k;
        ++inspected;
      }
      EXPECT_EQ(a.last, k == 7) << k;
      EXPECT_EQ(b.last, k == 7) << k;
      if (a.last) break;
    }
    failing_fd = -1;
    // Which thread reads which block is the scheduler's choice: nothing is expected of
    // the number looked at.
    RecordProperty("inspected", static_cast<int>(inspected));
  }
  std::error_code ec;
  fs::remove(path1, ec);
}

// The other thread falls behind, and the caller does not wait for it: it reads the block
// the other thread is stuck in again itself. Stalled in the middle of its first block, the
// other thread is only starting, and is not stopped for it. Stalled after one block handed
// over, it has fallen behind more than it helped: the caller reads on alone, and the other
// thread reads nothing more once let go. Stalled after twelve blocks handed over, one
// block read again is no reason to stop it.
// Held to one processor with the caller, it hands over blocks read where the caller runs:
// the two take turns there, and the caller reads on alone. One file with the bytes before
// each block kept in the room before it, and two side by side with a look at each block:
// the blocks come in order and whole, whoever read them.
TEST_F(ReadAhead, AReadingThreadThatFallsBehindIsNotWaitedFor) {
#ifdef _WIN32
  GTEST_SKIP() << "reads are held back by replacing read(), which Windows does not use";
#else
  const std::size_t n = 40 * block + 300;
  file f0 = make(n);
  const std::string content0 = content_;
  const std::string path1 = path_ + "-second";
  std::string content1(n, '\0');
  for (std::size_t i = 0; i < n; ++i) content1[i] = static_cast<char>(i % 241);
  {
    file w;
    ASSERT_TRUE(w.open(path1, open_mode::create_truncate));
    ASSERT_TRUE(w.write(content1.data(), n));
  }
  const auto look = [](const unsigned char* const data[], const std::size_t size[],
                       std::size_t count) {
    std::size_t sum = count;
    for (std::size_t i = 0; i < count; ++i) sum = sum * 7 + size[i] + (size[i] ? data[i][0] : 0);
    return sum;
  };
  const auto piece = [](const std::string& content, std::size_t k) {
    return content.substr(k * block, block);
  };
  const auto bytes = [](const read_ahead::block& b, std::size_t before = 0) {
    return std::string(reinterpret_cast<const char*>(b.data) - before, b.size + before);
  };
  constexpr std::size_t keep = 16;
  enum class threads { anywhere, apart, together };
  const struct {
    const char* name;
    int caller_waits;               // for this many reads of the other thread
    int stall;                      // the other thread's read that stalls, -1: none
    int stall_briefly;              // and the one that stalls until the caller reads it again
    int waits_later;                // the caller then, for this many reads of the other thread
    threads placed;                 // on the processors (Linux)
    std::size_t let_go_after;       // the block after which the stalled read goes on
    std::optional<bool> fell_back;  // then; none: that is left to the scheduler
  } cases[] = {
      {"stalled at its first read", 1, 0, -1, 0, threads::anywhere, 40, false},
      // Once is a hiccup (a thread moved to another processor, say): not a reason to give
      // up the second reader for the rest of the file. That it did not is asked when the
      // caller has read the block again; whether the other thread falls behind later is
      // the scheduler's affair.
      {"stalled once after one block", 2, -1, 1, 0, threads::anywhere, 40, std::nullopt},
      // The caller waits for the other thread's next two reads, the second of which stalls.
      {"stalled after one block, and again", 2, 3, 1, 4, threads::anywhere, 40, true},
#ifdef __linux__
      // Were they on one processor, the blocks handed over would tell that too.
      {"stalled after twelve blocks", 13, 12, -1, 0, threads::apart, 16, false},
      {"one processor for both", 12, -1, -1, 0, threads::together, 40, true},
#endif
  };
#ifdef __linux__
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  // This thread on one processor alone; the thread the reader starts runs where this one
  // may when it starts it.
  const auto run_on = [](std::size_t cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return sched_setaffinity(0, sizeof only, &only) == 0;
  };
#endif
  for (const bool both : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(both ? "two files, " : "one file, ") + c.name);
#ifdef __linux__
      if (c.placed == threads::apart && cpus.size() < 2) {
        std::cout << "(" << c.name << ": left out, one processor allowed)\n";
        continue;
      }
      if (c.placed != threads::anywhere) {
        ASSERT_TRUE(run_on(cpus.back()));
      }
#endif
      hold_reads(c.caller_waits, c.stall, c.stall_briefly, c.waits_later);
      ASSERT_TRUE(f0.seek(0));
      file f1;
      ASSERT_TRUE(f1.open(path1, open_mode::read));
      holding_fd = static_cast<long long>(f0.native());
      read_ahead::options o;
      o.block_size = block;
      o.reading = two;
      if (both) {
        o.inspect = read_ahead::look<std::size_t>::with(look);
      } else {
        o.keep_room = keep;
      }
      auto r = both ? std::make_unique<read_ahead>(f0, static_cast<std::int64_t>(n), f1,
                                                   static_cast<std::int64_t>(n), std::move(o))
                    : std::make_unique<read_ahead>(f0, static_cast<std::int64_t>(n), std::move(o));
      ASSERT_TRUE(r->threaded());
#ifdef __linux__
      if (c.placed == threads::apart) {
        ASSERT_TRUE(run_on(cpus.front()));
      }
#endif
      bool read_again_seen = false;
      for (std::size_t k = 0;; ++k) {
        ASSERT_LE(k, 40u);
        r->next();
        const read_ahead::block a = r->part(0);
        ASSERT_FALSE(a.failed) << k;
        if (both) {
          const read_ahead::block b = r->part(1);
          ASSERT_FALSE(b.failed) << k;
          EXPECT_EQ(bytes(b), piece(content1, k)) << k;
          if (const auto answer = read_ahead::look<std::size_t>::of(a)) {
            const unsigned char* const data[2] = {a.data, b.data};
            const std::size_t size[2] = {a.size, b.size};
            EXPECT_EQ(*answer, look(data, size, 2)) << k;
          }
          EXPECT_EQ(b.last, a.last) << k;
          EXPECT_EQ(bytes(a), piece(content0, k)) << k;
        } else {
          const std::size_t room = k == 0 ? 0 : keep;
          EXPECT_EQ(bytes(a, room), content0.substr(k * block - room, block + room)) << k;
        }
        EXPECT_EQ(a.last, k == 40) << k;
        {
          // The caller has just read again the block whose read stalled briefly: that is
          // the first time it had to, as the other thread has read one block before.
          const std::lock_guard<std::mutex> hold(hold_lock);
          if (c.stall_briefly >= 0 && briefly_stalled_pos == static_cast<long long>(k * block)) {
            EXPECT_TRUE(read_again) << k;
            EXPECT_FALSE(r->fell_back()) << k;
            read_again_seen = true;
          }
        }
        // What comes after depends on the scheduler no more.
        if (k == c.let_go_after) {
          if (c.fell_back) {
            EXPECT_EQ(r->fell_back(), *c.fell_back);
          }
          let_reads_go();
        }
        if (a.last) break;
      }
      r.reset();
      holding_fd = -1;
#ifdef __linux__
      ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
#endif
      EXPECT_EQ(read_again_seen, c.stall_briefly >= 0);
      if (c.fell_back.value_or(false) && c.stall >= 0) {
        // Nothing after the read that stalled (or after an earlier one, where the other
        // thread fell behind before it got there).
        const std::lock_guard<std::mutex> hold(hold_lock);
        EXPECT_LE(other_reads, c.stall + 1);
      }
    }
  }
  std::error_code ec;
  fs::remove(path1, ec);
#endif
}

// Both files grew after the reading met their ends, and the read of what the second one
// gained fails: the first file's bytes still come, then the failure, as the second
// file's, with its error.
TEST_F(ReadAhead, ALateFailureIsTheFailingFilesOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "reads are made to fail by replacing read(), which Windows does not use";
#else
  const std::size_t n = 3 * block;
  file f0 = make(n);
  const std::string path1 = path_ + "-second";
  {
    file w;
    ASSERT_TRUE(w.open(path1, open_mode::create_truncate));
    ASSERT_TRUE(w.write(content_.data(), n));
  }
  file f1;
  ASSERT_TRUE(f1.open(path1, open_mode::read));
  read_ahead::options o;
  o.block_size = block;
  o.reading = two;
  read_ahead r(f0, static_cast<std::int64_t>(n), f1, static_cast<std::int64_t>(n), o);
  ASSERT_TRUE(r.threaded());
  ASSERT_FALSE(r.next().failed);
  // Time enough for the thread to read the rest and the empty end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string more(block, 'x');
  for (const std::string& path : {path_, path1}) {
    file add;
    ASSERT_TRUE(add.open(path, open_mode::read_write));
    ASSERT_TRUE(add.seek(static_cast<std::int64_t>(n)));
    ASSERT_TRUE(add.write(more.data(), more.size()));
  }
  failing_fd = static_cast<long long>(f1.native());
  failing_at = static_cast<long long>(n);
  std::size_t k = 1;
  for (; k < 3; ++k) ASSERT_FALSE(r.next().failed) << k;
  const read_ahead::block grown = r.next();  // block 3: what the first file gained
  EXPECT_FALSE(grown.failed);
  EXPECT_FALSE(grown.last);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.data), grown.size), more);
  set_error(own_error::file_empty);
  r.next();
  EXPECT_FALSE(r.part(0).failed);
  EXPECT_TRUE(r.part(1).failed);
  EXPECT_EQ(error_text(), std::strerror(EIO));
  failing_fd = -1;
  std::error_code ec;
  fs::remove(path1, ec);
#endif
}

}  // namespace
}  // namespace niblo::platform
