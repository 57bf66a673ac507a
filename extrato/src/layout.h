// SPDX-License-Identifier: LGPL-2.1-or-later
// The extrato laid out once, as lines of a fixed number of columns and the
// codes between them; every output format renders this same layout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "document.h"

namespace satlink::extrato {

struct Settings {
  int paper_mm = 80;
  bool summary = false;
  bool show_anonymous = false;
  std::string qr_message;
  bool escpos_raster = false;
  bool escpos_cut = true;
  int png_scale = 2;
};

enum class Align { Left, Center, Right };

struct Line {
  std::string text;  // UTF-8, at most `columns` characters
  Align align = Align::Left;
  bool bold = false;
};

struct Block {
  enum class Kind { Text, Barcode, Qr } kind = Kind::Text;
  Line line;                        // Text
  std::string data;                 // Barcode: digits; Qr: the content
  std::vector<std::string> beside;  // Qr: paragraphs printed beside the code, or below it
};

struct Layout {
  int paper_mm = 80;
  int columns = 48;
  std::string key;  // the document's own access key (44 digits)
  std::vector<Block> blocks;
};

Layout lay_out(const Document& doc, const Settings& settings);

// Characters (code points) of a UTF-8 text.
std::size_t columns_of(std::string_view text);
// A paragraph broken into lines of at most `width` characters, at spaces
// where it can.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// The state's message about the consumer app, for the QR code.
std::string qr_message_for(int uf);

}  // namespace satlink::extrato
