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

using layout::Rule;

// Turns a sale or cancellation request, given as an XML tree, into an issued CF-e or a rejection
// with code and message. For a sale, the layout and issuer are checked first, then item values,
// shares and taxes are worked out in whole cents, then payment and clock are checked. Only after
// that are a number, random digits and an access key drawn and the device's fields filled in. A
// cancellation keeps the same order and copies issuer, consumer and total from the stored sale.
// Number and random generator live in DeviceState, so a check placed after the draw would use up a
// number on a refusal.
constexpr int kMaxItems = 500;
constexpr const char* kModel = "59";  // CF-e-SAT
// In seconds: 1800.
constexpr std::time_t kCancelWindow = 30 * 60;

// A rule of the table broken, and where.
Rejection rule(Rule r, const std::string& where) {
  layout::Refusal f = layout::refusal(r, where);
  return Rejection{std::move(f.cccc), std::move(f.message)};
}

// Both bounds are inclusive. The cast is needed because isdigit is undefined for negative char
// values.
bool all_digits(const std::string& s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The width is a minimum: 7 at width 6 gives "000007", but a longer number is not cut, so callers
// that need a fixed length must keep the value in range.
std::string pad(long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  return buf;
}

// A non-negative decimal with at most `scale` decimals, as an integer scaled
// by 10^scale. Twelve integer digits at most, so the sums below stay far from
// overflow.
bool decimal(const std::string& s, int scale, int64_t& out) {
  // Without a dot, substr(0, npos) takes the whole text.
  auto dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  // Digits are required on both sides of a dot, so ".5", "5." and "-1" are refused, and so is
  // "1.234" at scale 2. out stays untouched then.
  if (!all_digits(whole, 1, 12) || (dot != std::string::npos && !all_digits(frac, 1, static_cast<std::size_t>(scale))))
    return false;
  // Missing decimals are filled with zeros: "1.5" at scale 2 makes frac "50" and the result 1 *
  // 100 + 50 = 150.
  frac.append(static_cast<std::size_t>(scale) - frac.size(), '0');
  out = std::stoll(whole);
  for (int i = 0; i < scale; ++i) out *= 10;
  if (scale > 0) out += std::stoll(frac);
  return true;
}

// The sign is taken off first because the remainder of a negative number is negative: -5 gives
// "-0.05".
std::string money(int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  if (cents < 0) cents = -cents;
  return sign + std::to_string(cents / 100) + "." + pad(cents % 100, 2);
}

// value * rate, scaled down by 10^shift to cents and rounded half up (or
// truncated, as indRegra T asks of an item's value). False when the product
// does not fit.
bool times(int64_t value, int64_t rate, int shift, int64_t& cents, bool truncate = false) {
  // The product is checked before use, so a huge price or quantity leads to a rejection instead of
  // a wrapped amount.
  int64_t product = 0;
  if (__builtin_mul_overflow(value, rate, &product)) return false;
  int64_t div = 1;
  for (int i = 0; i < shift; ++i) div *= 10;
  // Adding half the divisor rounds half up for products that are not negative. With shift 4, a
  // product of 15000 gives (15000 + 5000) / 10000 = 2, or 1 when truncated.
  cents = (product + (truncate ? 0 : div / 2)) / div;
  return true;
}

// Draws from the state's generator, so a fixed seed repeats the digits, and each call moves the
// generator on.
std::string random_digits(DeviceState& s, int n) {
  std::uniform_int_distribution<int> d(0, 9);
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + d(s.random));
  return out;
}

// Makes filler text that depends on the seed alone: its CRC-32 starts a generator of its own, so
// equal seeds give equal text and the state's random sequence is left alone.
std::string pseudo_base64(std::string_view seed, std::size_t bytes) {
  std::mt19937 g(
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(seed.data()), static_cast<uInt>(seed.size()))));
  std::string raw;
  raw.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(g() & 0xFF);
  return base64_encode(raw);
}

// Runs from 1 to 999999 and then starts at 1 again, which keeps the number within the six digits
// it has in the access key. The new value is stored at once, so a call uses the number up.
int next_number(DeviceState& s) {
  s.last_number = s.last_number >= 999999 ? 1 : s.last_number + 1;
  return s.last_number;
}

// The access key: cUF, AAMM, issuer CNPJ, model, serial, nCFe, random code
// and the check digit. Returns the 44 digits.
std::string access_key(const DeviceState& s, std::time_t t, const std::string& cnpj, int number,
                       const std::string& code) {
  std::string serial = s.serial;
  // Forces nine digits, as the key has fixed positions: a longer serial keeps its last nine, a
  // shorter one such as "4019" becomes "000004019".
  serial = serial.size() >= 9 ? serial.substr(serial.size() - 9) : std::string(9 - serial.size(), '0') + serial;
  // The parts add up to 2 + 4 + 14 + 2 + 9 + 6 + 6 = 43 digits, the length the check digit needs,
  // so cnpj must have 14 digits and code 6. substr(2, 4) takes year and month: "20240531..." gives
  // "2405".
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
  // Points to the signed infCFe by its Id attribute, which is "CFe" and the key; the two must stay
  // alike.
  ref.set_attr("URI", "#CFe" + key);
  Node& transforms = ref.add("Transforms");
  transforms.add("Transform").set_attr("Algorithm", "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
  transforms.add("Transform").set_attr("Algorithm", "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
  ref.add("DigestMethod").set_attr("Algorithm", "http://www.w3.org/2001/04/xmlenc#sha256");
  // The digest changes with the content, the signature value with the key and the certificate with
  // the serial number, so a unit shows the same certificate on all its documents.
  ref.add("DigestValue", pseudo_base64(content, 32));
  sig.add("SignatureValue", pseudo_base64("sig" + key, 256));
  sig.add("KeyInfo").add("X509Data").add("X509Certificate", pseudo_base64("cert" + s.serial, 720));
  return sig;
}

// The issuer as the device knows it from its registration.
Node issuer(const Node& given, const DeviceState& s) {
  // Rebuilds the group in the order of the list below. A group the request carries is taken over
  // as it is; name, trade name, address and tax regime get a default when absent, and the other
  // listed ones are simply left out.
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
      emit.add("cRegTrib", s.regime);
    }
  }
  // Elements the list does not know are kept, after the listed ones and in the order they were
  // given.
  for (const auto& c : given.children)
    if (std::find(std::begin(order), std::end(order), c.name) == std::end(order)) emit.children.push_back(c);
  return emit;
}

struct Item {
  // Points into the children of infCFe, so it holds only while elements are neither added to nor
  // removed from that list.
  Node* det = nullptr;
  bool issqn = false;  // a service: ISSQN instead of ICMS
  // In cents. vitem is vprod less vdesc plus voutro; rat_desc and rat_acr are the item's share of
  // the discount or surcharge on the subtotal.
  int64_t vprod = 0, vdesc = 0, voutro = 0, vitem = 0, rat_desc = 0, rat_acr = 0;
};

// Computes the value of every item and the taxes with a rate, writes them
// into the items, and sums them up.
// ICMSTot sums the goods, ISSQNtot the services; vCFe both.
struct Totals {
  // In cents. vitems and lei12741 run over goods and services alike, while vprod, vdesc and voutro
  // leave the services out.
  int64_t vprod = 0, vdesc = 0, voutro = 0, vitems = 0, vicms = 0, vpis = 0, vcofins = 0, lei12741 = 0;
  bool has_lei12741 = false;
  bool has_issqn = false;
  int64_t iss_base = 0, iss = 0, iss_pis = 0, iss_cofins = 0;
  int64_t desc_subtot = 0, acres_subtot = 0, vcfe = 0;
};

// An absent element counts as 0 and succeeds. False means that the text is malformed, and error is
// then set.
bool optional_money(const Node& parent, std::string_view name, int64_t& out, Rejection& error) {
  out = 0;
  const Node* c = parent.child(name);
  if (!c) return true;
  if (!decimal(c->text, 2, out)) {
    error = rule(Rule::BadFormat, std::string(name) + " = " + c->text);
    return false;
  }
  return true;
}

// Tax of one item: a rate over the item's base (ICMS) or the group's own base
// (PIS, COFINS), written into the group.
bool item_taxes(Node& tax, int64_t base, bool issqn, Totals& t, const std::string& at, Rejection& error) {
  if (Node* iss = tax.child("ISSQN")) {
    // The service's base is its value less the deduction.
    int64_t deduction = 0, rate = 0, v = 0;
    // Both elements must be there once the group is: an absent one reads as empty text, which
    // decimal refuses.
    if (!decimal(iss->child_text("vDeducISSQN"), 2, deduction) || !decimal(iss->child_text("vAliq"), 2, rate)) {
      error = rule(Rule::BadFormat, at + "/ISSQN");
      return false;
    }
    // The rate has two decimals, so 200 to 500 stands for 2.00 to 5.00 percent, both ends allowed.
    if (rate < 200 || rate > 500) {
      error = rule(Rule::IssqnRate, at + "/ISSQN/vAliq = " + iss->child_text("vAliq"));
      return false;
    }
    const int64_t bc = base - deduction;
    if (bc < 0) {
      error = rule(Rule::NegativeResult, at + "/ISSQN/vDeducISSQN = " + iss->child_text("vDeducISSQN"));
      return false;
    }
    // Cents times a percentage with two decimals: 10000 (100.00) at 500 (5.00 %) gives 5000000 /
    // 10^4 = 500 cents.
    if (!times(bc, rate, 4, v)) {
      error = rule(Rule::OutOfRange, at + "/ISSQN/vISSQN");
      return false;
    }
    iss->put("vBC", money(bc), {"vDeducISSQN"});
    iss->put("vISSQN", money(v), {"vAliq"});
    t.iss_base += bc;
    t.iss += v;
  }
  if (Node* icms = tax.child("ICMS"); icms && !icms->children.empty()) {
    Node& g = icms->children.front();
    // A group without a rate has no tax to work out and adds nothing to the total.
    if (const Node* p = g.child("pICMS")) {
      int64_t rate = 0;
      int64_t v = 0;
      // At 18.00 %, 1000 cents give 1000 * 1800 / 10^4 = 180. A malformed rate and an overflowing
      // product get the same rejection.
      if (!decimal(p->text, 2, rate) || !times(base, rate, 4, v)) {  // cents * percentage with 2 decimals
        error = rule(Rule::OutOfRange, at + "/ICMS/" + g.name + "/vICMS");
        return false;
      }
      g.put("vICMS", money(v), {"pICMS"});
      t.vicms += v;
    }
  }
  struct Group {
    const char* name;
    const char* rate;
    const char* value;
    // The member of Totals that the value is added to, so one loop serves PIS and COFINS, for
    // goods and services.
    int64_t Totals::*sum;
  };
  for (const Group& grp : {Group{"PIS", "pPIS", "vPIS", issqn ? &Totals::iss_pis : &Totals::vpis},
                           Group{"COFINS", "pCOFINS", "vCOFINS", issqn ? &Totals::iss_cofins : &Totals::vcofins}}) {
    Node* outer = tax.child(grp.name);
    if (!outer || outer->children.empty()) continue;
    Node& g = outer->children.front();
    int64_t v = 0;
    // The tax comes in two forms: a value times a rate, tried first, or a quantity times an amount
    // per unit. In the first, 100.00 at 0.0065 is 10000 * 65 / 10^4 = 65 cents.
    if (g.has("vBC") && g.has(grp.rate)) {
      int64_t bc = 0, rate = 0;
      // cents * a fraction with 4 decimals
      if (!decimal(g.child_text("vBC"), 2, bc) || !decimal(g.child_text(grp.rate), 4, rate) || !times(bc, rate, 4, v)) {
        error = rule(Rule::OutOfRange, at + "/" + grp.name + "/" + g.name + "/" + grp.value);
        return false;
      }
    } else if (g.has("qBCProd") && g.has("vAliqProd")) {
      // The product has eight decimals and cents need two, hence shift 6: 2.0000 units at 0.5000
      // are 20000 * 5000 / 10^6 = 100 cents.
      int64_t q = 0, rate = 0;
      // 4 + 4 decimals, in reais
      if (!decimal(g.child_text("qBCProd"), 4, q) || !decimal(g.child_text("vAliqProd"), 4, rate) ||
          !times(q, rate, 6, v)) {
        error = rule(Rule::OutOfRange, at + "/" + grp.name + "/" + g.name + "/" + grp.value);
        return false;
      }
    } else {
      // With neither pair of fields the group stays as it was sent and adds nothing.
      continue;
    }
    g.put(grp.value, money(v), {grp.rate, "vAliqProd"});
    t.*grp.sum += v;
  }
  return true;
}

// Works in passes: value and sum the items, apply the discount or surcharge, share it out, then
// write the results and the taxes. The taxes come last because their base includes the share. On
// failure error is set and inf may be partly filled, so the caller passes a copy.
bool compute(Node& inf, std::vector<Item>& items, Totals& t, Rejection& error) {
  // The items keep pointers to these elements, so nothing below may add children to inf itself.
  for (auto& c : inf.children)
    if (c.name == "det") items.push_back(Item{&c});
  if (items.empty()) {
    error = rule(Rule::Missing, "infCFe/det");
    return false;
  }
  if (items.size() > kMaxItems) {
    error = rule(Rule::TooManyItems, "infCFe");
    return false;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    const std::string at = "infCFe/det[" + std::to_string(i + 1) + "]";
    const std::string* n = it.det->attr("nItem");
    // The number must be exactly the item's position counted from 1, as plain text: "01" or a gap
    // in the sequence is refused.
    if (!n || *n != std::to_string(i + 1)) {
      error = rule(Rule::ItemNumbering, at + "/@nItem = " + (n ? *n : std::string()));
      return false;
    }
    Node* prod = it.det->child("prod");
    if (!prod) {
      error = rule(Rule::Missing, at + "/prod");
      return false;
    }
    int64_t q = 0, unit = 0;
    if (!decimal(prod->child_text("qCom"), 4, q) || !decimal(prod->child_text("vUnCom"), 3, unit)) {
      error = rule(Rule::BadFormat, at + "/prod");
      return false;
    }
    if (q == 0 && layout::unsure::kZeroQuantityRefused) {
      error = rule(Rule::ZeroQuantity, at + "/prod/qCom = " + prod->child_text("qCom"));
      return false;
    }
    // indRegra A rounds the item's value to the cent, T truncates it.
    const bool truncate = prod->child_text("indRegra") == "T";
    // With qCom 1.5 and vUnCom 2.333 the product is 15000 * 2333 = 34995000; divided by 10^5 that
    // is 349.95 cents, so 3.50 rounded and 3.49 truncated.
    if (!times(q, unit, 5, it.vprod, truncate)) {  // 4 + 3 decimals, in reais
      error = rule(Rule::OutOfRange, at + "/prod/vProd");
      return false;
    }
    if (!optional_money(*prod, "vDesc", it.vdesc, error) || !optional_money(*prod, "vOutro", it.voutro, error))
      return false;
    it.vitem = it.vprod - it.vdesc + it.voutro;
    // A discount may bring an item down to zero but not below.
    if (it.vitem < 0) {
      error = rule(Rule::NegativeResult, at + "/prod/vDesc = " + prod->child_text("vDesc"));
      return false;
    }
    const Node* tax = it.det->child("imposto");
    it.issqn = tax && tax->has("ISSQN");
    // A service is kept out of the goods' sums here; its own figures are gathered in item_taxes.
    if (it.issqn) {
      t.has_issqn = true;
    } else {
      t.vprod += it.vprod;
      t.vdesc += it.vdesc;
      t.voutro += it.voutro;
    }
    t.vitems += it.vitem;
    if (const Node* l = tax ? tax->child("vItem12741") : nullptr) {
      int64_t v = 0;
      if (!decimal(l->text, 2, v)) {
        error = rule(Rule::BadFormat, at + "/imposto/vItem12741 = " + l->text);
        return false;
      }
      t.lei12741 += v;
      // Once one item carries this value, the sum of the items replaces the total sent with the
      // sale.
      t.has_lei12741 = true;
    }
  }

  if (const Node* total = inf.child("total"); total && total->child("DescAcrEntr")) {
    const Node& da = *total->child("DescAcrEntr");
    if (!optional_money(da, "vDescSubtot", t.desc_subtot, error) ||
        !optional_money(da, "vAcresSubtot", t.acres_subtot, error))
      return false;
    // Only two amounts other than zero clash; a "0.00" next to the other one passes.
    if (t.desc_subtot && t.acres_subtot) {
      error = rule(Rule::Repeated, "infCFe/total/DescAcrEntr/(vDescSubtot e vAcresSubtot)");
      return false;
    }
    // A discount equal to the sum of the items is allowed.
    if (t.desc_subtot > t.vitems) {
      error = rule(Rule::NegativeResult, "infCFe/total/DescAcrEntr/vDescSubtot = " + da.child_text("vDescSubtot"));
      return false;
    }
  }
  t.vcfe = t.vitems - t.desc_subtot + t.acres_subtot;

  // The subtotal's discount or surcharge is shared among the items in
  // proportion to their value; the last item takes what rounding leaves.
  for (int64_t Item::*share : {&Item::rat_desc, &Item::rat_acr}) {
    int64_t whole = share == &Item::rat_desc ? t.desc_subtot : t.acres_subtot;
    // Nothing to share, or no item values to share by; the second test also keeps the division
    // below from dividing by zero.
    if (!whole || !t.vitems) continue;
    int64_t given = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Shares are cut down to whole cents, so the last item can take the rest: 100 over items of
      // 333, 333 and 334 gives 33, 33 and 100 - 66 = 34. The product is formed in long double
      // because it could pass the range of int64_t.
      int64_t part = i + 1 == items.size()
                         ? whole - given
                         : static_cast<int64_t>(static_cast<long double>(whole) * items[i].vitem / t.vitems);
      items[i].*share = part;
      given += part;
    }
  }

  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    Node& prod = *it.det->child("prod");
    prod.put("vProd", money(it.vprod), {"vUnCom"});
    prod.put("vItem", money(it.vitem), {"vUnCom", "vProd", "indRegra", "vDesc", "vOutro"});
    // Shares of zero are not written.
    if (it.rat_desc) prod.put("vRatDesc", money(it.rat_desc), {"vItem"});
    if (it.rat_acr) prod.put("vRatAcr", money(it.rat_acr), {"vItem", "vRatDesc"});
    // The tax base is the item's value after its share of the subtotal's discount or surcharge.
    if (Node* tax = it.det->child("imposto"))
      if (!item_taxes(*tax, it.vitem - it.rat_desc + it.rat_acr, it.issqn, t,
                      "infCFe/det[" + std::to_string(i + 1) + "]/imposto", error))
        return false;
  }
  return true;
}

// Builds the group anew from the computed sums, so the amounts sent with the sale do not survive.
// Only the DescAcrEntr group and, when no item gave a value of its own, vCFeLei12741 are copied
// over.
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
  // Written as soon as one item is a service, even when its amounts come out as zero.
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
  // The 44 digits alone; the "CFe" in front is added wherever the key becomes an Id or is stored.
  std::string key;
  std::string qr;
};

// The order matters: the random code goes into the key, and the key into the QR text. The number
// is drawn by the caller, since tests and real sales count separately.
Emission emission(DeviceState& s, std::time_t t, const std::string& cnpj, int number) {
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
  // The stamp is YYYYMMDDhhmmss: "20240531143005" gives the date "20240531" and the time "143005".
  ide.add("dEmi", e.stamp.substr(0, 8));
  ide.add("hEmi", e.stamp.substr(8, 6));
  // The last of the 44 digits, so that the field matches the check digit within the key.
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
  out.doc.key = "CFe" + e.key;
  out.doc.number = e.number;
  out.doc.xml = std::move(xml);
  out.doc.timestamp = e.stamp;
  // Kept next to the text stamp because the cancellation window and the clock check need to
  // calculate with it.
  out.doc.issued_at = t;
  out.doc.total = std::move(total);
  out.doc.cpf_cnpj = std::move(cpf_cnpj);
  out.doc.qr_signature = e.qr;
  return out;
}

// The time of the last CF-e the unit issued, sale or cancellation.
std::time_t last_issue(const DeviceState& s) {
  // Looks at the last entry of each list only and so relies on documents being appended in order
  // of issue. With both lists empty it stays 0, and a new unit passes the clock check.
  std::time_t last = 0;
  for (const auto* list : {&s.sales, &s.cancellations})
    if (!list->empty()) last = std::max(last, list->back().issued_at);
  return last;
}

// The alerts of a sale the unit issues: an older layout, ICMS groups that do
// not fit the taxpayer's regime.
std::vector<Rejection> alerts(const DeviceState& s, const Node& inf) {
  std::vector<Rejection> out;
  const std::string* version = inf.attr("versaoDadosEnt");
  // Versions are compared as text, which orders them properly while they share one form, such as
  // "0.07" before "0.08".
  if (version && *version < document_version(s)) out.push_back(rule(Rule::OlderLayout, "versaoDadosEnt = " + *version));
  // Only regime 1 counts as Simples here; regimes 2 and 3 are treated alike.
  const bool simples = s.regime == "1";
  struct Fit {
    std::string_view group;
    bool simples;  // the group is the Simples Nacional's
    Rule rule;
  };
  static constexpr Fit kFits[] = {{"ICMS00", false, Rule::RegimeIcms00},
                                  {"ICMS40", false, Rule::RegimeIcms40},
                                  {"ICMSSN102", true, Rule::RegimeSn102},
                                  {"ICMSSN900", true, Rule::RegimeSn900}};
  int n = 0;
  for (const Node& det : inf.children) {
    if (det.name != "det") continue;
    // Counts det elements only, so the position in the message matches the numbering used when the
    // sale is computed.
    ++n;
    const Node* tax = det.child("imposto");
    const Node* icms = tax ? tax->child("ICMS") : nullptr;
    if (!icms || icms->children.empty()) continue;
    // An alert is raised when the group's side and the taxpayer's differ: ICMS00 under regime 1
    // gives one, ICMSSN102 under regime 1 does not. Groups outside the table give none.
    for (const Fit& f : kFits)
      if (icms->children.front().name == f.group && f.simples != simples)
        out.push_back(rule(f.rule, "infCFe/det[" + std::to_string(n) + "]/imposto/ICMS/" + std::string(f.group) +
                                       ", CRT " + s.regime));
  }
  return out;
}

}  // namespace

std::time_t now(const DeviceState& state) {
  // A clock function set in the state replaces the system clock altogether, and clock_offset, in
  // seconds, is then ignored.
  return state.clock ? state.clock() : static_cast<std::time_t>(std::time(nullptr) + state.clock_offset);
}

std::string timestamp(std::time_t t) {
  // Local time, always 14 digits; localtime_r fills the local struct and shares no buffer between
  // threads.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

bool valid_cnpj(const std::string& cnpj) { return layout::valid_cnpj(cnpj); }

std::string document_version(const DeviceState& s) {
  // VER_LAYOUT "00.08" is the version "0.08" documents carry.
  const std::string& v = s.layout_version;
  // Only five characters starting with 0 are shortened; any other text is returned as it is.
  return v.size() == 5 && v[0] == '0' ? v.substr(1) : v;
}

// Checks the sale, then issues it from a copy, so the caller's tree is left alone. Until emission
// is called nothing in s changes, and a refused sale uses up no number. With test set, the number
// comes from a counter of its own.
Issued issue_sale(DeviceState& s, const Node& sale, bool test) {
  Issued out;
  auto fail = [&](Rule r, const std::string& where) {
    out.rejection = rule(r, where);
    return out;
  };
  auto failed = [&](Rejection why) {
    out.rejection = std::move(why);
    return out;
  };
  if (sale.name != "CFe" || !sale.child("infCFe")) return fail(Rule::Missing, "CFe/infCFe");
  Node cfe = sale;
  Node& inf = *cfe.child("infCFe");
  // The device assigns the Id itself, so a request must not bring one.
  if (inf.attr("Id")) return fail(Rule::Unknown, "infCFe/@Id");
  // The pointers to ide, emit and pgto and the version attribute below are used without a test,
  // which holds only because this check comes first.
  if (auto refused = layout::check_sale(sale)) return failed(Rejection{refused->cccc, refused->message});

  // The layout has them all by now.
  const Node* ide = inf.child("ide");
  const std::string sw_cnpj = ide->child_text("CNPJ");
  const std::string caixa = ide->child_text("numeroCaixa");
  const Node* emit = inf.child("emit");
  const std::string cnpj = emit->child_text("CNPJ");
  if (cnpj != s.cnpj) return fail(Rule::EmitterNotAuthorised, "infCFe/emit/CNPJ = " + cnpj);
  // A unit with no IE of its own skips the comparison.
  if (!s.ie.empty() && emit->child_text("IE") != s.ie)
    return fail(Rule::IeDiffers, "infCFe/emit/IE = " + emit->child_text("IE"));
  if (const Node* d = inf.child("dest"); d && d->has("CNPJ") && d->child_text("CNPJ") == cnpj)
    return fail(Rule::DestCnpj, "infCFe/dest/CNPJ = " + cnpj + ", o do emitente");

  std::vector<Item> items;
  Totals totals;
  Rejection error;
  if (!compute(inf, items, totals, error)) return failed(std::move(error));
  if (totals.has_issqn && emit->child_text("IM").empty()) return fail(Rule::IssqnWithoutIm, "infCFe/emit/IM");

  const Node* pgto = inf.child("pgto");
  const std::string version = *inf.attr("versaoDadosEnt");
  int64_t paid = 0;
  int m = 0;
  for (const Node* mp : pgto->all("MP")) {
    const std::string at = "infCFe/pgto/MP[" + std::to_string(++m) + "]";
    int64_t v = 0;
    if (!decimal(mp->child_text("vMP"), 2, v)) return fail(Rule::BadFormat, at + "/vMP = " + mp->child_text("vMP"));
    // Each payment must be more than zero, even when the others cover the total.
    if (v == 0) return fail(Rule::PaymentValue, at + "/vMP = " + mp->child_text("vMP"));
    const std::string code = mp->child_text("cMP");
    // cAdmC is demanded only for codes 03 and 04, and only from a certain layout version on; older
    // sales pass without it.
    if ((code == "03" || code == "04") && !mp->has("cAdmC") && version >= layout::unsure::kAcquirerRequiredFrom)
      return fail(Rule::AcquirerMissing, at + "/cAdmC, cMP = " + code);
    paid += v;
  }
  // Paying exactly the total is enough. This also keeps the change, paid less vcfe, from going
  // negative.
  if (paid < totals.vcfe)
    return fail(Rule::Underpaid, "pagamentos " + money(paid) + ", total do CF-e " + money(totals.vcfe));

  // A unit whose clock went back behind its last document issues nothing
  // until the clock is right again.
  if (const std::time_t last = last_issue(s); now(s) < last)
    return fail(Rule::Clock, "relógio em " + timestamp(now(s)) + ", último CF-e em " + timestamp(last));
  // Alerts do not stop the sale; they are handed on to the final result at the end.
  out.alerts = alerts(s, inf);

  // All checks passed: the device fills its fields.
  std::time_t t = now(s);
  // The first step that changes the state: from here on the number is used up.
  const Emission e = emission(s, t, cnpj, test ? ++s.test_number : next_number(s));
  const std::string& key = e.key;

  // The document is in the unit's own layout, whichever it was sent in.
  std::vector<std::pair<std::string, std::string>> attrs = {{"Id", "CFe" + key}, {"versao", document_version(s)}};
  // Drops the three attributes the device writes itself, so none appears twice, and keeps the
  // others, such as versaoDadosEnt.
  for (const auto& a : inf.attrs)
    if (a.first != "Id" && a.first != "versao" && a.first != "versaoSB") attrs.push_back(a);
  attrs.emplace_back("versaoSB", "010000");
  inf.attrs = std::move(attrs);

  // The new groups are completed before the loop puts them in place, because ide, emit and pgto
  // point to the very elements it overwrites.
  Node new_ide("ide");
  fill_ide(new_ide, s, e, sw_cnpj, ide->child_text("signAC"), caixa);
  Node new_emit = issuer(*emit, s);
  Node new_total = totals_node(inf.child("total"), totals);
  Node new_pgto = *pgto;
  // The change, "0.00" when the payments match the total.
  new_pgto.put("vTroco", money(paid - totals.vcfe), {"MP"});

  for (auto& c : inf.children) {
    if (c.name == "ide") c = new_ide;
    else if (c.name == "emit") c = new_emit;
    else if (c.name == "total") c = new_total;
    else if (c.name == "pgto") c = new_pgto;
  }
  // The sale may come without a total; the computed one then goes directly before pgto. Inserting
  // can move the elements, so the earlier pointers into inf are not used from here on.
  if (!inf.child("total")) {
    auto at = std::find_if(inf.children.begin(), inf.children.end(), [](const Node& c) { return c.name == "pgto"; });
    inf.children.insert(at, new_total);
  }
  // An issued document has a dest element even without a consumer, empty in that case and placed
  // right after emit.
  if (!inf.child("dest")) {
    auto at = std::find_if(inf.children.begin(), inf.children.end(), [](const Node& c) { return c.name == "emit"; });
    inf.children.insert(at + 1, Node("dest"));
  }
  cfe.children.erase(std::remove_if(cfe.children.begin(), cfe.children.end(),
                                    [](const Node& c) { return c.name == "Signature"; }),
                     cfe.children.end());
  const Node* dest = inf.child("dest");
  // CPF comes first, then CNPJ; the text is empty when the consumer is not named. A later
  // cancellation is compared with it.
  std::string cpf_cnpj = dest->has("CPF") ? dest->child_text("CPF") : dest->child_text("CNPJ");
  // infCFe is serialized once all its fields are in place, so the digest is made from the finished
  // content.
  Node sig = signature(s, key, xml::serialize(inf));
  // Adding a child can move the elements of cfe, and inf refers to one of them.
  cfe.children.push_back(std::move(sig));  // `inf` and `dest` are not used after this
  Issued done = issued(e, t, xml::serialize(cfe), money(totals.vcfe), std::move(cpf_cnpj));
  done.alerts = std::move(out.alerts);
  return done;
}

// Takes the stored sale and the request, and changes s only once every check has passed. The
// number comes from the same sequence as the sales, and the result is a document with a key of its
// own.
Issued issue_cancellation(DeviceState& s, const Document& sale, const Node& request) {
  Issued out;
  auto fail = [&](Rule r, const std::string& where) {
    out.rejection = rule(r, where);
    return out;
  };
  if (request.name != "CFeCanc" || !request.child("infCFe")) return fail(Rule::Missing, "CFeCanc/infCFe");
  if (auto refused = layout::check_cancellation(request)) {
    out.rejection = Rejection{refused->cccc, refused->message};
    return out;
  }
  const Node& inf_in = *request.child("infCFe");
  const Node* ide_in = inf_in.child("ide");
  // The consumer, when the cancellation names one, is the sale's.
  if (const Node* d = inf_in.child("dest")) {
    // CNPJ is looked at first. With neither number in the group, the layout switch decides whether
    // the empty value is still compared with the sale's consumer.
    const bool cnpj = d->has("CNPJ");
    const std::string given = cnpj ? d->child_text("CNPJ") : d->child_text("CPF");
    const bool named = d->has("CNPJ") || d->has("CPF");
    if ((named || !layout::unsure::kConsumerComparedOnlyWhenGiven) && given != sale.cpf_cnpj)
      return fail(cnpj ? Rule::CancelDestCnpj : Rule::CancelDestCpf,
                  std::string("infCFe/dest/") + (cnpj ? "CNPJ" : "CPF") + " = " + given +
                      ", na venda: " + (sale.cpf_cnpj.empty() ? "nenhum" : sale.cpf_cnpj));
  }

  // A sale can be cancelled within 30 minutes of its issue.
  std::time_t t = now(s);
  // Exactly 1800 seconds after the sale still passes; 1801 is refused.
  if (t - sale.issued_at > kCancelWindow)
    return fail(layout::unsure::kLateCancellation, "venda emitida em " + sale.timestamp);

  // The sale as the device issued it (a test may have put anything there).
  Node original;
  std::string ignored;
  // Points into original, which therefore has to live as long as sale_inf and sale_ide are in use.
  // A failed parse gives null and ends in the refusal below.
  const Node* found_inf = xml::parse(sale.xml, original, ignored) ? original.child("infCFe") : nullptr;
  if (!found_inf || !found_inf->child("ide") || !found_inf->child("emit"))
    return fail(Rule::OutOfRange, "o CF-e de venda guardado no SAT está ilegível");
  const Node& sale_inf = *found_inf;
  const Node& sale_ide = *sale_inf.child("ide");
  std::string cnpj = sale_inf.child("emit")->child_text("CNPJ");
  // The access key needs all 14 digits to reach its fixed length.
  if (cnpj.size() != 14) return fail(Rule::OutOfRange, "o CF-e de venda guardado no SAT está ilegível");

  const Emission e = emission(s, t, cnpj, next_number(s));
  const std::string& key = e.key;

  Node canc("CFeCanc");
  Node& inf = canc.add("infCFe");
  inf.set_attr("Id", "CFe" + key);
  inf.set_attr("chCanc", sale.key);
  inf.set_attr("versao", sale_inf.attr("versao") ? *sale_inf.attr("versao") : "0.07");
  // These two are the sale's date and time; those of the cancellation itself go into ide.
  inf.add("dEmi", sale_ide.child_text("dEmi"));
  inf.add("hEmi", sale_ide.child_text("hEmi"));
  Node& ide = inf.add("ide");
  // The register number falls back to the sale's when the request names none.
  fill_ide(ide, s, e, ide_in->child_text("CNPJ"), ide_in->child_text("signAC"),
           ide_in->has("numeroCaixa") ? ide_in->child_text("numeroCaixa") : sale_ide.child_text("numeroCaixa"));
  // Issuer and consumer are copied from the issued sale, not from the request; a missing consumer
  // becomes an empty dest.
  inf.children.push_back(*sale_inf.child("emit"));
  inf.children.push_back(sale_inf.has("dest") ? *sale_inf.child("dest") : Node("dest"));
  inf.add("total").add("vCFe", sale.total);
  inf.children.push_back(inf_in.has("infAdic") ? *inf_in.child("infAdic") : Node("infAdic"));
  Node sig = signature(s, key, xml::serialize(inf));
  canc.children.push_back(std::move(sig));  // `inf` is not used after this
  return issued(e, t, xml::serialize(canc), sale.total, sale.cpf_cnpj);
}

}  // namespace satsim::cfe

namespace satsim {

// Modulo 11 check digit: from the right, the digits are weighted 2 to 9 over and over. For 42
// zeros and a final 1 the sum is 2, and the digit 11 - 2 = 9. Returns -1 for any other length or
// for a character that is not a digit.
int access_key_check_digit(std::string_view first43) {
  if (first43.size() != 43) return -1;
  int sum = 0, weight = 2;
  for (auto it = first43.rbegin(); it != first43.rend(); ++it) {
    if (!std::isdigit(static_cast<unsigned char>(*it))) return -1;
    sum += (*it - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  int dv = 11 - sum % 11;
  // Remainders 0 and 1 would give 11 and 10, which do not fit one digit, so both become 0.
  return dv >= 10 ? 0 : dv;
}

}  // namespace satsim
