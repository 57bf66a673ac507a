// SPDX-License-Identifier: LGPL-2.1-or-later
#include "escpos_reader.h"

#include <iconv.h>

#include <stdexcept>

namespace escpos {

namespace {

// Walks an ESC/POS stream once, byte by byte, keeping the printer's state (alignment, bold,
// pending text, bar height, QR settings) and recording what gets printed. Each command is
// dispatched on its first byte, and the QR functions go one level further down. Anything unknown,
// truncated or out of range throws instead of being skipped, so a stream that reads back has been
// understood to its last byte. The PBM conversion stands apart: it takes a raster image from the
// result and adds a margin.
constexpr unsigned char ESC = 0x1B, GS = 0x1D, LF = 0x0A;

// Code page 860 to UTF-8 by the C library's own tables, not the renderer's.
std::string from_cp860(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP860");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: sem CP860");
  // A code page 860 character takes at most three bytes in UTF-8, so four per input byte leave
  // iconv no reason to stop for lack of space.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size(), out_left = out.size();
  char* o = out.data();
  size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("byte fora do CP860");
  out.resize(out.size() - out_left);
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Printed run() {
    expect_prefix({ESC, '@'}, "o fluxo não começa por ESC @");
    expect_prefix({ESC, 't', 3}, "o fluxo não escolhe o código de página 860 (ESC t 3)");
    while (i_ < s_.size()) {
      // Checked before each item, so even a lone line feed after the cut is an error.
      if (p_.cut) fail("dados depois do corte");
      unsigned char c = byte();
      if (c == LF) {
        // The line takes the alignment and bold in force at its line feed. Bold switched off
        // before the feed would make the whole line read as plain.
        p_.lines.push_back(Line{from_cp860(text_), align_, bold_});
        p_.order.push_back("line");
        text_.clear();
      } else if (c == ESC) {
        esc();
      } else if (c == GS) {
        gs();
      } else if (c < 0x20 || c == 0x7F) {
        fail("caractere de controle solto " + std::to_string(c));
      } else {
        text_ += static_cast<char>(c);
      }
    }
    if (!text_.empty()) fail("texto sem fim de linha no fim do fluxo");
    return p_;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    // i_ is the next unread byte, so after a bad value the offset is one past it.
    throw std::runtime_error("ESC/POS no byte " + std::to_string(i_) + ": " + why);
  }
  unsigned char byte() {
    if (i_ >= s_.size()) fail("comando incompleto");
    return static_cast<unsigned char>(s_[i_++]);
  }
  std::string bytes(std::size_t n) {
    // i_ never passes the end, so this subtraction cannot wrap around.
    if (s_.size() - i_ < n) fail("comando incompleto (faltam " + std::to_string(n - (s_.size() - i_)) + " bytes)");
    std::string out(s_.substr(i_, n));
    i_ += n;
    return out;
  }
  void expect_prefix(std::initializer_list<unsigned char> want, const char* why) {
    for (unsigned char w : want)
      if (byte() != w) fail(why);
  }
  // Text still waiting for its line feed would be recorded after a code that follows it in the
  // stream, and order would be wrong; such streams are refused.
  void mid_line(const char* what) {
    if (!text_.empty()) fail(std::string(what) + " no meio de uma linha");
  }

  void esc() {
    unsigned char c = byte();
    switch (c) {
      case 'a': {
        mid_line("alinhamento");
        unsigned char n = byte();
        if (n > 2) fail("ESC a com " + std::to_string(n));
        align_ = n;
        break;
      }
      case 'E': {
        unsigned char n = byte();
        if (n > 1) fail("ESC E com " + std::to_string(n));
        bold_ = n == 1;
        break;
      }
      case 'd':
        // The feed count is consumed but leaves no entry in lines or order.
        byte();
        break;
      default:
        fail("comando ESC desconhecido " + std::to_string(c));
    }
  }

  void gs() {
    unsigned char c = byte();
    switch (c) {
      case '(': {
        if (byte() != 'k') fail("GS ( sem k");
        // The length is little-endian and counts body[0] and body[1] as well: 4, 0 means those two
        // and two bytes of arguments.
        std::size_t n = byte();
        n |= static_cast<std::size_t>(byte()) << 8;
        if (n < 2) fail("GS ( k curto");
        std::string body = bytes(n);
        if (static_cast<unsigned char>(body[0]) != 49) fail("GS ( k de outra simbologia que não QR");
        qr(static_cast<unsigned char>(body[1]), body.substr(2));
        break;
      }
      case 'h':
        height_ = byte();
        break;
      case 'w': {
        unsigned char n = byte();
        if (n < 1 || n > 6) fail("GS w com " + std::to_string(n));
        break;
      }
      case 'H': {
        if (byte() > 3) fail("GS H inválido");
        break;
      }
      case 'k': {
        mid_line("código de barras");
        if (byte() != 73) fail("GS k de outra simbologia que não CODE128");
        // The length includes the {C prefix, so a 44-digit key takes 2 + 22 = 24 bytes.
        unsigned char n = byte();
        std::string data = bytes(n);
        if (data.size() < 2 || data.substr(0, 2) != "{C") fail("CODE128 sem o conjunto C ({C)");
        if (height_ == 0) fail("CODE128 sem altura (GS h)");
        std::string digits;
        for (std::size_t k = 2; k < data.size(); ++k) {
          // In set C one byte is a pair of digits: 35 gives "35" and 7 gives "07", so leading
          // zeros survive.
          auto v = static_cast<unsigned char>(data[k]);
          if (v > 99) fail("CODE128 C com valor " + std::to_string(v));
          digits += static_cast<char>('0' + v / 10);
          digits += static_cast<char>('0' + v % 10);
        }
        p_.barcodes.push_back(digits);
        p_.order.push_back("barcode");
        break;
      }
      case 'v': {
        mid_line("imagem");
        if (byte() != '0') fail("GS v sem 0");
        if (byte() > 3) fail("GS v 0 com modo inválido");
        // Width comes in bytes and height in dots, both low byte first: 72, 0 is 576 dots across.
        int xb = byte();
        xb |= byte() << 8;
        int rows = byte();
        rows |= byte() << 8;
        if (xb == 0 || rows == 0) fail("imagem vazia");
        Image img{xb * 8, rows, {}};
        std::string data = bytes(static_cast<std::size_t>(xb) * rows);
        img.bits.assign(data.begin(), data.end());
        p_.images.push_back(std::move(img));
        p_.order.push_back("image");
        break;
      }
      case 'V': {
        mid_line("corte");
        unsigned char m = byte();
        // These two modes carry a feed byte; left unread, it would be taken for data after the
        // cut.
        if (m == 65 || m == 66) byte();
        else if (m > 1 && m != 48 && m != 49) fail("GS V inválido");
        p_.cut = true;
        break;
      }
      default:
        fail("comando GS desconhecido " + std::to_string(c));
    }
  }

  void qr(unsigned char fn, const std::string& args) {
    switch (fn) {
      case 65:
        if (args.size() != 2 || args[0] != '2') fail("QR: modelo diferente de 2");
        model_ = true;
        break;
      case 67:
        if (args.size() != 1 || args[0] < 1 || args[0] > 16) fail("QR: tamanho do módulo inválido");
        p_.qr_module = args[0];
        break;
      case 69:
        if (args.size() != 1 || args[0] < 48 || args[0] > 51) fail("QR: nível de correção inválido");
        break;
      case 80:
        if (args.empty() || args[0] != '0') fail("QR: armazenamento sem m = 48");
        stored_ = args.substr(1);
        has_data_ = true;
        break;
      case 81:
        mid_line("QR");
        // Model and module size hold for later codes, but the data must be stored anew for each
        // print because has_data_ is cleared below.
        if (!model_ || !has_data_ || p_.qr_module == 0) fail("QR impresso sem modelo, tamanho ou dados");
        p_.qr_codes.push_back(stored_);
        p_.order.push_back("qr");
        has_data_ = false;
        break;
      default:
        fail("QR: função desconhecida " + std::to_string(fn));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Printed p_;
  std::string text_;
  int align_ = 0;
  bool bold_ = false;
  int height_ = 0;
  bool model_ = false, has_data_ = false;
  std::string stored_;
};

}  // namespace

Printed read(std::string_view stream) { return Reader(stream).run(); }

// PBM rows are laid out as the image's are, high bit first and 1 for black, so pixels are only
// moved by the margin. With a margin of 40, a width of 312 becomes 392, or 49 bytes a row, and
// pixel 0 lands in byte 5 under mask 0x80.
std::string to_pbm(const Image& img, int margin) {
  const int w = img.width + 2 * margin, h = img.height + 2 * margin;
  const int row_bytes = (w + 7) / 8, src_bytes = (img.width + 7) / 8;
  std::string out = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int y = 0; y < h; ++y) {
    std::string row(static_cast<std::size_t>(row_bytes), '\0');
    const int sy = y - margin;
    // Rows of the top and bottom margins stay zero, which is white.
    if (sy >= 0 && sy < img.height)
      for (int x = 0; x < img.width; ++x)
        if (img.bits[static_cast<std::size_t>(sy) * src_bytes + x / 8] & (0x80 >> (x % 8))) {
          const int dx = x + margin;
          row[static_cast<std::size_t>(dx / 8)] |= static_cast<char>(0x80 >> (dx % 8));
        }
    out += row;
  }
  return out;
}

}  // namespace escpos
