// SPDX-License-Identifier: LGPL-2.1-or-later
// A small ESC/POS interpreter for the tests: it accepts only the commands a
// receipt printer of the Epson family understands, each well formed, and
// tells what the paper would show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace escpos {

struct Line {
  std::string text;  // UTF-8, decoded from code page 860
  int align = 0;     // 0 left, 1 centre, 2 right
  bool bold = false;
};

struct Image {                // GS v 0
  int width = 0, height = 0;  // dots
  std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, MSB first, 1 = black
};

struct Printed {
  std::vector<Line> lines;
  std::vector<std::string> qr_codes;  // data of each QR code printed
  std::vector<std::string> barcodes;  // digits of each Code 128 printed
  std::vector<Image> images;
  std::vector<std::string> order;  // "line", "qr", "barcode", "image", in print order
  int qr_module = 0;
  bool cut = false;
};

// Throws std::runtime_error naming the offset and the fault.
Printed read(std::string_view stream);

// The image as a PBM file (P4) with a white margin, for a barcode reader.
std::string to_pbm(const Image& image, int margin);

}  // namespace escpos
