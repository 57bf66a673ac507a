// SPDX-License-Identifier: LGPL-2.1-or-later
// What a sale or a cancellation must look like before the unit issues
// anything: the CF-e layouts the unit supports, field by field, and the one
// table of the rules a document can break, each with the unit's own code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xml.h"

namespace satsim::layout {

// Every rule of the table (rule_catalogue in satsim/device.h lists them with
// their codes and texts). The first ones are faults of the layout itself,
// which a unit answers with its catch-all 1999.
enum class Rule {
  None,
  // The layout itself.
  NotUtf8,
  Missing,
  Unknown,
  Repeated,
  BadFormat,
  BadSize,
  NotAllowed,  // a value outside the field's enumeration, where no rule of its own applies
  OneTaxGroup,
  TooManyItems,
  ZeroQuantity,
  OutOfRange,  // a value the unit cannot compute with
  // The sale.
  LayoutVersion,
  OlderLayout,  // alert
  SwHouseCnpj,
  Signature,
  EmitterCnpj,
  EmitterNotAuthorised,
  IeMissing,
  IeDiffers,
  RegTribIssqn,
  RatIssqn,
  DestCnpj,
  DestCpf,
  ItemNumbering,
  ProductCode,
  Gtin,
  Description,
  Cfop,
  Unit,
  Quantity,
  UnitPrice,
  CalcRule,
  ItemDiscount,
  ItemOther,
  Origin,
  Icms00Cst,
  IcmsRate,
  Icms40Cst,
  Sn102Csosn,
  Sn900Csosn,
  RegimeIcms00,  // alerts, the four of them
  RegimeIcms40,
  RegimeSn102,
  RegimeSn900,
  PisAliqCst,
  PisBase,
  PisRate,
  PisQtdeCst,
  PisQuantity,
  PisRateValue,
  PisNtCst,
  PisSnCst,
  PisOutrCst,
  CofinsAliqCst,
  CofinsBase,
  CofinsRate,
  CofinsQtdeCst,
  CofinsRateValue,
  CofinsNtCst,
  CofinsSnCst,
  CofinsOutrCst,
  IssqnWithoutIm,
  IssqnDeduction,
  IssqnRate,
  MunFgDigit,
  ServTribMun,
  NatOp,
  IncFisc,
  DescSubtot,
  AcresSubtot,
  NegativeResult,
  Lei12741Total,
  Lei12741Item,
  PaymentCode,
  PaymentValue,
  Acquirer,
  AcquirerMissing,
  Underpaid,
  Clock,
  // The cancellation.
  CancelKey,
  CancelNotRecent,
  CancelLate,
  CancelDone,
  CancelSwHouseCnpj,
  CancelSignature,
  CancelDestCnpj,
  CancelDestCpf,
};

struct Refusal {
  std::string cccc;     // the rule's code, 4 digits
  std::string message;  // "Rejeição: <the rule> (<where, and the value>)", "Alerta: ..." for an alert
};

Refusal refusal(Rule rule, const std::string& where);
bool is_alert(Rule rule);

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
// A GTIN (8, 12, 13 or 14 digits) with its check digit right.
bool valid_gtin(std::string_view gtin);
// An IBGE municipality code (7 digits) with its check digit right.
bool valid_municipality(std::string_view code);

}  // namespace satsim::layout

namespace satsim::layout::unsure {

// Where the facts about real units are not settled, what the simulator does.
// Each choice is made here alone. Two more are written where the reply is
// built (device.cpp): an alert's code goes in the 06000 reply's CCCC and its
// text after the message; the validation errors of CancelarUltimaVenda come
// under 07007 (copies of the table also say 07010), as they always did. And
// one in the layout's table of fields: a signAC "not a valid signature"
// (1455) is a blank one, as the simulator always refused an empty one; one
// that is not the associated AC's gets 06004 in a sale and, the
// cancellation's layout having no code of its own for it, 1455 there.

// qCom 0: a unit may or may not take it; the simulator refuses it, as it
// always did, with the catch-all (the negative quantity has its 1464).
inline constexpr bool kZeroQuantityRefused = true;
// ICMS40: one copy of the table takes CST 50 too; the simulator always has.
inline constexpr bool kIcms40TakesCst50 = true;
// The card acquirer (cAdmC) of a card payment is required from this layout
// on; a 0.07 sale without it is issued, as it always was.
inline constexpr std::string_view kAcquirerRequiredFrom = "0.08";
// The last sale, but more than 30 minutes ago: 1210 says exactly that (1412
// says "not a CF-e of the last 30 minutes"; both fit).
inline constexpr Rule kLateCancellation = Rule::CancelLate;
// The consumer of a cancellation (1232/1233, one copy only): compared with
// the sale's only when the cancellation names one; an empty dest is taken.
inline constexpr bool kConsumerComparedOnlyWhenGiven = true;

}  // namespace satsim::layout::unsure
