// SPDX-License-Identifier: LGPL-2.1-or-later
// PDF and PNG from one drawing code: cairo draws the layout in printer dots
// on a PDF page or an image, pango sets the text in a monospaced font whose
// characters are as wide as the printer's (12 dots).
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "document.h"
#include "render.h"
#include "satlink_extrato.h"

namespace satlink::extrato {

namespace {

constexpr double kCharDots = 12.0;  // a printer's font A is 12 x 24 dots
constexpr double kLineDots = 26.0;  // the line pitch, with a little leading
constexpr double kGapDots = 12.0;   // around barcodes and QR codes
constexpr double kTopDots = 24.0;
// A QR code keeps four modules of quiet zone on every side, from the text
// beside it and the lines above and below as well.
constexpr int kQrQuietModules = 4;
// A long PDF is cut into pages of 300 mm, each with the key at its foot.
constexpr double kPdfPageDots = 300.0 * kDotsPerMm;

// The foot of each page of a cut extrato: the key (in two lines on 58 mm)
// and the page's number.
std::vector<std::string> footer_lines(const Layout& l, int page, int pages) {
  std::vector<std::string> out;
  if (l.columns >= 47) {
    out.push_back("CFe" + l.key);
  } else {
    std::string groups[2];
    for (std::size_t i = 0; i + 4 <= l.key.size(); i += 4) {
      std::string& g = groups[i < 24 ? 0 : 1];
      if (!g.empty()) g += ' ';
      g += l.key.substr(i, 4);
    }
    out.push_back(groups[0]);
    out.push_back(groups[1]);
  }
  out.push_back("página " + std::to_string(page) + " de " + std::to_string(pages));
  return out;
}
double footer_dots(const Layout& l) { return static_cast<double>(footer_lines(l, 1, 1).size() + 1) * kLineDots; }
constexpr const char* kFont = "DejaVu Sans Mono";

// The function is a template argument, so the deleter has no state and each unique_ptr below stays
// as small as a plain pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
// g_object_unref takes an untyped pointer, which does not match the F(T*) that Deleter expects.
void unref(PangoLayout* l) { g_object_unref(l); }
using Text = std::unique_ptr<PangoLayout, Deleter<PangoLayout, unref>>;
using Font = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;

// One block of the layout with what drawing it needs. `block` points into the Layout, which must
// outlive this.
struct Prepared {
  const Block* block;
  Matrix code;                     // barcodes and QR codes, encoded once for measuring and drawing
  std::vector<std::string> lines;  // QR: the text beside or below
  bool side = false;               // QR: the text beside the code
  double height = 0;
};

class Painter {
 public:
  // The printable width is centred on the paper: 640 dots of paper with 576 printable would give a
  // left edge of 32.
  Painter(const Layout& l) : l_(l), left_((paper_dots(l.paper_mm) - print_dots(l.paper_mm)) / 2.0) {}

  std::vector<Prepared> prepare() {
    std::vector<Prepared> out;
    out.reserve(l_.blocks.size());
    for (const Block& b : l_.blocks) {
      Prepared p{&b, {}, {}, false, kLineDots};
      if (b.kind == Block::Kind::Barcode) {
        p.code = code128_matrix(b.data);
        p.height = kBarHeight + 2 * kGapDots;
      } else if (b.kind == Block::Kind::Qr) {
        p.code = qr_matrix(b.data);
        const int module = qr_module(p.code, l_.paper_mm);
        const double size = p.code.width * module, quiet = kQrQuietModules * module;
        // Beside the code where a text column of 16 characters is left.
        const int free_cols = static_cast<int>((print_dots(l_.paper_mm) - size - quiet) / kCharDots);
        p.side = free_cols >= 16;
        const std::size_t cols = static_cast<std::size_t>(p.side ? free_cols : l_.columns);
        for (const auto& para : b.beside)
          for (auto& line : wrap(para, cols)) p.lines.push_back(std::move(line));
        const double text = static_cast<double>(p.lines.size()) * kLineDots;
        p.height = (p.side ? std::max(size, text) : size + quiet + text) + 2 * quiet;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Paints blocks [from, to) from the top of the page; `footer`, when not
  // empty, goes at the foot of a page `page_height` dots tall.
  void paint(cairo_t* cr, const std::vector<Prepared>& blocks, std::size_t from, std::size_t to,
             const std::vector<std::string>& footer = {}, double page_height = 0) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text layout(pango_cairo_create_layout(cr));
    Font regular(pango_font_description_from_string(kFont));
    // The size whose characters are kCharDots wide.
    pango_font_description_set_absolute_size(regular.get(), 20 * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), regular.get());
    pango_layout_set_text(layout.get(), "0000000000", -1);
    int w = 0, h = 0;
    pango_layout_get_size(layout.get(), &w, &h);
    const double size = 20.0 * (10 * kCharDots) / (static_cast<double>(w) / PANGO_SCALE);
    pango_font_description_set_absolute_size(regular.get(), size * PANGO_SCALE);
    Font bold(pango_font_description_copy(regular.get()));
    pango_font_description_set_weight(bold.get(), PANGO_WEIGHT_BOLD);
    regular_ = regular.get();
    bold_ = bold.get();
    text_ = layout.get();

    double y = kTopDots;
    for (std::size_t i = from; i < to; ++i) {
      const Prepared& p = blocks[i];
      switch (p.block->kind) {
        case Block::Kind::Text:
          line(cr, p.block->line, left_, y, l_.columns);
          break;
        case Block::Kind::Barcode: {
          const double x = left_ + (print_dots(l_.paper_mm) - p.code.width * kBarModule) / 2.0;
          modules(cr, p.code, x, y + kGapDots, kBarModule, kBarHeight);
          break;
        }
        case Block::Kind::Qr:
          qr(cr, p, y);
          break;
      }
      y += p.height;
    }
    if (!footer.empty()) {
      double fy = page_height - kTopDots - footer_dots(l_);
      cairo_rectangle(cr, left_, fy, print_dots(l_.paper_mm), 1);
      cairo_fill(cr);
      fy += kLineDots / 2;
      for (const auto& text : footer) {
        line(cr, Line{text, Align::Center, false}, left_, fy, l_.columns);
        fy += kLineDots;
      }
    }
  }

  double height(const std::vector<Prepared>& blocks) const {
    double h = kTopDots * 2;
    for (const auto& p : blocks) h += p.height;
    return h;
  }

  // The blocks cut into pages whose content, with the footer, fits
  // `page_height` dots: the index each page starts at, then the end.
  std::vector<std::size_t> pages(const std::vector<Prepared>& blocks, double page_height) const {
    std::vector<std::size_t> starts = {0};
    const double room = page_height - 2 * kTopDots - footer_dots(l_);
    double used = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (used > 0 && used + blocks[i].height > room) {
        starts.push_back(i);
        used = 0;
      }
      used += blocks[i].height;
    }
    starts.push_back(blocks.size());
    return starts;
  }

 private:
  void line(cairo_t* cr, const Line& l, double x, double y, int columns) {
    const double c = static_cast<double>(columns_of(l.text));
    // Text wider than the column count gets no padding and starts at x. Centring rounds down to
    // whole columns: 11 characters in 48 leave 37, so the text moves 18 columns, or 216 dots.
    const double pad = std::max(0.0, columns - c) * kCharDots;
    const double dx = l.align == Align::Left     ? 0
                      : l.align == Align::Center ? std::floor(pad / kCharDots / 2) * kCharDots
                                                 : pad;
    // A blank line draws nothing; its space is kept because the callers advance y themselves.
    if (l.text.find_first_not_of(' ') == std::string::npos) return;
    pango_layout_set_font_description(text_, l.bold ? bold_ : regular_);
    pango_layout_set_text(text_, l.text.data(), static_cast<int>(l.text.size()));
    cairo_move_to(cr, x + dx, y);
    pango_cairo_show_layout(cr, text_);
  }

  // Dark modules as filled rectangles, whole dots wide so that an image at
  // an integral scale has sharp edges.
  static void modules(cairo_t* cr, const Matrix& m, double x, double y, int module, int bar_height) {
    // A bar_height of 0 draws square modules, as for a QR code; any other value stretches the
    // modules to that height, which suits a matrix with a single row. The origin is rounded
    // because centring can yield half dots, which would blur the edges.
    x = std::round(x);
    y = std::round(y);
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.width; ++c)
        if (m.at(c, r)) cairo_rectangle(cr, x + c * module, y + r * module, module, bar_height ? bar_height : module);
    // All rectangles form one path and are filled together.
    cairo_fill(cr);
  }

  void qr(cairo_t* cr, const Prepared& p, double y) {
    const int module = qr_module(p.code, l_.paper_mm);
    const double size = p.code.width * module, quiet = kQrQuietModules * module;
    const double text = static_cast<double>(p.lines.size()) * kLineDots;
    if (p.side) {
      modules(cr, p.code, left_, y + quiet, module, 0);
      double ty = y + quiet + std::max(0.0, (size - text) / 2);
      const double tx = left_ + size + quiet;
      const int cols = static_cast<int>((print_dots(l_.paper_mm) - size - quiet) / kCharDots);
      for (const auto& l : p.lines) {
        line(cr, Line{l, Align::Left, false}, tx, ty, cols);
        ty += kLineDots;
      }
    } else {
      modules(cr, p.code, left_ + (print_dots(l_.paper_mm) - size) / 2, y + quiet, module, 0);
      double ty = y + quiet + size + quiet;
      for (const auto& l : p.lines) {
        line(cr, Line{l, Align::Center, false}, left_, ty, l_.columns);
        ty += kLineDots;
      }
    }
  }

  const Layout& l_;
  double left_;
  PangoFontDescription* regular_ = nullptr;
  PangoFontDescription* bold_ = nullptr;
  PangoLayout* text_ = nullptr;
};

// Receives cairo's output piece by piece; the closure is the string to extend.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Running out of memory keeps its own result code; every other cairo error becomes a render
// failure with cairo's description.
void check(cairo_status_t st, const char* what) {
  if (st == CAIRO_STATUS_NO_MEMORY) throw Error(SATLINK_EXTRATO_E_MEMORY, std::string("sem memória ao gerar ") + what);
  if (st != CAIRO_STATUS_SUCCESS)
    throw Error(SATLINK_EXTRATO_E_RENDER, std::string("cairo não gerou ") + what + ": " + cairo_status_to_string(st));
}

}  // namespace

std::string render_cairo(const Layout& layout, const Settings& settings, bool pdf, int page, int* pages) {
  Painter painter(layout);
  const std::vector<Prepared> blocks = painter.prepare();
  const double width = paper_dots(layout.paper_mm);
  const double height = painter.height(blocks);
  std::string out;
  if (pdf) {
    // A receipt that fits one page keeps its own length; a longer one is
    // cut into pages of one height, which viewers and printers handle.
    const bool cut = height > kPdfPageDots;
    const std::vector<std::size_t> starts = cut ? painter.pages(blocks, kPdfPageDots)
                                                : std::vector<std::size_t>{0, blocks.size()};
    const int count = static_cast<int>(starts.size()) - 1;
    if (pages) *pages = 1;
    const double page_height = cut ? kPdfPageDots : height;
    const double pt = 72.0 / (25.4 * kDotsPerMm);  // PDF points per dot
    Surface surface(cairo_pdf_surface_create_for_stream(append, &out, width * pt, page_height * pt));
    check(cairo_surface_status(surface.get()), "o PDF");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, "Extrato do CF-e-SAT");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "satlink-extrato");
    {
      Context cr(cairo_create(surface.get()));
      cairo_scale(cr.get(), pt, pt);
      for (int i = 0; i < count; ++i) {
        const auto from = starts[static_cast<std::size_t>(i)], to = starts[static_cast<std::size_t>(i) + 1];
        painter.paint(cr.get(), blocks, from, to, cut ? footer_lines(layout, i + 1, count) : std::vector<std::string>{},
                      page_height);
        cairo_show_page(cr.get());
      }
      check(cairo_status(cr.get()), "o PDF");
    }
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()), "o PDF");
    return out;
  }
  // cairo's images end at 32767 pixels.
  constexpr int kMaxPixels = 32767;
  const int dots = static_cast<int>(std::ceil(height));
  int scale = settings.png_scale;
  std::vector<std::size_t> starts = {0, blocks.size()};
  double page_height = dots;
  if (page == 0) {
    // One image: a long extrato gets a smaller scale rather than no image.
    scale = std::min(settings.png_scale, kMaxPixels / dots);
    if (scale < 1)
      throw Error(SATLINK_EXTRATO_E_RENDER, "extrato longo demais para uma imagem PNG (" + std::to_string(dots) +
                                                " pontos de altura; o máximo é " + std::to_string(kMaxPixels) +
                                                "): use o PDF, o extrato resumido ou as páginas do PNG");
  } else if (static_cast<long>(dots) * scale > kMaxPixels) {
    page_height = std::floor(static_cast<double>(kMaxPixels) / scale);
    starts = painter.pages(blocks, page_height);
  }
  const int count = static_cast<int>(starts.size()) - 1;
  if (pages) *pages = count;
  if (page > count)
    throw Error(SATLINK_EXTRATO_E_ARGUMENT,
                "página " + std::to_string(page) + " de " + std::to_string(count) + " do extrato");
  const std::size_t index = page > 0 ? static_cast<std::size_t>(page - 1) : 0;
  // The last page of a cut extrato is only as tall as what it holds.
  double drawn = page_height;
  if (count > 1 && index + 1 == static_cast<std::size_t>(count)) {
    drawn = 2 * kTopDots + footer_dots(layout);
    for (std::size_t i = starts[index]; i < starts[index + 1]; ++i) drawn += blocks[i].height;
  }
  const int w = static_cast<int>(width) * scale, h = static_cast<int>(std::ceil(drawn)) * scale;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  check(cairo_surface_status(surface.get()), "o PNG");
  {
    Context cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), scale, scale);
    painter.paint(cr.get(), blocks, starts[index], starts[index + 1],
                  count > 1 ? footer_lines(layout, page, count) : std::vector<std::string>{}, drawn);
    check(cairo_status(cr.get()), "o PNG");
  }
  check(cairo_surface_write_to_png_stream(surface.get(), append, &out), "o PNG");
  return out;
}

}  // namespace satlink::extrato
