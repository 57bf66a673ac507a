// SPDX-License-Identifier: LGPL-2.1-or-later
// What a sale or a cancellation must look like before the unit issues
// anything: the CF-e layouts the unit supports, field by field, and one
// table of the rules a document can break, each with its rejection code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xml.h"

namespace satsim::layout {

// The rules, each with the standard's rejection code where the team knows
// it and its catch-all 1999 where it does not; a code set later goes here
// alone.
enum class Rule {
  NotUtf8,
  UnsupportedLayout,
  Missing,
  Unknown,
  Repeated,
  BadFormat,
  BadSize,
  NotAllowed,  // a value outside the field's enumeration
  BadCnpj,
  BadCpf,
  BadCfop,
  BadPayment,
  OneTaxGroup,  // ICMS or ISSQN: exactly one per item
  TooManyItems,
};

struct Refusal {
  std::string cccc;     // the rejection code, 4 digits
  std::string message;  // "Rejeição: <the rule> (<where, and the value>)"
};

Refusal refusal(Rule rule, const std::string& where);

// The layouts the unit takes sales in, as versaoDadosEnt names them.
bool supported(std::string_view version);

// Text in UTF-8 (no overlong forms, no surrogates), checked before the XML
// is read: a document the unit signs and hands back must be well formed.
std::optional<Refusal> check_utf8(std::string_view text);

// The sale as the AC sends it (CFe), and a cancellation request (CFeCanc).
std::optional<Refusal> check_sale(const xml::Node& cfe);
std::optional<Refusal> check_cancellation(const xml::Node& canc);

// A CPF or CNPJ with its two check digits right.
bool valid_cpf(std::string_view cpf);
bool valid_cnpj(std::string_view cnpj);

}  // namespace satsim::layout
