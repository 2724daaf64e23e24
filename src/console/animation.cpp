// animate_text with its slide and wave modes, and the routines beside it.
#include "console/animation.hpp"

#include <algorithm>
#include <cstring>

#include "console/color_printer.hpp"
#include "console/console_device.hpp"
#include "platform/platform.hpp"

namespace niblo {

namespace {

// The screens' random draws. Process-wide, like the console they animate: the screens
// are drawn once per process and belong to no run.
std::uint32_t draw_state = 0;

// Each digit is one foreground colour on black, applied through %v.
constexpr char colors_1[] = "f787f787f87f787";
constexpr char colors_2[] = "123456789ABCDEF";
constexpr int color_count = 15;

constexpr char prompt[] = "PRESS KEY 'H' TO SHOW HELP, OR ANY KEY TO CLOSE THIS PROGRAAMM...";

// The colour choice of one frame: each run of group_size characters shares one digit of
// the colour string, stepping through its fifteen digits.
class frame_colors {
 public:
  explicit frame_colors(int group_size) : group_size_(group_size) {}

  // Prints c in the colour it takes from colors.
  void print(const char* colors, char c) {
    if (g_ == group_size_) {
      g_ = 0;
      k_ = (k_ + 1) % color_count;
    }
    color_printf("%v%c", {colors[k_], c});
    ++g_;
  }

 private:
  int group_size_;
  int k_ = 0;
  int g_ = 0;
};

void wave(const std::string& text, int group_size, int flags, char* colors, int x0, int y0) {
  const int direction = (flags & ANIM_WAVE_RIGHT) != 0 ? 1 : -1;
  while (!con_key_waiting()) {
    frame_colors frame(group_size);
    for (char c : text) frame.print(colors, c);
    con_goto(x0, y0);
    rotate_text(colors, direction);
    wait_ms(200);
  }
}

void slide(const std::string& text, int group_size, char* colors, int y0) {
  // The text enters at column 80, or at the last column of a narrower screen, so that no
  // frame is lost to a column the cursor cannot reach.
  const int start = std::min(80, std::max(1, con_width()));
  const int length = static_cast<int>(text.size());
  int y = y0;
  while (!con_key_waiting()) {
    for (int f = 0; start - f >= 1 && !con_key_waiting(); ++f) {
      con_goto(start - f, y);
      con_clear_eol();
      frame_colors frame(group_size);
      for (int i = 0; i < std::min(f, length); ++i) {
        frame.print(colors, text[static_cast<std::size_t>(i)]);
        rotate_text(colors, -1);
      }
      wait_ms(80);
    }
    seed_draws(static_cast<std::uint32_t>(platform::calendar_seconds()));
    color_printf("\r");
    for (const char* p = prompt; *p != '\0'; ++p) {
      if (con_key_waiting()) break;
      std_write(std::string(1, *p));
      wait_ms(80);
    }
    color_printf("\r%67s\r", {""});
    // A screen shorter than the drawn row puts the cycle on its last row.
    y = std::min(slide_row(draw()), std::max(1, con_height()));
  }
}

}  // namespace

const char* const credit_texts[2] = {
    "Find it, change it, patch it.",
    "Every byte in its right place",
};

const char* pick_credit(int draw_value) {
  return draw_value % 100 <= 23 ? credit_texts[1] : credit_texts[0];
}

int slide_row(int draw_value) {
  const int row = draw_value % 24;
  // Rows count from 1; the draw's 0 takes the row the other draws cannot give.
  return row == 0 ? 24 : row;
}

void seed_draws(std::uint32_t seed) {
  draw_state = seed;
  draw();
}

int draw() {
  draw_state = draw_state * 22695477u + 1u;
  return static_cast<int>((draw_state >> 16) & 0x7FFFu);
}

char* rotate_text(char* s, int direction) {
  const std::size_t n = std::strlen(s);
  if (n < 2) return s;
  if (direction == -1) {
    const char first = s[0];
    std::memmove(s, s + 1, n - 1);
    s[n - 1] = first;
  } else if (direction == 1) {
    const char last = s[n - 1];
    std::memmove(s + 1, s, n - 1);
    s[0] = last;
  }
  return s;
}

void wait_ms(int ms) {
  // The clock is read once and slept on until the deadline: the same timing as polling it,
  // without keeping a processor busy.
  const std::uint64_t start = platform::monotonic_ms();
  platform::sleep_until_ms(start + static_cast<std::uint64_t>(std::max(ms, 0)));
}

int count_lines(const char* text) {
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') ++n;
  }
  return n;
}

void animate_text(const std::string& text, int group_size, int flags) {
  // Every call starts from the colour string as written; the animation rotates a copy.
  char colors[color_count + 1];
  std::memcpy(colors, (flags & ANIM_COLORS_1) != 0 ? colors_1 : colors_2, sizeof colors);
  const int x0 = con_where_x();
  const int y0 = con_where_y();
  con_hide_cursor();
  if ((flags & ANIM_WAVE) != 0) {
    wave(text, group_size, flags, colors, x0, y0);
  } else {
    slide(text, group_size, colors, y0);
  }
}

}  // namespace niblo
