// The progress meter on a screen model with a clock of the test's own: silent for the
// first second, then one line redrawn a few times a second, erased before other output
// and at the end, and nothing at all without a console.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "console/meter.hpp"
#include "fake_console.hpp"

namespace niblo {
namespace {

std::uint64_t now_ms = 0;
std::uint64_t test_clock() { return now_ms; }

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

constexpr std::int64_t MiB = 1 << 20;

TEST(ProgressMeter, ShowsAfterASecondRedrawsAFewTimesASecondAndIsErasedAtTheEnd) {
  niblo_test::fake_console screen;
  screen.go_to(1, 3);
  now_ms = 5000;
  {
    progress_meter meter(100 * MiB, test_clock);
    for (std::uint64_t t = 5000; t <= 6000; t += 50) {
      now_ms = t;
      meter.update(static_cast<std::int64_t>(t - 5000) * MiB / 100);
    }
    EXPECT_EQ(screen.status_draws, 0) << "drawn within the first second";
    now_ms = 6001;
    meter.update(10 * MiB);
    EXPECT_EQ(screen.status_draws, 1);
    EXPECT_EQ(screen.status_row, 3);
    EXPECT_EQ(rstrip(screen.row(3)), "10.0 MiB of 100.0 MiB  10%  10.0 MiB/s  0:09 left");
    // Calls in between draw nothing; a quarter of a second later the line is new.
    for (std::uint64_t t = 6002; t < 6251; t += 10) {
      now_ms = t;
      meter.update(11 * MiB);
    }
    EXPECT_EQ(screen.status_draws, 1);
    now_ms = 6251;
    meter.update(50 * MiB);
    EXPECT_EQ(screen.status_draws, 2);
    EXPECT_EQ(rstrip(screen.row(3)).substr(0, 26), "50.0 MiB of 100.0 MiB  50%");
    // Whatever else is written to the console erases the line first.
    erase_meter();
    EXPECT_EQ(screen.status_row, 0);
    EXPECT_EQ(rstrip(screen.row(3)), "");
    now_ms = 6600;
    meter.update(60 * MiB);
    EXPECT_EQ(screen.status_row, 3);
  }
  EXPECT_EQ(screen.status_row, 0) << "not erased at the end";
  EXPECT_EQ(rstrip(screen.row(3)), "");
}

TEST(ProgressMeter, AShortRunNeverDraws) {
  niblo_test::fake_console screen;
  now_ms = 0;
  {
    progress_meter meter(10, test_clock);
    now_ms = 1000;
    meter.update(10);
  }
  EXPECT_EQ(screen.status_draws, 0);
}

// A screen model without a console: present() says no.
class no_console final : public console_device {
 public:
  no_console() { use_console_device(this); }
  ~no_console() override { use_console_device(nullptr); }
  bool present() override { return false; }
  std::uint8_t get_attr() override { return 7; }
  void set_attr(std::uint8_t) override {}
  int width() override { return 80; }
  int height() override { return 25; }
  int where_x() override { return 1; }
  int where_y() override { return 1; }
  void go_to(int, int) override {}
  void clear_screen() override {}
  void clear_eol() override {}
  void write(const char*, std::size_t) override {}
  void hide_cursor() override {}
  bool key_waiting() override { return true; }
  int read_key() override { return 0; }
  void std_write(const char*, std::size_t) override {}
  void show_status(const char*, std::size_t) override { ++draws; }
  void clear_status() override {}
  int draws = 0;
};

TEST(ProgressMeter, WithoutAConsoleThereIsNone) {
  no_console none;
  now_ms = 0;
  progress_meter meter(100 * MiB, test_clock);
  for (std::uint64_t t = 0; t < 5000; t += 100) {
    now_ms = t;
    meter.update(static_cast<std::int64_t>(t) * 1000);
  }
  EXPECT_EQ(none.draws, 0);
}

TEST(MeterLine, DoneTotalPercentRateAndTimeLeftWithinTheWidth) {
  struct line_case {
    std::int64_t done;
    std::int64_t total;
    std::uint64_t elapsed_ms;
    int width;
    const char* want;
  };
  const line_case cases[] = {
      {512, 2048, 2000, 79, "512 B of 2.0 KiB  25%  256 B/s  0:06 left"},
      {3 * MiB / 2, 3 * MiB, 1500, 79, "1.5 MiB of 3.0 MiB  50%  1.0 MiB/s  0:02 left"},
      {MiB, 4096 * MiB, 1000, 79, "1.0 MiB of 4.0 GiB  0%  1.0 MiB/s  1:08:15 left"},
      {100 * MiB, 100 * MiB, 2000, 79, "100.0 MiB of 100.0 MiB  100%  50.0 MiB/s  0:00 left"},
      {0, 100, 3000, 79, "0 B of 100 B  0%  0 B/s"},
      {3 * MiB / 2, 3 * MiB, 1500, 12, "1.5 MiB of 3"},
  };
  for (const line_case& c : cases) {
    EXPECT_EQ(meter_line(c.done, c.total, c.elapsed_ms, c.width), c.want);
  }
}

}  // namespace
}  // namespace niblo
