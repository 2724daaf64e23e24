// The text console the banner, the help screen and the pause key use: cells of a character
// and an attribute byte, a cursor, and unbuffered key presses. It addresses the console
// itself (the controlling terminal on POSIX, CONIN$ and CONOUT$ on Windows), never the
// standard streams, so a redirected standard output does not take the screens with it.
//
// Each service maps onto the Win32 console:
//   con_open / con_close   CreateFile("CONIN$"/"CONOUT$"), GetConsoleScreenBufferInfo,
//                          GetConsoleMode / CloseHandle, SetConsoleMode, SetConsoleCursorInfo
//   con_get_attr           wAttributes of GetConsoleScreenBufferInfo, read once at open
//   con_set_attr           state of the layer
//   con_width/height       dwSize of GetConsoleScreenBufferInfo
//   con_where_x/y          dwCursorPosition of GetConsoleScreenBufferInfo
//   con_goto               SetConsoleCursorPosition
//   con_clear_screen/eol   FillConsoleOutputCharacterA, FillConsoleOutputAttribute
//   con_write              WriteConsoleOutputA, ScrollConsoleScreenBufferA,
//                          SetConsoleCursorPosition
//   con_hide_cursor        SetConsoleCursorInfo (size 1, not visible)
//   con_key_waiting        GetNumberOfConsoleInputEvents, PeekConsoleInputA
//   con_read_key           SetConsoleMode(0), ReadConsoleInputA, the saved mode again
//   con_stdout_written     nothing: the Win32 console always knows its cursor
//   con_show_status        GetConsoleScreenBufferInfo, WriteConsoleOutputCharacterA,
//                          FillConsoleOutputCharacterA / Attribute, SetConsoleCursorPosition
//   con_clear_status       FillConsoleOutputCharacterA / Attribute, SetConsoleCursorPosition
//
// Positions are 1-based. No service reports an error; without a console they do nothing,
// con_key_waiting answers true and con_read_key 0, so that nothing ever waits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace niblo::platform {

// Opens the console once; false when the program has none (no controlling terminal, or it
// cannot be opened). Later calls answer the first call's outcome.
bool con_open();
// Shows a hidden cursor again, puts back the console's input mode and closes it. Also runs
// at exit and, on POSIX, on the signals that end the program.
void con_close();

// The attribute the layer writes with; before any con_set_attr the console's own colour
// at open (0x07 for a terminal, whose own colours stand for light grey on black).
std::uint8_t con_get_attr();
void con_set_attr(std::uint8_t attr);

int con_width();
int con_height();
int con_where_x();
int con_where_y();
// Ignored when x is outside 1..width or y outside 1..height.
void con_goto(int x, int y);
// Blanks in the current attribute; the cursor goes to column 1, row 1.
void con_clear_screen();
// Blanks from the cursor's column to the end of its row; the cursor stays.
void con_clear_eol();
// Line feed: one row down, same column. Carriage return: column 1. Anything else is stored
// at the cursor, which moves right and past the last column to column 1 of the next row.
// A move below the last row scrolls the screen up one row; the new row is blank in the
// current attribute.
void con_write(const char* text, std::size_t n);
void con_hide_cursor();

// True when a key press waits; it stays waiting. Presses of Shift, Ctrl or Alt alone and
// key releases do not count.
bool con_key_waiting();
// Waits for a key press without echo or line editing. The character's code, sign-extended
// from 8 bits; a key without a character gives 0, and its PC scan code on the next call.
int con_read_key();

// Standard output may have written to the console since the last service call: the next
// con_where_x / con_where_y learns the cursor from the console again.
void con_stdout_written();

// The status line of a progress meter: `text` from column 1 of the cursor's row, in the
// console's own colours, over whatever the row held; the cursor stands behind the text.
// Shown again, it replaces the text it showed before. con_clear_status blanks that row
// and leaves the cursor at its column 1; it does nothing when no status line is shown.
// Neither asks the terminal where its cursor is, and a signal or control event that ends
// the program blanks a status line that is shown. Control bytes in `text` show as '?'.
void con_show_status(const char* text, std::size_t n);
void con_clear_status();

}  // namespace niblo::platform
