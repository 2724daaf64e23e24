// The animated texts of the two screens and the small routines they rest on.
#pragma once

#include <cstdint>
#include <string>

namespace niblo {

// animate_text flags.
inline constexpr int ANIM_COLORS_1 = 0x01;    // bright white, light grey, dark grey
inline constexpr int ANIM_COLORS_2 = 0x02;    // the fifteen colours other than black
inline constexpr int ANIM_WAVE = 0x04;        // wave in place; clear: slide in from the right
inline constexpr int ANIM_WAVE_RIGHT = 0x20;  // wave: colours travel towards the text's end

// Animates the text from the cursor until a key press waits, which it leaves unread. The
// cursor is hidden and stays hidden.
void animate_text(const std::string& text, int group_size, int flags);
// -1 moves the first character to the end, 1 the last to the front, anything else
// nothing. Returns s.
char* rotate_text(char* s, int direction);
// Returns once the millisecond clock has advanced by at least ms.
void wait_ms(int ms);
// The number of line feeds in text.
int count_lines(const char* text);

// The generator the screens draw from: state * 22695477 + 1, each draw bits 16 to 30.
void seed_draws(std::uint32_t seed);
int draw();

// The help screen's two credit lines, one drawn at random (29 characters each).
extern const char* const credit_texts[2];
// The second credit text shows for draws of 0 to 23 modulo 100.
const char* pick_credit(int draw_value);
// The row of a slide cycle after the first, from a draw.
int slide_row(int draw_value);

}  // namespace niblo
