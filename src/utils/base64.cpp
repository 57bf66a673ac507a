// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/base64.h"

#include <array>

namespace {

// Standard alphabet ("+" and "/" last); "-" and "_" of the URL-safe variant
// are not base64 characters here.
constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kNotInAlphabet = 0xff;

// Position of every byte in the alphabet, kNotInAlphabet for the rest (the
// zero byte and every byte with the high bit set among them).
constexpr std::array<unsigned char, 256> positions = [] {
  std::array<unsigned char, 256> p{};
  p.fill(kNotInAlphabet);
  for (unsigned char i = 0; table[i] != '\0'; ++i) p[static_cast<unsigned char>(table[i])] = i;
  return p;
}();

constexpr unsigned char position(int c) { return positions[static_cast<unsigned char>(c)]; }

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

extern "C" {

unsigned char isbase64(int c) { return position(c) != kNotInAlphabet ? 1 : 0; }

unsigned char value(int c) {
  unsigned char p = position(c);
  return p != kNotInAlphabet ? p : 0;
}

int decode_base64(unsigned char* out, const char* text, std::size_t count) {
  // Nowhere to write, or nothing to read: a failure, not a crash. An output
  // area that exists still ends up an empty text.
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (text == nullptr) return -1;
  if (text[0] == '\0') return 0;

  std::size_t pos = 0;
  int written = 0;
  for (;;) {
    // A group cut short by the end of the text is padded with zero
    // characters; nothing after the terminator is touched.
    unsigned char c[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      c[i] = static_cast<unsigned char>(text[pos + i]);
      if (c[i] == '\0') break;
    }
    unsigned char d1 = value(c[0]), d2 = value(c[1]), d3 = value(c[2]), d4 = value(c[3]);
    unsigned char b1 = static_cast<unsigned char>((d1 << 2) | (d2 >> 4));
    unsigned char b2 = static_cast<unsigned char>((d2 << 4) | (d3 >> 2));
    unsigned char b3 = static_cast<unsigned char>((d3 << 6) | d4);

    // The first character is never tested: only a pad, a separator or the
    // end of the text in places two to four ends the data.
    if (!isbase64(c[1]) || !isbase64(c[2])) {
      out[written++] = b1;
      break;
    }
    if (!isbase64(c[3])) {
      out[written++] = b1;
      out[written++] = b2;
      break;
    }
    out[written++] = b1;
    out[written++] = b2;
    out[written++] = b3;

    // All four were alphabet characters, so the terminator lies beyond them.
    pos += 4;
    while (is_line_break(text[pos])) ++pos;

    // Only whole groups count; a count that is not a multiple of four never
    // reaches 0 and leaves the end to the text itself.
    count -= 4;
    if (text[pos] == '\0' || count == 0) break;
  }
  out[written] = '\0';
  return written;
}

}  // extern "C"
