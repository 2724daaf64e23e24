// The progress meter as a user at a terminal sees it: a run that reads a file for more
// than a second shows one line on the terminal, which is gone again when the run ends, and
// nothing of it reaches standard output. The run is made slow as a slow disk would make
// it: a preloaded library holds up each read of the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "terminal_session.hpp"

namespace {

using niblo_test::temp_pattern;
using niblo_test::terminal_session;
using namespace std::chrono_literals;

constexpr long long MiB = 1 << 20;

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A sparse file of `size` bytes with "zz" at each of `at`, in a directory of its own.
class scratch {
 public:
  scratch() {
    std::string dir = temp_pattern("niblo-meter");
    if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
  }
  ~scratch() {
    for (const std::string& p : made_) std::remove(p.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, long long size, const std::vector<long long>& at) {
    const std::string path = path_of(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return "";
    bool ok = ::ftruncate(fd, size) == 0;
    for (long long p : at) ok = ok && ::pwrite(fd, "zz", 2, p) == 2;
    ::close(fd);
    return ok ? path : "";
  }
  std::string path_of(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    made_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> made_;
};

std::string read_all(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The environment that holds up each read of `name` by 120 ms: 16 MiB, read a MiB at a
// time, take about two seconds.
std::vector<std::pair<std::string, std::string>> slow_reads(const std::string& name) {
  return {{"LD_PRELOAD", NIBLO_READ_FAULT_LIB},
          {"NIBLO_SLOW_READ", name + ":250"},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// The row that shows the meter for a file of 16 MiB, or 0.
int meter_row(terminal_session& s) {
  static const std::regex line(
      R"(\d+(\.\d)? (B|KiB|MiB) of 16\.0 MiB  \d+%  \d+(\.\d)? (B|KiB|MiB|GiB)/s(  \d+:\d\d left)?)");
  for (int y = 1; y <= terminal_session::rows; ++y) {
    if (std::regex_match(rstrip(s.row(y)), line)) return y;
  }
  return 0;
}

bool screen_mentions(terminal_session& s, const char* text) {
  for (int y = 1; y <= terminal_session::rows; ++y) {
    if (s.row(y).find(text) != std::string::npos) return true;
  }
  return false;
}

#define OPEN_OR_SKIP(session)                                                           \
  do {                                                                                  \
    if (!(session).open()) GTEST_SKIP() << "no pseudo-terminal: " << (session).error(); \
  } while (0)

#ifdef NIBLO_READ_FAULT_LIB

TEST(MeterOnTerminal, ShownOnASlowRunOnTheTerminalOnlyAndErasedAtTheEnd) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  scratch dir;
  const std::string source = dir.file("big.bin", 16 * MiB, {});
  const std::string out = dir.path_of("stdout.txt");
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(s.start({"-s" + source, "-m:text", "find:zz"}, slow_reads("big.bin"), out));
  int y = 0;
  ASSERT_TRUE(s.wait_for([&] { return (y = meter_row(s)) != 0; })) << s.dump();
  // It is redrawn as the reading goes on: the line changes while the run lasts.
  const std::string first = s.row(y);
  EXPECT_TRUE(s.wait_for([&] { return !s.running() || s.row(y) != first; })) << s.dump();
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFEXITED(s.wait_status()));
  EXPECT_EQ(WEXITSTATUS(s.wait_status()), 2);
  // Gone from the terminal, and never in standard output.
  EXPECT_FALSE(screen_mentions(s, "MiB")) << s.dump();
  EXPECT_EQ(read_all(out), "\r" + std::string(64, ' ') + "\rCan`t work.\n");
}

TEST(MeterOnTerminal, ErasedBeforeEachListingLineThatReachesTheTerminal) {
  terminal_session s;
  OPEN_OR_SKIP(s);
  scratch dir;
  const std::string source = dir.file("big.bin", 16 * MiB, {0, 14 * MiB});
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(s.start({"-s" + source, "-m:text", "find:ZZ"}, slow_reads("big.bin")));
  ASSERT_TRUE(s.wait_for([&] { return meter_row(s) == 2; })) << s.dump();
  EXPECT_EQ(rstrip(s.row(1)), "000000");
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(WIFEXITED(s.wait_status()));
  EXPECT_EQ(WEXITSTATUS(s.wait_status()), 0);
  // The second line stands where the meter stood; nothing of the meter is left.
  EXPECT_EQ(rstrip(s.row(1)), "000000");
  EXPECT_EQ(rstrip(s.row(2)), "E00000");
  for (int row = 3; row <= terminal_session::rows; ++row) {
    EXPECT_EQ(rstrip(s.row(row)), "") << s.dump();
  }
  int x = 0;
  int cy = 0;
  s.cursor(x, cy);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(cy, 3);
}

#endif

}  // namespace
