// SPDX-License-Identifier: LGPL-2.1-or-later
// An issued CF-e as the extrato needs it: read from the device's XML (a
// sale's CFe or a cancellation's CFeCanc, layouts 0.07 and 0.08).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace satlink::extrato {

// A failure with the public result code it maps to; never leaves the library.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct Address {
  std::string street, number, complement, district, city, uf, cep;
};

struct Issuer {
  std::string trade_name, legal_name, cnpj, ie, im;
  Address address;
};

struct Item {
  std::string number, code, description, quantity, unit, unit_value, value, discount, surcharge, taxes;
};

struct Payment {
  std::string code, value;
};

struct Note {
  std::string field, text;
};

// What identifies an issued document on paper: the unit that issued it,
// when, its access key and the device's QR signature.
struct Stamp {
  std::string serial;        // nserieSAT
  std::string date, time;    // AAAAMMDD, HHMMSS
  std::string key;           // the 44 digits, without "CFe"
  std::string qr_signature;  // assinaturaQRCODE; empty when unknown
};

struct Consumer {
  std::string id;    // CPF (11 digits) or CNPJ (14), empty when none
  std::string name;  // xNome, empty when none
};

struct Sale {
  bool test = false;  // tpAmb 2
  std::string number;
  Issuer issuer;
  Consumer consumer;
  std::vector<Item> items;
  std::string gross, item_discounts, item_surcharges, subtotal_discount, subtotal_surcharge, total, change;
  std::vector<Payment> payments;
  std::vector<Note> fisco_notes;
  std::optional<Address> delivery;
  std::string taxpayer_notes;     // infCpl
  std::string approximate_taxes;  // vCFeLei12741, empty when none
  Stamp stamp;
};

struct Cancellation {
  bool test = false;
  std::string number;  // the cancellation's own nCFe
  Issuer issuer;
  Consumer consumer;
  std::string total;
  Stamp sale;  // the cancelled sale; its qr_signature only when its XML was given
  Stamp own;   // the cancellation itself
};

struct Document {
  bool is_cancellation = false;
  Sale sale;
  Cancellation cancellation;
};

// Reads the device's XML. `sale_xml` (may be empty) is the cancelled
// sale's CFe, used for a cancellation's first QR code. Throws Error
// (SATLINK_EXTRATO_E_XML or _E_DOCUMENT) naming what is wrong.
Document read_document(std::string_view xml, std::string_view sale_xml);

// A decimal of the XML ("41.8", "41.80") with exactly two decimals and a
// point ("41.80"); the text unchanged when it is not a plain decimal.
std::string two_decimals(std::string_view value);

// The QR code's content: key|AAAAMMDDHHMMSS|vCFe|CPF or CNPJ|assinaturaQRCODE.
std::string qr_content(const Stamp& stamp, std::string_view total, std::string_view consumer_id);

}  // namespace satlink::extrato
