// SPDX-License-Identifier: LGPL-2.1-or-later
#include "codes.h"

#include <memory>
#include <string>

#include <zint.h>

#include "document.h"
#include "satlink_extrato.h"

namespace satlink::extrato {

namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

Matrix encode(int symbology, int option_1, std::string_view data) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  if (!s) throw Error(SATLINK_EXTRATO_E_MEMORY, "sem memória para o código de barras");
  s->symbology = symbology;
  s->input_mode = DATA_MODE;
  s->option_1 = option_1;
  int rc = ZBarcode_Encode(s.get(), reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR) throw Error(SATLINK_EXTRATO_E_RENDER, std::string("libzint recusou o código: ") + s->errtxt);
  Matrix m;
  m.width = s->width;
  m.rows = s->rows;
  m.cells.resize(static_cast<std::size_t>(m.width) * m.rows);
  // libzint keeps the modules of a row as bits, the first module in the
  // lowest bit of the first byte.
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.width; ++x)
      m.cells[static_cast<std::size_t>(y) * m.width + x] = (s->encoded_data[y][x >> 3] >> (x & 7)) & 1;
  return m;
}

}  // namespace

Matrix qr_matrix(std::string_view data) { return encode(BARCODE_QRCODE, 2 /* level M */, data); }

Matrix code128_matrix(std::string_view digits) {
  // All digits: libzint chooses code set C for the whole symbol.
  return encode(BARCODE_CODE128, 0, digits);
}

}  // namespace satlink::extrato
