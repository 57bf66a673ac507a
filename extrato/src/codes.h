// SPDX-License-Identifier: LGPL-2.1-or-later
// QR codes and Code 128 barcodes as module matrices, encoded by libzint;
// every renderer draws from the same matrix.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace satlink::extrato {

struct Matrix {
  int width = 0;               // modules
  int rows = 0;                // 1 for a linear barcode
  std::vector<uint8_t> cells;  // rows * width, 1 for a dark module
  bool at(int x, int y) const { return cells[static_cast<std::size_t>(y) * width + x] != 0; }
};

// A QR code (model 2, error correction level M) of the bytes.
Matrix qr_matrix(std::string_view data);
// A Code 128 barcode of an even number of digits, in code set C throughout.
Matrix code128_matrix(std::string_view digits);

}  // namespace satlink::extrato
