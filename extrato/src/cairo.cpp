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

// Draws a laid-out extrato with cairo and pango, in printer dots whatever the output. prepare()
// first encodes the codes, wraps the text beside them and gives each block a height; the sum of
// the heights sizes the page or image, and paint() then walks the same blocks downwards.
// render_cairo() picks the surface and a scale from dots to points or pixels, and collects the
// output in a string. Measuring and drawing repeat some formulas, which must stay equal or blocks
// would overlap or be cut off.
constexpr double kCharDots = 12.0;  // a printer's font A is 12 x 24 dots
constexpr double kLineDots = 26.0;  // the line pitch, with a little leading
constexpr double kGapDots = 12.0;   // around barcodes and QR codes
// Blank space above the first block, counted a second time in height() for the bottom.
constexpr double kTopDots = 24.0;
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

// Keeps a reference to the Layout, so the Layout must outlive the painter. Call prepare() first
// and hand its result to both height() and paint().
class Painter {
 public:
  // The printable width is centred on the paper: 640 dots of paper with 576 printable would give a
  // left edge of 32.
  Painter(const Layout& l) : l_(l), left_((paper_dots(l.paper_mm) - print_dots(l.paper_mm)) / 2.0) {}

  std::vector<Prepared> prepare() {
    std::vector<Prepared> out;
    out.reserve(l_.blocks.size());
    for (const Block& b : l_.blocks) {
      // Starts as a text block, one line pitch high; the two kinds of code replace the height
      // below.
      Prepared p{&b, {}, {}, false, kLineDots};
      if (b.kind == Block::Kind::Barcode) {
        p.code = code128_matrix(b.data);
        p.height = kBarHeight + 2 * kGapDots;
      } else if (b.kind == Block::Kind::Qr) {
        p.code = qr_matrix(b.data);
        const double size = p.code.width * qr_module(p.code, l_.paper_mm);
        // Beside the code where a text column of 16 characters is left.
        const int free_cols = static_cast<int>((print_dots(l_.paper_mm) - size - kGapDots) / kCharDots);
        // With 576 printable dots and a code 300 wide, (576 - 300 - 12) / 12 leaves 22 columns and
        // the text goes beside it; with 384 dots 6 are left and it goes below, wrapped to the full
        // line.
        p.side = free_cols >= 16;
        const std::size_t cols = static_cast<std::size_t>(p.side ? free_cols : l_.columns);
        for (const auto& para : b.beside)
          for (auto& line : wrap(para, cols)) p.lines.push_back(std::move(line));
        const double text = static_cast<double>(p.lines.size()) * kLineDots;
        // Beside the code, the taller of the two counts; below it, they add up with a gap between.
        // For a code of 200 dots and five lines (130 dots) that is 200 + 24 = 224 or 200 + 12 +
        // 130 + 24 = 366.
        p.height = (p.side ? std::max(size, text) : size + kGapDots + text) + 2 * kGapDots;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  void paint(cairo_t* cr, const std::vector<Prepared>& blocks) {
    // The white background is needed for the image, whose pixels start out black.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text layout(pango_cairo_create_layout(cr));
    Font regular(pango_font_description_from_string(kFont));
    // The size whose characters are kCharDots wide.
    pango_font_description_set_absolute_size(regular.get(), 20 * PANGO_SCALE);
    // Sets ten digits at a trial size of 20 and scales by the measured width, so that columns line
    // up with the 12-dot grid. If they came out 125 dots wide, the size would be 20 * 120 / 125 =
    // 19.2. Measuring ten characters rather than one spreads the rounding.
    pango_layout_set_font_description(layout.get(), regular.get());
    pango_layout_set_text(layout.get(), "0000000000", -1);
    int w = 0, h = 0;
    pango_layout_get_size(layout.get(), &w, &h);
    const double size = 20.0 * (10 * kCharDots) / (static_cast<double>(w) / PANGO_SCALE);
    pango_font_description_set_absolute_size(regular.get(), size * PANGO_SCALE);
    // Copied once the size is final, so both weights share it.
    Font bold(pango_font_description_copy(regular.get()));
    pango_font_description_set_weight(bold.get(), PANGO_WEIGHT_BOLD);
    // Borrowed from the locals above and valid until paint() returns; line() relies on them and so
    // must be called from within paint().
    regular_ = regular.get();
    bold_ = bold.get();
    text_ = layout.get();

    double y = kTopDots;
    for (const Prepared& p : blocks) {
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
      // Has to advance by the same heights that height() adds up, since the surface was sized from
      // them.
      y += p.height;
    }
  }

  double height(const std::vector<Prepared>& blocks) const {
    double h = kTopDots * 2;
    for (const auto& p : blocks) h += p.height;
    return h;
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

  // Size and column count are worked out as in prepare(), which wrapped p.lines and chose p.side
  // from them.
  void qr(cairo_t* cr, const Prepared& p, double y) {
    const int module = qr_module(p.code, l_.paper_mm);
    const double size = p.code.width * module;
    const double text = static_cast<double>(p.lines.size()) * kLineDots;
    if (p.side) {
      modules(cr, p.code, left_, y + kGapDots, module, 0);
      // Text shorter than the code is centred against its height: 130 dots beside 200 start 35
      // lower. Taller text starts level with the code.
      double ty = y + kGapDots + std::max(0.0, (size - text) / 2);
      const double tx = left_ + size + kGapDots;
      const int cols = static_cast<int>((print_dots(l_.paper_mm) - size - kGapDots) / kCharDots);
      for (const auto& l : p.lines) {
        line(cr, Line{l, Align::Left, false}, tx, ty, cols);
        ty += kLineDots;
      }
    } else {
      modules(cr, p.code, left_ + (print_dots(l_.paper_mm) - size) / 2, y + kGapDots, module, 0);
      double ty = y + kGapDots + size + kGapDots;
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

std::string render_cairo(const Layout& layout, const Settings& settings, bool pdf) {
  Painter painter(layout);
  const std::vector<Prepared> blocks = painter.prepare();
  const double width = paper_dots(layout.paper_mm);
  const double height = painter.height(blocks);
  // Declared before the surfaces so that it outlives them: the PDF surface writes into it until it
  // is finished.
  std::string out;
  if (pdf) {
    // With 8 dots per mm this is about 0.354, so 640 dots become 226.8 points, which is 80 mm.
    const double pt = 72.0 / (25.4 * kDotsPerMm);  // PDF points per dot
    Surface surface(cairo_pdf_surface_create_for_stream(append, &out, width * pt, height * pt));
    check(cairo_surface_status(surface.get()), "o PDF");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, "Extrato do CF-e-SAT");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "satlink-extrato");
    {
      Context cr(cairo_create(surface.get()));
      cairo_scale(cr.get(), pt, pt);
      painter.paint(cr.get(), blocks);
      // Cairo keeps the first error in the context and ignores later drawing, so one check after
      // painting covers all of it.
      check(cairo_status(cr.get()), "o PDF");
    }
    // Finishing writes the rest of the PDF through append(). It must come before `out` is
    // returned, and the status is read afterwards because a failure may first show here.
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()), "o PDF");
  } else {
    // cairo's images end at 32767 pixels: a long extrato gets a smaller
    // scale rather than no image.
    constexpr int kMaxPixels = 32767;
    const int dots = static_cast<int>(std::ceil(height));
    // At a requested scale of 8, 10000 dots get 32767 / 10000 = 3, an image 30000 pixels high;
    // 40000 dots get 0 and are refused. The division is never by zero, as the top and bottom
    // margins alone make 48 dots.
    const int scale = std::min(settings.png_scale, kMaxPixels / dots);
    if (scale < 1)
      throw Error(SATLINK_EXTRATO_E_RENDER, "extrato longo demais para uma imagem PNG (" + std::to_string(dots) +
                                                " pontos de altura; o máximo é " + std::to_string(kMaxPixels) +
                                                "): use o PDF ou o extrato resumido");
    const int w = static_cast<int>(width) * scale, h = dots * scale;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    check(cairo_surface_status(surface.get()), "o PNG");
    {
      Context cr(cairo_create(surface.get()));
      cairo_scale(cr.get(), scale, scale);
      painter.paint(cr.get(), blocks);
      check(cairo_status(cr.get()), "o PNG");
    }
    check(cairo_surface_write_to_png_stream(surface.get(), append, &out), "o PNG");
  }
  return out;
}

}  // namespace satlink::extrato
