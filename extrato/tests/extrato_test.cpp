// SPDX-License-Identifier: LGPL-2.1-or-later
// The extrato through its C interface: the ESC/POS stream read back by a
// small interpreter, the PNG read back by a real barcode reader (zbarimg),
// the PDF's text by pdftotext, odd documents, and the destinations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "escpos_reader.h"
#include "fixture.h"
#include "satlink_extrato.h"
#include "support/scratch.h"

namespace {

using fixture::SaleShape;

// Outcome of one render call. `bytes` is filled when `rc` is SATLINK_EXTRATO_OK and `error`
// otherwise, so a test can print `error` beside a failed `rc` without asking the library again.
struct Rendered {
  int rc = 0;
  std::string bytes;
  std::string error;
};

// Starts from the library's default options, sets the paper and runs `tweak` last, so a tweak can
// override even the paper width (76 mm in the Settings test). `tweak` is a plain function pointer,
// so a lambda passed here must capture nothing. An empty `sale` goes down as a null pointer with
// length 0, meaning that no sale was given.
Rendered render(const std::string& xml, int format, int paper = 80, const std::string& sale = "",
                void (*tweak)(satlink_extrato_options&) = nullptr) {
  satlink_extrato_options o;
  satlink_extrato_options_init(&o);
  o.paper_mm = paper;
  if (tweak) tweak(o);
  // Deliberately wrong starting values: a failed render must set the pointer to null and the
  // length to 0. Had they begun as null and 0, the checks in the failure branch would pass even if
  // the library never touched them.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  std::size_t len = 99;
  Rendered r;
  r.rc = satlink_extrato_render(xml.data(), xml.size(), sale.empty() ? nullptr : sale.data(), sale.size(), &o, format,
                                &out, &len);
  if (r.rc == SATLINK_EXTRATO_OK) {
    // The bytes are copied before the buffer goes back through the library's own free function;
    // after that `out` must not be read.
    r.bytes.assign(reinterpret_cast<char*>(out), len);
    satlink_extrato_free(out);
  } else {
    // Read straight after the failing call, since a later call replaces the message (a successful
    // one leaves it empty, as the Api test checks).
    r.error = satlink_extrato_last_error();
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
  }
  return r;
}

// A scratch folder; the working directory stays where it is.
class TempDir : public testsupport::ScratchDir {
 public:
  TempDir() : ScratchDir(false) {}
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file; a command started on the next line therefore sees all of it. Existing content is replaced.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns what the command writes to its standard output. The exit status is dropped, so a tool
// that fails shows up as empty or unexpected text in the caller's checks; callers that want its
// messages too add 2>&1. Paths are put in single quotes by the callers.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A newline at the end of the text adds no empty last item, and an empty text gives no items at
// all, so a scan that finds nothing becomes an empty set.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// Every symbol zbarimg finds in the image, as a set (it reports a symbol
// printed twice once).
std::set<std::string> scan(const std::string& image_path) {
  // The order of the options matters: -Sdisable turns every symbology off and the next two turn
  // back on the ones the extrato prints. --raw leaves out the type prefix, so each output line is
  // exactly one symbol's contents.
  auto found =
      lines_of(run("zbarimg --raw -q -Sdisable -Sqrcode.enable -Scode128.enable '" + image_path + "' 2>/dev/null"));
  return {found.begin(), found.end()};
}

// Counts UTF-8 characters rather than bytes by skipping continuation bytes, those of the form
// 10xxxxxx. "ção" is five bytes but three columns. Each character is taken to be one column wide,
// as on the printer.
std::size_t columns(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// True when some line contains the text; the text must lie within a single line, so use joined()
// for phrases that may wrap.
bool has_line(const escpos::Printed& p, const std::string& needle) {
  return std::any_of(p.lines.begin(), p.lines.end(),
                     [&](const escpos::Line& l) { return l.text.find(needle) != std::string::npos; });
}

// The lines joined by spaces: a phrase that wraps on narrow paper.
std::string joined(const escpos::Printed& p) {
  std::string out;
  for (const auto& l : p.lines) out += l.text + " ";
  return out;
}

// Index of the first line containing the text, or -1. As -1 is below every real index, a check
// such as title > shop also proves that the title was found once shop is known to be 0 or more.
int line_index(const escpos::Printed& p, const std::string& needle) {
  for (std::size_t i = 0; i < p.lines.size(); ++i)
    if (p.lines[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The default sale, which the expected values below are built from; the tests rely on
// fixture::sale() without arguments describing the same one. It must stay above the two strings
// that follow, because globals of one file are initialised in the order they are written.
const SaleShape kSale;
// Five fields separated by bars: key, date and time as yyyymmddhhmmss, total with a decimal point,
// consumer's document and signature. The time is the one printed as 24/12/2026 - 12:48:06.
const std::string kSaleQr = std::string(kSale.key) + "|20261224124806|37.31|11122233396|" + kSale.qr_signature;
// Same layout with the cancellation's own key, time (13:01:02) and signature; the total and the
// consumer are those of the cancelled sale.
const std::string kCancelQr = std::string(fixture::kCancelKey) + "|20261224130102|37.31|11122233396|" +
                              fixture::kCancelQr;

// What a document's codes must read: QR contents, and barcode digits by paper.
struct Expected {
  // In print order: for a cancellation the cancelled sale's code comes first, then the
  // cancellation's own.
  std::vector<std::string> qr;
  // Whole 44-digit keys, not yet split for narrow paper. Entry k belongs to the same part of the
  // document as qr[k], and the raster test pairs them by index.
  std::vector<std::string> keys;
};
// On 80 mm a key is one barcode. On 58 mm it is cut into two of 22 digits, which stand next to
// each other in the result, so two keys give four entries: first half, second half, first half,
// second half.
std::vector<std::string> barcode_digits(const std::vector<std::string>& keys, int paper) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (paper == 80) {
      out.push_back(k);
    } else {
      out.push_back(k.substr(0, 22));
      out.push_back(k.substr(22));
    }
  }
  return out;
}

// One row of the parameterised tests: which document to render and on which paper. `name` becomes
// the end of the test's name.
struct Case {
  const char* name;
  bool cancellation;
  int paper;
};
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Case. Without it a failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both documents on both papers. GoogleTest requires the names to be unique and made of letters,
// digits or underscores, because they become part of the test names. The quiet zone test also
// walks this table directly.
const Case kCases[] = {{"venda80", false, 80},
                       {"venda58", false, 58},
                       {"cancelamento80", true, 80},
                       {"cancelamento58", true, 58}};

// Gives the main document only. For a cancellation the tests pass the sale's XML separately, since
// the cancelled part's QR code needs the signature found there.
std::string xml_of(const Case& c) { return c.cancellation ? fixture::cancellation() : fixture::sale(); }
// Assumes that a cancellation is rendered together with its sale; without the sale there would be
// one QR code fewer, as the Cancellation test shows.
Expected expected_of(const Case& c) {
  if (c.cancellation) return {{kSaleQr, kCancelQr}, {kSale.key, fixture::kCancelKey}};
  return {{kSaleQr}, {kSale.key}};
}

class Documents : public ::testing::TestWithParam<Case> {};

// The printer's own QR and Code 128 commands carry exactly the contents;
// the text lines are where they belong and fit the paper.
TEST_P(Documents, EscPosNativeCodesAndLines) {
  const Case c = GetParam();
  // The sale goes along with a cancellation so that both QR codes can be printed; for a plain sale
  // the argument stays empty.
  Rendered r = render(xml_of(c), SATLINK_EXTRATO_ESCPOS, c.paper, c.cancellation ? fixture::sale() : "");
  ASSERT_EQ(r.rc, 0) << r.error;
  escpos::Printed p = escpos::read(r.bytes);
  const Expected e = expected_of(c);
  EXPECT_EQ(p.qr_codes, e.qr);
  EXPECT_EQ(p.barcodes, barcode_digits(e.keys, c.paper));
  EXPECT_TRUE(p.images.empty());
  EXPECT_TRUE(p.cut);
  // Characters per line. They agree with the dot widths in the raster test at 12 dots a character:
  // 576 / 12 = 48 and 384 / 12 = 32.
  const std::size_t width = c.paper == 80 ? 48 : 32;
  for (const auto& l : p.lines) EXPECT_LE(columns(l.text), width) << l.text;

  const int shop = line_index(p, "LOJA SIMULADA");
  const int title = line_index(p, "EXTRATO No. 000000");
  const int test = line_index(p, "= T E S T E =");
  const int total = line_index(p, "TOTAL R$");
  const int sat = line_index(p, "SAT No. 900.004.019");
  // Fatal, because the next lines use the index to reach into p.lines, where -1 would be out of
  // range.
  ASSERT_GE(shop, 0);
  EXPECT_TRUE(p.lines[shop].bold);
  EXPECT_EQ(p.lines[shop].align, 1);
  EXPECT_GT(title, shop);
  EXPECT_TRUE(p.lines[title].bold);
  EXPECT_GT(test, title);
  // The test notice is framed by a line above and one below, each filled to the exact width of the
  // paper.
  EXPECT_EQ(p.lines[test - 1].text, std::string(width, '>'));
  EXPECT_EQ(p.lines[test + 1].text, std::string(width, '>'));
  EXPECT_GT(total, test);
  EXPECT_TRUE(p.lines[total].bold);
  EXPECT_NE(p.lines[total].text.find("37,31"), std::string::npos);
  EXPECT_GT(sat, total);
  EXPECT_TRUE(has_line(p, "CNPJ: 61.099.008/0001-41"));
  EXPECT_TRUE(has_line(p, "IM: 123123"));
  // The key is looked for in two pieces. Its 44 digits in groups of four take 54 columns with the
  // spaces, more than 48 or 32, so it cannot stand on one line on either paper.
  EXPECT_TRUE(has_line(p, "3526 1261 0990 0800 0141 5990"));
  EXPECT_TRUE(has_line(p, "0004 0190 0012 3456 7890"));
  EXPECT_TRUE(has_line(p, "24/12/2026 - 12:48:06"));
  EXPECT_TRUE(has_line(p, "Consulte o QR Code pelo"));
  if (c.cancellation) {
    const int canc = line_index(p, "CANCELAMENTO");
    const int cancelled = line_index(p, "DADOS DO CUPOM FISCAL ELETRÔNICO");
    EXPECT_EQ(canc, title + 2);  // the title takes two lines
    EXPECT_GT(cancelled, canc);
    EXPECT_TRUE(has_line(p, "DE CANCELAMENTO"));
    EXPECT_TRUE(has_line(p, "24/12/2026 - 13:01:02"));
    // Each part's key digits, barcode and QR code in that order.
    std::vector<std::string> codes;
    // The text lines are filtered out so that the order of the codes can be compared on its own:
    // barcode, qr, barcode, qr on 80 mm, and six codes on 58 mm, where each key takes two
    // barcodes.
    for (const auto& o : p.order)
      if (o != "line") codes.push_back(o);
    std::vector<std::string> part = c.paper == 80 ? std::vector<std::string>{"barcode", "qr"}
                                                  : std::vector<std::string>{"barcode", "barcode", "qr"};
    std::vector<std::string> both = part;
    both.insert(both.end(), part.begin(), part.end());
    EXPECT_EQ(codes, both);
  } else {
    // The number whole on one line with the end of its label, on either paper.
    if (c.paper == 80) EXPECT_TRUE(has_line(p, "CPF/CNPJ do Consumidor: 111.222.333-96"));
    else
      EXPECT_TRUE(std::any_of(p.lines.begin(), p.lines.end(), [](const escpos::Line& l) {
        // rfind with position 0 can match only at the start of the string, so this asks whether
        // the line begins with the label's last word.
        return l.text.rfind("Consumidor:", 0) == 0 && l.text.find("111.222.333-96") != std::string::npos;
      }));
    EXPECT_TRUE(has_line(p, "Razão Social/Nome: Maria da"));
    EXPECT_TRUE(has_line(p, "Dinheiro"));
    EXPECT_TRUE(has_line(p, "Troco R$"));
    EXPECT_TRUE(has_line(p, "12,69"));
    EXPECT_TRUE(has_line(p, "desconto sobre item"));
    EXPECT_TRUE(has_line(p, "xCampo1: Nota do fisco"));
    EXPECT_TRUE(has_line(p, "DADOS PARA ENTREGA"));
    EXPECT_TRUE(has_line(p, "Obrigado, volte sempre!"));
    EXPECT_TRUE(has_line(p, "(conforme Lei Fed. 12.741/2012)"));
    EXPECT_TRUE(has_line(p, "4,20"));
    // Items keep their order in the sale, and the check below puts the last of them before the
    // total.
    EXPECT_LT(line_index(p, "001 7891000315501"), line_index(p, "002 7891000315502"));
    EXPECT_LT(line_index(p, "002 7891000315502"), total);
  }
}

// Without the printer's commands the codes go as raster images, which a
// barcode reader must read as the same contents.
TEST_P(Documents, EscPosRasterImagesScan) {
  const Case c = GetParam();
  Rendered r = render(xml_of(c), SATLINK_EXTRATO_ESCPOS, c.paper, c.cancellation ? fixture::sale() : "",
                      [](satlink_extrato_options& o) { o.escpos_raster = 1; });
  ASSERT_EQ(r.rc, 0) << r.error;
  escpos::Printed p = escpos::read(r.bytes);
  EXPECT_TRUE(p.qr_codes.empty());
  EXPECT_TRUE(p.barcodes.empty());
  const Expected e = expected_of(c);
  const auto digits = barcode_digits(e.keys, c.paper);
  // One image per code: two for a sale on 80 mm, six for a cancellation on 58 mm (four half keys
  // and two QR codes). Fatal, since a different count would make the comparison below meaningless.
  ASSERT_EQ(p.images.size(), digits.size() + e.qr.size());
  // Printable width in dots; an image wider than this would not fit on the paper.
  const int print_width = c.paper == 80 ? 576 : 384;
  TempDir dir;
  std::vector<std::string> read_back;
  for (std::size_t i = 0; i < p.images.size(); ++i) {
    EXPECT_LE(p.images[i].width, print_width);
    // Each image gets a file of its own. scan() returns a set, which loses the print order, so
    // scanning one image at a time is what lets the order be compared at the end.
    const std::string path = dir.file("img" + std::to_string(i) + ".pbm");
    write(path, escpos::to_pbm(p.images[i], 40));
    auto found = scan(path);
    // Exactly one symbol per image. Fatal because the next line dereferences the first element.
    ASSERT_EQ(found.size(), 1u) << "imagem " << i;
    read_back.push_back(*found.begin());
  }
  std::vector<std::string> want;
  // Barcodes per key: 1 on 80 mm, 2 on 58 mm. The wanted order is then each key's barcodes
  // followed by its QR code; a cancellation on 58 mm gives digits 0 and 1, QR 0, digits 2 and 3,
  // QR 1.
  std::size_t per = digits.size() / e.keys.size();
  for (std::size_t k = 0; k < e.keys.size(); ++k) {
    for (std::size_t j = 0; j < per; ++j) want.push_back(digits[k * per + j]);
    want.push_back(e.qr[k]);
  }
  EXPECT_EQ(read_back, want);
}

// The PNG, read by zbarimg: every QR code and barcode of the document.
TEST_P(Documents, PngScans) {
  const Case c = GetParam();
  Rendered r = render(xml_of(c), SATLINK_EXTRATO_PNG, c.paper, c.cancellation ? fixture::sale() : "");
  ASSERT_EQ(r.rc, 0) << r.error;
  // A PNG signature has one byte before these three letters, hence the offset of 1.
  ASSERT_EQ(r.bytes.substr(1, 3), "PNG");
  TempDir dir;
  write(dir.file("e.png"), r.bytes);
  const Expected e = expected_of(c);
  std::set<std::string> want(e.qr.begin(), e.qr.end());
  for (const auto& d : barcode_digits(e.keys, c.paper)) want.insert(d);
  // The sets must be equal, so an extra or misread symbol fails the test just as a missing one
  // does.
  EXPECT_EQ(scan(dir.file("e.png")), want);
}

// The PDF's text holds the key, the total and every item.
TEST_P(Documents, PdfText) {
  const Case c = GetParam();
  Rendered r = render(xml_of(c), SATLINK_EXTRATO_PDF, c.paper, c.cancellation ? fixture::sale() : "");
  ASSERT_EQ(r.rc, 0) << r.error;
  ASSERT_EQ(r.bytes.substr(0, 5), "%PDF-");
  TempDir dir;
  write(dir.file("e.pdf"), r.bytes);
  // -layout keeps what stands side by side on one text line, so an item's number and code are
  // found together. The final - sends the text to standard output, and 2>&1 adds the tool's
  // complaints to it, which the first check below prints if it fails.
  const std::string text = run("pdftotext -layout '" + dir.file("e.pdf") + "' - 2>&1");
  EXPECT_NE(text.find("3526 1261 0990 0800 0141 5990"), std::string::npos) << text;
  EXPECT_NE(text.find("0004 0190 0012 3456 7890"), std::string::npos);
  EXPECT_NE(text.find("TOTAL R$"), std::string::npos);
  EXPECT_NE(text.find("37,31"), std::string::npos);
  EXPECT_NE(text.find("ELETRÔNICO"), std::string::npos);
  if (c.cancellation) {
    // The end of the cancellation's own key; the two checks on the key above are met by the
    // cancelled sale's.
    EXPECT_NE(text.find("0004 0190 0012 4987 6543"), std::string::npos);
    EXPECT_NE(text.find("CANCELAMENTO"), std::string::npos);
  } else {
    EXPECT_NE(text.find("001 7891000315501"), std::string::npos);
    EXPECT_NE(text.find("002 7891000315502"), std::string::npos);
    EXPECT_NE(text.find("CAFE TORRADO"), std::string::npos);
  }
}

// Runs every Documents test once per row of kCases. The last argument takes the suffix from the
// row, giving names such as Extrato/Documents.PngScans/venda80 instead of a number.
INSTANTIATE_TEST_SUITE_P(Extrato, Documents, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Renders as ESC/POS without a companion sale and reads the stream back. A failed render is
// recorded and an empty Printed returned, so the reader never gets an empty stream. The check
// cannot be an ASSERT, which works only in functions returning void.
escpos::Printed printed(const std::string& xml, int paper = 80, void (*tweak)(satlink_extrato_options&) = nullptr) {
  Rendered r = render(xml, SATLINK_EXTRATO_ESCPOS, paper, "", tweak);
  EXPECT_EQ(r.rc, 0) << r.error;
  return r.rc == 0 ? escpos::read(r.bytes) : escpos::Printed{};
}

// Follows one very long sale through ESC/POS, PDF and PNG, then prints it again as a summary.
TEST(OddInput, FiveHundredItems) {
  SaleShape s;
  s.items = 500;
  const std::string xml = fixture::sale(s);
  escpos::Printed p = printed(xml);
  int items = 0, last = 0;
  for (const auto& l : p.lines) {
    // An item line is three digits, a space and a code whose first 12 digits are the same for
    // every item of the fixture, as in "001 7891000315501". The length test comes first so that
    // l.text[3] is within the string.
    if (l.text.size() > 4 && l.text[3] == ' ' && l.text.compare(4, 12, "789100031550") == 0) {
      const int n = std::stoi(l.text.substr(0, 3));
      // Each number must follow the one before, which catches gaps, repeats and swapped items; the
      // count after the loop catches items lost at the end.
      EXPECT_EQ(n, last + 1);
      last = n;
      ++items;
    }
  }
  EXPECT_EQ(items, 500);
  EXPECT_TRUE(has_line(p, "9.450,00"));  // the gross total, with its thousands
  EXPECT_EQ(p.qr_codes.size(), 1u);

  TempDir dir;
  Rendered pdf = render(xml, SATLINK_EXTRATO_PDF);
  ASSERT_EQ(pdf.rc, 0) << pdf.error;
  write(dir.file("e.pdf"), pdf.bytes);
  const std::string text = run("pdftotext -layout '" + dir.file("e.pdf") + "' - 2>&1");
  // The last item and one from the middle. The code's final digit is that of the item's number, so
  // 500 and 250 both end in 0.
  EXPECT_NE(text.find("500 7891000315500"), std::string::npos);
  EXPECT_NE(text.find("250 7891000315500"), std::string::npos);

  // So long an image is drawn at a smaller scale, and still scans (its
  // foot, cut off: the reader's image loader refuses such heights).
  Rendered png = render(xml, SATLINK_EXTRATO_PNG);
  ASSERT_EQ(png.rc, 0) << png.error;
  write(dir.file("e.png"), png.bytes);
  cairo_surface_t* whole = cairo_image_surface_create_from_png(dir.file("e.png").c_str());
  ASSERT_EQ(cairo_surface_status(whole), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(whole), h = cairo_image_surface_get_height(whole);
  EXPECT_EQ(w, 640);  // scale 1 instead of 2
  EXPECT_GT(h, 16000);
  cairo_surface_t* foot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, 1500);
  cairo_t* cr = cairo_create(foot);
  // The negative offset moves the tall image up so that its last 1500 rows land on the small
  // surface. With a height of 17000 the offset is -15500, and row 15500 is drawn at row 0.
  cairo_set_source_surface(cr, whole, 0, 1500 - h);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(foot, dir.file("foot.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(foot);
  cairo_surface_destroy(whole);
  // The barcode and the QR code near the end of the receipt. The total is 500 x 18.90 = 9450.00
  // less the fixture's discount of 0.49, or 9449.51; likewise 2 x 18.90 - 0.49 gives the 37.31 of
  // the default sale.
  std::set<std::string> want = {kSale.key,
                                std::string(kSale.key) + "|20261224124806|9449.51|11122233396|" + kSale.qr_signature};
  EXPECT_EQ(scan(dir.file("foot.png")), want);

  SaleShape summary;
  summary.items = 500;
  // A summary leaves out the items and their heading but keeps the total. The limit of 60 lines
  // shows that the length no longer depends on the 500 items.
  escpos::Printed brief = printed(fixture::sale(summary), 80, [](satlink_extrato_options& o) { o.summary = 1; });
  EXPECT_FALSE(has_line(brief, "001 7891000315501"));
  EXPECT_FALSE(has_line(brief, "#|COD|DESC"));
  EXPECT_TRUE(has_line(brief, "TOTAL R$"));
  EXPECT_LT(brief.lines.size(), 60u);
}

TEST(OddInput, LongDescriptionsWrapWithinThePaper) {
  SaleShape s;
  // The two literals join into one description. The long word has 69 letters, so it fits on
  // neither 48 nor 32 columns and has to be broken inside, while the other words can wrap at
  // spaces.
  s.description =
      "BISCOITO RECHEADO SABOR CHOCOLATE COM AVELA PACOTE FAMILIA 400G "
      "CODIGOINTERNOMUITOLONGOSEMESPACOSQUEPASSADALARGURADOPAPELINTEIRAMENTE FIM";
  for (int paper : {80, 58}) {
    escpos::Printed p = printed(fixture::sale(s), paper);
    const std::size_t width = paper == 80 ? 48 : 32;
    std::string all;
    for (const auto& l : p.lines) {
      EXPECT_LE(columns(l.text), width) << l.text;
      // Joined with nothing in between, so a word cut across lines becomes whole again; joined()
      // would put a space at each cut and the search below would fail.
      all += l.text;
    }
    // The word longer than a line is cut, not lost.
    EXPECT_NE(all.find("CODIGOINTERNOMUITOLONGOSEMESPACOSQUEPASSADALARGURADOPAPELINTEIRAMENTE FIM"), std::string::npos);
    // The plain text format has to keep to the same widths as the printer's stream.
    Rendered t = render(fixture::sale(s), SATLINK_EXTRATO_TEXT, paper);
    for (const auto& l : lines_of(t.bytes)) EXPECT_LE(columns(l), width) << l;
  }
}

// A blank optional field (an issuer's " ") leaves no gap in the address.
TEST(OddInput, BlankFieldsAreLeftOut) {
  std::string xml = fixture::sale();
  // 14 is the length of <nro>120</nro>, which is put back with a blank complement after it. The
  // address must run straight from "120" to "Centro", with no empty item between commas.
  xml.replace(xml.find("<nro>120</nro>"), 14, "<nro>120</nro><xCpl> </xCpl>");
  EXPECT_NE(joined(printed(xml)).find("Palmeiras, 120, Centro, Sao"), std::string::npos) << joined(printed(xml));
}

// Covers a sale without a consumer, the option that says so on paper, and a company as the
// consumer.
TEST(OddInput, NoConsumer) {
  SaleShape s;
  s.consumer.clear();
  s.consumer_name.clear();
  escpos::Printed p = printed(fixture::sale(s));
  EXPECT_FALSE(has_line(p, "CPF/CNPJ do Consumidor"));
  EXPECT_FALSE(has_line(p, "CONSUMIDOR NÃO IDENTIFICADO"));
  ASSERT_EQ(p.qr_codes.size(), 1u);
  // The consumer's field stays in the QR content as an empty one between two bars, so the
  // signature is still the fifth field.
  EXPECT_EQ(p.qr_codes[0], std::string(s.key) + "|20261224124806|37.31||" + s.qr_signature);

  // The same sale prints the notice only when the option is set; by default nothing is said about
  // the consumer, as checked above.
  escpos::Printed anonymous = printed(fixture::sale(s), 80, [](satlink_extrato_options& o) { o.show_anonymous = 1; });
  EXPECT_TRUE(has_line(anonymous, "CONSUMIDOR NÃO IDENTIFICADO"));

  SaleShape company;
  company.consumer = "61099008000141";
  escpos::Printed c = printed(fixture::sale(company));
  EXPECT_TRUE(has_line(c, "CPF/CNPJ do Consumidor: 61.099.008/0001-41"));
  // The key takes 44 characters and the bar with the 14-digit time another 15, so the bar before
  // the total stands at position 59. The company's number goes in as bare digits, while the paper
  // shows it with punctuation.
  EXPECT_EQ(c.qr_codes[0].find("|37.31|61099008000141|"), 44u + 15u);
}

TEST(OddInput, EveryPaymentCode) {
  struct Named {
    const char* code;
    const char* name;
  };
  // Code 42 stands for a code without a name of its own: its label is built from the number, so
  // the payment is still printed.
  const Named names[] = {{"01", "Dinheiro"},
                         {"02", "Cheque"},
                         {"03", "Cartão de Crédito"},
                         {"04", "Cartão de Débito"},
                         {"05", "Crédito Loja"},
                         {"10", "Vale Alimentação"},
                         {"11", "Vale Refeição"},
                         {"12", "Vale Presente"},
                         {"13", "Vale Combustível"},
                         {"15", "Boleto Bancário"},
                         {"16", "Depósito Bancário"},
                         {"17", "Pagamento Instantâneo (PIX)"},
                         {"18", "Transferência bancária, Carteira Digital"},
                         {"19", "Programa de fidelidade, Cashback, Crédito"},
                         {"90", "Sem pagamento"},
                         {"99", "Outros"},
                         {"42", "Meio de pagamento 42"}};
  SaleShape s;
  s.payments.clear();
  for (const Named& n : names) s.payments.emplace_back(n.code, "3.00");
  escpos::Printed p = printed(fixture::sale(s));
  for (const Named& n : names) {
    const int at = line_index(p, n.name);
    ASSERT_GE(at, 0) << n.name;
    // Each on a line of its own, with its value there or on the next line.
    const std::string& here = p.lines[static_cast<std::size_t>(at)].text;
    // The line after the name, or an empty string when the name is on the last line, which keeps
    // the index within range.
    const std::string next =
        static_cast<std::size_t>(at) + 1 < p.lines.size() ? p.lines[static_cast<std::size_t>(at) + 1].text : "";
    EXPECT_TRUE(here.find("3,00") != std::string::npos || next.find("3,00") != std::string::npos) << n.name;
  }
  EXPECT_TRUE(has_line(p, "Troco R$"));
  // 17 payments of 3.00 make 51.00, and 51.00 - 37.31 leaves 13.69 as change.
  EXPECT_TRUE(has_line(p, "13,69"));
}

// Letters the code page lacks become their nearest plain letters; text for
// screens keeps them as they are.
TEST(OddInput, CharactersOutsideTheCodePage) {
  SaleShape s;
  s.description = "Café Noël – 5€ “novo” 日本 ñ Ç ã õ";
  Rendered r = render(fixture::sale(s), SATLINK_EXTRATO_ESCPOS);
  ASSERT_EQ(r.rc, 0) << r.error;
  escpos::Printed p = escpos::read(r.bytes);  // every byte is in the code page
  // Three outcomes in one line: ñ, Ç, ã, õ and é stay as they are; ë, the dash, the euro sign and
  // the curly quotes become e, -, EUR and straight quotes; the two ideographs have no near letter
  // and become one ? each. Compared on joined lines, as the description may wrap.
  EXPECT_NE(joined(p).find("Café Noel - 5EUR \"novo\" ?? ñ Ç ã õ"), std::string::npos) << joined(p);

  Rendered t = render(fixture::sale(s), SATLINK_EXTRATO_TEXT);
  EXPECT_NE(t.bytes.find("Café Noël – 5€ “novo”"), std::string::npos) << t.bytes;

  TempDir dir;
  Rendered pdf = render(fixture::sale(s), SATLINK_EXTRATO_PDF);
  ASSERT_EQ(pdf.rc, 0);
  write(dir.file("e.pdf"), pdf.bytes);
  EXPECT_NE(run("pdftotext '" + dir.file("e.pdf") + "' -").find("Noël"), std::string::npos);

  // Control characters in a text would be commands to the printer.
  SaleShape evil;
  // The references decode to ESC, GS and tab. ESC @ would reset the printer and GS V would cut the
  // paper in the middle of the receipt; each control character has to come out as a space.
  evil.description = "A&#27;@B&#29;V&#9;C";
  escpos::Printed e = printed(fixture::sale(evil));
  EXPECT_TRUE(has_line(e, "A @B V C"));
}

TEST(OddInput, BadDocumentsAreRefusedWithTheirReason) {
  // `why` is a fragment that the error message must contain, and `name` labels the row in a
  // failure.
  struct Bad {
    const char* name;
    std::string xml;
    int rc;
    const char* why;
  };
  std::string no_key = fixture::sale();
  // 53 characters is the whole attribute with its leading space: 5 for the space and Id=", 3 for
  // CFe, 44 digits and the closing quote.
  no_key.replace(no_key.find(" Id=\""), 53, "");
  std::string short_key = fixture::sale();
  // Seven characters past the match is the first digit of the key; removing it leaves 43 digits.
  short_key.replace(short_key.find("Id=\"CFe") + 7, 1, "");
  std::string no_qr = fixture::sale();
  // Removes the whole element; 19 is the length of its closing tag, which find() stops in front
  // of.
  no_qr.replace(no_qr.find("<assinaturaQRCODE>"),
                no_qr.find("</assinaturaQRCODE>") + 19 - no_qr.find("<assinaturaQRCODE>"), "");
  std::string no_items = fixture::sale();
  // Erases from the first item up to the totals, so the document stays well formed but has no
  // items.
  no_items.erase(no_items.find("<det "), no_items.find("<total>") - no_items.find("<det "));
  const Bad cases[] = {
      {"vazio", "", SATLINK_EXTRATO_E_XML, "vazio"},
      {"malformado", "<CFe><infCFe Id=\"CFe1\"><ide>", SATLINK_EXTRATO_E_XML, "não é um XML válido"},
      {"lixo", "isto não é XML", SATLINK_EXTRATO_E_XML, "não é um XML válido"},
      {"estrangeiro", "<NFe><infNFe/></NFe>", SATLINK_EXTRATO_E_DOCUMENT, "nem um cancelamento"},
      {"venda não emitida", no_key, SATLINK_EXTRATO_E_DOCUMENT, "não foi emitido pelo SAT"},
      {"chave curta", short_key, SATLINK_EXTRATO_E_DOCUMENT, "chave de acesso inválida"},
      {"sem assinatura do QR", no_qr, SATLINK_EXTRATO_E_DOCUMENT, "ide/assinaturaQRCODE"},
      {"sem itens", no_items, SATLINK_EXTRATO_E_DOCUMENT, "não tem itens"},
  };
  for (const Bad& b : cases) {
    // Every format must refuse with the same code and reason, so a bad document cannot get through
    // by one of them.
    for (int format : {SATLINK_EXTRATO_ESCPOS, SATLINK_EXTRATO_PDF, SATLINK_EXTRATO_PNG, SATLINK_EXTRATO_TEXT}) {
      Rendered r = render(b.xml, format);
      EXPECT_EQ(r.rc, b.rc) << b.name;
      EXPECT_NE(r.error.find(b.why), std::string::npos) << b.name << ": " << r.error;
    }
  }
  // The sale named for a cancellation must be the cancelled one.
  SaleShape other;
  // Another 44-digit key with the same beginning, differing in its last digits. Mixing the two
  // sales would print codes of a sale that was not cancelled, so the call is refused.
  other.key = "35261261099008000141599000040190009999999991";
  Rendered r = render(fixture::cancellation(), SATLINK_EXTRATO_ESCPOS, 80, fixture::sale(other));
  EXPECT_EQ(r.rc, SATLINK_EXTRATO_E_DOCUMENT);
  EXPECT_NE(r.error.find("não é a venda cancelada"), std::string::npos) << r.error;
}

// Without the sale's XML the cancelled part has no QR code (its signature
// is only in the sale), and the rest is complete.
TEST(Cancellation, WithoutTheSaleHasOneQrCode) {
  // No sale is passed. Both keys still give barcodes, because the cancellation's XML holds the
  // cancelled sale's key as well as its own.
  escpos::Printed p = printed(fixture::cancellation());
  EXPECT_EQ(p.qr_codes, std::vector<std::string>{kCancelQr});
  EXPECT_EQ(p.barcodes, (std::vector<std::string>{kSale.key, fixture::kCancelKey}));
  EXPECT_TRUE(has_line(p, "DADOS DO CUPOM FISCAL ELETRÔNICO CANCELADO"));
}

TEST(Settings, CutMessageAndStateAndRefusedValues) {
  escpos::Printed p = printed(fixture::sale(), 80, [](satlink_extrato_options& o) { o.escpos_cut = 0; });
  EXPECT_FALSE(p.cut);
  // Choosing Ceará replaces the default message about the QR code, so the default's words must be
  // gone, not merely joined by the new ones.
  escpos::Printed ce = printed(fixture::sale(), 80, [](satlink_extrato_options& o) { o.uf = SATLINK_EXTRATO_UF_CE; });
  EXPECT_FALSE(has_line(ce, "De olho na"));
  EXPECT_TRUE(has_line(ce, "Ceará"));
  escpos::Printed own =
      printed(fixture::sale(), 80, [](satlink_extrato_options& o) { o.qr_message = "Leia o código"; });
  EXPECT_TRUE(has_line(own, "Leia o código"));

  // The unary + turns each lambda into a plain function pointer; without it the four would have
  // different types and the loop could not deduce one for the list. Each tweak puts a single
  // option outside what the library accepts, the last one a struct size of 4.
  for (auto tweak :
       {+[](satlink_extrato_options& o) { o.paper_mm = 76; }, +[](satlink_extrato_options& o) { o.uf = 31; },
        +[](satlink_extrato_options& o) { o.png_scale = 9; }, +[](satlink_extrato_options& o) { o.size = 4; }}) {
    Rendered r = render(fixture::sale(), SATLINK_EXTRATO_ESCPOS, 80, "", tweak);
    EXPECT_EQ(r.rc, SATLINK_EXTRATO_E_ARGUMENT) << r.error;
  }
  // An older caller's shorter struct: what it lacks takes the defaults.
  Rendered old = render(fixture::sale(), SATLINK_EXTRATO_ESCPOS, 58, "", [](satlink_extrato_options& o) {
    // Both fields are set against their defaults, but `size` says the struct ends just before
    // escpos_raster. The library must ignore them, so the codes stay native and the paper is cut.
    // New options therefore have to be added at the end of the struct, or older callers would be
    // misread.
    o.escpos_raster = 1;
    o.escpos_cut = 0;
    o.size = offsetof(satlink_extrato_options, escpos_raster);
  });
  ASSERT_EQ(old.rc, 0) << old.error;
  escpos::Printed op = escpos::read(old.bytes);
  EXPECT_TRUE(op.images.empty());
  EXPECT_TRUE(op.cut);
  // On 58 mm the key is split into two barcodes, which shows that a field before the declared end,
  // the paper width, was still read.
  EXPECT_EQ(op.barcodes.size(), 2u);  // and its 58 mm paper
}

// Calls the C functions directly, since render() above never passes null options or null output
// pointers.
TEST(Api, NullsAndUnknownFormat) {
  unsigned char* out = nullptr;
  std::size_t len = 0;
  const std::string x = fixture::sale();
  EXPECT_EQ(satlink_extrato_render(nullptr, 0, nullptr, 0, nullptr, 0, &out, &len), SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_EQ(satlink_extrato_render(x.data(), x.size(), nullptr, 0, nullptr, 0, nullptr, &len),
            SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_EQ(satlink_extrato_render(x.data(), x.size(), nullptr, 0, nullptr, 7, &out, &len), SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_STREQ(satlink_extrato_last_error(), "formato desconhecido: 7");
  // Null options are accepted and stand for the defaults.
  ASSERT_EQ(satlink_extrato_render(x.data(), x.size(), nullptr, 0, nullptr, SATLINK_EXTRATO_TEXT, &out, &len), 0);
  EXPECT_STREQ(satlink_extrato_last_error(), "");
  // The length does not count the terminator, and equality also shows that there is no NUL inside
  // the text.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(out)), len);  // text ends in NUL
  satlink_extrato_free(out);
  EXPECT_EQ(satlink_extrato_send(nullptr, 3, "/dev/null"), SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_EQ(satlink_extrato_send(reinterpret_cast<const unsigned char*>("x"), 1, nullptr), SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_STRNE(satlink_extrato_strerror(SATLINK_EXTRATO_E_XML), satlink_extrato_strerror(-99));
}

TEST(Destinations, FilesDevicesAndRefusals) {
  TempDir dir;
  // The hex escape ends at @, which is not a hex digit, so the string is ESC, @, "abc" and a
  // newline: 6 bytes, with a control byte that must reach the file unchanged.
  const std::string data = "\x1b@abc\n";
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::string path = dir.file("recibo.bin");
  // The old content is 30 bytes against the 6 sent, so the comparison below fails if the file is
  // overwritten without being cut short.
  write(path, "um arquivo antigo e mais longo");
  ASSERT_EQ(satlink_extrato_send(bytes, data.size(), path.c_str()), 0) << satlink_extrato_last_error();
  EXPECT_EQ(slurp(path), data);
  EXPECT_EQ(satlink_extrato_send(bytes, data.size(), "/dev/null"), 0) << satlink_extrato_last_error();
  struct Refused {
    std::string dest;
    int rc;
    const char* why;
  };
  // Covers an empty text, paths that parse but cannot be opened as a file, addresses that do not
  // parse (70000 is above the highest port, 65535) and a host that parses but cannot be found.
  const Refused refused[] = {
      {"", SATLINK_EXTRATO_E_ARGUMENT, "vazio"},
      {dir.file("nao/existe.bin"), SATLINK_EXTRATO_E_DESTINATION, "não foi possível criar"},
      {dir.file(""), SATLINK_EXTRATO_E_DESTINATION, "não é um arquivo comum"},
      {"cups:", SATLINK_EXTRATO_E_DESTINATION, "fila CUPS inválido"},
      {"impressora:porta", SATLINK_EXTRATO_E_DESTINATION, "endereço de rede inválido"},
      {"impressora:70000", SATLINK_EXTRATO_E_DESTINATION, "endereço de rede inválido"},
      {"tcp:", SATLINK_EXTRATO_E_DESTINATION, "endereço de rede inválido"},
      {"nome.invalido.example.invalid:9100", SATLINK_EXTRATO_E_DESTINATION, "endereço não encontrado"},
  };
  for (const Refused& r : refused) {
    // Refused before anything is opened when it does not parse.
    const bool parses = r.rc != SATLINK_EXTRATO_E_ARGUMENT && r.dest.find(':') == std::string::npos;
    const bool resolves_later = r.dest.find("example.invalid") != std::string::npos;
    // Read as (parses or resolves_later) ? 0 : r.rc. The check looks at the form alone:
    // "nao/existe.bin" in the scratch folder passes it and fails when sent, while "cups:" is
    // refused by both with the same code.
    EXPECT_EQ(satlink_extrato_check_destination(r.dest.c_str()), parses || resolves_later ? 0 : r.rc) << r.dest;
    EXPECT_EQ(satlink_extrato_send(bytes, data.size(), r.dest.c_str()), r.rc) << r.dest;
    EXPECT_NE(std::string(satlink_extrato_last_error()).find(r.why), std::string::npos)
        << r.dest << ": " << satlink_extrato_last_error();
  }
}

// Listens on the loopback address and returns the socket, which the caller closes. The port is
// left at 0, so the system picks a free one, and getsockname() tells which. Connections queue from
// listen() on, so a client may connect before accept() is called.
int listener(int& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 1);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A network printer's raw port gets the stream as it is, whole.
TEST(Destinations, NetworkPrinterGetsTheStream) {
  Rendered r = render(fixture::sale(SaleShape{.items = 300}), SATLINK_EXTRATO_ESCPOS);
  ASSERT_EQ(r.rc, 0);
  int port = 0;
  int s = listener(port);
  std::string got;
  std::thread printer([&] {
    int c = accept(s, nullptr, nullptr);
    char buf[8192];
    // TCP may deliver the stream in pieces of any size, so reading goes on until the sender closes
    // its end; send must therefore close the connection, or join() below would wait forever.
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(c);
  });
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(satlink_extrato_send(reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size(), where.c_str()),
            0)
      << satlink_extrato_last_error();
  // Joined before `got` is compared, as the thread writes to it without a lock.
  printer.join();
  close(s);
  EXPECT_EQ(got, r.bytes);

  // A port nobody listens on: refused at once, and said so.
  int closed_port = 0;
  // Takes a port from the system and closes its listener at once, which gives a valid number with
  // nobody behind it. The address below also uses the "tcp:" prefix, while the one above goes
  // without.
  close(listener(closed_port));
  const std::string dest = "tcp:127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(satlink_extrato_send(reinterpret_cast<const unsigned char*>("x"), 1, dest.c_str()),
            SATLINK_EXTRATO_E_DESTINATION);
  EXPECT_NE(std::string(satlink_extrato_last_error()).find("não foi possível conectar"), std::string::npos)
      << satlink_extrato_last_error();
}

// The QR content a sale of the fixture carries: its key, time, total,
// consumer and signature.
std::string sale_qr(const std::string& xml, const SaleShape& shape) {
  // The total is cut out of the XML because it changes with the number of items; 6 is the length
  // of <vCFe>. The time is the fixture's fixed one.
  const auto from = xml.find("<vCFe>") + 6;
  return shape.key + "|20261224124806|" + xml.substr(from, xml.find("</vCFe>") - from) + "|" + shape.consumer + "|" +
         shape.qr_signature;
}

// A sale of 60 items, long enough to fill pages of both papers: every code
// scans in the PNG, and the PDF's text has every item, the key and the
// column and note of the approximate taxes.
TEST(LongSale, SixtyItemsScanAndReadOnBothPapers) {
  SaleShape shape;
  shape.items = 60;
  const std::string xml = fixture::sale(shape);
  // The expected barcodes depend on the paper: the whole key on 80 mm, its two halves on 58 mm.
  for (int paper : {80, 58}) {
    SCOPED_TRACE(std::to_string(paper) + " mm");
    TempDir dir;
    Rendered png = render(xml, SATLINK_EXTRATO_PNG, paper);
    ASSERT_EQ(png.rc, 0) << png.error;
    write(dir.file("e.png"), png.bytes);
    std::set<std::string> want = {sale_qr(xml, shape)};
    for (const auto& d : barcode_digits({shape.key}, paper)) want.insert(d);
    EXPECT_EQ(scan(dir.file("e.png")), want);

    Rendered pdf = render(xml, SATLINK_EXTRATO_PDF, paper);
    ASSERT_EQ(pdf.rc, 0) << pdf.error;
    write(dir.file("e.pdf"), pdf.bytes);
    const std::string text = run("pdftotext -layout '" + dir.file("e.pdf") + "' - 2>&1");
    for (int i = 1; i <= 60; ++i) {
      char no[8];
      std::snprintf(no, sizeof no, "%03d ", i);
      // The number is padded to three digits and the code ends in its last digit, so item 7 reads
      // "007 7891000315507" and item 60 "060 7891000315500".
      EXPECT_NE(text.find(std::string(no) + "789100031550" + std::to_string(i % 10)), std::string::npos) << no;
    }
    EXPECT_NE(text.find("3526 1261 0990 0800 0141 5990"), std::string::npos);
    EXPECT_NE(text.find("(VL TR R$)*"), std::string::npos);
    EXPECT_NE(text.find("(*) Valor aproximado dos"), std::string::npos);
    EXPECT_NE(text.find("1.134,00"), std::string::npos);  // the gross total, 60 x 18,90
  }
}

// The column of approximate taxes and its note come with the value, and
// only then.
TEST(Layout, TaxColumnOnlyWhenAnItemCarriesIt) {
  // All four combinations of taxes and paper. Comparing each search with the flag tests both
  // sides: the text must be there with the taxes and absent without them.
  struct Row {
    bool item_taxes;
    int paper;
  } rows[] = {{true, 80}, {false, 80}, {true, 58}, {false, 58}};
  for (const auto& c : rows) {
    SCOPED_TRACE(std::string(c.item_taxes ? "with" : "without") + " taxes, " + std::to_string(c.paper) + " mm");
    SaleShape shape;
    shape.item_taxes = c.item_taxes;
    escpos::Printed p = printed(fixture::sale(shape), c.paper);
    // Searched in the joined lines because the heading and the note may wrap on 58 mm.
    EXPECT_EQ(joined(p).find("(VL TR R$)*") != std::string::npos, c.item_taxes) << joined(p);
    EXPECT_EQ(joined(p).find("(*) Valor aproximado dos tributos do item") != std::string::npos, c.item_taxes);
    EXPECT_TRUE(has_line(p, "VL ITEM R$"));
    // 2,10 is one item's share; the two items of the default sale add up to the 4,20 printed for
    // the whole receipt.
    EXPECT_EQ(has_line(p, "(2,10)"), c.item_taxes);
  }
}

// On 58 mm a label too long for one line wraps short of its value, which
// stays whole on the label's last line, right-aligned.
TEST(Layout, LabelsOnNarrowPaperNeverWrapTheirValues) {
  escpos::Printed p = printed(fixture::sale(), 58);
  struct Row {
    const char* last_label_words;
    const char* value;
  } rows[] = {
      {"item", "-0,49"},                    // "Total de descontos sobre item"
      {"tributos deste cupom R$", "4,20"},  // "Valor aproximado dos tributos deste cupom R$"
      {"Consumidor:", "111.222.333-96"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.value);
    bool found = false;
    for (const auto& l : p.lines) {
      // Selects lines that begin with the label's last words, that is, the last line of a wrapped
      // label.
      if (l.text.rfind(c.last_label_words, 0) != 0) continue;
      found = true;
      // True when the value ends the line: the distance from its last occurrence to the end equals
      // its own length.
      EXPECT_EQ(l.text.size() - l.text.rfind(c.value), std::strlen(c.value)) << l.text;
      EXPECT_LE(l.text.size(), 32u + 2) << l.text;  // 32 columns (an accent takes two bytes)
    }
    EXPECT_TRUE(found) << joined(p);
    for (const auto& l : p.lines) EXPECT_NE(l.text, std::string(c.value)) << "a value alone on its line";
  }
}

// The QR codes of a PNG, found by their finder patterns: the box of each
// symbol and its module, in pixels.
struct QrBox {
  // Top left corner, side and module size, all in pixels; the symbol is square, so one side is
  // enough.
  int x0, y0, size, module;
};
// Scans rows from the top and takes a row with two finder patterns as crossing the two upper
// corners of a symbol. It expects a surface with four bytes per pixel, and finds symbols one below
// another, not side by side.
std::vector<QrBox> qr_boxes(cairo_surface_t* img) {
  const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  const int stride = cairo_image_surface_get_stride(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  // Rows are `stride` bytes apart, which may be more than four times the width. The fourth byte of
  // a pixel is not a colour and is left out.
  auto dark = [&](int x, int y) {
    const unsigned char* px = data + y * stride + x * 4;
    return px[0] < 128 && px[1] < 128 && px[2] < 128;
  };
  std::vector<QrBox> found;
  for (int y = 0; y < h; ++y) {
    // Rows inside a symbol already found are skipped, otherwise the other rows of its finders
    // would report it again.
    if (std::any_of(found.begin(), found.end(), [&](const QrBox& b) { return y >= b.y0 && y < b.y0 + b.size; }))
      continue;
    // Runs of the row: a finder's middle row is dark:light:dark:light:dark as 1:1:3:1:1.
    std::vector<std::pair<int, int>> runs;  // start, length (dark and light alternate from the first dark)
    for (int x = 0; x < w;) {
      const bool d = dark(x, y);
      int e = x;
      while (e < w && dark(e, y) == d) ++e;
      // Light pixels before the first dark one are dropped, so even entries are dark and odd ones
      // light; the search below relies on this when it steps by two.
      if (d || !runs.empty()) runs.push_back({x, e - x});
      x = e;
    }
    std::vector<std::pair<int, int>> finders;  // left edge, module
    for (std::size_t i = 0; i + 4 < runs.size(); i += 2) {
      const int a = runs[i].second;
      // With modules of 3 pixels the runs are 3, 3, 9, 3, 3, together 21 pixels or 7 modules. The
      // widths must match exactly, so the code has to be drawn on whole pixels. Runs of a single
      // pixel are passed over.
      if (a >= 2 && runs[i + 1].second == a && runs[i + 2].second == 3 * a && runs[i + 3].second == a &&
          runs[i + 4].second == a)
        finders.push_back({runs[i].first, a});
    }
    // Only a row through both upper finders has two; a single match, such as one at the lower left
    // finder or by chance in other drawing, is not enough.
    if (finders.size() < 2) continue;
    const int module = finders.front().second, x0 = finders.front().first;
    // The right edge is the left edge of the last finder plus its width of 7 modules.
    const int x1 = finders.back().first + 7 * module;
    int y0 = y;
    while (y0 > 0 && dark(x0, y0 - 1)) --y0;
    found.push_back({x0, y0, x1 - x0, module});
  }
  return found;
}

// Four modules of quiet zone around every QR code: nothing drawn there,
// neither the text beside it nor the lines above and below.
TEST(Layout, QrCodesKeepFourModulesOfQuietZone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(xml_of(c), SATLINK_EXTRATO_PNG, c.paper, c.cancellation ? fixture::sale() : "");
    ASSERT_EQ(r.rc, 0) << r.error;
    TempDir dir;
    write(dir.file("e.png"), r.bytes);
    cairo_surface_t* img = cairo_image_surface_create_from_png(dir.file("e.png").c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    const auto boxes = qr_boxes(img);
    EXPECT_EQ(boxes.size(), c.cancellation ? 2u : 1u);
    const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
    const int stride = cairo_image_surface_get_stride(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    for (const QrBox& b : boxes) {
      // The zone's width in pixels, from the module as measured in the image. The loops below are
      // clipped to the image, so a zone reaching past an edge is checked as far as there are
      // pixels.
      const int q = 4 * b.module;
      int ink = 0;
      for (int y = std::max(0, b.y0 - q); y < std::min(h, b.y0 + b.size + q); ++y)
        for (int x = std::max(0, b.x0 - q); x < std::min(w, b.x0 + b.size + q); ++x) {
          if (x >= b.x0 && x < b.x0 + b.size && y >= b.y0 && y < b.y0 + b.size) continue;
          const unsigned char* px = data + y * stride + x * 4;
          // Much stricter than the 128 used to find the code: even the faint grey edge of a
          // smoothed letter counts as ink.
          if (px[0] < 250 || px[1] < 250 || px[2] < 250) ++ink;
        }
      EXPECT_EQ(ink, 0) << "ink in the quiet zone of the code at " << b.x0 << "," << b.y0;
    }
    cairo_surface_destroy(img);
  }
}

// A PNG taller than an image can be comes in pages, each within the limit
// and carrying the key and its number; the PDF of the same sale is cut
// into pages of one height, the key on each.
TEST(LongSale, PngPagesAndPdfPagesEachCarryTheKey) {
  SaleShape shape;
  shape.items = 500;
  const std::string xml = fixture::sale(shape);
  satlink_extrato_options o;
  satlink_extrato_options_init(&o);
  TempDir dir;
  int pages = 0;
  std::vector<std::string> images;
  // The number of pages is known only after the first call fills it in, so page 1 is always
  // rendered and the loop then runs up to that count.
  for (int page = 1; page == 1 || page <= pages; ++page) {
    unsigned char* out = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(satlink_extrato_render_page(xml.data(), xml.size(), nullptr, 0, &o, SATLINK_EXTRATO_PNG, page, &out, &len,
                                          &pages),
              SATLINK_EXTRATO_OK)
        << satlink_extrato_last_error();
    images.emplace_back(reinterpret_cast<char*>(out), len);
    satlink_extrato_free(out);
  }
  ASSERT_GE(pages, 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string path = dir.file("p" + std::to_string(i + 1) + ".png");
    write(path, images[i]);
    cairo_surface_t* img = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    // The same sale rendered as a single image came out 640 wide in the FiveHundredItems test;
    // splitting it into pages is what keeps the full scale.
    EXPECT_EQ(cairo_image_surface_get_width(img), 1280);  // the scale asked for, not a smaller one
    EXPECT_LE(cairo_image_surface_get_height(img), 32767);
    cairo_surface_destroy(img);
  }
  // Past the last page: refused, with the count.
  unsigned char* none = nullptr;
  std::size_t none_len = 0;
  int count = 0;
  // Even when refused, the call reports the page count, so a caller that asks too far learns the
  // real limit, and it leaves the output pointer null.
  EXPECT_EQ(satlink_extrato_render_page(xml.data(), xml.size(), nullptr, 0, &o, SATLINK_EXTRATO_PNG, pages + 1, &none,
                                        &none_len, &count),
            SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_EQ(count, pages);
  EXPECT_EQ(none, nullptr);

  Rendered pdf = render(xml, SATLINK_EXTRATO_PDF);
  ASSERT_EQ(pdf.rc, 0) << pdf.error;
  write(dir.file("e.pdf"), pdf.bytes);
  const std::string info = run("pdfinfo '" + dir.file("e.pdf") + "'");
  const auto at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  // 6 is the length of "Pages:"; atoi skips the blanks that follow it.
  const int pdf_pages = std::atoi(info.c_str() + at + 6);
  EXPECT_GT(pdf_pages, 5);
  for (int page = 1; page <= pdf_pages; ++page) {
    // Equal first and last pages limit the text to one page, so the key and "página n de m" must
    // be on each page itself and not just somewhere in the document.
    const std::string text = run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                                 dir.file("e.pdf") + "' - 2>&1");
    EXPECT_NE(text.find("CFe" + shape.key), std::string::npos) << "page " << page;
    EXPECT_NE(text.find("página " + std::to_string(page) + " de " + std::to_string(pdf_pages)), std::string::npos)
        << text;
  }
  // A short extrato stays one page as long as itself.
  Rendered brief = render(fixture::sale(), SATLINK_EXTRATO_PDF);
  write(dir.file("b.pdf"), brief.bytes);
  // The newline after the 1 keeps counts such as 10 from matching. The blanks are pdfinfo's own
  // column padding.
  EXPECT_NE(run("pdfinfo '" + dir.file("b.pdf") + "'").find("Pages:           1\n"), std::string::npos);
}

// Destinations that cannot take a job now are found before anything is
// rendered or sent; each reason in Portuguese, with the path or queue.
TEST(Destinations, ProbedBeforeAnythingIsSent) {
  TempDir dir;
  write(dir.file("existing.txt"), "x");
  struct Row {
    std::string destination;
    int rc;
    const char* says;
  } rows[] = {
      {dir.file("novo.escpos"), SATLINK_EXTRATO_OK, ""},
      {dir.file("existing.txt"), SATLINK_EXTRATO_OK, ""},
      {"/dev/null", SATLINK_EXTRATO_OK, ""},
      {"127.0.0.1:9100", SATLINK_EXTRATO_OK, ""},
      {"/dev/usb/lp9", SATLINK_EXTRATO_E_DESTINATION, "a impressora /dev/usb/lp9 não existe"},
      {"/nonexistent/dir/x.txt", SATLINK_EXTRATO_E_DESTINATION,
       "a pasta /nonexistent/dir de /nonexistent/dir/x.txt não existe"},
      {dir.file(""), SATLINK_EXTRATO_E_DESTINATION, "é uma pasta"},
      {"naoehost.invalid:9100", SATLINK_EXTRATO_E_DESTINATION, "o endereço naoehost.invalid não foi encontrado"},
      {"cups:NaoExiste", SATLINK_EXTRATO_E_DESTINATION, "fila CUPS NaoExiste: "},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.destination);
    // Every row passes the check of form, including the ones the probe then refuses; the two calls
    // answer different questions.
    EXPECT_EQ(satlink_extrato_check_destination(c.destination.c_str()), SATLINK_EXTRATO_OK);
    EXPECT_EQ(satlink_extrato_probe_destination(c.destination.c_str()), c.rc) << satlink_extrato_last_error();
    const std::string why = satlink_extrato_last_error();
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // Pieces of the system's own English messages, which must not show through in the Portuguese
    // reason.
    for (const char* english : {"No such", "not exist", "denied", "Connection", "Name or service"})
      EXPECT_EQ(why.find(english), std::string::npos) << why;
  }
  EXPECT_EQ(satlink_extrato_probe_destination(nullptr), SATLINK_EXTRATO_E_ARGUMENT);
  EXPECT_EQ(satlink_extrato_probe_destination(""), SATLINK_EXTRATO_E_ARGUMENT);
  // A folder that cannot be written (for a user other than root).
  if (geteuid() != 0) {
    const std::string ro = dir.file("ro");
    // Mode 0555 lets the folder be listed and entered but not written to. The file itself does not
    // exist, so the refusal has to come from the folder.
    mkdir(ro.c_str(), 0555);
    EXPECT_EQ(satlink_extrato_probe_destination((ro + "/x.pdf").c_str()), SATLINK_EXTRATO_E_DESTINATION);
    EXPECT_NE(std::string(satlink_extrato_last_error()).find("não aceita gravação"), std::string::npos);
  }
}

// A file that cannot be created is said in Portuguese with its path.
TEST(Destinations, SystemReasonsInPortuguese) {
  const unsigned char byte = 'x';
  // Sends without probing first: the send itself has to give the path and the reason in
  // Portuguese.
  EXPECT_EQ(satlink_extrato_send(&byte, 1, "/nonexistent/dir/x.txt"), SATLINK_EXTRATO_E_DESTINATION);
  const std::string why = satlink_extrato_last_error();
  EXPECT_NE(why.find("/nonexistent/dir/x.txt"), std::string::npos) << why;
  EXPECT_NE(why.find("não existe"), std::string::npos) << why;
  EXPECT_EQ(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
