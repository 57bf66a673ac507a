// SPDX-License-Identifier: LGPL-2.1-or-later
#include "document.h"

#include <algorithm>
#include <cctype>

#include <pugixml.hpp>

#include "satlink_extrato.h"

namespace satlink::extrato {

namespace {

// Turns the XML of a sale or a cancellation into a Document, and builds the text of its QR code.
// read_document() parses the input and lets the root element's name choose between read_sale() and
// read_cancellation(), which share the helpers for issuer, consumer and stamp. Optional elements
// that are missing become empty text, while a missing required one throws here and ends the whole
// read. Amounts stay as the text found in the XML; nothing is computed from them.
[[noreturn]] void refuse(const std::string& why) { throw Error(SATLINK_EXTRATO_E_DOCUMENT, why); }

// An element's text without the blanks around it: an issuer's " " in an
// optional field means nothing to print.
std::string text_of(pugi::xml_node parent, const char* name) {
  // pugixml answers a missing parent or child with an empty string, so absent, empty and blank
  // elements all give "", and callers may chain lookups without testing each node.
  std::string_view v = parent.child(name).child_value();
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1));
}

// Exactly n ASCII digits, whatever the locale; a longer or shorter text fails.
bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A required element's text; `where` names it in the error.
std::string required(pugi::xml_node parent, const char* name, const std::string& where) {
  pugi::xml_node n = parent.child(name);
  std::string v = text_of(parent, name);
  // An element that is present but blank is refused just like a missing one.
  if (!n || v.empty()) refuse("falta " + where + "/" + name + " no XML do CF-e");
  return v;
}

// load_buffer works on its own copy, so `xml` may go away afterwards. The text is read as UTF-8
// whatever encoding the XML declares. Empty input is caught first to give it a clearer message.
void load(pugi::xml_document& doc, std::string_view xml, const char* what) {
  if (xml.empty()) throw Error(SATLINK_EXTRATO_E_XML, std::string(what) + " está vazio");
  pugi::xml_parse_result r =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!r)
    throw Error(SATLINK_EXTRATO_E_XML, std::string(what) + " não é um XML válido: " + r.description() + " (byte " +
                                           std::to_string(r.offset) + ")");
}

// The values follow the order of Address's fields, so a change to one must be made in the other. A
// missing node gives an address of empty fields.
Address address(pugi::xml_node n) {
  return Address{text_of(n, "xLgr"), text_of(n, "nro"), text_of(n, "xCpl"), text_of(n, "xBairro"),
                 text_of(n, "xMun"), text_of(n, "UF"),  text_of(n, "CEP")};
}

// Just the CNPJ is demanded; names, registrations and address may come out empty.
Issuer issuer(pugi::xml_node inf) {
  pugi::xml_node emit = inf.child("emit");
  if (!emit) refuse("falta infCFe/emit no XML do CF-e");
  Issuer i;
  i.cnpj = required(emit, "CNPJ", "emit");
  i.legal_name = text_of(emit, "xNome");
  i.trade_name = text_of(emit, "xFant");
  i.ie = text_of(emit, "IE");
  i.im = text_of(emit, "IM");
  i.address = address(emit.child("enderEmit"));
  return i;
}

// A document without dest passes and yields an empty id and name.
Consumer consumer(pugi::xml_node inf) {
  pugi::xml_node dest = inf.child("dest");
  Consumer c;
  c.id = dest.child("CPF") ? text_of(dest, "CPF") : text_of(dest, "CNPJ");
  c.name = text_of(dest, "xNome");
  return c;
}

// The 44 digits of infCFe's Id ("CFe" and the key).
std::string key_of(pugi::xml_node inf) {
  std::string id = inf.attribute("Id").value();
  if (id.empty()) refuse("infCFe não traz a chave de acesso (Id): o documento não foi emitido pelo SAT");
  // The prefix is tested first because substr(3) throws on a text shorter than three characters. A
  // valid Id has 47 characters: CFe and 44 digits.
  if (id.rfind("CFe", 0) != 0 || !digits(std::string_view(id).substr(3), 44))
    refuse("chave de acesso inválida em infCFe/Id (" + id.substr(0, 60) + "): esperado CFe e 44 dígitos");
  return id.substr(3);
}

// The key comes from infCFe's attribute, the rest from ide. Date and time are checked for length
// and digits, not for being a real date: 20240230 would pass.
Stamp stamp_of(pugi::xml_node inf, pugi::xml_node ide) {
  Stamp s;
  s.key = key_of(inf);
  s.serial = required(ide, "nserieSAT", "ide");
  s.date = required(ide, "dEmi", "ide");
  s.time = required(ide, "hEmi", "ide");
  if (!digits(s.date, 8) || !digits(s.time, 6)) refuse("data ou hora de emissão inválida em ide/dEmi, ide/hEmi");
  s.qr_signature = required(ide, "assinaturaQRCODE", "ide");
  return s;
}

pugi::xml_node ide_of(pugi::xml_node inf) {
  pugi::xml_node ide = inf.child("ide");
  if (!ide) refuse("falta infCFe/ide no XML do CF-e");
  return ide;
}

Sale read_sale(pugi::xml_node inf) {
  Sale s;
  pugi::xml_node ide = ide_of(inf);
  s.stamp = stamp_of(inf, ide);
  // Any other value, or none, counts as not a test.
  s.test = text_of(ide, "tpAmb") == "2";
  s.number = required(ide, "nCFe", "ide");
  s.issuer = issuer(inf);
  s.consumer = consumer(inf);

  // Items keep the order of the XML, and the first bad one refuses the whole sale.
  for (pugi::xml_node det : inf.children("det")) {
    pugi::xml_node prod = det.child("prod");
    if (!prod) refuse("item " + std::string(det.attribute("nItem").value()) + " sem prod");
    Item it;
    it.number = det.attribute("nItem").value();
    it.code = text_of(prod, "cProd");
    it.description = text_of(prod, "xProd");
    it.quantity = text_of(prod, "qCom");
    it.unit = text_of(prod, "uCom");
    it.unit_value = text_of(prod, "vUnCom");
    it.value = text_of(prod, "vProd");
    it.discount = text_of(prod, "vDesc");
    it.surcharge = text_of(prod, "vOutro");
    // The item's approximate taxes sit in its imposto group; some issuers
    // put them straight under det.
    it.taxes = text_of(det.child("imposto"), "vItem12741");
    // Reached when imposto is missing as well as when its value is blank.
    if (it.taxes.empty()) it.taxes = text_of(det, "vItem12741");
    // Among the item's fields this one is mandatory; the others may stay empty.
    if (it.value.empty()) refuse("item " + it.number + " sem prod/vProd: o documento não foi emitido pelo SAT");
    s.items.push_back(std::move(it));
  }
  if (s.items.empty()) refuse("o CF-e não tem itens (det)");

  pugi::xml_node total = inf.child("total");
  // A missing total group needs no check of its own: the lookup on the empty node finds no vCFe
  // and is refused.
  s.total = required(total, "vCFe", "total");
  pugi::xml_node icms = total.child("ICMSTot");
  // From here to the approximate taxes everything is optional, and an absent group leaves its
  // fields empty.
  s.gross = text_of(icms, "vProd");
  s.item_discounts = text_of(icms, "vDesc");
  s.item_surcharges = text_of(icms, "vOutro");
  pugi::xml_node da = total.child("DescAcrEntr");
  s.subtotal_discount = text_of(da, "vDescSubtot");
  s.subtotal_surcharge = text_of(da, "vAcresSubtot");
  s.approximate_taxes = text_of(total, "vCFeLei12741");

  pugi::xml_node pgto = inf.child("pgto");
  for (pugi::xml_node mp : pgto.children("MP")) s.payments.push_back(Payment{text_of(mp, "cMP"), text_of(mp, "vMP")});
  if (s.payments.empty()) refuse("o CF-e não tem pagamentos (pgto/MP)");
  s.change = text_of(pgto, "vTroco");

  pugi::xml_node adic = inf.child("infAdic");
  s.taxpayer_notes = text_of(adic, "infCpl");
  // obsFisco is accepted in two places; notes under infAdic come first, then those directly under
  // infCFe.
  for (pugi::xml_node parent : {adic, inf})
    for (pugi::xml_node o : parent.children("obsFisco"))
      s.fisco_notes.push_back(Note{o.attribute("xCampo").value(), text_of(o, "xTexto")});
  // Without entrega the delivery address is left as it was initialised, rather than filled with
  // empty fields.
  if (pugi::xml_node e = inf.child("entrega")) s.delivery = address(e);
  return s;
}

// Two stamps result: `own` for the cancellation itself and `sale` for the sale it cancels. The
// second has no QR signature unless the sale's XML is given too.
Cancellation read_cancellation(pugi::xml_node inf, std::string_view sale_xml) {
  Cancellation c;
  pugi::xml_node ide = ide_of(inf);
  c.own = stamp_of(inf, ide);
  c.test = text_of(ide, "tpAmb") == "2";
  c.number = required(ide, "nCFe", "ide");
  c.issuer = issuer(inf);
  c.consumer = consumer(inf);
  c.total = required(inf.child("total"), "vCFe", "total");

  std::string ch = inf.attribute("chCanc").value();
  // Same form and same order of tests as in key_of().
  if (ch.rfind("CFe", 0) != 0 || !digits(std::string_view(ch).substr(3), 44))
    refuse("chave do CF-e cancelado inválida ou ausente em infCFe/chCanc");
  c.sale.key = ch.substr(3);
  // The cancelled sale's issue is carried under infCFe; its unit is the one
  // named in its key (the nine digits after the model).
  c.sale.date = required(inf, "dEmi", "infCFe");
  c.sale.time = required(inf, "hEmi", "infCFe");
  // Positions 22 to 30, counted from 0; in range because the key was just checked to have 44
  // digits.
  c.sale.serial = c.sale.key.substr(22, 9);

  if (!sale_xml.empty()) {
    pugi::xml_document doc;
    load(doc, sale_xml, "o XML da venda cancelada");
    pugi::xml_node sinf = doc.child("CFe").child("infCFe");
    if (!sinf) refuse("o XML da venda cancelada não é um CF-e (CFe/infCFe)");
    Stamp s = stamp_of(sinf, ide_of(sinf));
    // A well-formed sale with a different key is refused, since its signature would otherwise be
    // printed for the wrong sale.
    if (s.key != c.sale.key)
      refuse("o XML da venda dada (chave " + s.key + ") não é a venda cancelada (chave " + c.sale.key + ")");
    // Replaces the whole stamp, so serial, date and time now also come from the sale's own XML.
    c.sale = s;
  }
  return c;
}

}  // namespace

// Cuts or pads to two decimals without rounding: "12.5" gives "12.50", "12" gives "12.00" and
// "12.349" gives "12.34". Text that is not plain digits with an optional point, such as "-3.00" or
// ".5", comes back unchanged.
std::string two_decimals(std::string_view v) {
  auto dot = v.find('.');
  std::string_view whole = v.substr(0, dot), frac = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !all_digits(whole) || !all_digits(frac)) return std::string(v);
  std::string f(frac.substr(0, std::min<std::size_t>(frac.size(), 2)));
  // The cut above leaves at most two digits, so the subtraction cannot wrap around.
  f.append(2 - f.size(), '0');
  return std::string(whole) + "." + f;
}

// Five fields joined by bars: key, date and time run together, total, consumer, signature. With no
// consumer the field stays empty and two bars meet, which keeps the signature in fifth place.
std::string qr_content(const Stamp& s, std::string_view total, std::string_view consumer_id) {
  std::string out = s.key;
  out += '|';
  out += s.date + s.time;
  out += '|';
  out += two_decimals(total);
  out += '|';
  out += consumer_id;
  out += '|';
  out += s.qr_signature;
  return out;
}

Document read_document(std::string_view xml, std::string_view sale_xml) {
  pugi::xml_document doc;
  load(doc, xml, "o XML do CF-e");
  // The first element of the document, past any declaration or comment before it.
  pugi::xml_node root = doc.document_element();
  std::string name = root.name();
  pugi::xml_node inf = root.child("infCFe");
  Document d;
  // The name alone is not enough: a CFe or CFeCanc without infCFe falls through to the refusal
  // below.
  if (name == "CFe" && inf) {
    d.sale = read_sale(inf);
  } else if (name == "CFeCanc" && inf) {
    d.is_cancellation = true;
    d.cancellation = read_cancellation(inf, sale_xml);
  } else {
    refuse("o XML não é um CF-e nem um cancelamento (esperado CFe/infCFe ou CFeCanc/infCFe; encontrado " +
           name.substr(0, 60) + ")");
  }
  return d;
}

}  // namespace satlink::extrato
