// SPDX-License-Identifier: LGPL-2.1-or-later
// ESC/POS: the command set of thermal receipt printers (Epson's, which the
// others follow).
#include <algorithm>
#include <cstdint>

#include "render.h"

namespace satlink::extrato {

namespace {

// Turns a laid-out receipt into printer bytes or into plain text. render_escpos walks the blocks
// in order and hands them to a Stream, which appends commands and text to one string; start must
// come first, and finish before take. The Stream remembers the alignment and bold it last sent, so
// those commands go out just when the state changes. Text passes through to_cp860, so control
// characters in it never reach the printer. render_text works without a Stream, keeping UTF-8 and
// padding with spaces.
constexpr char ESC = 0x1B, GS = 0x1D, LF = 0x0A;

// Code page 860, bytes 0x80 to 0xFF.
constexpr char16_t kCp860[128] = {0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E3, 0x00E0, 0x00C1, 0x00E7, 0x00EA, 0x00CA,
                                  0x00E8, 0x00CD, 0x00D4, 0x00EC, 0x00C3, 0x00C2, 0x00C9, 0x00C0, 0x00C8, 0x00F4,
                                  0x00F5, 0x00F2, 0x00DA, 0x00F9, 0x00CC, 0x00D5, 0x00DC, 0x00A2, 0x00A3, 0x00D9,
                                  0x20A7, 0x00D3, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
                                  0x00BF, 0x00D2, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592,
                                  0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
                                  0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
                                  0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
                                  0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
                                  0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
                                  0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
                                  0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
                                  0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// What stands in for letters and signs the code page lacks.
struct Translit {
  char32_t cp;
  const char* ascii;
};
// Looked up after kCp860 has missed, so a sign that the code page does have needs no entry here.
constexpr Translit kTranslit[] = {
    {0x00C4, "A"},   {0x00C5, "A"},   {0x00C6, "AE"}, {0x00CB, "E"},  {0x00CE, "I"},  {0x00CF, "I"},   {0x00D0, "D"},
    {0x00D6, "O"},   {0x00D7, "x"},   {0x00D8, "O"},  {0x00DB, "U"},  {0x00DD, "Y"},  {0x00DE, "Th"},  {0x00E4, "a"},
    {0x00E5, "a"},   {0x00E6, "ae"},  {0x00EB, "e"},  {0x00EE, "i"},  {0x00EF, "i"},  {0x00F0, "d"},   {0x00F6, "o"},
    {0x00F8, "o"},   {0x00FB, "u"},   {0x00FD, "y"},  {0x00FE, "th"}, {0x00FF, "y"},  {0x00A9, "(C)"}, {0x00AE, "(R)"},
    {0x00B4, "'"},   {0x00A8, "\""},  {0x00A7, "S"},  {0x00B9, "1"},  {0x00B3, "3"},  {0x0152, "OE"},  {0x0153, "oe"},
    {0x0160, "S"},   {0x0161, "s"},   {0x0178, "Y"},  {0x017D, "Z"},  {0x017E, "z"},  {0x2013, "-"},   {0x2014, "-"},
    {0x2018, "'"},   {0x2019, "'"},   {0x201A, ","},  {0x201C, "\""}, {0x201D, "\""}, {0x201E, "\""},  {0x2022, "*"},
    {0x2026, "..."}, {0x20AC, "EUR"}, {0x2122, "TM"}, {0x00A4, "$"},  {0x00A5, "Y"},  {0x00A6, "|"},
};

// The next code point of UTF-8 text; U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Taking the lead byte at once means that i advances even on a broken sequence, so a caller's
  // loop ends; i must be below s.size() on entry.
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b >= 0xF8) return 0xFFFD;
  // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
  // more bytes. For C3 A7, 0xC3 & 0x1F is 3, and 3 << 6 | 0x27 gives 0xE7, ç.
  char32_t cp = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // i stays on the byte that broke the sequence, so that byte is decoded afresh on the next
    // call.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

class Stream {
 public:
  explicit Stream(const Settings& s) : s_(s) {}

  void start() {
    // The reset puts the printer at left alignment without bold, which is what align_ and bold_
    // start from.
    out_ += {ESC, '@'};     // initialise
    out_ += {ESC, 't', 3};  // code page 860 (Portuguese)
  }
  void align(Align a) {
    char n = a == Align::Left ? 0 : a == Align::Center ? 1 : 2;
    if (n == align_) return;
    out_ += {ESC, 'a', n};
    align_ = n;
  }
  void bold(bool on) {
    if (on == bold_) return;
    out_ += {ESC, 'E', static_cast<char>(on ? 1 : 0)};
    bold_ = on;
  }
  void line(const Line& l) {
    align(l.align);
    bold(l.bold);
    out_ += to_cp860(l.text);
    out_ += LF;
  }

  void barcode(const std::string& digits) {
    align(Align::Center);
    if (s_.escpos_raster) return raster(code128_matrix(digits), kBarModule, kBarHeight);
    out_ += {GS, 'h', static_cast<char>(kBarHeight)};
    out_ += {GS, 'w', static_cast<char>(kBarModule)};
    out_ += {GS, 'H', 0};  // the digits are printed above, in groups
    // Function B, CODE128: "{C" selects code set C, then one byte (0-99)
    // for each pair of digits.
    std::string data = "{C";
    // "35" becomes the single byte 35. Digits must come in pairs, since an odd last one is not
    // encoded; the layout passes 44 or 22.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      data += static_cast<char>((digits[i] - '0') * 10 + (digits[i + 1] - '0'));
    // The length counts the two bytes of "{C" as well: 44 digits give 2 + 22 = 24.
    out_ += {GS, 'k', 73, static_cast<char>(data.size())};
    out_ += data;
  }

  void qr(const Block& b, int columns, int paper_mm) {
    align(Align::Center);
    bold(false);
    if (s_.escpos_raster) {
      Matrix m = qr_matrix(b.data);
      raster(m, qr_module(m, paper_mm), 0);
    } else {
      Matrix m = qr_matrix(b.data);  // for the module size the printer is asked to use
      auto fn = [&](char cn, char f, std::string_view params) {
        // The length covers cn, f and the parameters, and goes out low byte first: 401 parameter
        // bytes make n = 403, sent as 0x93 0x01.
        std::size_t n = params.size() + 2;
        out_ += {GS, '(', 'k', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), cn, f};
        out_ += params;
      };
      // The explicit length keeps the second byte, a NUL at which a plain literal would end.
      fn(49, 65, std::string_view("\x32\x00", 2));                            // model 2
      fn(49, 67, std::string(1, static_cast<char>(qr_module(m, paper_mm))));  // module size
      fn(49, 69, "1");                                                        // level M
      fn(49, 80, "0" + b.data);                                               // store the data
      fn(49, 81, "0");                                                        // print it
    }
    // The printer's own QR code stands alone on its lines: the text goes below.
    for (const auto& p : b.beside)
      for (auto& l : wrap(p, static_cast<std::size_t>(columns))) line(Line{l, Align::Center, false});
  }

  void finish() {
    align(Align::Left);
    bold(false);
    if (s_.escpos_cut) {
      out_ += {GS, 'V', 65, 3};  // feed to the cutter and cut
    } else {
      out_ += {ESC, 'd', 4};
    }
  }

  // Moves the buffer out, so call it once, after finish.
  std::string take() { return std::move(out_); }

 private:
  // GS v 0: a bitmap of `module` dots per module; `height` dots for a
  // linear code (0: square modules).
  void raster(const Matrix& m, int module, int height) {
    const int w = m.width * module;
    const int rows = height ? height : m.rows * module;
    // Rows are padded to whole bytes: 554 dots take 70 bytes, the last six bits staying 0.
    const int bytes = (w + 7) / 8;
    out_ += {GS,
             'v',
             '0',
             0,
             static_cast<char>(bytes & 0xFF),
             static_cast<char>(bytes >> 8),
             static_cast<char>(rows & 0xFF),
             static_cast<char>(rows >> 8)};
    std::string row(static_cast<std::size_t>(bytes), '\0');
    for (int y = 0; y < rows; ++y) {
      std::fill(row.begin(), row.end(), '\0');
      // A linear code has one row of modules, repeated for the whole height; a square one repeats
      // each row `module` times.
      int my = height ? 0 : y / module;
      // The leftmost dot is the highest bit: x = 10 sets 0x20 in byte 1.
      for (int x = 0; x < w; ++x)
        if (m.at(x / module, my)) row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      out_ += row;
    }
  }

  const Settings& s_;
  std::string out_;
  char align_ = 0;
  bool bold_ = false;
};

}  // namespace

std::string to_cp860(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += ' ';  // a control character would be a command to the printer
      continue;
    }
    // The cast drops the high bits, so U+100E9 would match é; the cp <= 0xFFFF test below rejects
    // such a hit. A true é, at index 2, becomes byte 0x82.
    const char16_t* hit = std::find(std::begin(kCp860), std::end(kCp860), static_cast<char16_t>(cp));
    if (cp <= 0xFFFF && hit != std::end(kCp860)) {
      out += static_cast<char>(0x80 + (hit - std::begin(kCp860)));
      continue;
    }
    const Translit* t =
        std::find_if(std::begin(kTranslit), std::end(kTranslit), [&](const Translit& x) { return x.cp == cp; });
    // A broken sequence, decoded as U+FFFD, is in neither table and ends here as "?".
    out += t != std::end(kTranslit) ? t->ascii : "?";
  }
  return out;
}

std::string render_escpos(const Layout& layout, const Settings& settings) {
  Stream s(settings);
  s.start();
  for (const Block& b : layout.blocks) {
    switch (b.kind) {
      case Block::Kind::Text:
        s.line(b.line);
        break;
      case Block::Kind::Barcode:
        s.barcode(b.data);
        break;
      case Block::Kind::Qr:
        s.qr(b, layout.columns, layout.paper_mm);
        break;
    }
  }
  s.finish();
  return s.take();
}

// Picks the largest whole dot size at which the symbol fits the printable width, held between 1
// and kQrModule: 384 dots over 45 modules would give 8 before the cap. The max keeps an empty
// matrix from dividing by zero.
int qr_module(const Matrix& m, int paper_mm) {
  // Four modules of quiet zone on each side come from the paper's margin.
  return std::clamp(print_dots(paper_mm) / std::max(m.width, 1), 1, kQrModule);
}

// Barcodes have no text form and are left out; a QR block leaves just the lines printed with it.
std::string render_text(const Layout& layout) {
  std::string out;
  const auto width = static_cast<std::size_t>(layout.columns);
  auto put = [&](const std::string& t, Align a) {
    // The c < width test keeps the unsigned subtraction from wrapping on a line wider than the
    // paper. When centring, a pad of 5 puts 2 spaces on the left.
    std::size_t c = columns_of(t), pad = c < width ? width - c : 0;
    std::size_t left = a == Align::Left ? 0 : a == Align::Center ? pad / 2 : pad;
    out.append(left, ' ');
    out += t;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  };
  for (const Block& b : layout.blocks) {
    if (b.kind == Block::Kind::Text) put(b.line.text, b.line.align);
    if (b.kind == Block::Kind::Qr)
      for (const auto& p : b.beside)
        for (auto& l : wrap(p, width)) put(l, Align::Center);
  }
  return out;
}

}  // namespace satlink::extrato
