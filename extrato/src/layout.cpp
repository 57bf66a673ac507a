// SPDX-License-Identifier: LGPL-2.1-or-later
#include "layout.h"

#include <algorithm>

#include "satlink_extrato.h"

namespace satlink::extrato {

namespace {

// Turns a parsed document into a flat list of text lines and code blocks sized for the paper,
// formatting the XML's strings on the way. lay_out sets the column count, then passes a Builder to
// sale or cancellation, which calls it section by section; each call appends to the one Layout
// behind the Builder, so the order of calls is the order on paper. Widths are counted in code
// points by columns_of, and wrap breaks what is too long. Amounts stay text throughout, and no
// total is computed here.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1234.5" -> "1.234,50": a decimal of the XML as Brazilians read it, with
// at least `min_decimals` and trailing zeros past them dropped. Anything
// that is not a plain decimal comes back unchanged.
std::string decimal(std::string_view v, std::size_t min_decimals) {
  auto dot = v.find('.');
  std::string_view whole = v.substr(0, dot), frac = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  // A sign, a second point or a missing whole part fails the digit test and sends the text back as
  // it came. "5." passes, because an empty fraction is allowed.
  if (!all_digits(whole) || (!frac.empty() && !all_digits(frac))) return std::string(v);
  std::string f(frac);
  while (f.size() > min_decimals && f.back() == '0') f.pop_back();
  // Nothing is rounded: with min_decimals 2, "5" becomes "5,00" and "1.2345" keeps its four
  // decimals; with 0, "3.0000" loses the whole fraction and prints as "3".
  f.append(f.size() < min_decimals ? min_decimals - f.size() : 0, '0');
  std::string w;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A point goes before a digit when the digits left are a multiple of three: "1234567" gets
    // them at i = 1 and i = 4. Testing i keeps "123" from starting with a point.
    if (i && (whole.size() - i) % 3 == 0) w += '.';
    w += whole[i];
  }
  return f.empty() ? w : w + "," + f;
}

std::string money(std::string_view v) { return decimal(v, 2); }

// True when a character other than "0" and "." is present, so "" and "0.00" both suppress the
// discount and surcharge lines that depend on it.
bool nonzero(std::string_view v) { return !v.empty() && v.find_first_not_of("0.") != std::string_view::npos; }

// Eleven digits are grouped 3.3.3-2 and fourteen 2.3.3/4-2; any other length, or a character that
// is not a digit, returns the text unchanged.
std::string document_id(std::string_view id) {
  std::string s(id);
  if (all_digits(s) && s.size() == 11)
    return s.substr(0, 3) + "." + s.substr(3, 3) + "." + s.substr(6, 3) + "-" + s.substr(9);
  if (all_digits(s) && s.size() == 14)
    return s.substr(0, 2) + "." + s.substr(2, 3) + "." + s.substr(5, 3) + "/" + s.substr(8, 4) + "-" + s.substr(12);
  return s;
}

std::string serial_grouped(std::string_view serial) {
  std::string s(serial);
  if (!all_digits(s) || s.size() > 9) return s;
  // Padding to nine digits makes the three substr calls below valid: "1234" prints as
  // "000.001.234".
  s.insert(0, 9 - s.size(), '0');
  return s.substr(0, 3) + "." + s.substr(3, 3) + "." + s.substr(6, 3);
}

// Needs the date and time at full length, since substr throws std::out_of_range when its start
// lies past the end of the string.
std::string date_time(const Stamp& st) {
  const std::string& d = st.date;
  const std::string& t = st.time;
  return d.substr(6, 2) + "/" + d.substr(4, 2) + "/" + d.substr(0, 4) + " - " + t.substr(0, 2) + ":" + t.substr(2, 2) +
         ":" + t.substr(4, 2);
}

std::string join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  for (auto p : parts) {
    // An empty part is skipped together with its separator, so a missing complement or district
    // leaves no doubled comma in an address.
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string address_text(const Address& a) {
  std::string cep = a.cep.size() == 8 && all_digits(a.cep) ? a.cep.substr(0, 5) + "-" + a.cep.substr(5) : a.cep;
  std::string city = join({a.city, a.uf}, " - ");
  // join takes views, so the temporary built for the CEP must live until it returns; it does,
  // being part of the same full expression.
  return join({a.street, a.number, a.complement, a.district, city, cep.empty() ? "" : "CEP " + cep}, ", ");
}

// Names of the payment codes of the CF-e layout.
std::string payment_name(std::string_view code) {
  struct Name {
    std::string_view code, name;
  };
  static constexpr Name names[] = {
      {"01", "Dinheiro"},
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
      {"19", "Programa de fidelidade, Cashback, Crédito Virtual"},
      {"90", "Sem pagamento"},
      {"99", "Outros"},
  };
  for (const Name& n : names)
    if (n.code == code) return std::string(n.name);
  // A code outside the table still prints, with the code itself in place of a name.
  return "Meio de pagamento " + std::string(code);
}

// Holds the layout and the settings by reference, so both must outlive it. The width is copied at
// construction: l.columns has to be set before a Builder is made.
class Builder {
 public:
  Builder(Layout& l, const Settings& s) : l_(l), s_(s), cols_(static_cast<std::size_t>(l.columns)) {}

  void text(std::string_view t, Align a = Align::Left, bool bold = false) {
    for (auto& line : wrap(t, cols_)) push(std::move(line), a, bold);
  }
  void center(std::string_view t, bool bold = false) { text(t, Align::Center, bold); }
  void rule(char c = '-') { push(std::string(cols_, c), Align::Left, false); }

  // A label on the left and its value on the right of the same line. A
  // label too long for the line is wrapped short of the value, so that the
  // value stays whole on the label's last line; only a value as wide as
  // the paper takes a line of its own.
  void pair(std::string_view left, std::string_view right, bool bold = false) {
    const std::size_t need = columns_of(right);
    std::vector<std::string> lines;
    // The 1 is the space kept between label and value. The second case leaves the label at least 7
    // columns. At 48 columns, "Valor aproximado dos tributos deste cupom R$" (44) with "12,34" is
    // too wide, so it wraps at 42: "R$" drops to a second line, followed by 41 spaces and the
    // value.
    if (columns_of(left) + 1 + need <= cols_) lines.emplace_back(left);
    else if (need + 8 <= cols_) lines = wrap(left, cols_ - need - 1);
    else lines = wrap(left, cols_), lines.emplace_back();
    if (lines.empty()) lines.emplace_back();
    std::string& last = lines.back();
    const std::size_t used = columns_of(last);
    // The comparison comes before the subtraction because the sizes are unsigned: a value wider
    // than the paper would otherwise ask for a huge run of spaces.
    last += std::string(cols_ > used + need ? cols_ - used - need : 0, ' ');
    last += right;
    for (auto& line : lines) push(std::move(line), Align::Left, bold);
  }

  // Column titles joined by "|", broken between titles when too wide.
  void fields(std::initializer_list<std::string_view> names) {
    std::string line;
    for (auto n : names) {
      std::string next = line.empty() ? std::string(n) : line + "|" + std::string(n);
      // A full line goes out with a trailing "|" and the title that did not fit starts the next
      // one. The eight titles with taxes take 49 columns, so they break even on 48-column paper,
      // before "VL ITEM R$".
      if (!line.empty() && columns_of(next) > cols_) {
        push(line + "|", Align::Left, false);
        next = std::string(n);
      }
      line = std::move(next);
    }
    push(line, Align::Left, false);
  }

  void barcodes(const std::string& key) {
    // 44 digits make 277 modules: on 80 mm paper one symbol of two-dot
    // modules fits; 58 mm takes two of 22 digits.
    if (l_.paper_mm >= 80) {
      add_code(Block::Kind::Barcode, key, {});
    } else {
      // Both halves need an even number of digits, since code set C encodes them in pairs. Eleven
      // pairs of 11 modules plus 35 for start, check and stop make 156 modules, or 312 of the 384
      // dots.
      add_code(Block::Kind::Barcode, key.substr(0, 22), {});
      add_code(Block::Kind::Barcode, key.substr(22), {});
    }
  }

  void qr(std::string content, std::vector<std::string> beside) {
    add_code(Block::Kind::Qr, std::move(content), std::move(beside));
  }

  void issuer(const Issuer& i) {
    if (!i.trade_name.empty()) center(i.trade_name, true);
    // The legal name is bold only when it stands in for a missing trade name.
    if (!i.legal_name.empty()) center(i.legal_name, i.trade_name.empty());
    std::string addr = address_text(i.address);
    if (!addr.empty()) center(addr);
    const std::string cnpj = "CNPJ: " + document_id(i.cnpj), ie = i.ie.empty() ? "" : "IE: " + i.ie;
    // A formatted CNPJ with its label takes 24 columns and a 12-digit IE 16, so they share a line
    // at 48 columns but not at 32. With no IE this branch is taken on both papers, and join leaves
    // out the separator.
    if (columns_of(cnpj) + 1 + columns_of(ie) <= cols_) {
      center(join({cnpj, ie}, " "));
    } else {
      center(cnpj);
      center(ie);
    }
    if (!i.im.empty()) center("IM: " + i.im);
    rule();
  }

  void title(bool test, const std::string& number) {
    // A test document carries no number of its own on paper.
    const std::string head = "EXTRATO No. " + (test ? std::string("000000") : number);
    const std::string rest = "do CUPOM FISCAL ELETRÔNICO - SAT";
    // With a six-digit number the head takes 18 columns and the rest 32: 51 with the space, so two
    // lines even at 48 columns. The rest exactly fills the narrow paper, so a longer wording would
    // wrap there.
    if (columns_of(head) + 1 + columns_of(rest) <= cols_) {
      center(head + " " + rest, true);
    } else {
      center(head, true);
      center(rest, true);
    }
  }

  void test_banner() {
    rule('>');
    center(" = T E S T E =", true);
    rule('>');
  }

  // The consumer's lines; false when nothing was printed.
  bool consumer(const Consumer& c) {
    bool any = false;
    if (!c.id.empty()) {
      const std::string label = "CPF/CNPJ do Consumidor:", id = document_id(c.id);
      // At 32 columns a CPF does not fit after the 23-column label; pair then breaks the label
      // after "do" and ends the second line with the number.
      if (columns_of(label) + 1 + columns_of(id) <= cols_) text(label + " " + id);
      else pair(label, id);  // the number whole on one line
      any = true;
    } else if (s_.show_anonymous) {
      text("CONSUMIDOR NÃO IDENTIFICADO");
      any = true;
    }
    if (!c.name.empty()) {
      text("Razão Social/Nome: " + c.name);
      any = true;
    }
    // sale draws a rule after this section only on true, so that an empty section does not leave
    // two rules in a row.
    return any;
  }

  // Makes the same choice between the id and the anonymous text as consumer does; the message
  // comes last in either case.
  std::vector<std::string> qr_beside(const Consumer& c) {
    std::vector<std::string> out;
    if (!c.id.empty()) out.push_back("Consumidor: " + document_id(c.id));
    else if (s_.show_anonymous) out.push_back("CONSUMIDOR NÃO IDENTIFICADO");
    out.push_back(s_.qr_message);
    return out;
  }

  // The unit, the time of issue, the key as digits and barcodes, and the QR
  // code when the signature for it is known.
  void stamp(const Stamp& st, const std::string& total, const Consumer& c) {
    center("SAT No. " + serial_grouped(st.serial), true);
    center(date_time(st));
    std::string groups[2];
    // Six groups go on the first line (29 columns with spaces) and five on the second (24), so
    // both fit 32 columns. The key must have its 44 digits, or substr may throw.
    for (std::size_t i = 0; i < 44; i += 4) {
      std::string& g = groups[i < 24 ? 0 : 1];
      if (!g.empty()) g += ' ';
      g += st.key.substr(i, 4);
    }
    center(groups[0]);
    center(groups[1]);
    barcodes(st.key);
    // The total and the consumer's id go into the code as the XML has them, not as formatted for
    // the printed lines.
    if (!st.qr_signature.empty()) qr(qr_content(st, total, c.id), qr_beside(c));
  }

 private:
  // Nothing is measured or wrapped here; the caller brings a line that already fits.
  void push(std::string t, Align a, bool bold) {
    Block b;
    b.line = Line{std::move(t), a, bold};
    l_.blocks.push_back(std::move(b));
  }
  void add_code(Block::Kind k, std::string data, std::vector<std::string> beside) {
    Block b;
    b.kind = k;
    b.data = std::move(data);
    b.beside = std::move(beside);
    l_.blocks.push_back(std::move(b));
  }

  Layout& l_;
  const Settings& s_;
  std::size_t cols_;
};

// Each optional section after the totals draws its own rule before its title, so one that is
// absent leaves no stray rule. The rule before the stamp is unconditional.
void sale(Builder& b, const Sale& s, const Settings& settings) {
  b.issuer(s.issuer);
  b.title(s.test, s.number);
  if (s.test) b.test_banner();
  b.rule();
  if (b.consumer(s.consumer)) b.rule();

  if (!settings.summary) {
    bool taxes = std::any_of(s.items.begin(), s.items.end(), [](const Item& i) { return !i.taxes.empty(); });
    // The column of approximate taxes, and its note, only when an item has them.
    if (taxes) b.fields({"#", "COD", "DESC", "QTD", "UN", "VL UN R$", "(VL TR R$)*", "VL ITEM R$"});
    else b.fields({"#", "COD", "DESC", "QTD", "UN", "VL UN R$", "VL ITEM R$"});
    b.rule();
    for (const Item& it : s.items) {
      std::string no = it.number;
      // The size test also keeps the unsigned subtraction from wrapping around: "7" becomes "007",
      // and "1234" stays whole.
      if (no.size() < 3) no.insert(0, 3 - no.size(), '0');
      b.text(join({no, it.code, it.description}, " "));
      // The quantity drops all its trailing zeros ("2.0000" prints as "2", "0.3450" as "0,345"),
      // while the unit value keeps at least two decimals.
      std::string detail = "    " + decimal(it.quantity, 0) + " " + it.unit + " X " + money(it.unit_value);
      if (!it.taxes.empty()) detail += " (" + money(it.taxes) + ")";
      b.pair(detail, money(it.value));
      if (nonzero(it.discount)) b.pair("    desconto sobre item", "-" + money(it.discount));
      if (nonzero(it.surcharge)) b.pair("    acréscimo sobre item", "+" + money(it.surcharge));
    }
    if (taxes) b.text("(*) Valor aproximado dos tributos do item");
    b.rule();
  }

  if (!s.gross.empty()) b.pair("Total bruto de itens", money(s.gross));
  if (nonzero(s.item_discounts)) b.pair("Total de descontos sobre item", "-" + money(s.item_discounts));
  if (nonzero(s.item_surcharges)) b.pair("Total de acréscimos sobre item", "+" + money(s.item_surcharges));
  if (nonzero(s.subtotal_discount)) b.pair("Desconto sobre subtotal", "-" + money(s.subtotal_discount));
  if (nonzero(s.subtotal_surcharge)) b.pair("Acréscimo sobre subtotal", "+" + money(s.subtotal_surcharge));
  b.pair("TOTAL R$", money(s.total), true);
  for (const Payment& p : s.payments) b.pair(payment_name(p.code), money(p.value));
  // The change line is printed even when the XML has none, as "0,00".
  b.pair("Troco R$", money(s.change.empty() ? "0.00" : s.change));

  if (!s.fisco_notes.empty()) {
    b.rule();
    b.text("OBSERVAÇÕES DO FISCO", Align::Left, true);
    for (const Note& n : s.fisco_notes) b.text(join({n.field, n.text}, ": "));
  }
  if (s.delivery) {
    b.rule();
    b.text("DADOS PARA ENTREGA", Align::Left, true);
    b.text("Endereço: " + address_text(*s.delivery));
  }
  if (!s.taxpayer_notes.empty() || !s.approximate_taxes.empty()) {
    b.rule();
    b.text("OBSERVAÇÕES DO CONTRIBUINTE", Align::Left, true);
    if (!s.taxpayer_notes.empty()) b.text(s.taxpayer_notes);
    if (!s.approximate_taxes.empty()) {
      b.pair("Valor aproximado dos tributos deste cupom R$", money(s.approximate_taxes));
      b.text("(conforme Lei Fed. 12.741/2012)");
    }
  }
  b.rule();
  b.stamp(s.stamp, s.total, s.consumer);
}

void cancellation(Builder& b, const Cancellation& c) {
  b.issuer(c.issuer);
  b.title(c.test, c.number);
  b.center("CANCELAMENTO", true);
  if (c.test) b.test_banner();
  b.rule();
  b.center("DADOS DO CUPOM FISCAL ELETRÔNICO CANCELADO", true);
  b.consumer(c.consumer);
  b.pair("TOTAL R$", money(c.total), true);
  // Both stamps get the same total and consumer, but each has its own key and signature. The
  // cancelled sale comes first, under the heading printed above it; swapping the two calls would
  // put each under the wrong heading.
  b.stamp(c.sale, c.total, c.consumer);
  b.rule();
  b.center("DADOS DO CUPOM FISCAL ELETRÔNICO DE CANCELAMENTO", true);
  b.stamp(c.own, c.total, c.consumer);
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "São" has four bytes and
// counts 3. A combining mark counts as a column of its own.
std::size_t columns_of(std::string_view t) {
  return static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fills each line with as many words as fit. At width 4, "ABCDE FG" gives "ABCD" and "E FG": the
// rest of a cut word shares its line with what follows. The width must be at least 1, because at 0
// the cutting loop would take nothing and never end.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_cols = 0;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
      --line_cols;
    }
    lines.push_back(std::move(line));
    // A moved-from string has no specified content, so it is cleared before reuse.
    line.clear();
    line_cols = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == '\r') {
      flush();
      // "\r\n" counts as one break. Blank lines inside the text are kept.
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // At a space the word is empty, and the loop over spaces below moves i on, so leading spaces
    // such as an item's indent survive.
    std::size_t end = text.find_first_of(" \n\r", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    std::size_t wc = columns_of(word);
    if (line_cols && line_cols + wc > width) flush();
    // A word longer than a line is cut at the width.
    while (wc > width) {
      std::size_t take = 0, taken = 0;
      // The inner loop takes the continuation bytes along with their first byte, so a cut never
      // splits a character.
      while (take < word.size() && taken < width - line_cols) {
        ++take;
        while (take < word.size() && (static_cast<unsigned char>(word[take]) & 0xC0) == 0x80) ++take;
        ++taken;
      }
      line.append(word.substr(0, take));
      line_cols += taken;
      flush();
      word.remove_prefix(take);
      wc -= taken;
    }
    line.append(word);
    line_cols += wc;
    i = end;
    while (i < text.size() && text[i] == ' ') {
      // Spaces past the width are dropped instead of being carried to the start of the next line.
      if (line_cols < width) {
        line += ' ';
        ++line_cols;
      }
      ++i;
    }
  }
  if (!line.empty() || lines.empty()) flush();
  // One blank line at the end is dropped, so "a\n\n" gives just "a"; empty text still gives its
  // single blank line.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string qr_message_for(int uf) {
  if (uf == SATLINK_EXTRATO_UF_CE)
    return "Consulte o QR Code pelo aplicativo da SEFAZ Ceará ou no portal do CF-e em www.sefaz.ce.gov.br";
  return "Consulte o QR Code pelo aplicativo \"De olho na nota\", disponível na AppStore (Apple) e PlayStore "
         "(Android)";
}

Layout lay_out(const Document& doc, const Settings& settings) {
  Layout l;
  l.paper_mm = settings.paper_mm;
  // Both counts give 12 dots a character over the printable widths in render.h: 576 / 48 and 384 /
  // 32.
  l.columns = settings.paper_mm >= 80 ? 48 : 32;
  l.key = doc.is_cancellation ? doc.cancellation.own.key : doc.sale.stamp.key;
  Builder b(l, settings);
  if (doc.is_cancellation) cancellation(b, doc.cancellation);
  else sale(b, doc.sale, settings);
  return l;
}

}  // namespace satlink::extrato
