// The progress meter: one line on the console for a run that has read a file for more
// than a second (done and total bytes, percent, rate, time left), redrawn a few times a
// second. It is drawn through the console services only, so it never reaches standard
// output, a file or a pipe, and without a console there is none.
#pragma once

#include <cstdint>
#include <string>

namespace niblo {

class progress_meter {
 public:
  using clock_fn = std::uint64_t (*)();

  // A meter for reading `total` bytes, its clock started now. `clock` gives milliseconds
  // (the platform's monotonic clock unless a test gives its own).
  explicit progress_meter(std::int64_t total, clock_fn clock = nullptr);
  // Erases the line.
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  // `done` bytes of the total are read. Costs a clock reading when nothing is due.
  void update(std::int64_t done) {
    if (clock_() >= next_ms_) draw(done);
  }

  // How long the run reads before the meter shows, and how often it is redrawn then.
  static constexpr std::uint64_t quiet_ms = 1000;
  static constexpr std::uint64_t redraw_ms = 250;

 private:
  void draw(std::int64_t done);

  std::int64_t total_;
  clock_fn clock_;
  std::uint64_t start_ms_;
  std::uint64_t next_ms_;
};

// The meter's line for `done` of `total` bytes after `elapsed_ms`, at most `width`
// characters.
std::string meter_line(std::int64_t done, std::int64_t total, std::uint64_t elapsed_ms, int width);

// Erases the meter's line when one is shown. Whatever else is written to the console
// (standard output, standard error) calls it first.
void erase_meter();

}  // namespace niblo
