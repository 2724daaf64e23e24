#include "console/meter.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "console/console.hpp"
#include "console/console_device.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// Whether the meter's line stands on the console now. Process-wide, as the console is:
// everything that writes to the console erases it first, whichever meter drew it.
bool meter_shown = false;

// 1023 bytes, 12.5 KiB, 3.1 GiB: at most four digits before the unit.
std::string size_text(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 5) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

// 0:07, 12:30, 2:05:00.
std::string time_text(std::uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return buf;
}

}  // namespace

std::string meter_line(std::int64_t done, std::int64_t total, std::uint64_t elapsed_ms, int width) {
  if (total < 1) total = 1;
  if (done < 0) done = 0;
  if (done > total) done = total;
  const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const auto percent =
      static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  std::string line = size_text(static_cast<double>(done)) + " of " +
                     size_text(static_cast<double>(total)) + "  " + std::to_string(percent) +
                     "%  " + size_text(rate) + "/s";
  if (rate > 0) {
    const double left = static_cast<double>(total - done) / rate;
    line += "  " + time_text(static_cast<std::uint64_t>(std::llround(left))) + " left";
  }
  if (width < 1) width = 1;
  if (line.size() > static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width));
  return line;
}

progress_meter::progress_meter(std::int64_t total, clock_fn clock)
    : total_(total),
      clock_(clock != nullptr ? clock : &platform::monotonic_ms),
      start_ms_(clock_()),
      next_ms_(start_ms_ + quiet_ms + 1) {}

progress_meter::~progress_meter() { erase_meter(); }

void progress_meter::draw(std::int64_t done) {
  // Only now is the console asked for: a run that ends within the second never is.
  if (!console_available()) {
    next_ms_ = never;
    return;
  }
  const std::uint64_t now = clock_();
  // One column is left free, so that the line never wraps onto the next row.
  con_show_status(meter_line(done, total_, now - start_ms_, con_width() - 1));
  meter_shown = true;
  next_ms_ = now + redraw_ms;
}

void erase_meter() {
  if (!meter_shown) return;
  meter_shown = false;
  con_clear_status();
}

}  // namespace niblo
