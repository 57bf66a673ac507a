// SPDX-License-Identifier: LGPL-2.1-or-later
#include "layout.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace satsim::layout {

namespace {

struct RuleRow {
  Rule rule;
  std::string_view cccc;
  std::string_view text;
};

// The rejection codes the team knows from the standard would replace 1999
// here; none is certain yet, so every rule gives the catch-all.
constexpr RuleRow kRules[] = {
    {Rule::NotUtf8, "1999", "texto fora do UTF-8"},
    {Rule::UnsupportedLayout, "1999", "versão do leiaute não suportada pelo SAT"},
    {Rule::Missing, "1999", "campo obrigatório ausente"},
    {Rule::Unknown, "1999", "elemento não previsto no leiaute"},
    {Rule::Repeated, "1999", "elemento repetido além do previsto no leiaute"},
    {Rule::BadFormat, "1999", "formato inválido"},
    {Rule::BadSize, "1999", "tamanho inválido"},
    {Rule::NotAllowed, "1999", "valor não previsto no leiaute"},
    {Rule::BadCnpj, "1999", "CNPJ inválido"},
    {Rule::BadCpf, "1999", "CPF inválido"},
    {Rule::BadCfop, "1999", "CFOP não permitido no CF-e-SAT"},
    {Rule::BadPayment, "1999", "meio de pagamento inválido"},
    {Rule::OneTaxGroup, "1999", "o item deve ter um grupo de ICMS ou de ISSQN, só um"},
    {Rule::TooManyItems, "1999", "CF-e com mais de 500 itens"},
};

constexpr std::string_view kLayouts[] = {"0.07", "0.08"};

// CFOPs of operations a CF-e-SAT may carry (sales to the final consumer
// within the state).
constexpr std::string_view kCfops[] = {"5101", "5102", "5103", "5104", "5115", "5405", "5656", "5667", "5933", "5949"};
constexpr std::string_view kPayments[] = {"01", "02", "03", "04", "05", "10", "11", "12",
                                          "13", "15", "16", "17", "18", "19", "90", "99"};
constexpr std::string_view kUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO", "MA", "MG", "MS", "MT", "PA",
                                     "PB", "PE", "PI", "PR", "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

// ---- What a field holds --------------------------------------------------

enum class Kind { Group, Digits, Decimal, Text, Enum, Cnpj, Cpf, Cfop, Payment };

struct Text {
  Kind kind = Kind::Group;
  std::size_t min = 0, max = 0;            // Digits, Text: length; Decimal: integer digits (max)
  std::size_t frac_min = 0, frac_max = 0;  // Decimal
  std::vector<std::string_view> values;    // Enum; Digits: the lengths allowed, when not a range
};

struct Shape {
  std::string_view name;
  int min = 1, max = 1;  // occurrences
  Text text;
  std::vector<Shape> children;
  bool exactly_one = false;  // a group that holds exactly one of its children
};

Text digits(std::size_t min, std::size_t max) { return {Kind::Digits, min, max, 0, 0, {}}; }
Text digits_of(std::initializer_list<std::string_view> lengths) { return {Kind::Digits, 0, 0, 0, 0, lengths}; }
Text decimal(std::size_t whole, std::size_t frac_min, std::size_t frac_max) {
  return {Kind::Decimal, 1, whole, frac_min, frac_max, {}};
}
Text text(std::size_t min, std::size_t max) { return {Kind::Text, min, max, 0, 0, {}}; }
Text one_of(std::initializer_list<std::string_view> values) { return {Kind::Enum, 0, 0, 0, 0, values}; }
Text kind(Kind k) { return {k, 0, 0, 0, 0, {}}; }

Shape req(std::string_view name, Text t) { return {name, 1, 1, std::move(t), {}, false}; }
Shape opt(std::string_view name, Text t) { return {name, 0, 1, std::move(t), {}, false}; }
Shape group(std::string_view name, int min, int max, std::vector<Shape> children, bool exactly_one = false) {
  return {name, min, max, {}, std::move(children), exactly_one};
}

const Text kMoney = decimal(13, 2, 2);
const Text kOrig = one_of({"0", "1", "2", "3", "4", "5", "6", "7", "8"});

std::vector<Shape> contribution(std::string_view tax) {
  const std::string_view base = "vBC", q = "qBCProd", unit = "vAliqProd";
  const bool pis = tax == "PIS";
  const std::string_view rate = pis ? "pPIS" : "pCOFINS";
  auto named = [&](const char* suffix) -> std::string_view {
    static constexpr std::string_view pis_names[] = {"PISAliq", "PISQtde", "PISNT", "PISSN", "PISOutr"};
    static constexpr std::string_view cofins_names[] = {"COFINSAliq", "COFINSQtde", "COFINSNT", "COFINSSN",
                                                        "COFINSOutr"};
    static constexpr std::string_view suffixes[] = {"Aliq", "Qtde", "NT", "SN", "Outr"};
    for (std::size_t i = 0; i < 5; ++i)
      if (suffixes[i] == suffix) return pis ? pis_names[i] : cofins_names[i];
    return {};
  };
  return {
      group(named("Aliq"), 0, 1,
            {req("CST", one_of({"01", "02", "05"})), req(base, kMoney), req(rate, decimal(1, 4, 4))}),
      group(named("Qtde"), 0, 1, {req("CST", one_of({"03"})), req(q, decimal(12, 0, 4)), req(unit, decimal(11, 4, 4))}),
      group(named("NT"), 0, 1, {req("CST", one_of({"04", "06", "07", "08", "09"}))}),
      group(named("SN"), 0, 1, {req("CST", one_of({"49"}))}),
      group(named("Outr"), 0, 1,
            {req("CST", one_of({"99"})), opt(base, kMoney), opt(rate, decimal(1, 4, 4)), opt(q, decimal(12, 0, 4)),
             opt(unit, decimal(11, 4, 4))}),
  };
}

std::vector<Shape> substitution(std::string_view tax) {
  return {opt("vBC", kMoney), opt(tax == "PIS" ? "pPIS" : "pCOFINS", decimal(1, 4, 4)),
          opt("qBCProd", decimal(12, 0, 4)), opt("vAliqProd", decimal(11, 4, 4))};
}

// The sale as the AC sends it, layouts 0.07 and 0.08 (CEST came with 0.08;
// a 0.07 sale that carries it is taken as a unit of 0.08 takes it).
const Shape& sale_shape() {
  static const Shape shape = group(
      "infCFe", 1, 1,
      {group("ide", 1, 1,
             {req("CNPJ", kind(Kind::Cnpj)), req("signAC", text(1, 344)), req("numeroCaixa", digits(3, 3))}),
       group("emit", 1, 1,
             {req("CNPJ", kind(Kind::Cnpj)), req("IE", digits(2, 14)), opt("IM", text(1, 15)),
              opt("cRegTribISSQN", one_of({"1", "2", "3", "4", "5", "6"})), req("indRatISSQN", one_of({"S", "N"}))}),
       group("dest", 0, 1, {opt("CPF", kind(Kind::Cpf)), opt("CNPJ", kind(Kind::Cnpj)), opt("xNome", text(2, 60))}),
       group("entrega", 0, 1,
             {req("xLgr", text(2, 60)), req("nro", text(1, 60)), opt("xCpl", text(1, 60)), req("xBairro", text(1, 60)),
              req("xMun", text(2, 60)), req("UF", Text{Kind::Enum, 0, 0, 0, 0, {std::begin(kUfs), std::end(kUfs)}})}),
       group("det", 1, 500,
             {group("prod", 1, 1,
                    {req("cProd", text(1, 60)), opt("cEAN", digits_of({"8", "12", "13", "14"})),
                     req("xProd", text(1, 120)), opt("NCM", digits_of({"2", "8"})), opt("CEST", digits(7, 7)),
                     req("CFOP", kind(Kind::Cfop)), req("uCom", text(1, 6)), req("qCom", decimal(11, 0, 4)),
                     req("vUnCom", decimal(9, 2, 3)), req("indRegra", one_of({"A", "T"})), opt("vDesc", kMoney),
                     opt("vOutro", kMoney), group("obsFiscoDet", 0, 10, {req("xTextoDet", text(1, 60))})}),
              group("imposto", 1, 1,
                    {opt("vItem12741", kMoney),
                     group("ICMS", 0, 1,
                           {group("ICMS00", 0, 1,
                                  {req("Orig", kOrig), req("CST", one_of({"00", "20", "90"})),
                                   req("pICMS", decimal(3, 2, 2))}),
                            group("ICMS40", 0, 1, {req("Orig", kOrig), req("CST", one_of({"40", "41", "50", "60"}))}),
                            group("ICMSSN102", 0, 1,
                                  {req("Orig", kOrig), req("CSOSN", one_of({"102", "300", "400", "500"}))}),
                            group("ICMSSN900", 0, 1,
                                  {req("Orig", kOrig), req("CSOSN", one_of({"900"})), req("pICMS", decimal(3, 2, 2))})},
                           true),
                     group("ISSQN", 0, 1,
                           {req("vDeducISSQN", kMoney), req("vAliq", decimal(3, 2, 2)), opt("cMunFG", digits(7, 7)),
                            opt("cListServ", text(5, 5)), opt("cServTribMun", text(1, 20)),
                            req("cNatOp", one_of({"01", "02", "03", "04", "05", "06", "07", "08"})),
                            req("indIncFisc", one_of({"1", "2"}))}),
                     group("PIS", 1, 1, contribution("PIS"), true), group("PISST", 0, 1, substitution("PIS")),
                     group("COFINS", 1, 1, contribution("COFINS"), true),
                     group("COFINSST", 0, 1, substitution("COFINS"))}),
              opt("infAdProd", text(1, 500))}),
       group("total", 1, 1,
             {group("DescAcrEntr", 0, 1, {opt("vDescSubtot", kMoney), opt("vAcresSubtot", kMoney)}, true),
              opt("vCFeLei12741", kMoney)}),
       group("pgto", 1, 1,
             {group("MP", 1, 10, {req("cMP", kind(Kind::Payment)), req("vMP", kMoney), opt("cAdmC", digits(3, 3))})}),
       group("infAdic", 0, 1, {opt("infCpl", text(1, 5000)), group("obsFisco", 0, 10, {req("xTexto", text(1, 60))})})});
  return shape;
}

// The chave of the sale is the command's own argument; the groups a
// cancellation request repeats from it are taken empty or left out.
const Shape& cancellation_shape() {
  static const Shape shape =
      group("infCFe", 1, 1,
            {group("ide", 1, 1,
                   {req("CNPJ", kind(Kind::Cnpj)), req("signAC", text(1, 344)), req("numeroCaixa", digits(3, 3))}),
             group("emit", 0, 1, {}), group("dest", 0, 1, {opt("CPF", kind(Kind::Cpf)), opt("CNPJ", kind(Kind::Cnpj))}),
             group("total", 0, 1, {}),
             group("infAdic", 0, 1, {group("obsFisco", 0, 10, {req("xTexto", text(1, 60))})})});
  return shape;
}

bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<Refusal> check_text(const Text& t, const std::string& v, const std::string& where) {
  const std::string at = where + " = " + v;
  for (unsigned char c : v)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return refusal(Rule::BadFormat, where + ": caractere de controle");
  switch (t.kind) {
    case Kind::Group:
      return std::nullopt;
    case Kind::Digits:
      if (!all_digits(v)) return refusal(Rule::BadFormat, at);
      if (t.values.empty() ? v.size() < t.min || v.size() > t.max
                           : std::find(t.values.begin(), t.values.end(), std::to_string(v.size())) == t.values.end())
        return refusal(Rule::BadSize, at);
      return std::nullopt;
    case Kind::Decimal: {
      const auto dot = v.find('.');
      const std::string_view whole = std::string_view(v).substr(0, dot);
      const std::string_view frac = dot == std::string::npos ? std::string_view() : std::string_view(v).substr(dot + 1);
      if (!all_digits(whole) || whole.size() > t.max || (dot != std::string::npos && !all_digits(frac)) ||
          frac.size() < t.frac_min || frac.size() > t.frac_max)
        return refusal(Rule::BadFormat, at);
      return std::nullopt;
    }
    case Kind::Text: {
      const std::size_t n = characters(v);
      if (n < t.min || n > t.max) return refusal(Rule::BadSize, at);
      return std::nullopt;
    }
    case Kind::Enum:
      if (std::find(t.values.begin(), t.values.end(), v) == t.values.end()) return refusal(Rule::NotAllowed, at);
      return std::nullopt;
    case Kind::Cnpj:
      if (v.size() != 14 || !all_digits(v)) return refusal(Rule::BadFormat, at);
      if (!valid_cnpj(v)) return refusal(Rule::BadCnpj, at);
      return std::nullopt;
    case Kind::Cpf:
      if (v.size() != 11 || !all_digits(v)) return refusal(Rule::BadFormat, at);
      if (!valid_cpf(v)) return refusal(Rule::BadCpf, at);
      return std::nullopt;
    case Kind::Cfop:
      if (std::find(std::begin(kCfops), std::end(kCfops), v) == std::end(kCfops)) return refusal(Rule::BadCfop, at);
      return std::nullopt;
    case Kind::Payment:
      // The value alone: the AC's programmer knows where cMP is.
      if (std::find(std::begin(kPayments), std::end(kPayments), v) == std::end(kPayments))
        return refusal(Rule::BadPayment, v);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Refusal> check(const xml::Node& node, const Shape& shape, const std::string& where) {
  if (shape.text.kind != Kind::Group) {
    if (!node.children.empty()) return refusal(Rule::BadFormat, where + ": elementos dentro de um campo");
    return check_text(shape.text, node.text, where);
  }
  std::vector<int> seen(shape.children.size(), 0);
  int items = 0;
  for (const xml::Node& c : node.children) {
    auto s =
        std::find_if(shape.children.begin(), shape.children.end(), [&](const Shape& x) { return x.name == c.name; });
    std::string at = where + "/" + c.name;
    if (s == shape.children.end()) return refusal(Rule::Unknown, at);
    int& count = seen[static_cast<std::size_t>(s - shape.children.begin())];
    if (++count > s->max) {
      if (c.name == "det") return refusal(Rule::TooManyItems, where);
      return refusal(Rule::Repeated, at);
    }
    if (c.name == "det") at += "[" + std::to_string(++items) + "]";
    if (auto r = check(c, *s, at)) return r;
  }
  int present = 0;
  for (std::size_t i = 0; i < shape.children.size(); ++i) {
    present += seen[i] > 0;
    if (seen[i] < shape.children[i].min)
      return refusal(Rule::Missing, where + "/" + std::string(shape.children[i].name));
  }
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
  int n = 0;
  for (const xml::Node& det : inf.children) {
    if (det.name != "det") continue;
    const std::string at = "infCFe/det[" + std::to_string(++n) + "]/imposto";
    const xml::Node* tax = det.child("imposto");
    if (tax && tax->has("ICMS") == tax->has("ISSQN")) return refusal(Rule::OneTaxGroup, at);
  }
  if (const xml::Node* dest = inf.child("dest"); dest && dest->has("CPF") && dest->has("CNPJ"))
    return refusal(Rule::Repeated, "infCFe/dest/(CPF ou CNPJ)");
  return std::nullopt;
}

}  // namespace

Refusal refusal(Rule rule, const std::string& where) {
  for (const auto& r : kRules)
    if (r.rule == rule) return {std::string(r.cccc), "Rejeição: " + std::string(r.text) + " (" + where + ")"};
  return {"1999", "Rejeição: Erro não identificado (" + where + ")"};
}

bool supported(std::string_view version) {
  return std::find(std::begin(kLayouts), std::end(kLayouts), version) != std::end(kLayouts);
}

std::optional<Refusal> check_utf8(std::string_view s) {
  std::size_t i = 0, line = 1;
  while (i < s.size()) {
    const auto u = static_cast<unsigned char>(s[i]);
    std::size_t len = u < 0x80 ? 1 : (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? u : len == 2 ? u & 0x1F : len == 3 ? u & 0x0F : u & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) return refusal(Rule::NotUtf8, "byte " + std::to_string(i + 1) + ", linha " + std::to_string(line));
    if (u == '\n') ++line;
    i += len;
  }
  return std::nullopt;
}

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
  if (!supported(*version)) return refusal(Rule::UnsupportedLayout, "versaoDadosEnt = " + *version);
  if (auto r = check(*inf, sale_shape(), "infCFe")) return r;
  return check_items(*inf);
}

std::optional<Refusal> check_cancellation(const xml::Node& canc) {
  if (canc.name != "CFeCanc") return refusal(Rule::Missing, "CFeCanc");
  const xml::Node* inf = canc.child("infCFe");
  if (!inf) return refusal(Rule::Missing, "CFeCanc/infCFe");
  if (canc.children.size() != 1) return refusal(Rule::Unknown, "CFeCanc/" + canc.children.back().name);
  return check(*inf, cancellation_shape(), "infCFe");
}

bool valid_cnpj(std::string_view cnpj) {
  if (cnpj.size() != 14 || !all_digits(cnpj)) return false;
  if (std::all_of(cnpj.begin(), cnpj.end(), [&](char c) { return c == cnpj[0]; })) return false;
  auto dv = [&](int n) {
    static constexpr int w[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += (cnpj[static_cast<std::size_t>(i)] - '0') * w[13 - n + i];
    int r = sum % 11;
    return r < 2 ? 0 : 11 - r;
  };
  return dv(12) == cnpj[12] - '0' && dv(13) == cnpj[13] - '0';
}

bool valid_cpf(std::string_view cpf) {
  if (cpf.size() != 11 || !all_digits(cpf)) return false;
  if (std::all_of(cpf.begin(), cpf.end(), [&](char c) { return c == cpf[0]; })) return false;
  auto dv = [&](int n) {  // weights n + 1 down to 2
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += (cpf[static_cast<std::size_t>(i)] - '0') * (n + 1 - i);
    int r = sum * 10 % 11;
    return r == 10 ? 0 : r;
  };
  return dv(9) == cpf[9] - '0' && dv(10) == cpf[10] - '0';
}

}  // namespace satsim::layout
