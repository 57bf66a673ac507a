// SPDX-License-Identifier: LGPL-2.1-or-later
#include "layout.h"

#include "satsim/device.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace satsim::layout {

namespace {

// One row of the table: refusal() builds the answer from `cccc`, `text` and `alert`, and
// rule_catalogue() publishes the row without its `rule`. `alert` comes last with a default, so the
// rows of plain rejections leave it out. The views refer to string literals, which live as long as
// the program.
struct RuleRow {
  Rule rule;
  std::string_view cccc;
  std::string_view text;  // after "Rejeição: " (or "Alerta: ")
  std::string_view when;  // what breaks it, for the help and the manual page
  bool alert = false;     // the CF-e is issued and the code reported
};

// The one table of what a unit refuses, with the codes and texts of the tax
// authority's table of errors and alerts. Faults of the layout itself come
// first: a unit gives them its catch-all 1999, and the text says which.
constexpr RuleRow kRules[] = {
    {Rule::NotUtf8, "1999", "texto fora do UTF-8", "um byte que não é UTF-8"},
    {Rule::Missing, "1999", "campo obrigatório ausente", "falta um grupo, campo ou atributo obrigatório"},
    {Rule::Unknown, "1999", "elemento não previsto no leiaute", "um elemento fora do leiaute"},
    {Rule::Repeated, "1999", "elemento repetido além do previsto no leiaute",
     "um elemento repetido além do previsto, ou dois de um grupo que leva um só"},
    {Rule::BadFormat, "1999", "formato inválido", "um valor que não é do tipo do campo (dígitos, decimal, etc.)"},
    {Rule::BadSize, "1999", "tamanho inválido", "um valor mais curto ou mais longo que o campo"},
    {Rule::NotAllowed, "1999", "valor não previsto no leiaute",
     "um valor fora da lista do campo, onde nenhuma regra abaixo se aplica"},
    {Rule::OneTaxGroup, "1999", "o item deve ter um grupo de ICMS ou de ISSQN, só um",
     "um item sem ICMS nem ISSQN, ou com os dois"},
    {Rule::TooManyItems, "1999", "CF-e com mais de 500 itens", "mais de 500 itens"},
    {Rule::ZeroQuantity, "1999", "quantidade comercial zero", "qCom 0"},
    {Rule::OutOfRange, "1999", "valor fora do limite do SAT", "um valor cujo cálculo não cabe nos limites do SAT"},
    {Rule::LayoutVersion, "1004", "Versão do leiaute do arquivo de entrada do SAT não é válida",
     "versaoDadosEnt não é um leiaute que o SAT aceita (0.07, 0.08)"},
    {Rule::OlderLayout, "1005", "versão do leiaute do arquivo de entrada não é a mais atual",
     "versaoDadosEnt é um leiaute aceito mais antigo que o do SAT (emitido, com o alerta)", true},
    {Rule::SwHouseCnpj, "1224", "CNPJ da Software House inválido",
     "ide/CNPJ vazio, zeros ou dígito verificador errado"},
    {Rule::Signature, "1455", "Assinatura do Aplicativo Comercial não é válida", "ide/signAC vazio ou só espaços"},
    {Rule::EmitterCnpj, "1207", "CNPJ do emitente inválido", "emit/CNPJ vazio, zeros ou dígito verificador errado"},
    {Rule::EmitterNotAuthorised, "1203", "Emitente não autorizado para uso do SAT",
     "emit/CNPJ não é o contribuinte da ativação"},
    {Rule::IeMissing, "1229", "IE do emitente não informada", "emit/IE vazia ou zeros"},
    {Rule::IeDiffers, "1230", "IE do emitente diferente da IE do contribuinte autorizado",
     "emit/IE não é a IE do contribuinte (--ie)"},
    {Rule::RegTribIssqn, "1457", "Código do regime especial de tributação do ISSQN inválido",
     "cRegTribISSQN fora de 1 a 5"},
    {Rule::RatIssqn, "1507", "Indicador de rateio para ISSQN inválido", "indRatISSQN não é S nem N"},
    {Rule::DestCnpj, "1235", "CNPJ do destinatário inválido",
     "dest/CNPJ vazio, zeros, dígito verificador errado ou o CNPJ do emitente"},
    {Rule::DestCpf, "1237", "CPF do destinatário inválido", "dest/CPF vazio, zeros ou dígito verificador errado"},
    {Rule::ItemNumbering, "1019", "Numeração dos itens não é sequencial crescente", "nItem não é 1, 2, 3..."},
    {Rule::ProductCode, "1459", "Código do produto ou serviço em branco", "cProd vazio"},
    {Rule::Gtin, "1460", "GTIN do item (N) inválido", "cEAN com dígito verificador errado"},
    {Rule::Description, "1461", "Descrição do produto ou serviço em branco", "xProd vazio ou só espaços"},
    {Rule::Cfop, "1462", "CFOP não é de operação de saída prevista para CF-e-SAT", "CFOP não é da forma 5xxx"},
    {Rule::Unit, "1463", "Unidade comercial do produto ou serviço em branco", "uCom vazio"},
    {Rule::Quantity, "1464", "Quantidade comercial do item inválida", "qCom negativa"},
    {Rule::UnitPrice, "1465", "Valor unitário do item inválido", "vUnCom negativo"},
    {Rule::CalcRule, "1467", "Regra de cálculo inválida", "indRegra não é A nem T"},
    {Rule::ItemDiscount, "1468", "Valor do desconto do item inválido", "vDesc negativo"},
    {Rule::ItemOther, "1469", "Valor de outras despesas acessórias do item inválido", "vOutro negativo"},
    {Rule::Origin, "1471", "Origem da mercadoria inválida", "Orig fora de 0 a 8"},
    {Rule::Icms00Cst, "1472", "CST do ICMS inválido", "ICMS00 com CST que não é 00, 20 nem 90"},
    {Rule::IcmsRate, "1473", "Alíquota efetiva do ICMS inválida", "pICMS negativa"},
    {Rule::Icms40Cst, "1475", "CST do ICMS inválido", "ICMS40 com CST que não é 40, 41, 50 nem 60"},
    {Rule::Sn102Csosn, "1476", "CSOSN do ICMS inválido", "ICMSSN102 com CSOSN que não é 102, 300, 400 nem 500"},
    {Rule::Sn900Csosn, "1477", "CSOSN do ICMS inválido", "ICMSSN900 com CSOSN que não é 900"},
    {Rule::RegimeIcms00, "1601", "regime tributário incompatível com o grupo ICMS00",
     "ICMS00 num SAT do Simples Nacional (--regime 1; emitido, com o alerta)", true},
    {Rule::RegimeIcms40, "1602", "regime tributário incompatível com o grupo ICMS40",
     "ICMS40 num SAT do Simples Nacional (--regime 1; emitido, com o alerta)", true},
    {Rule::RegimeSn102, "1603", "regime tributário incompatível com o grupo ICMSSN102",
     "ICMSSN102 num SAT fora do Simples Nacional (--regime 2 ou 3; emitido, com o alerta)", true},
    {Rule::RegimeSn900, "1604", "regime tributário incompatível com o grupo ICMSSN900",
     "ICMSSN900 num SAT fora do Simples Nacional (--regime 2 ou 3; emitido, com o alerta)", true},
    {Rule::PisAliqCst, "1478", "CST do PIS inválido", "PISAliq com CST que não é 01, 02 nem 05"},
    {Rule::PisBase, "1479", "Base de cálculo do PIS inválida", "vBC do PIS negativa"},
    {Rule::PisRate, "1480", "Alíquota do PIS inválida", "pPIS negativa"},
    {Rule::PisQtdeCst, "1482", "CST do PIS inválido", "PISQtde com CST que não é 03"},
    {Rule::PisQuantity, "1483", "Quantidade vendida do PIS inválida", "qBCProd do PIS negativa"},
    {Rule::PisRateValue, "1484", "Alíquota em R$ do PIS inválida", "vAliqProd do PIS negativa"},
    {Rule::PisNtCst, "1486", "CST do PIS inválido", "PISNT com CST que não é 04, 06, 07, 08 nem 09"},
    {Rule::PisSnCst, "1487", "CST do PIS inválido", "PISSN com CST que não é 49"},
    {Rule::PisOutrCst, "1488", "CST do PIS inválido", "PISOutr com CST que não é 99"},
    {Rule::CofinsAliqCst, "1490", "CST do COFINS inválido", "COFINSAliq com CST que não é 01, 02 nem 05"},
    {Rule::CofinsBase, "1491", "Base de cálculo do COFINS inválida", "vBC do COFINS negativa"},
    {Rule::CofinsRate, "1492", "Alíquota do COFINS inválida", "pCOFINS negativa"},
    {Rule::CofinsQtdeCst, "1494", "CST do COFINS inválido", "COFINSQtde com CST que não é 03"},
    {Rule::CofinsRateValue, "1496", "Alíquota em R$ do COFINS inválida", "vAliqProd do COFINS negativa"},
    {Rule::CofinsNtCst, "1498", "CST do COFINS inválido", "COFINSNT com CST que não é 04, 06, 07, 08 nem 09"},
    {Rule::CofinsSnCst, "1499", "CST do COFINS inválido", "COFINSSN com CST que não é 49"},
    {Rule::CofinsOutrCst, "1500", "CST do COFINS inválido", "COFINSOutr com CST que não é 99"},
    {Rule::IssqnWithoutIm, "1501", "Operação com ISSQN sem indicação do município do emitente (IM)",
     "um item de ISSQN e nenhum emit/IM"},
    {Rule::IssqnDeduction, "1503", "Valor das deduções para o ISSQN inválido", "vDeducISSQN negativo"},
    {Rule::IssqnRate, "1505", "Alíquota efetiva do ISSQN não é maior ou igual a 2,00 e menor ou igual a 5,00",
     "vAliq fora de 2,00 a 5,00"},
    {Rule::MunFgDigit, "1287", "Código do município do FG – ISSQN: dígito inválido",
     "cMunFG com dígito verificador errado"},
    {Rule::ServTribMun, "1509", "Código de tributação pelo ISSQN do município em branco", "cServTribMun vazio"},
    {Rule::NatOp, "1510", "Código de natureza da operação para ISSQN inválido", "cNatOp fora de 01 a 08"},
    {Rule::IncFisc, "1511", "Indicador de incentivo fiscal do ISSQN inválido", "indIncFisc não é 1 nem 2"},
    {Rule::DescSubtot, "1073", "Valor de desconto sobre total inválido", "vDescSubtot negativo"},
    {Rule::AcresSubtot, "1074", "Valor de acréscimo sobre total inválido", "vAcresSubtot negativo"},
    {Rule::NegativeResult, "1998", "Dados informados resultam em valores negativos",
     "um desconto maior que o que ele desconta (do item, do subtotal, da base do ISSQN)"},
    {Rule::Lei12741Total, "1533", "Valor aproximado dos tributos do CF-e-SAT – Lei 12.741/12 inválido",
     "vCFeLei12741 negativo"},
    {Rule::Lei12741Item, "1534", "Valor aproximado dos tributos do produto ou serviço – Lei 12.741/12 inválido",
     "vItem12741 negativo"},
    {Rule::PaymentCode, "1527", "Código do meio de pagamento inválido",
     "cMP fora da lista do leiaute (0.07: 01 a 05, 10 a 13, 99; 0.08 também 15 a 19 e 90)"},
    {Rule::PaymentValue, "1528", "Valor do meio de pagamento inválido", "vMP zero ou negativo"},
    {Rule::Acquirer, "1535", "Código da credenciadora de cartão de débito ou crédito inválido",
     "cAdmC fora da lista de credenciadoras (001 a 033)"},
    {Rule::AcquirerMissing, "1536", "Código da credenciadora não informado para pagamento com cartão",
     "cMP 03 ou 04 sem cAdmC, no leiaute 0.08"},
    {Rule::Underpaid, "1408", "Valor total do CF-e-SAT maior que o somatório dos valores de meio de pagamento",
     "a soma dos vMP menor que o vCFe"},
    {Rule::Clock, "1258", "Data/hora inválida; problemas com o relógio interno do SAT-CF-e",
     "o relógio do SAT antes do último CF-e emitido ou cancelado (ctl clock)"},
    {Rule::CancelKey, "1270", "Chave de acesso do CF-e a ser cancelado inválida",
     "a chave (chave, chCanc) vazia, zeros, ou fora da forma CFe e 44 dígitos com o dígito verificador"},
    {Rule::CancelNotRecent, "1412",
     "CF-e de cancelamento não corresponde a um CF-e emitido nos 30 minutos anteriores ao pedido",
     "a chave não é a da última venda do SAT"},
    {Rule::CancelLate, "1210",
     "Intervalo de tempo entre o CF-e emitido e a emissão do respectivo CF-e de cancelamento é maior que 30 minutos",
     "a última venda, emitida há mais de 30 minutos"},
    {Rule::CancelDone, "1218", "Chave de acesso do CF-e já consta como cancelado", "a venda já foi cancelada"},
    {Rule::CancelSwHouseCnpj, "1454", "CNPJ da Software House inválido",
     "ide/CNPJ do cancelamento vazio, zeros ou dígito verificador errado"},
    {Rule::CancelSignature, "1455", "Assinatura do Aplicativo Comercial não é válida",
     "ide/signAC do cancelamento vazio, ou outro que não o do AC vinculado (AssociarAssinatura)"},
    {Rule::CancelDestCnpj, "1232",
     "CNPJ do destinatário do CF-e de cancelamento diferente daquele do CF-e a ser cancelado",
     "dest/CNPJ do cancelamento informado e diferente do da venda"},
    {Rule::CancelDestCpf, "1233",
     "CPF do destinatário do CF-e de cancelamento diferente daquele do CF-e a ser cancelado",
     "dest/CPF do cancelamento informado e diferente do da venda"},
};

// Looks a rule up by its enumerator, not its code: 1999 and 1455 stand on several rows and could
// not tell them apart. Rule::None has no row and gives nullptr, so callers must test the result.
const RuleRow* row_of(Rule rule) {
  for (const auto& r : kRules)
    if (r.rule == rule) return &r;
  return nullptr;
}

// The layouts supported() accepts. A version added here would take the 0.08 payment codes, because
// check_text() gives the older list to "0.07" alone.
constexpr std::string_view kLayouts[] = {"0.07", "0.08"};

// Payment codes (cMP) of each layout: 0.08 added 15 to 19 and 90.
constexpr std::string_view kPayments07[] = {"01", "02", "03", "04", "05", "10", "11", "12", "13", "99"};
// Kept as a separate full list rather than an addition to the older one, so check_text() can pick
// one range and search it once.
constexpr std::string_view kPayments08[] = {"01", "02", "03", "04", "05", "10", "11", "12",
                                            "13", "15", "16", "17", "18", "19", "90", "99"};
// The card acquirers (cAdmC) of the authority's table, 001 to 033.
constexpr int kLastAcquirer = 33;
// The 26 states and the Federal District, for entrega/UF. sale_shape() builds that field's Text by
// hand from this array's iterators, as one_of() takes an initializer list.
constexpr std::string_view kUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO", "MA", "MG", "MS", "MT", "PA",
                                     "PB", "PE", "PI", "PR", "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

// ---- What a field holds --------------------------------------------------

enum class Kind { Group, Digits, Decimal, Text, Enum, Cnpj, Cpf, Cfop, Payment };

// What one field accepts. `kind` decides which of the other members check_text() reads; the
// default, Group, marks a shape that holds elements instead of a value. The helpers below fill the
// members by position, so a new member or another order here must be matched there.
struct Text {
  Kind kind = Kind::Group;
  // For Decimal, `max` bounds the digits before the point, so it is not the length of the whole
  // value, and `min` is not read.
  std::size_t min = 0, max = 0;            // Digits, Text: length; Decimal: integer digits (max)
  std::size_t frac_min = 0, frac_max = 0;  // Decimal
  // For Digits these are lengths written as text: {"2", "8"} on NCM means two or eight digits, not
  // the values 2 and 8. When the list is empty, `min` and `max` apply.
  std::vector<std::string_view> values;    // Enum; Digits: the lengths allowed, when not a range
  // The field's own rule: a blank text, a negative number, a value outside
  // the list, a wrong check digit (with `valid`), an empty or zero CNPJ/CPF.
  Rule rule = Rule::None;
  bool (*valid)(std::string_view) = nullptr;  // Digits: what the digits must also be
};

// A node of the tree that describes a document: either a field, with its `text`, or a group, with
// its `children`. check() walks this tree and the XML side by side. A `min` of 0 makes the element
// optional.
struct Shape {
  std::string_view name;
  int min = 1, max = 1;  // occurrences
  Text text;
  std::vector<Shape> children;
  bool exactly_one = false;  // a group that holds exactly one of its children
};

Text digits(std::size_t min, std::size_t max) { return {Kind::Digits, min, max, 0, 0, {}}; }
// The lengths are given as strings because they share `values` with Enum; check_text() turns the
// value's length into text to compare them.
Text digits_of(std::initializer_list<std::string_view> lengths) { return {Kind::Digits, 0, 0, 0, 0, lengths}; }
// decimal(13, 2, 2) takes "10.00" but neither "10" nor "10.0", since both bounds on the fraction
// are 2. With frac_min 0, as in decimal(11, 0, 4), a value without a point passes too.
Text decimal(std::size_t whole, std::size_t frac_min, std::size_t frac_max) {
  return {Kind::Decimal, 1, whole, frac_min, frac_max, {}};
}
Text text(std::size_t min, std::size_t max) { return {Kind::Text, min, max, 0, 0, {}}; }
Text one_of(std::initializer_list<std::string_view> values) { return {Kind::Enum, 0, 0, 0, 0, values}; }
Text kind(Kind k) { return {k, 0, 0, 0, 0, {}}; }
// Takes the Text by value and returns the changed copy, so a shared constant such as kMoney can be
// given a different rule for each field. A `valid` function needs a rule beside it, because its
// failure is reported under that rule.
Text ruled(Text t, Rule rule, bool (*valid)(std::string_view) = nullptr) {
  t.rule = rule;
  t.valid = valid;
  return t;
}

// The name is kept as a view, so it must outlive the shape: pass a literal or other static text,
// never a string built on the spot.
Shape req(std::string_view name, Text t) { return {name, 1, 1, std::move(t), {}, false}; }
Shape opt(std::string_view name, Text t) { return {name, 0, 1, std::move(t), {}, false}; }
// `exactly_one` is asked of the children together, so those children are declared with min 0; with
// min 1 on two of them no document could satisfy the group.
Shape group(std::string_view name, int min, int max, std::vector<Shape> children, bool exactly_one = false) {
  return {name, min, max, {}, std::move(children), exactly_one};
}

// Carries no rule of its own: used bare, as in substitution(), a negative amount is a plain format
// error under 1999. Wrapped in ruled(), it gets the field's code.
const Text kMoney = decimal(13, 2, 2);
const Text kOrig = ruled(one_of({"0", "1", "2", "3", "4", "5", "6", "7", "8"}), Rule::Origin);
const Text kIcmsRate = ruled(decimal(3, 2, 2), Rule::IcmsRate);

// For the IE: "000000" is well formed and of a permitted length, yet counts as not informed, so it
// must fail under the field's rule.
bool not_zeros(std::string_view v) { return v.find_first_not_of('0') != std::string_view::npos; }
bool known_acquirer(std::string_view v) {
  // Reads three characters without looking at the length; check_text() calls it after the digits
  // and the size have been checked. "033" gives 33 and passes, while "000" and "034" fail.
  const int n = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
  return n >= 1 && n <= kLastAcquirer;
}

// The rules of PIS or COFINS, in the order of their groups: CST of Aliq,
// base, rate, CST of Qtde, quantity, rate in R$, CST of NT, SN, Outr. The
// authority's table gives COFINS no code for the quantity: the catch-all.
struct ContributionRules {
  // The two tables below fill these by position, and all the members have the same type, so a
  // swapped pair would compile and report the wrong code.
  Rule aliq_cst, base, rate, qtde_cst, quantity, rate_value, nt_cst, sn_cst, outr_cst;
};
constexpr ContributionRules kPisRules = {Rule::PisAliqCst, Rule::PisBase,     Rule::PisRate,
                                         Rule::PisQtdeCst, Rule::PisQuantity, Rule::PisRateValue,
                                         Rule::PisNtCst,   Rule::PisSnCst,    Rule::PisOutrCst};
// Rule::None for the quantity makes ruled() leave the field without a rule. A negative qBCProd in
// COFINSQtde then falls through to BadFormat, where the one in PISQtde gets 1483.
constexpr ContributionRules kCofinsRules = {Rule::CofinsAliqCst, Rule::CofinsBase,  Rule::CofinsRate,
                                            Rule::CofinsQtdeCst, Rule::None,        Rule::CofinsRateValue,
                                            Rule::CofinsNtCst,   Rule::CofinsSnCst, Rule::CofinsOutrCst};

// Builds the children of the PIS or COFINS group from one description, as the two differ in names
// and codes and not in form. Any argument other than "PIS" gives the COFINS set.
std::vector<Shape> contribution(std::string_view tax) {
  const bool pis = tax == "PIS";
  const ContributionRules& r = pis ? kPisRules : kCofinsRules;
  const std::string_view rate = pis ? "pPIS" : "pCOFINS";
  const Text base = ruled(kMoney, r.base), percent = ruled(decimal(1, 4, 4), r.rate),
             quantity = ruled(decimal(12, 0, 4), r.quantity), value = ruled(decimal(11, 4, 4), r.rate_value);
  // Chooses among whole names instead of joining `tax` and the suffix, because Shape::name is a
  // view: a joined string would be gone when this function returns. The three arrays run in the
  // same order, so index 1 is Qtde in each.
  auto named = [&](const char* suffix) -> std::string_view {
    static constexpr std::string_view pis_names[] = {"PISAliq", "PISQtde", "PISNT", "PISSN", "PISOutr"};
    static constexpr std::string_view cofins_names[] = {"COFINSAliq", "COFINSQtde", "COFINSNT", "COFINSSN",
                                                        "COFINSOutr"};
    static constexpr std::string_view suffixes[] = {"Aliq", "Qtde", "NT", "SN", "Outr"};
    for (std::size_t i = 0; i < 5; ++i)
      if (suffixes[i] == suffix) return pis ? pis_names[i] : cofins_names[i];
    // Reached when a suffix is not in the list. The group would then have an empty name and match
    // no element, so a new suffix must be added to all three arrays and to the loop's bound.
    return {};
  };
  // Each group is optional by itself; sale_shape() sets `exactly_one` on the parent, which makes
  // one of the five mandatory. In Outr the four amounts are optional one by one, and the walk
  // accepts whatever combination of them is present.
  return {
      group(named("Aliq"), 0, 1,
            {req("CST", ruled(one_of({"01", "02", "05"}), r.aliq_cst)), req("vBC", base), req(rate, percent)}),
      group(named("Qtde"), 0, 1,
            {req("CST", ruled(one_of({"03"}), r.qtde_cst)), req("qBCProd", quantity), req("vAliqProd", value)}),
      group(named("NT"), 0, 1, {req("CST", ruled(one_of({"04", "06", "07", "08", "09"}), r.nt_cst))}),
      group(named("SN"), 0, 1, {req("CST", ruled(one_of({"49"}), r.sn_cst))}),
      group(named("Outr"), 0, 1,
            {req("CST", ruled(one_of({"99"}), r.outr_cst)), opt("vBC", base), opt(rate, percent),
             opt("qBCProd", quantity), opt("vAliqProd", value)}),
  };
}

// The fields of PISST and COFINSST. They have neither a CST nor rules of their own, so what is
// wrong in them is reported under 1999, and an empty group passes.
std::vector<Shape> substitution(std::string_view tax) {
  return {opt("vBC", kMoney), opt(tax == "PIS" ? "pPIS" : "pCOFINS", decimal(1, 4, 4)),
          opt("qBCProd", decimal(12, 0, 4)), opt("vAliqProd", decimal(11, 4, 4))};
}

Text icms40_cst() {
  // The switch decides whether CST 50 passes; the refusal is Icms40Cst either way. The help text
  // of that rule's row in kRules names 50 among the accepted values, so the two have to be kept in
  // step.
  if (unsure::kIcms40TakesCst50) return ruled(one_of({"40", "41", "50", "60"}), Rule::Icms40Cst);
  return ruled(one_of({"40", "41", "60"}), Rule::Icms40Cst);
}

// The sale as the AC sends it, layouts 0.07 and 0.08 (CEST came with 0.08;
// a 0.07 sale that carries it is taken as a unit of 0.08 takes it).
const Shape& sale_shape() {
  // Built on the first call and shared by later ones; the language makes that first construction
  // safe between threads, and nothing changes the tree afterwards. The order of children is not
  // imposed on the XML, as check() finds them by name; it decides which of several missing
  // elements is reported. ICMS and ISSQN are both optional here, as are the customer's CPF and
  // CNPJ, because check_items() settles those pairs.
  static const Shape shape = group(
      "infCFe", 1, 1,
      {group("ide", 1, 1,
             {req("CNPJ", ruled(kind(Kind::Cnpj), Rule::SwHouseCnpj)),
              req("signAC", ruled(text(1, 344), Rule::Signature)), req("numeroCaixa", digits(3, 3))}),
       group("emit", 1, 1,
             {req("CNPJ", ruled(kind(Kind::Cnpj), Rule::EmitterCnpj)),
              req("IE", ruled(digits(2, 14), Rule::IeMissing, not_zeros)), opt("IM", text(1, 15)),
              opt("cRegTribISSQN", ruled(one_of({"1", "2", "3", "4", "5"}), Rule::RegTribIssqn)),
              req("indRatISSQN", ruled(one_of({"S", "N"}), Rule::RatIssqn))}),
       group("dest", 0, 1,
             {opt("CPF", ruled(kind(Kind::Cpf), Rule::DestCpf)), opt("CNPJ", ruled(kind(Kind::Cnpj), Rule::DestCnpj)),
              opt("xNome", text(2, 60))}),
       group("entrega", 0, 1,
             {req("xLgr", text(2, 60)), req("nro", text(1, 60)), opt("xCpl", text(1, 60)), req("xBairro", text(1, 60)),
              req("xMun", text(2, 60)), req("UF", Text{Kind::Enum, 0, 0, 0, 0, {std::begin(kUfs), std::end(kUfs)}})}),
       group("det", 1, 500,
             {group("prod", 1, 1,
                    {req("cProd", ruled(text(1, 60), Rule::ProductCode)),
                     opt("cEAN", ruled(digits_of({"8", "12", "13", "14"}), Rule::Gtin, valid_gtin)),
                     req("xProd", ruled(text(1, 120), Rule::Description)), opt("NCM", digits_of({"2", "8"})),
                     opt("CEST", digits(7, 7)), req("CFOP", ruled(kind(Kind::Cfop), Rule::Cfop)),
                     req("uCom", ruled(text(1, 6), Rule::Unit)), req("qCom", ruled(decimal(11, 0, 4), Rule::Quantity)),
                     req("vUnCom", ruled(decimal(9, 2, 3), Rule::UnitPrice)),
                     req("indRegra", ruled(one_of({"A", "T"}), Rule::CalcRule)),
                     opt("vDesc", ruled(kMoney, Rule::ItemDiscount)), opt("vOutro", ruled(kMoney, Rule::ItemOther)),
                     group("obsFiscoDet", 0, 10, {req("xTextoDet", text(1, 60))})}),
              group("imposto", 1, 1,
                    {opt("vItem12741", ruled(kMoney, Rule::Lei12741Item)),
                     group("ICMS", 0, 1,
                           {group("ICMS00", 0, 1,
                                  {req("Orig", kOrig), req("CST", ruled(one_of({"00", "20", "90"}), Rule::Icms00Cst)),
                                   req("pICMS", kIcmsRate)}),
                            group("ICMS40", 0, 1, {req("Orig", kOrig), req("CST", icms40_cst())}),
                            group("ICMSSN102", 0, 1,
                                  {req("Orig", kOrig),
                                   req("CSOSN", ruled(one_of({"102", "300", "400", "500"}), Rule::Sn102Csosn))}),
                            group("ICMSSN900", 0, 1,
                                  {req("Orig", kOrig), req("CSOSN", ruled(one_of({"900"}), Rule::Sn900Csosn)),
                                   req("pICMS", kIcmsRate)})},
                           true),
                     group("ISSQN", 0, 1,
                           {req("vDeducISSQN", ruled(kMoney, Rule::IssqnDeduction)),
                            req("vAliq", ruled(decimal(3, 2, 2), Rule::IssqnRate)),
                            opt("cMunFG", ruled(digits(7, 7), Rule::MunFgDigit, valid_municipality)),
                            opt("cListServ", text(5, 5)), opt("cServTribMun", ruled(text(1, 20), Rule::ServTribMun)),
                            req("cNatOp", ruled(one_of({"01", "02", "03", "04", "05", "06", "07", "08"}), Rule::NatOp)),
                            req("indIncFisc", ruled(one_of({"1", "2"}), Rule::IncFisc))}),
                     group("PIS", 1, 1, contribution("PIS"), true), group("PISST", 0, 1, substitution("PIS")),
                     group("COFINS", 1, 1, contribution("COFINS"), true),
                     group("COFINSST", 0, 1, substitution("COFINS"))}),
              opt("infAdProd", text(1, 500))}),
       group("total", 1, 1,
             {group("DescAcrEntr", 0, 1,
                    {opt("vDescSubtot", ruled(kMoney, Rule::DescSubtot)),
                     opt("vAcresSubtot", ruled(kMoney, Rule::AcresSubtot))},
                    true),
              opt("vCFeLei12741", ruled(kMoney, Rule::Lei12741Total))}),
       group("pgto", 1, 1,
             {group("MP", 1, 10,
                    {req("cMP", ruled(kind(Kind::Payment), Rule::PaymentCode)),
                     req("vMP", ruled(kMoney, Rule::PaymentValue)),
                     opt("cAdmC", ruled(digits(3, 3), Rule::Acquirer, known_acquirer))})}),
       group("infAdic", 0, 1, {opt("infCpl", text(1, 5000)), group("obsFisco", 0, 10, {req("xTexto", text(1, 60))})})});
  return shape;
}

// The chave of the sale is the command's own argument; the groups a
// cancellation request repeats from it are taken empty or left out.
const Shape& cancellation_shape() {
  // emit and total have no children in this tree, so they pass when empty and any element inside
  // them is refused as unknown. The CNPJ and signAC fields have the form they have in a sale but
  // carry the cancellation's rules, which is why the sale's tree is not reused.
  static const Shape shape =
      group("infCFe", 1, 1,
            {group("ide", 1, 1,
                   {req("CNPJ", ruled(kind(Kind::Cnpj), Rule::CancelSwHouseCnpj)),
                    req("signAC", ruled(text(1, 344), Rule::CancelSignature)), req("numeroCaixa", digits(3, 3))}),
             group("emit", 0, 1, {}),
             group("dest", 0, 1,
                   {opt("CPF", ruled(kind(Kind::Cpf), Rule::CancelDestCpf)),
                    opt("CNPJ", ruled(kind(Kind::Cnpj), Rule::CancelDestCnpj))}),
             group("total", 0, 1, {}),
             group("infAdic", 0, 1, {group("obsFisco", 0, 10, {req("xTexto", text(1, 60))})})});
  return shape;
}

bool all_digits(std::string_view s) {
  // The test for empty matters, as all_of is true on an empty range. decimal_text() relies on it
  // to refuse ".50" and "5.", where one side of the point has no digits.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool blank(std::string_view s) {
  // True for an empty string too, so a field with a rule reports an absent text and one of spaces
  // alike.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Counts the bytes that do not continue a UTF-8 sequence, so the layout's limits apply to
// characters: "ção" is five bytes and counts as three. The figure is right only for valid UTF-8.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Checks the form of an unsigned number, never its size beyond the digit count. For kMoney, "1.50"
// passes; "1.5" has too short a fraction, and "-1.50" fails because '-' is not a digit. Zero
// passes.
bool decimal_text(const Text& t, std::string_view v) {
  const auto dot = v.find('.');
  // Without a point `dot` is npos, and substr(0, npos) takes the whole value as the integer part.
  const std::string_view whole = v.substr(0, dot);
  const std::string_view frac = dot == std::string::npos ? std::string_view() : v.substr(dot + 1);
  return all_digits(whole) && whole.size() <= t.max && (dot == std::string::npos || all_digits(frac)) &&
         frac.size() >= t.frac_min && frac.size() <= t.frac_max;
}

// What the walk knows besides the field: the sale's layout.
struct Walk {
  // A view of the attribute in the parsed document, which must outlive the walk. It stays empty
  // for a cancellation, whose shape has no field that depends on it.
  std::string_view version;
};

// Checks one value and returns the first thing wrong with it, or nothing. The order of the tests
// picks the code: where a field has a rule of its own, that rule answers for the faults it
// describes, and the general format and size rules under 1999 take the rest.
std::optional<Refusal> check_text(const Walk& walk, const Text& t, const std::string& v, const std::string& where) {
  const std::string at = where + " = " + v;
  // Hides the helper function of the same name for the rest of this body. It is tested before
  // t.rule is used wherever a field of that kind may have no rule.
  const bool ruled = t.rule != Rule::None;
  // Runs before the switch, so it covers each kind of field. The message names the field without
  // its value, which keeps the control character out of the reply. The loop variable is unsigned
  // so that UTF-8 bytes do not look like negative numbers below 0x20.
  for (unsigned char c : v)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return refusal(Rule::BadFormat, where + ": caractere de controle");
  switch (t.kind) {
    case Kind::Group:
      return std::nullopt;
    case Kind::Digits:
      // Must come before the digits test, which also fails on an empty value: an empty IE is
      // answered with 1229, not with the general 1999.
      if (v.empty() && ruled) return refusal(t.rule, at);
      if (!all_digits(v)) return refusal(Rule::BadFormat, at);
      // One condition with two forms: the range applies when `values` is empty, the list of
      // lengths otherwise. A cEAN of three digits is a size fault here and never reaches
      // valid_gtin().
      if (t.values.empty() ? v.size() < t.min || v.size() > t.max
                           : std::find(t.values.begin(), t.values.end(), std::to_string(v.size())) == t.values.end())
        return refusal(Rule::BadSize, at);
      // Last on purpose, since the functions used here may count on having digits of a permitted
      // length.
      if (t.valid && !t.valid(v)) return refusal(t.rule, at);
      return std::nullopt;
    case Kind::Decimal:
      // A negative value is of the field's type but for its sign: the field's
      // own rule says what is wrong with it.
      if (ruled && v.size() > 1 && v[0] == '-' && decimal_text(t, std::string_view(v).substr(1)))
        return refusal(t.rule, at);
      // Too many digits end here as a format fault, not as BadSize: fourteen digits before the
      // point in a kMoney field give BadFormat. A negative value in a field without a rule ends
      // here as well.
      if (!decimal_text(t, v)) return refusal(Rule::BadFormat, at);
      return std::nullopt;
    case Kind::Text: {
      // Without a rule a blank text is judged by its length alone: two spaces satisfy xLgr, while
      // in xProd they give 1461.
      if (ruled && blank(v)) return refusal(t.rule, at);
      const std::size_t n = characters(v);
      if (n < t.min || n > t.max) return refusal(Rule::BadSize, at);
      return std::nullopt;
    }
    case Kind::Enum:
      // An exact comparison, case and spaces included: "s" is not "S" for indRatISSQN.
      if (std::find(t.values.begin(), t.values.end(), v) == t.values.end())
        return refusal(ruled ? t.rule : Rule::NotAllowed, at);
      return std::nullopt;
    case Kind::Cnpj:
      // A value that is empty, or has the right form but fails the check digits, belongs to the
      // field's rule; the next line takes those of the wrong form. Fourteen zeros are caught here,
      // because valid_cnpj() refuses repeated digits, whereas "123" is a format fault.
      if (v.empty() || (v.size() == 14 && all_digits(v) && !valid_cnpj(v))) return refusal(t.rule, at);
      if (v.size() != 14 || !all_digits(v)) return refusal(Rule::BadFormat, at);
      return std::nullopt;
    case Kind::Cpf:
      // The same division as for the CNPJ, with eleven digits.
      if (v.empty() || (v.size() == 11 && all_digits(v) && !valid_cpf(v))) return refusal(t.rule, at);
      if (v.size() != 11 || !all_digits(v)) return refusal(Rule::BadFormat, at);
      return std::nullopt;
    case Kind::Cfop:
      // An empty CFOP is a format fault here, unlike an empty CNPJ. "5102" passes, "6102" goes on
      // to the field's rule, and "510" stops at this line.
      if (v.size() != 4 || !all_digits(v)) return refusal(Rule::BadFormat, at);
      // Any exit operation within the state: the unit checks the form, not a
      // list of its own.
      if (v[0] != '5') return refusal(t.rule, at);
      return std::nullopt;
    case Kind::Payment: {
      // Any version but "0.07" takes the longer list. That suffices because check_sale() refuses
      // unsupported versions before the walk begins.
      const bool newer = walk.version != "0.07";
      // Pointers into the arrays, so that two arrays of different lengths can be searched through
      // variables of one type.
      const auto* first = newer ? std::begin(kPayments08) : std::begin(kPayments07);
      const auto* last = newer ? std::end(kPayments08) : std::end(kPayments07);
      if (std::find(first, last, v) == last) return refusal(t.rule, at);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Walks the XML and the shape together, depth first, and stops at the first refusal. Children are
// checked in the order of the document, and what is missing is looked for afterwards, so a bad
// value in one child is reported before the absence of another. An unknown element is refused
// before the walk enters it, which limits the recursion to the depth of the shape.
std::optional<Refusal> check(const Walk& walk, const xml::Node& node, const Shape& shape, const std::string& where) {
  // A shape whose kind is not Group is a field: it may hold text but no elements. For a group the
  // node's own text is not looked at.
  if (shape.text.kind != Kind::Group) {
    if (!node.children.empty()) return refusal(Rule::BadFormat, where + ": elementos dentro de um campo");
    return check_text(walk, shape.text, node.text, where);
  }
  // Runs parallel to shape.children: seen[i] counts the occurrences of child i in this node, so
  // repeated groups such as det each start from zero.
  std::vector<int> seen(shape.children.size(), 0);
  int items = 0;
  for (const xml::Node& c : node.children) {
    auto s =
        std::find_if(shape.children.begin(), shape.children.end(), [&](const Shape& x) { return x.name == c.name; });
    std::string at = where + "/" + c.name;
    if (s == shape.children.end()) return refusal(Rule::Unknown, at);
    // The iterator's distance from the start is the child's index. This has to follow the test for
    // an unknown name, or the end iterator would index past the vector.
    int& count = seen[static_cast<std::size_t>(s - shape.children.begin())];
    // Counts before comparing, so the 501st det is refused without being walked. The item limit
    // has a rule of its own and names the parent; any other excess is Repeated and names the
    // element.
    if (++count > s->max) {
      if (c.name == "det") return refusal(Rule::TooManyItems, where);
      return refusal(Rule::Repeated, at);
    }
    // Items are numbered from 1 by position, not by their nItem, so the third det reads
    // "infCFe/det[3]" in the messages.
    if (c.name == "det") at += "[" + std::to_string(++items) + "]";
    if (auto r = check(walk, c, *s, at)) return r;
  }
  int present = 0;
  for (std::size_t i = 0; i < shape.children.size(); ++i) {
    // Adds 1 for each kind of child that occurs, however often it does; this is the number
    // `exactly_one` is compared with.
    present += seen[i] > 0;
    if (seen[i] < shape.children[i].min)
      return refusal(Rule::Missing, where + "/" + std::string(shape.children[i].name));
  }
  // An ICMS group with both ICMS00 and ICMS40 has `present` 2 and is refused as Repeated; an empty
  // one has 0 and is Missing. Both messages list the names to choose from.
  if (shape.exactly_one && present != 1)
    return refusal(
        present ? Rule::Repeated : Rule::Missing, where + "/(um de: " + [&] {
          std::string names;
          for (const auto& c : shape.children) names += (names.empty() ? "" : ", ") + std::string(c.name);
          return names;
        }() + ")");
  return std::nullopt;
}

// What the walk over the layout cannot say: one tax group per item, one
// customer document.
std::optional<Refusal> check_items(const xml::Node& inf) {
  // Counts det elements alone, the way check() does, so both give the same path for the same item.
  int n = 0;
  for (const xml::Node& det : inf.children) {
    if (det.name != "det") continue;
    const std::string at = "infCFe/det[" + std::to_string(++n) + "]/imposto";
    const xml::Node* tax = det.child("imposto");
    // Equal answers mean the item has both groups or neither. The test for `tax` guards the
    // pointer; after check() has passed, every det has an imposto.
    if (tax && tax->has("ICMS") == tax->has("ISSQN")) return refusal(Rule::OneTaxGroup, at);
  }
  if (const xml::Node* dest = inf.child("dest"); dest && dest->has("CPF") && dest->has("CNPJ"))
    return refusal(Rule::Repeated, "infCFe/dest/(CPF ou CNPJ)");
  return std::nullopt;
}

}  // namespace

// Turns a rule into the code and the message that go back to the caller. For Rule::Unit at
// "infCFe/det[1]/prod/uCom" the code is 1463 and the message is "Rejeição: ", the row's text, and
// the place in parentheses. A rule without a row gets 1999 and a general text.
Refusal refusal(Rule rule, const std::string& where) {
  if (const RuleRow* r = row_of(rule))
    return {std::string(r->cccc),
            std::string(r->alert ? "Alerta: " : "Rejeição: ") + std::string(r->text) + " (" + where + ")"};
  return {"1999", "Rejeição: Erro não identificado (" + where + ")"};
}

bool is_alert(Rule rule) {
  // A rule without a row counts as a rejection, in line with the prefix refusal() gives it.
  const RuleRow* r = row_of(rule);
  return r && r->alert;
}

bool supported(std::string_view version) {
  return std::find(std::begin(kLayouts), std::end(kLayouts), version) != std::end(kLayouts);
}

// Decodes the text one character at a time and refuses the first sequence that is not strict
// UTF-8. The position given is that of the character's first byte, counted from 1, even when a
// later byte of it is the wrong one.
std::optional<Refusal> check_utf8(std::string_view s) {
  std::size_t i = 0, line = 1;
  while (i < s.size()) {
    const auto u = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. 0 stands for a byte that cannot start a
    // character: a stray continuation byte, or 0xF8 and above.
    std::size_t len = u < 0x80 ? 1 : (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, which also keeps the loop below from
    // reading past the end.
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? u : len == 2 ? u & 0x1F : len == 3 ? u & 0x0F : u & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      // Each continuation byte adds six bits. For "ç", bytes C3 A7, the lead leaves 3, and 3 << 6
      // | 0x27 gives 0xE7.
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. It catches overlong
    // forms: C0 80 decodes to 0, below the 0x80 that two bytes require. Index 0 is never read,
    // since `ok` is already false for that length.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Surrogates and values above 0x10FFFF can be written with well-formed bytes, such as F4 90 80
    // 80 for 0x110000, so the decoded value has to be tested as well.
    if (ok && (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) return refusal(Rule::NotUtf8, "byte " + std::to_string(i + 1) + ", linha " + std::to_string(line));
    if (u == '\n') ++line;
    i += len;
  }
  return std::nullopt;
}

// Checks a parsed sale from the outside in: the root, its children, the version, the fields, and
// then the rules that span several elements. Each step relies on the ones before it, and the first
// refusal ends the check.
std::optional<Refusal> check_sale(const xml::Node& cfe) {
  if (cfe.name != "CFe") return refusal(Rule::Missing, "CFe");
  if (auto unknown =
          std::find_if(cfe.children.begin(), cfe.children.end(), [](const xml::Node& c) { return c.name != "infCFe"; });
      unknown != cfe.children.end())
    return refusal(Rule::Unknown, "CFe/" + unknown->name);
  const xml::Node* inf = cfe.child("infCFe");
  if (!inf) return refusal(Rule::Missing, "CFe/infCFe");
  const std::string* version = inf->attr("versaoDadosEnt");
  if (!version) return refusal(Rule::Missing, "infCFe/@versaoDadosEnt");
  // Comes before the walk because the list of payment codes depends on the version. Layout 0.07 is
  // supported and passes; the alert for an older layout is not raised by this function.
  if (!supported(*version)) return refusal(Rule::LayoutVersion, "versaoDadosEnt = " + *version);
  if (auto r = check(Walk{*version}, *inf, sale_shape(), "infCFe")) return r;
  // Safe to leave for last: the walk has established that the groups it looks into are present and
  // not repeated.
  return check_items(*inf);
}

// The counterpart of check_sale() for a cancellation. No version is asked for, and whether the
// request agrees with the sale it cancels is not decided here: this function sees the request
// alone.
std::optional<Refusal> check_cancellation(const xml::Node& canc) {
  if (canc.name != "CFeCanc") return refusal(Rule::Missing, "CFeCanc");
  const xml::Node* inf = canc.child("infCFe");
  if (!inf) return refusal(Rule::Missing, "CFeCanc/infCFe");
  if (canc.children.size() != 1) return refusal(Rule::Unknown, "CFeCanc/" + canc.children.back().name);
  // An empty Walk is enough, because the version is read for payment fields and this shape has
  // none. If one were added, the empty version would select the 0.08 list.
  return check(Walk{}, *inf, cancellation_shape(), "infCFe");
}

bool valid_cnpj(std::string_view cnpj) {
  if (cnpj.size() != 14 || !all_digits(cnpj)) return false;
  // Fourteen zeros would pass the arithmetic, since a sum of 0 gives 0 for both check digits.
  if (std::all_of(cnpj.begin(), cnpj.end(), [&](char c) { return c == cnpj[0]; })) return false;
  // Computes the check digit that follows the first n digits. For n = 12 the weights start at
  // w[1], for n = 13 at w[0], so the last weight is 2 in both cases. With 112223330001 the sum is
  // 102, the remainder 3 and the digit 8; with that 8 appended the sum is 120, the remainder 10
  // and the digit 1.
  auto dv = [&](int n) {
    static constexpr int w[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += (cnpj[static_cast<std::size_t>(i)] - '0') * w[13 - n + i];
    int r = sum % 11;
    // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both become 0.
    return r < 2 ? 0 : 11 - r;
  };
  return dv(12) == cnpj[12] - '0' && dv(13) == cnpj[13] - '0';
}

bool valid_cpf(std::string_view cpf) {
  if (cpf.size() != 11 || !all_digits(cpf)) return false;
  // Needed because every CPF of one repeated digit passes the arithmetic: for 111111111 the
  // weights add up to 54, and 540 % 11 is 1 again.
  if (std::all_of(cpf.begin(), cpf.end(), [&](char c) { return c == cpf[0]; })) return false;
  auto dv = [&](int n) {  // weights n + 1 down to 2
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += (cpf[static_cast<std::size_t>(i)] - '0') * (n + 1 - i);
    // Multiplying by ten gives the complement to eleven directly, with 10 standing for 0. For
    // 123456789 the sum is 210 and 2100 % 11 is 10, so the first digit is 0; the second sum is
    // 255, and 2550 % 11 gives 9.
    int r = sum * 10 % 11;
    return r == 10 ? 0 : r;
  };
  return dv(9) == cpf[9] - '0' && dv(10) == cpf[10] - '0';
}

}  // namespace satsim::layout

namespace satsim::layout {

bool valid_gtin(std::string_view gtin) {
  // Also refuses an empty string, which back() below could not take. The length is not checked
  // here; the field's list of lengths does that before the call.
  if (!all_digits(gtin)) return false;
  // Weights 3 and 1 from the right, the check digit left out.
  int sum = 0;
  for (std::size_t i = 0; i + 1 < gtin.size(); ++i) {
    // Counting from the right lets one loop serve 8, 12, 13 and 14 digits. For "12345670" the 7
    // has distance 0 and weight 3; the sum is 60 and the check digit 0.
    const std::size_t from_right = gtin.size() - 2 - i;
    sum += (gtin[i] - '0') * (from_right % 2 == 0 ? 3 : 1);
  }
  // The outer % 10 turns a complement of 10 into 0, for sums that are multiples of ten.
  return (10 - sum % 10) % 10 == gtin.back() - '0';
}

bool valid_municipality(std::string_view code) {
  if (code.size() != 7 || !all_digits(code)) return false;
  // IBGE: weights 1 and 2 over the first six digits, the digits of each
  // product summed, then the complement to ten.
  int sum = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const int p = (code[i] - '0') * (i % 2 == 0 ? 1 : 2);
    // A product is at most 18, so these two terms are its digits. For 3550308 the terms are 3, 1,
    // 5, 0, 3 and 0, the sum is 12, and the complement is 8, the last digit.
    sum += p / 10 + p % 10;
  }
  return (10 - sum % 10) % 10 == code[6] - '0';
}

}  // namespace satsim::layout

namespace satsim {

std::span<const RuleInfo> rule_catalogue() {
  // Filled once, on the first call, and kept for the life of the program, so the span returned
  // stays valid. The rows keep the order of kRules, and codes may repeat, so a code does not
  // identify a row.
  static const std::vector<RuleInfo> rows = [] {
    std::vector<RuleInfo> out;
    for (const auto& r : layout::kRules) out.push_back({r.cccc, r.text, r.when, r.alert});
    return out;
  }();
  return rows;
}

// One line for each row of the catalogue, indented by two spaces: the code, the text without its
// "Rejeição: " or "Alerta: " prefix, and what breaks the rule. A new row in kRules appears here
// with no other change.
std::string rule_help() {
  std::string out;
  for (const auto& r : rule_catalogue())
    out += "  " + std::string(r.code) + " " + std::string(r.text) + ": " + std::string(r.when) + "\n";
  return out;
}

}  // namespace satsim
