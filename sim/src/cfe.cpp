// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cfe.h"

#include "layout.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace satsim::cfe {

using xml::Node;

namespace {

// Every refusal of the content carries this detail code; the message says
// what is wrong.
constexpr const char* kRejected = "1999";
// The refusal text in compute spells this limit out as 500, so the two must change together.
constexpr int kMaxItems = 500;
constexpr const char* kModel = "59";  // CF-e-SAT

Rejection reject(std::string message) { return Rejection{kRejected, "Rejeição: " + std::move(message)}; }

// Both bounds are inclusive. With min at 1 an empty string is refused, which is how a blank field
// fails in the callers.
bool all_digits(const std::string& s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The width is a minimum: pad(7, 6) gives "000007", but a longer number is not cut.
std::string pad(long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  return buf;
}

// A non-negative decimal with at most `scale` decimals, as an integer scaled
// by 10^scale. Twelve integer digits at most, so the sums below stay far from
// overflow.
bool decimal(const std::string& s, int scale, int64_t& out) {
  // With scale 2, "12.5" splits into "12" and "5", the fraction is filled up to "50", and the
  // result is 1250. An empty text, ".5", "12." and a sign are all refused, and so is "1.234"
  // because it has too many decimals. On refusal the output is left untouched.
  auto dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  if (!all_digits(whole, 1, 12) || (dot != std::string::npos && !all_digits(frac, 1, static_cast<std::size_t>(scale))))
    return false;
  frac.append(static_cast<std::size_t>(scale) - frac.size(), '0');
  out = std::stoll(whole);
  for (int i = 0; i < scale; ++i) out *= 10;
  // At scale 0 the fraction is empty and std::stoll would throw on it.
  if (scale > 0) out += std::stoll(frac);
  return true;
}

// The sign is taken off first because -5 / 100 is 0 and would lose it; -5 comes out as "-0.05".
std::string money(int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  if (cents < 0) cents = -cents;
  return sign + std::to_string(cents / 100) + "." + pad(cents % 100, 2);
}

// value * rate, scaled down by 10^shift to cents and rounded half up (or
// truncated, as indRegra T asks of an item's value). False when the product
// does not fit.
bool times(int64_t value, int64_t rate, int shift, int64_t& cents, bool truncate = false) {
  // For a base of 10.25 at 18.00 percent the call is 1025 * 1800 = 1845000 with shift 4. Adding
  // half the divisor gives 1850000, so the result is 185 cents; truncated it would be 184. Adding
  // half rounds correctly only for non-negative products, which is what the callers pass.
  int64_t product = 0;
  if (__builtin_mul_overflow(value, rate, &product)) return false;
  int64_t div = 1;
  for (int i = 0; i < shift; ++i) div *= 10;
  cents = (product + (truncate ? 0 : div / 2)) / div;
  return true;
}

// Draws from the generator held in the device state, so each call advances it and the order of
// calls decides which digits a document gets.
std::string random_digits(DeviceState& s, int n) {
  std::uniform_int_distribution<int> d(0, 9);
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + d(s.random));
  return out;
}

// The generator is seeded with the CRC of the text, so the same seed text gives the same output
// every time. The callers put a prefix such as "sig" or "qr" before the key to get different
// values from one key.
std::string pseudo_base64(std::string_view seed, std::size_t bytes) {
  std::mt19937 g(
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(seed.data()), static_cast<uInt>(seed.size()))));
  std::string raw;
  raw.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(g() & 0xFF);
  return base64_encode(raw);
}

// After 999999 the count starts again at 1, which keeps the number within the six digits the
// access key reserves for it.
int next_number(DeviceState& s) {
  s.last_number = s.last_number >= 999999 ? 1 : s.last_number + 1;
  return s.last_number;
}

// The access key: cUF, AAMM, issuer CNPJ, model, serial, nCFe, random code
// and the check digit. Returns the 44 digits.
std::string access_key(const DeviceState& s, std::time_t t, const std::string& cnpj, int number,
                       const std::string& code) {
  // The key has a fixed width, so a long serial keeps its last nine characters and a short one is
  // filled with zeros on the left.
  std::string serial = s.serial;
  serial = serial.size() >= 9 ? serial.substr(serial.size() - 9) : std::string(9 - serial.size(), '0') + serial;
  // The parts add up to 2 + 4 + 14 + 2 + 9 + 6 + 6 = 43 digits, the exact length
  // access_key_check_digit accepts. The CNPJ must therefore already be 14 digits. From a timestamp
  // starting with 202503 the substr takes "2503".
  std::string key = pad(s.uf % 100, 2) + timestamp(t).substr(2, 4) + cnpj + kModel + serial + pad(number, 6) + code;
  return key + static_cast<char>('0' + access_key_check_digit(key));
}

Node signature(const DeviceState& s, const std::string& key, const std::string& content) {
  // The device's signature is simulated: the values look like the real ones
  // but no cryptography is involved.
  Node sig("Signature");
  sig.set_attr("xmlns", "http://www.w3.org/2000/09/xmldsig#");
  Node& info = sig.add("SignedInfo");
  info.add("CanonicalizationMethod").set_attr("Algorithm", "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
  info.add("SignatureMethod").set_attr("Algorithm", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  Node& ref = info.add("Reference");
  // Points at the Id attribute of infCFe, which both callers set to "CFe" plus the same key.
  ref.set_attr("URI", "#CFe" + key);
  Node& transforms = ref.add("Transforms");
  transforms.add("Transform").set_attr("Algorithm", "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
  transforms.add("Transform").set_attr("Algorithm", "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
  ref.add("DigestMethod").set_attr("Algorithm", "http://www.w3.org/2001/04/xmlenc#sha256");
  // Depends on the serialized content, so infCFe must be complete before this is called; a later
  // change would leave the digest belonging to other text.
  ref.add("DigestValue", pseudo_base64(content, 32));
  sig.add("SignatureValue", pseudo_base64("sig" + key, 256));
  // Seeded by the serial alone, so all documents of one device carry the same certificate.
  sig.add("KeyInfo").add("X509Data").add("X509Certificate", pseudo_base64("cert" + s.serial, 720));
  return sig;
}

// The issuer as the device knows it from its registration.
Node issuer(const Node& given) {
  // Fields listed in the order array are taken from the sale when present. Missing name, trade
  // name, address and tax regime get made-up values, while a missing CNPJ, IE, IM or ISSQN field
  // is simply left out.
  Node emit("emit");
  static constexpr std::string_view order[] = {"CNPJ", "xNome",    "xFant",         "enderEmit",  "IE",
                                               "IM",   "cRegTrib", "cRegTribISSQN", "indRatISSQN"};
  for (auto name : order) {
    if (const Node* c = given.child(name)) {
      emit.children.push_back(*c);
    } else if (name == "xNome") {
      emit.add("xNome", "CONTRIBUINTE SIMULADO LTDA");
    } else if (name == "xFant") {
      emit.add("xFant", "LOJA SIMULADA");
    } else if (name == "enderEmit") {
      Node& a = emit.add("enderEmit");
      a.add("xLgr", "RUA DO SIMULADOR");
      a.add("nro", "100");
      a.add("xBairro", "CENTRO");
      a.add("xMun", "SAO PAULO");
      a.add("CEP", "01001000");
    } else if (name == "cRegTrib") {
      emit.add("cRegTrib", "3");
    }
  }
  // Children the array does not name are appended at the end, so nothing unknown that the sender
  // supplied is lost.
  for (const auto& c : given.children)
    if (std::find(std::begin(order), std::end(order), c.name) == std::end(order)) emit.children.push_back(c);
  return emit;
}

// Amounts are in cents. The det pointer refers into the children of infCFe, so that vector must
// not grow or shrink while the items are still in use.
struct Item {
  Node* det = nullptr;
  bool issqn = false;  // a service: ISSQN instead of ICMS
  int64_t vprod = 0, vdesc = 0, voutro = 0, vitem = 0, rat_desc = 0, rat_acr = 0;
};

// Computes the value of every item and the taxes with a rate, writes them
// into the items, and sums them up.
// ICMSTot sums the goods, ISSQNtot the services; vCFe both.
struct Totals {
  // All sums are in cents. The first three cover goods only, whereas vitems covers goods and
  // services and is the base for vcfe and for sharing the subtotal's discount.
  int64_t vprod = 0, vdesc = 0, voutro = 0, vitems = 0, vicms = 0, vpis = 0, vcofins = 0, lei12741 = 0;
  bool has_lei12741 = false;
  bool has_issqn = false;
  int64_t iss_base = 0, iss = 0, iss_pis = 0, iss_cofins = 0;
  int64_t desc_subtot = 0, acres_subtot = 0, vcfe = 0;
};

// An absent element counts as zero and succeeds; only an element whose text is not a valid amount
// fails and sets the error.
bool optional_money(const Node& parent, std::string_view name, int64_t& out, std::string& error) {
  out = 0;
  const Node* c = parent.child(name);
  if (!c) return true;
  if (!decimal(c->text, 2, out)) {
    error = "valor inválido em " + std::string(name) + " (" + c->text + ")";
    return false;
  }
  return true;
}

// Tax of one item: a rate over the item's base (ICMS) or the group's own base
// (PIS, COFINS), written into the group.
bool item_taxes(Node& tax, int64_t base, bool issqn, Totals& t, std::string& error) {
  // Both the deduction and the rate must be valid decimals here, so an empty one refuses the sale
  // instead of counting as zero.
  if (Node* iss = tax.child("ISSQN")) {
    // The service's base is its value less the deduction.
    int64_t deduction = 0, rate = 0, v = 0;
    if (!decimal(iss->child_text("vDeducISSQN"), 2, deduction) || !decimal(iss->child_text("vAliq"), 2, rate)) {
      error = "dedução ou alíquota de ISSQN inválida";
      return false;
    }
    const int64_t bc = base - deduction;
    if (bc < 0) {
      error = "dedução de ISSQN maior que o valor do item";
      return false;
    }
    // Cents times a percentage with 2 decimals needs shift 4: 100.00 at 5.00 percent is 10000 *
    // 500 / 10000 = 500 cents.
    if (!times(bc, rate, 4, v)) {
      error = "valor de ISSQN fora do limite";
      return false;
    }
    iss->put("vBC", money(bc), {"vDeducISSQN"});
    iss->put("vISSQN", money(v), {"vAliq"});
    t.iss_base += bc;
    t.iss += v;
  }
  // The first child is the tax situation group that holds the fields. A group without pICMS is
  // left as it came and adds nothing to the total.
  if (Node* icms = tax.child("ICMS"); icms && !icms->children.empty()) {
    Node& g = icms->children.front();
    if (const Node* p = g.child("pICMS")) {
      int64_t rate = 0;
      if (!decimal(p->text, 2, rate)) {
        error = "alíquota de ICMS inválida (" + p->text + ")";
        return false;
      }
      int64_t v = 0;
      if (!times(base, rate, 4, v)) {  // cents * percentage with 2 decimals
        error = "valor de ICMS fora do limite";
        return false;
      }
      g.put("vICMS", money(v), {"pICMS"});
      t.vicms += v;
    }
  }
  // The member pointer names the total to add to, so one loop serves both taxes and a service's
  // amounts go to the ISSQN sums instead of the goods' ones.
  struct Group {
    const char* name;
    const char* rate;
    const char* value;
    int64_t Totals::*sum;
  };
  for (const Group& grp : {Group{"PIS", "pPIS", "vPIS", issqn ? &Totals::iss_pis : &Totals::vpis},
                           Group{"COFINS", "pCOFINS", "vCOFINS", issqn ? &Totals::iss_cofins : &Totals::vcofins}}) {
    Node* outer = tax.child(grp.name);
    if (!outer || outer->children.empty()) continue;
    Node& g = outer->children.front();
    int64_t v = 0;
    // A group is charged either by value or by quantity, and the value form wins if both are
    // present. Here the rate is a fraction, not a percentage: a base of 100.00 at 0.0165 is 10000
    // * 165 / 10000 = 165 cents.
    if (g.has("vBC") && g.has(grp.rate)) {
      int64_t bc = 0, rate = 0;
      if (!decimal(g.child_text("vBC"), 2, bc) || !decimal(g.child_text(grp.rate), 4, rate)) {
        error = std::string("base ou alíquota de ") + grp.name + " inválida";
        return false;
      }
      if (!times(bc, rate, 4, v)) {  // cents * a fraction with 4 decimals
        error = std::string("valor de ") + grp.name + " fora do limite";
        return false;
      }
    } else if (g.has("qBCProd") && g.has("vAliqProd")) {
      int64_t q = 0, rate = 0;
      if (!decimal(g.child_text("qBCProd"), 4, q) || !decimal(g.child_text("vAliqProd"), 4, rate)) {
        error = std::string("quantidade ou alíquota de ") + grp.name + " inválida";
        return false;
      }
      // Both factors carry 4 decimals, so the product has 8, and dropping 6 leaves cents: 2.0000
      // units at 0.5000 each is 20000 * 5000 / 1000000 = 100 cents.
      if (!times(q, rate, 6, v)) {  // 4 + 4 decimals, in reais
        error = std::string("valor de ") + grp.name + " fora do limite";
        return false;
      }
    } else {
      // A group with neither form, such as an exempt one, gets no value and leaves the sum
      // unchanged.
      continue;
    }
    g.put(grp.value, money(v), {grp.rate, "vAliqProd"});
    t.*grp.sum += v;
  }
  return true;
}

bool compute(Node& inf, std::vector<Item>& items, Totals& t, std::string& error) {
  // The work takes two passes. The first checks each item and sums the values; only then is the
  // subtotal's discount or surcharge shared, and the second pass computes the taxes on the
  // adjusted values. A failure in the second pass can leave the document partly filled, so the
  // caller passes a copy.
  for (auto& c : inf.children)
    if (c.name == "det") items.push_back(Item{&c});
  if (items.empty()) {
    error = "CF-e sem itens (det)";
    return false;
  }
  if (items.size() > kMaxItems) {
    error = "CF-e com mais de 500 itens";
    return false;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    // The text must equal the position exactly, counting from 1, so a gap, a repeated number or a
    // leading zero as in "01" is refused.
    const std::string* n = it.det->attr("nItem");
    if (!n || *n != std::to_string(i + 1)) {
      error = "numeração dos itens (nItem) fora de sequência no item " + std::to_string(i + 1);
      return false;
    }
    Node* prod = it.det->child("prod");
    if (!prod) {
      error = "item " + *n + " sem prod";
      return false;
    }
    for (auto required : {"cProd", "xProd", "qCom", "vUnCom"})
      if (prod->child_text(required).empty()) {
        error = "item " + *n + " sem " + required;
        return false;
      }
    int64_t q = 0, unit = 0;
    // A zero quantity is refused, while a zero unit price is allowed and gives an item worth
    // nothing.
    if (!decimal(prod->child_text("qCom"), 4, q) || q == 0) {
      error = "quantidade inválida no item " + *n + " (" + prod->child_text("qCom") + ")";
      return false;
    }
    if (!decimal(prod->child_text("vUnCom"), 3, unit)) {
      error = "valor unitário inválido no item " + *n + " (" + prod->child_text("vUnCom") + ")";
      return false;
    }
    // indRegra A rounds the item's value to the cent, T truncates it.
    const bool truncate = prod->child_text("indRegra") == "T";
    // With 1.5000 units at 3.333 the product is 15000 * 3333 = 49995000, or 499.95 cents: rounding
    // gives 500 and truncation 499.
    if (!times(q, unit, 5, it.vprod, truncate)) {  // 4 + 3 decimals, in reais
      error = "valor do item " + *n + " fora do limite";
      return false;
    }
    if (!optional_money(*prod, "vDesc", it.vdesc, error) || !optional_money(*prod, "vOutro", it.voutro, error))
      return false;
    // A discount equal to the value plus the other charges is accepted and leaves the item at
    // zero; only a negative result is refused below.
    it.vitem = it.vprod - it.vdesc + it.voutro;
    if (it.vitem < 0) {
      error = "desconto maior que o valor do item " + *n;
      return false;
    }
    const Node* tax = it.det->child("imposto");
    it.issqn = tax && tax->has("ISSQN");
    // A service still counts in vitems but stays out of the goods' sums, which end up in ICMSTot.
    if (it.issqn) {
      t.has_issqn = true;
    } else {
      t.vprod += it.vprod;
      t.vdesc += it.vdesc;
      t.voutro += it.voutro;
    }
    t.vitems += it.vitem;
    if (const Node* l = it.det->child("vItem12741")) {
      int64_t v = 0;
      if (!decimal(l->text, 2, v)) {
        error = "vItem12741 inválido no item " + *n;
        return false;
      }
      t.lei12741 += v;
      // Records that the element was present, so a sum of zero is still written to the totals.
      t.has_lei12741 = true;
    }
  }

  if (const Node* total = inf.child("total"); total && total->child("DescAcrEntr")) {
    const Node& da = *total->child("DescAcrEntr");
    if (!optional_money(da, "vDescSubtot", t.desc_subtot, error) ||
        !optional_money(da, "vAcresSubtot", t.acres_subtot, error))
      return false;
    if (t.desc_subtot && t.acres_subtot) {
      error = "desconto e acréscimo sobre o subtotal ao mesmo tempo";
      return false;
    }
    // Together with the rule against having both, this keeps vcfe from going below zero. A
    // discount equal to the whole subtotal is accepted.
    if (t.desc_subtot > t.vitems) {
      error = "desconto sobre o subtotal maior que o subtotal";
      return false;
    }
  }
  t.vcfe = t.vitems - t.desc_subtot + t.acres_subtot;

  // The subtotal's discount or surcharge is shared among the items in
  // proportion to their value; the last item takes what rounding leaves.
  for (int64_t Item::*share : {&Item::rat_desc, &Item::rat_acr}) {
    int64_t whole = share == &Item::rat_desc ? t.desc_subtot : t.acres_subtot;
    // Items that are all worth zero give nothing to share in proportion to, and the division below
    // would have a zero divisor.
    if (!whole || !t.vitems) continue;
    int64_t given = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A discount of 100 cents over three items of 333 each gives 33, 33 and 34. The cast drops
      // fractions, so the earlier parts do not exceed their exact share and the shares add up to
      // the whole. The product is taken in long double because two large int64_t amounts could
      // overflow.
      int64_t part = i + 1 == items.size()
                         ? whole - given
                         : static_cast<int64_t>(static_cast<long double>(whole) * items[i].vitem / t.vitems);
      items[i].*share = part;
      given += part;
    }
  }

  for (Item& it : items) {
    Node& prod = *it.det->child("prod");
    prod.put("vProd", money(it.vprod), {"vUnCom"});
    prod.put("vItem", money(it.vitem), {"vUnCom", "vProd", "indRegra", "vDesc", "vOutro"});
    // A zero share writes no element, so an item without one looks the same as in a sale with no
    // subtotal discount.
    if (it.rat_desc) prod.put("vRatDesc", money(it.rat_desc), {"vItem"});
    if (it.rat_acr) prod.put("vRatAcr", money(it.rat_acr), {"vItem", "vRatDesc"});
    if (Node* tax = it.det->child("imposto"))
      if (!item_taxes(*tax, it.vitem - it.rat_desc + it.rat_acr, it.issqn, t, error)) return false;
  }
  return true;
}

// The totals are rebuilt from the computed sums, so what the sender put there is dropped, apart
// from the subtotal adjustment and, under a condition below, the vCFeLei12741 amount.
Node totals_node(const Node* given, const Totals& t) {
  Node total("total");
  Node& icms = total.add("ICMSTot");
  icms.add("vICMS", money(t.vicms));
  icms.add("vProd", money(t.vprod));
  icms.add("vDesc", money(t.vdesc));
  icms.add("vPIS", money(t.vpis));
  icms.add("vCOFINS", money(t.vcofins));
  icms.add("vPISST", "0.00");
  icms.add("vCOFINSST", "0.00");
  icms.add("vOutro", money(t.voutro));
  total.add("vCFe", money(t.vcfe));
  if (t.has_issqn) {
    Node& iss = total.add("ISSQNtot");
    iss.add("vBC", money(t.iss_base));
    iss.add("vISS", money(t.iss));
    iss.add("vPIS", money(t.iss_pis));
    iss.add("vCOFINS", money(t.iss_cofins));
    iss.add("vPISST", "0.00");
    iss.add("vCOFINSST", "0.00");
  }
  if (given && given->child("DescAcrEntr")) total.children.push_back(*given->child("DescAcrEntr"));
  // The sum over the items takes precedence; the sender's own figure is copied only when no item
  // carried vItem12741.
  if (t.has_lei12741) total.add("vCFeLei12741", money(t.lei12741));
  else if (given && given->child("vCFeLei12741")) total.children.push_back(*given->child("vCFeLei12741"));
  return total;
}

// What the device writes into every document it issues: a fresh number
// and random code, the access key they make, the time of issue.
struct Emission {
  std::string stamp;
  int number;
  std::string code;
  std::string key;
  std::string qr;
};

Emission emission(DeviceState& s, std::time_t t, const std::string& cnpj, int number) {
  // The order matters: the random code is drawn first because the key contains it, and the QR
  // value is derived from the finished key. The stamp and the key come from the same time, so the
  // month in both agrees.
  Emission e{timestamp(t), number, random_digits(s, 6), "", ""};
  e.key = access_key(s, t, cnpj, number, e.code);
  e.qr = pseudo_base64("qr" + e.key, 256);
  return e;
}

// The ide group of an issued document.
void fill_ide(Node& ide, const DeviceState& s, const Emission& e, const std::string& sw_cnpj,
              const std::string& sign_ac, const std::string& caixa) {
  ide.add("cUF", pad(s.uf, 2));
  ide.add("cNF", e.code);
  ide.add("mod", kModel);
  ide.add("nserieSAT", s.serial);
  ide.add("nCFe", pad(e.number, 6));
  // The stamp is 14 characters long: the first eight are the date and the last six the time.
  ide.add("dEmi", e.stamp.substr(0, 8));
  ide.add("hEmi", e.stamp.substr(8, 6));
  // The key has 44 digits, so index 43 is its last one, the check digit.
  ide.add("cDV", e.key.substr(43, 1));
  ide.add("tpAmb", "2");  // a simulator issues nothing of fiscal value
  ide.add("CNPJ", sw_cnpj);
  ide.add("signAC", sign_ac);
  ide.add("assinaturaQRCODE", e.qr);
  ide.add("numeroCaixa", caixa);
}

// The issued document as the device keeps it.
Issued issued(const Emission& e, std::time_t t, std::string xml, std::string total, std::string cpf_cnpj) {
  Issued out;
  out.ok = true;
  // The stored key has the "CFe" prefix, unlike the bare digits in the Emission.
  // issue_cancellation compares chCanc with this prefixed form.
  out.doc.key = "CFe" + e.key;
  out.doc.number = e.number;
  out.doc.xml = std::move(xml);
  out.doc.timestamp = e.stamp;
  out.doc.issued_at = t;
  out.doc.total = std::move(total);
  out.doc.cpf_cnpj = std::move(cpf_cnpj);
  out.doc.qr_signature = e.qr;
  return out;
}

}  // namespace

std::time_t now(const DeviceState& state) {
  // A clock function in the state replaces the system time entirely; the offset applies only when
  // there is none.
  return state.clock ? state.clock() : static_cast<std::time_t>(std::time(nullptr) + state.clock_offset);
}

std::string timestamp(std::time_t t) {
  std::tm tm{};
  // Uses the local time zone of the process, so dates in the documents and the month in the key
  // follow that setting.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

bool valid_cnpj(const std::string& cnpj) { return layout::valid_cnpj(cnpj); }

std::string document_version(const DeviceState& s) {
  // VER_LAYOUT "00.08" is the version "0.08" documents carry.
  const std::string& v = s.layout_version;
  // Only a five-character version with a leading zero loses its first character; one such as
  // "10.00" is returned unchanged.
  return v.size() == 5 && v[0] == '0' ? v.substr(1) : v;
}

Issued issue_sale(DeviceState& s, const Node& sale, bool test) {
  // All checks come before a number is drawn, so a refused sale leaves no gap in the sequence and
  // does not advance the random generator. The values and taxes are computed on the way because
  // the payment check needs the total.
  Issued out;
  auto fail = [&](std::string why) {
    out.rejection = reject(std::move(why));
    return out;
  };
  if (sale.name != "CFe" || !sale.child("infCFe")) return fail("o documento não é um CF-e (CFe/infCFe)");
  // compute and the steps after it write into this copy, so the caller's sale stays as it was,
  // even on a refusal halfway through.
  Node cfe = sale;
  Node& inf = *cfe.child("infCFe");
  if (inf.attr("Id")) return fail("venda já traz a chave de acesso (Id)");
  if (auto refused = layout::check_sale(sale)) {
    out.rejection = Rejection{refused->cccc, refused->message};
    return out;
  }

  // This pointer, like emit and pgto below, refers into the children of inf. It holds only until
  // those children are replaced further down.
  const Node* ide = inf.child("ide");
  if (!ide) return fail("grupo ide ausente");
  std::string sw_cnpj = ide->child_text("CNPJ");
  if (!valid_cnpj(sw_cnpj)) return fail("CNPJ da software house inválido (" + sw_cnpj + ")");
  if (ide->child_text("signAC").empty()) return fail("assinatura do AC (signAC) ausente");
  std::string caixa = ide->child_text("numeroCaixa");
  if (!all_digits(caixa, 1, 3)) return fail("número do caixa inválido (" + caixa + ")");

  const Node* emit = inf.child("emit");
  if (!emit) return fail("grupo emit ausente");
  std::string cnpj = emit->child_text("CNPJ");
  if (!valid_cnpj(cnpj)) return fail("CNPJ do emitente inválido (" + cnpj + ")");
  // A unit issues only for the taxpayer it was activated for, so even a valid CNPJ is refused when
  // it is a different one.
  if (cnpj != s.cnpj) return fail("CNPJ do emitente (" + cnpj + ") difere do CNPJ de ativação do SAT (" + s.cnpj + ")");
  if (emit->child_text("IE").empty()) return fail("IE do emitente ausente");

  std::vector<Item> items;
  Totals totals;
  std::string error;
  // Besides checking, this writes the item values and taxes into inf, so it must run before the
  // document is serialized.
  if (!compute(inf, items, totals, error)) return fail(error);

  const Node* pgto = inf.child("pgto");
  if (!pgto || pgto->all("MP").empty()) return fail("grupo de pagamento (pgto/MP) ausente");
  int64_t paid = 0;
  for (const Node* mp : pgto->all("MP")) {
    int64_t v = 0;
    if (!decimal(mp->child_text("vMP"), 2, v))
      return fail("valor de pagamento inválido (" + mp->child_text("vMP") + ")");
    // Several payments add up, and together they must cover the total; what exceeds it is returned
    // as change in vTroco.
    paid += v;
  }
  if (paid < totals.vcfe)
    return fail("valor dos pagamentos (" + money(paid) + ") inferior ao total do CF-e (" + money(totals.vcfe) + ")");

  // All checks passed: the device fills its fields.
  std::time_t t = now(s);
  // A test counts on its own counter, so it does not use up numbers of the real sequence.
  const Emission e = emission(s, t, cnpj, test ? ++s.test_number : next_number(s));
  const std::string& key = e.key;

  // The document is in the unit's own layout, whichever it was sent in.
  std::vector<std::pair<std::string, std::string>> attrs = {{"Id", "CFe" + key}, {"versao", document_version(s)}};
  for (const auto& a : inf.attrs)
    if (a.first != "Id" && a.first != "versao" && a.first != "versaoSB") attrs.push_back(a);
  // The sender's Id and version attributes were left out of the copy above, which prevents
  // duplicates; its other attributes are kept.
  attrs.emplace_back("versaoSB", "010000");
  inf.attrs = std::move(attrs);

  // The replacements are built in full before the loop below, because ide, emit and pgto point at
  // the very nodes it overwrites.
  Node new_ide("ide");
  fill_ide(new_ide, s, e, sw_cnpj, ide->child_text("signAC"), caixa);
  Node new_emit = issuer(*emit);
  Node new_total = totals_node(inf.child("total"), totals);
  Node new_pgto = *pgto;
  // Cannot be negative, since a payment below the total was refused earlier. An exact payment
  // gives "0.00".
  new_pgto.put("vTroco", money(paid - totals.vcfe), {"MP"});

  // Assigning in place keeps the order of the groups and does not move the vector's elements.
  for (auto& c : inf.children) {
    if (c.name == "ide") c = new_ide;
    else if (c.name == "emit") c = new_emit;
    else if (c.name == "total") c = new_total;
    else if (c.name == "pgto") c = new_pgto;
  }
  // A sender may omit the total. It then goes just before pgto, which is known to exist by now.
  // The insertion can move the children, so the earlier pointers into them must not be used from
  // here on.
  if (!inf.child("total")) {
    auto at = std::find_if(inf.children.begin(), inf.children.end(), [](const Node& c) { return c.name == "pgto"; });
    inf.children.insert(at, new_total);
  }
  // The issued document has a dest group even without an identified buyer; an empty one is placed
  // right after emit.
  if (!inf.child("dest")) {
    auto at = std::find_if(inf.children.begin(), inf.children.end(), [](const Node& c) { return c.name == "emit"; });
    inf.children.insert(at + 1, Node("dest"));
  }
  cfe.children.erase(std::remove_if(cfe.children.begin(), cfe.children.end(),
                                    [](const Node& c) { return c.name == "Signature"; }),
                     cfe.children.end());
  // Looked up again because the insertions may have moved it. A CPF is preferred to a CNPJ.
  const Node* dest = inf.child("dest");
  std::string cpf_cnpj = dest->has("CPF") ? dest->child_text("CPF") : dest->child_text("CNPJ");
  // Runs last, when infCFe holds all its fields, because the digest is made from its serialized
  // text.
  Node sig = signature(s, key, xml::serialize(inf));
  cfe.children.push_back(std::move(sig));  // `inf` and `dest` are not used after this
  return issued(e, t, xml::serialize(cfe), money(totals.vcfe), std::move(cpf_cnpj));
}

Issued issue_cancellation(DeviceState& s, const Document& sale, const Node& request) {
  Issued out;
  auto fail = [&](std::string why) {
    out.rejection = reject(std::move(why));
    return out;
  };
  if (request.name != "CFeCanc" || !request.child("infCFe"))
    return fail("o documento não é um CF-e de cancelamento (CFeCanc/infCFe)");
  if (auto refused = layout::check_cancellation(request)) {
    out.rejection = Rejection{refused->cccc, refused->message};
    return out;
  }
  const Node& inf_in = *request.child("infCFe");
  // chCanc may be absent, but when given it must equal the stored key, prefix included.
  if (const std::string* ch = inf_in.attr("chCanc"); ch && *ch != sale.key)
    return fail("chave do CF-e a cancelar (chCanc " + *ch + ") difere da chave informada");
  const Node* ide_in = inf_in.child("ide");
  if (!ide_in) return fail("grupo ide ausente");
  if (!valid_cnpj(ide_in->child_text("CNPJ")))
    return fail("CNPJ da software house inválido (" + ide_in->child_text("CNPJ") + ")");
  if (ide_in->child_text("signAC").empty()) return fail("assinatura do AC (signAC) ausente");

  // A sale can be cancelled within 30 minutes of its issue.
  std::time_t t = now(s);
  // The limit itself still passes: 1800 seconds after issue is accepted and 1801 is refused. The
  // time comes from now, so a simulated clock or offset applies here too.
  if (t - sale.issued_at > 30 * 60) return fail("prazo de 30 minutos para o cancelamento esgotado");

  // The sale as the device issued it (a test may have put anything there).
  Node original;
  // Receives the parser's message, which is not reported; the caller gets one general refusal for
  // unreadable text and for missing groups alike.
  std::string ignored;
  const Node* found_inf = xml::parse(sale.xml, original, ignored) ? original.child("infCFe") : nullptr;
  if (!found_inf || !found_inf->child("ide") || !found_inf->child("emit"))
    return fail("o CF-e de venda guardado no SAT está ilegível");
  const Node& sale_inf = *found_inf;
  const Node& sale_ide = *sale_inf.child("ide");
  std::string cnpj = sale_inf.child("emit")->child_text("CNPJ");
  // The access key needs exactly 14 characters here, or it would not reach the 43 digits its check
  // digit is computed over.
  if (cnpj.size() != 14) return fail("o CF-e de venda guardado no SAT está ilegível");

  // A cancellation takes its number from the same sequence as real sales, and only after the last
  // check, so a refusal does not use one up.
  const Emission e = emission(s, t, cnpj, next_number(s));
  const std::string& key = e.key;

  Node canc("CFeCanc");
  Node& inf = canc.add("infCFe");
  inf.set_attr("Id", "CFe" + key);
  inf.set_attr("chCanc", sale.key);
  // The cancellation follows the version of the stored sale, with "0.07" as the fallback when the
  // sale has none.
  inf.set_attr("versao", sale_inf.attr("versao") ? *sale_inf.attr("versao") : "0.07");
  // These two are the sale's date and time. The cancellation's own go into its ide group, from the
  // new stamp.
  inf.add("dEmi", sale_ide.child_text("dEmi"));
  inf.add("hEmi", sale_ide.child_text("hEmi"));
  Node& ide = inf.add("ide");
  // The software house's CNPJ and signAC come from the request, while a missing till number is
  // taken from the sale.
  fill_ide(ide, s, e, ide_in->child_text("CNPJ"), ide_in->child_text("signAC"),
           ide_in->has("numeroCaixa") ? ide_in->child_text("numeroCaixa") : sale_ide.child_text("numeroCaixa"));
  // Issuer, buyer and total come from the stored sale and not from the request, so the
  // cancellation cannot contradict what was issued.
  inf.children.push_back(*sale_inf.child("emit"));
  inf.children.push_back(sale_inf.has("dest") ? *sale_inf.child("dest") : Node("dest"));
  inf.add("total").add("vCFe", sale.total);
  inf.children.push_back(inf_in.has("infAdic") ? *inf_in.child("infAdic") : Node("infAdic"));
  // The digest covers infCFe as it stands here, so further children must be added above this line.
  Node sig = signature(s, key, xml::serialize(inf));
  canc.children.push_back(std::move(sig));  // `inf` is not used after this
  return issued(e, t, xml::serialize(canc), sale.total, sale.cpf_cnpj);
}

}  // namespace satsim::cfe

namespace satsim {

int access_key_check_digit(std::string_view first43) {
  // Returns -1 for a wrong length or a non-digit, which no valid check digit can be.
  if (first43.size() != 43) return -1;
  // Weights run from 2 to 9 and start over, beginning at the rightmost digit. For 42 zeros
  // followed by a 5 the sum is 5 * 2 = 10, and 11 - 10 gives the digit 1.
  int sum = 0, weight = 2;
  for (auto it = first43.rbegin(); it != first43.rend(); ++it) {
    if (!std::isdigit(static_cast<unsigned char>(*it))) return -1;
    sum += (*it - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  int dv = 11 - sum % 11;
  // Remainders 0 and 1 give 11 and 10, which do not fit in one digit, so both become 0.
  return dv >= 10 ? 0 : dv;
}

}  // namespace satsim
