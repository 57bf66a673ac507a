// SPDX-License-Identifier: LGPL-2.1-or-later
// The renderers of a layout, and the geometry they share: a thermal
// printer's dots (8 per mm), so paper and screen show the same extrato.
#pragma once

#include <string>
#include <string_view>

#include "codes.h"
#include "layout.h"

namespace satlink::extrato {

constexpr int kDotsPerMm = 8;
// What a printer of each paper prints on: 72 mm of 80, 48 mm of 58.
constexpr int print_dots(int paper_mm) { return paper_mm >= 80 ? 576 : 384; }
constexpr int paper_dots(int paper_mm) { return (paper_mm >= 80 ? 80 : 58) * kDotsPerMm; }
// Code 128: modules of two dots (0.25 mm), 8 mm tall.
constexpr int kBarModule = 2;
constexpr int kBarHeight = 64;
// QR code: modules of four dots (0.5 mm), fewer when the symbol would not fit.
constexpr int kQrModule = 4;
int qr_module(const Matrix& m, int paper_mm);

std::string render_escpos(const Layout& layout, const Settings& settings);
std::string render_text(const Layout& layout);
// PDF: one page as long as the extrato, or pages of 300 mm with the key at
// their foot when it is longer. PNG at settings.png_scale: page 0 is one
// image (at a smaller scale when too tall); page N (from 1) is the Nth image
// of the extrato cut to the image limit. `pages` (may be null) gets the count.
std::string render_cairo(const Layout& layout, const Settings& settings, bool pdf, int page = 0, int* pages = nullptr);

// The byte of code page 860 (Portuguese) for a code point, or a
// transliteration (possibly several bytes, "?" at worst) when it has none.
std::string to_cp860(std::string_view utf8);

}  // namespace satlink::extrato
