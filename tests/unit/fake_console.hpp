// A screen model with the console's rules (wrap, scroll, attribute per cell) that stands in
// for the real console, so that what the colour printer and the animations write can be
// read back cell by cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/console_device.hpp"

namespace niblo_test {

class fake_console final : public niblo::console_device {
 public:
  struct cell {
    char ch = ' ';
    std::uint8_t attr = 0x07;
  };

  explicit fake_console(int w = 80, int h = 25)
      : w_(w), h_(h), cells_(static_cast<std::size_t>(w * h)) {
    niblo::use_console_device(this);
  }
  ~fake_console() override { niblo::use_console_device(nullptr); }
  fake_console(const fake_console&) = delete;
  fake_console& operator=(const fake_console&) = delete;

  // con_key_waiting answers false this many times, then true.
  int polls_before_key = 0;
  bool hidden = false;
  std::string std_out;

  cell& at(int x, int y) { return cells_[static_cast<std::size_t>((y - 1) * w_ + (x - 1))]; }
  std::string row(int y) {
    std::string text;
    for (int x = 1; x <= w_; ++x) text += at(x, y).ch;
    return text;
  }
  int x() const { return x_; }
  int y() const { return y_; }

  bool present() override { return true; }
  std::uint8_t get_attr() override { return attr_; }
  void set_attr(std::uint8_t attr) override { attr_ = attr; }
  int width() override { return w_; }
  int height() override { return h_; }
  int where_x() override { return x_; }
  int where_y() override { return y_; }
  void go_to(int x, int y) override {
    if (x < 1 || x > w_ || y < 1 || y > h_) return;
    x_ = x;
    y_ = y;
  }
  void clear_screen() override {
    for (auto& c : cells_) c = cell{' ', attr_};
    x_ = 1;
    y_ = 1;
  }
  void clear_eol() override {
    for (int x = x_; x <= w_; ++x) at(x, y_) = cell{' ', attr_};
  }
  void write(const char* text, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] == '\n') {
        down();
      } else if (text[i] == '\r') {
        x_ = 1;
      } else {
        at(x_, y_) = cell{text[i], attr_};
        if (++x_ > w_) {
          x_ = 1;
          down();
        }
      }
    }
  }
  void hide_cursor() override { hidden = true; }
  bool key_waiting() override { return polls_before_key-- <= 0; }
  int read_key() override { return 'x'; }
  void std_write(const char* text, std::size_t n) override { std_out.append(text, n); }
  // The status line as the platform draws it: from column 1 of the cursor's row, the rest
  // of the row blank, the cursor behind the text; cleared, the row is blank.
  void show_status(const char* text, std::size_t n) override {
    status_row = status_row != 0 ? status_row : y_;
    for (int x = 1; x <= w_; ++x) {
      const auto i = static_cast<std::size_t>(x - 1);
      at(x, status_row) = cell{i < n ? text[i] : ' ', 0x07};
    }
    x_ = static_cast<int>(n) + 1;
    ++status_draws;
  }
  void clear_status() override {
    if (status_row == 0) return;
    for (int x = 1; x <= w_; ++x) at(x, status_row) = cell{' ', 0x07};
    x_ = 1;
    status_row = 0;
  }
  int status_row = 0;  // the row of a status line that is shown; 0 for none
  int status_draws = 0;

 private:
  void down() {
    if (y_ < h_) {
      ++y_;
      return;
    }
    cells_.erase(cells_.begin(), cells_.begin() + w_);
    cells_.resize(static_cast<std::size_t>(w_ * h_), cell{' ', attr_});
  }

  int w_;
  int h_;
  std::vector<cell> cells_;
  std::uint8_t attr_ = 0x07;
  int x_ = 1;
  int y_ = 1;
};

}  // namespace niblo_test
