// The read-ahead: blocks in file order, a failed read reported at its own block with its
// own error, a file that shrinks while it is read ending cleanly, and no thread for a file
// that fits in one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

// A disk that fails: reads of the one descriptor a test names stop short at an offset and
// then fail with EIO, as tests/e2e/fault/read_fault.cpp makes them fail for the program.
// Every other read of the process passes through.
namespace {
std::atomic<int> failing_fd{-1};
std::atomic<long long> failing_at{0};
}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using real_read = ssize_t (*)(int, void*, size_t);
  static const auto real = reinterpret_cast<real_read>(dlsym(RTLD_NEXT, "read"));
  if (fd == failing_fd.load()) {
    const long long pos = lseek(fd, 0, SEEK_CUR);
    const long long limit = failing_at.load();
    if (pos >= limit) {
      errno = EIO;
      return -1;
    }
    if (pos + static_cast<long long>(count) > limit) count = static_cast<size_t>(limit - pos);
  }
  return real(fd, buf, count);
}
#endif

namespace niblo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block = std::size_t{64} << 10;  // the smallest that takes a thread

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = (fs::temp_directory_path() / (std::string("niblo-read-ahead-") + info->name())).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(path_, ec);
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

  std::string path_;
  std::string content_;
};

TEST_F(ReadAhead, BlocksComeInOrderAndTheEndStays) {
  // Whole blocks and a part, exactly whole blocks (the end is an empty last block), and
  // one byte past a block.
  for (const std::size_t n : {10 * block + 1234, 16 * block, block + 1}) {
    file f = make(n);
    read_ahead r(f, static_cast<std::int64_t>(n), 16, block, true);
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
    read_ahead r(f, 12, 0, std::size_t{1} << 20, true);
    EXPECT_FALSE(r.threaded());
    const read_ahead::block b = r.next();
    EXPECT_FALSE(b.failed);
    EXPECT_TRUE(b.last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), content_);
  }
  {
    // Nor do blocks too small to be worth handing over; they come in order all the same.
    file f = make(40 * 1024 + 5);
    read_ahead r(f, 40 * 1024 + 5, 1500, 1024, true);
    EXPECT_FALSE(r.threaded());
    bool clean = false;
    EXPECT_EQ(read_all(r, clean, 1024, 1500), content_);
    EXPECT_TRUE(clean);
  }
  // A size that is not known is asked for; a file of exactly one block needs a second
  // read to see its end, and takes the thread.
  file g = make(block);
  {
    // Unless asked for, the thread is what the build chose.
    const read_ahead plain(g, -1, 0, block);
    EXPECT_EQ(plain.threaded(), read_ahead::threads_by_default);
  }
  read_ahead unknown(g, -1, 0, block, true);
  EXPECT_TRUE(unknown.threaded());
}

TEST_F(ReadAhead, AFileThatShrinksWhileItIsReadEndsCleanly) {
  const std::size_t n = 64 * block;
  file f = make(n);
  read_ahead r(f, static_cast<std::int64_t>(n), 0, block, true);
  std::string got;
  for (int i = 0; i < 2; ++i) {
    const read_ahead::block b = r.next();
    ASSERT_FALSE(b.failed);
    got.append(reinterpret_cast<const char*>(b.data), b.size);
  }
  file cut;
  ASSERT_TRUE(cut.open(path_, open_mode::read_write));
  ASSERT_TRUE(cut.set_size(static_cast<std::int64_t>(5 * block + 100)));
  bool clean = false;
  got += read_all(r, clean);
  EXPECT_TRUE(clean);
  // What came is the file's beginning: up to the cut, or the blocks read ahead of it.
  EXPECT_GE(got.size(), 5 * block + 100);
  EXPECT_LE(got.size(), 8 * block);
  EXPECT_EQ(got, content_.substr(0, got.size()));
}

TEST_F(ReadAhead, BytesAppendedAfterTheThreadMetTheEndAreStillRead) {
  const std::size_t n = 3 * block;
  file f = make(n);
  read_ahead r(f, static_cast<std::int64_t>(n), 0, block, true);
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
    failing_fd = static_cast<int>(f.native());
    failing_at = static_cast<long long>(k * block + 100);
    read_ahead r(f, static_cast<std::int64_t>(n), 0, block, true);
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

}  // namespace
}  // namespace niblo::platform
