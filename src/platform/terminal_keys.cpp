// Terminal key decoding; pure text work, shared by every system that reads a VT terminal.
#include "platform/terminal_keys.hpp"

namespace niblo::platform {

namespace {

void push_scan(std::deque<int>& keys, int scan) {
  keys.push_back(0);
  keys.push_back(scan);
}

// The PC scan code of a key that sends "CSI n ~".
int tilde_scan(int n) {
  switch (n) {
    case 1:
    case 7: return 0x47;  // Home
    case 2: return 0x52;  // Insert
    case 3: return 0x53;  // Delete
    case 4:
    case 8: return 0x4F;  // End
    case 5: return 0x49;  // Page Up
    case 6: return 0x51;  // Page Down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return 0x3B + (n - 11);  // F1..F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return 0x40 + (n - 17);  // F6..F10
    case 23: return 0x85;             // F11
    case 24: return 0x86;             // F12
    default: return -1;
  }
}

// The scan code for a final letter of CSI or SS3 (cursor keys, Home, End, F1..F4).
int letter_scan(char c) {
  switch (c) {
    case 'A': return 0x48;
    case 'B': return 0x50;
    case 'C': return 0x4D;
    case 'D': return 0x4B;
    case 'H': return 0x47;
    case 'F': return 0x4F;
    case 'P': return 0x3B;
    case 'Q': return 0x3C;
    case 'R': return 0x3D;
    case 'S': return 0x3E;
    default: return -1;
  }
}

// The keys of a CSI sequence ending at in[fin_at]: the first two numbers are a key's code
// and its modifiers, or a report's row and column.
void decode_csi(const std::string& in, std::size_t params_at, std::size_t fin_at,
                std::deque<int>& keys) {
  const char fin = in[fin_at];
  int params[2] = {0, 0};
  int count = fin_at > params_at ? 1 : 0;
  for (std::size_t k = params_at; k < fin_at; ++k) {
    if (in[k] == ';') {
      ++count;
    } else if (in[k] >= '0' && in[k] <= '9' && count <= 2) {
      int& p = params[count - 1];
      if (p < 1000) p = p * 10 + (in[k] - '0');
    }
  }
  const int first = params[0];
  if (fin == '~') {
    const int scan = tilde_scan(first);
    if (scan >= 0) push_scan(keys, scan);
  } else if (fin == 'Z') {
    push_scan(keys, 0x0F);  // Shift-Tab
  } else if (fin >= 'P' && fin <= 'S' && count > 0 && (first != 1 || params[1] > 16)) {
    // F1..F4 with a modifier come as "1;m"; anything else is a cursor position report
    // that arrived late.
  } else if (letter_scan(fin) >= 0) {
    push_scan(keys, letter_scan(fin));
  }
  // Anything else (focus reports, stray position reports) is no key press.
}

// An escape sequence starting at in[i]: the bytes it takes, or 0 when it is not complete
// yet and more may come. A sequence cut off for good gives the Escape key alone.
std::size_t decode_escape(const std::string& in, std::size_t i, bool final, std::deque<int>& keys) {
  // Needs `want` bytes from i on; when they are not there, wait, or take the ESC alone.
  auto cut = [&](std::size_t want) -> std::size_t {
    if (i + want <= in.size()) return std::string::npos;
    if (!final) return 0;
    keys.push_back(27);
    return 1;
  };
  if (const std::size_t n = cut(2); n != std::string::npos) return n;
  const char kind = in[i + 1];
  if (kind == 'O') {
    if (const std::size_t n = cut(3); n != std::string::npos) return n;
    const char c = in[i + 2];
    if (c == 'M') {
      keys.push_back(13);  // keypad Enter
    } else if (letter_scan(c) >= 0) {
      push_scan(keys, letter_scan(c));
    }
    return 3;
  }
  if (kind != '[') {
    // Alt with a key: the Escape key, then the key on its own.
    keys.push_back(27);
    return 1;
  }
  // The Linux console sends F1..F5 as ESC [ [ A..E.
  if (i + 2 < in.size() && in[i + 2] == '[') {
    if (const std::size_t n = cut(4); n != std::string::npos) return n;
    const char c = in[i + 3];
    if (c >= 'A' && c <= 'E') push_scan(keys, 0x3B + (c - 'A'));
    return 4;
  }
  // CSI: parameter bytes, intermediate bytes, one final byte.
  std::size_t j = i + 2;
  while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x20 &&
         static_cast<unsigned char>(in[j]) <= 0x3f) {
    ++j;
  }
  // A sequence that never ended: only its ESC is a key.
  if (const std::size_t n = cut(j - i + 1); n != std::string::npos) return n;
  decode_csi(in, i + 2, j, keys);
  return j + 1 - i;
}

}  // namespace

void decode_terminal_keys(std::string& in, bool final, std::deque<int>& keys) {
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == 0x1b) {
      const std::size_t taken = decode_escape(in, i, final, keys);
      if (taken == 0) break;
      i += taken;
      continue;
    }
    if (b == 0x7f) {
      keys.push_back(8);  // Backspace, as a PC keyboard gives it
    } else if (b == 0) {
      push_scan(keys, 3);  // Ctrl-Space / Ctrl-2
    } else {
      keys.push_back(static_cast<signed char>(b));
    }
    ++i;
  }
  in.erase(0, i);
}

}  // namespace niblo::platform
