// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's functions against the command catalogue: every command served
// under its route, with the form names tills send, through the function
// type the header declares, and the administrator's unless opened to tills.
#include <gtest/gtest.h>
#include <satlink_catalogue.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "functions.h"
#include "hub_access.h"
#include "satlink.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HubFunctions, EveryCatalogueCommandIsServedUnderItsRoute) {
  ASSERT_NE(VersaoLib(), nullptr);  // the library is linked, as in the hub
  std::string error;
  EXPECT_TRUE(hub::check_functions(error)) << error;
  EXPECT_EQ(hub::functions().size(), SATLINK_COMMAND_COUNT);
  for (const satlink_command& c : satlink_commands) {
    SCOPED_TRACE(c.function);
    const hub::Function* f = hub::find_function(lower(c.function));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->standard, c.function);
    EXPECT_EQ(f->command, &c);
    // Only the last fiscal session is answered without the library.
    EXPECT_EQ(static_cast<bool>(f->call), f->route != hub::kLastFiscalRoute);
  }
  EXPECT_EQ(hub::find_function("BloquearSAT"), nullptr) << "routes are in lower case";
  EXPECT_EQ(hub::find_function("consultarcoisa"), nullptr);
}

// The fields of each function as tills in use send them. A command added to
// the catalogue takes its arguments' names in snake case.
TEST(HubFunctions, FormFieldsAreTheNamesTillsSend) {
  using K = hub::FieldKind;
  const std::map<std::string, std::vector<hub::Field>> sent = {
      {"consultarsat", {}},
      {"consultarstatusoperacional", {}},
      {"extrairlogs", {}},
      {"atualizarsoftwaresat", {}},
      {"bloquearsat", {}},
      {"desbloquearsat", {}},
      {"consultarultimasessaofiscal", {}},
      {"enviardadosvenda", {{"dados_venda", K::Text}}},
      {"testefimafim", {{"dados_venda", K::Text}}},
      {"cancelarultimavenda", {{"chave_cfe", K::Text}, {"dados_cancelamento", K::Text}}},
      {"consultarnumerosessao", {{"numero_sessao", K::Integer}}},
      {"configurarinterfacederede", {{"configuracao", K::Text}}},
      {"associarassinatura", {{"sequencia_cnpj", K::Text}, {"assinatura_ac", K::Text}}},
      {"ativarsat", {{"tipo_certificado", K::Integer}, {"cnpj", K::Text}, {"codigo_uf", K::Integer}}},
      {"comunicarcertificadoicpbrasil", {{"certificado", K::Text}}},
      // Its codes come in two spellings, which the API layer settles.
      {"trocarcodigodeativacao", {{"opcao", K::Integer}}},
  };
  for (const hub::Function& f : hub::functions()) {
    SCOPED_TRACE(f.route);
    std::vector<std::pair<std::string, K>> got;
    for (const hub::Field& field : f.fields) got.emplace_back(field.name, field.kind);
    const auto it = sent.find(f.route);
    if (it != sent.end()) {
      std::vector<std::pair<std::string, K>> want;
      for (const hub::Field& field : it->second) want.emplace_back(field.name, field.kind);
      EXPECT_EQ(got, want);
    } else {
      for (const auto& [name, kind] : got)
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
    }
  }
}

TEST(HubFunctions, FormNamesAreSnakeCaseButForTheOnesInUse) {
  const satlink_command probe{
      "NovaFuncao",        "NovaFuncao", "99",   "TIMEOUT:NovaFuncao", 1, nullptr, 0, nullptr, 0,
      SATLINK_SESSION_OWN, -1,           "9.9.9"};
  const struct {
    const char* argument;
    const char* form;
  } cases[] = {
      {"dadosVenda", "dados_venda"},
      {"numeroSessao", "numero_sessao"},
      {"CNPJ", "cnpj"},
      {"cUF", "c_uf"},
      {"DadosConfiguracao", "dados_configuracao"},
      {"assinaturaCNPJs", "assinatura_cnpjs"},
      {"chave", "chave"},
      {"versao2Lote", "versao2_lote"},
  };
  for (const auto& c : cases) {
    const satlink_argument a{c.argument, SATLINK_ARG_TEXT};
    EXPECT_EQ(hub::form_name(probe, a), c.form) << c.argument;
  }
  // The names kept for tills in use belong to their command only.
  const satlink_argument chave{"chave", SATLINK_ARG_TEXT};
  const hub::Function* cancel = hub::find_function("cancelarultimavenda");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(hub::form_name(*cancel->command, chave), "chave_cfe");
}

// The function types the header declares, one per command (the build's list
// of the catalogue's functions): the hub's call must be through exactly these.
#define SATLINK_DECLARED_(f) \
  { #f, std::type_index(typeid(&f)) }
const std::map<std::string, std::type_index>& declared() {
  static const std::map<std::string, std::type_index> table = {
#define SATLINK_CATALOGUE_FUNCTION(f) SATLINK_DECLARED_(f),
#include "satlink_catalogue_functions.h"
#undef SATLINK_CATALOGUE_FUNCTION
  };
  return table;
}
#undef SATLINK_DECLARED_

TEST(HubFunctions, EachCallIsThroughTheDeclaredType) {
  for (const satlink_command& c : satlink_commands) {
    SCOPED_TRACE(c.function);
    const auto it = declared().find(c.function);
    ASSERT_NE(it, declared().end()) << "not in the build's list of the catalogue's functions";
    EXPECT_EQ(hub::call_type(c), it->second);
  }
}

TEST(HubFunctions, OnlyTheTillsRoutesAreOpenWithoutTheAdministratorsToken) {
  // Each open route is a catalogue command's, named once.
  std::set<std::string> open;
  for (std::string_view r : satlink::hub_access::kOpenRoutes) {
    EXPECT_TRUE(open.insert(std::string(r)).second) << "named twice: " << r;
    EXPECT_NE(hub::find_function(r), nullptr) << "open route of no catalogue command: " << r;
  }
  // Every other function is the administrator's.
  for (const hub::Function& f : hub::functions()) EXPECT_EQ(hub::needs_admin(f.route), !open.count(f.route)) << f.route;
  // A route that is no function is answered "unknown", whoever asks.
  EXPECT_FALSE(hub::needs_admin("consultarcoisa"));
}

// ---- The pages ------------------------------------------------------------
// The hub's manual lists the routes, with their fields and who may call
// them, as the build writes its tables. The README and hub/hub.ini point to
// the manual instead of keeping a copy.

std::string page(const std::string& relative) {
  std::ifstream in(std::string(SATLINK_PAGES_DIR) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `text` between `open` and `close` that are marked as `mark`
// names (*name* in the manual).
std::set<std::string> marked(const std::string& text, const std::string& from, char mark) {
  std::set<std::string> out;
  const auto start = text.find(from);
  if (start == std::string::npos) return out;
  const auto end = text.find(')', start + from.size());
  const std::string part = text.substr(start + from.size(), end - start - from.size());
  for (std::size_t at = part.find(mark); at != std::string::npos; at = part.find(mark, at)) {
    const auto stop = part.find(mark, at + 1);
    if (stop == std::string::npos) break;
    out.insert(part.substr(at + 1, stop - at - 1));
    at = stop + 1;
  }
  return out;
}

std::set<std::string> admin_routes() {
  std::set<std::string> out;
  for (const hub::Function& f : hub::functions())
    if (hub::needs_admin(f.route)) out.insert(f.route);
  return out;
}

TEST(HubFunctions, ManualListsEveryRouteWithItsFieldsAndTheAdministratorsOnes) {
  const std::string man = page("hub/satlink-hub.8.scd");
  ASSERT_FALSE(man.empty());
  // The API table: rows "|  route, route" then ":- fields".
  std::map<std::string, std::string> fields_of;
  const auto table = man.find("[[ *nome*");
  ASSERT_NE(table, std::string::npos);
  std::istringstream rows(man.substr(table, man.find("\n\n", table) - table));
  std::string line, routes;
  while (std::getline(rows, line)) {
    if (line.rfind("|  ", 0) == 0) routes = line.substr(3);
    if (line.rfind(":- ", 0) != 0 || routes.empty()) continue;
    std::istringstream names(routes);
    for (std::string r; std::getline(names, r, ',');) fields_of[r.substr(r.find_first_not_of(' '))] = line.substr(3);
    routes.clear();
  }
  for (const hub::Function& f : hub::functions()) {
    SCOPED_TRACE(f.route);
    const auto it = fields_of.find(f.route);
    std::string fields;
    for (const hub::Field& field : f.fields) fields += (fields.empty() ? "" : ", ") + field.name;
    if (it == fields_of.end()) {
      ADD_FAILURE() << "satlink-hub(8) lacks the API table's row:\n|  " << f.route << "\n:- "
                    << (fields.empty() ? "nenhum" : fields);
      continue;
    }
    if (f.fields.empty() && f.route != "trocarcodigodeativacao") {
      EXPECT_EQ(it->second, "nenhum");
    }
    for (const hub::Field& field : f.fields) EXPECT_NE(it->second.find(field.name), std::string::npos) << field.name;
  }
  std::string list;
  for (const std::string& r : admin_routes()) list += (list.empty() ? "*" : ", *") + r + "*";
  EXPECT_EQ(marked(man, "As funções que alteram a unidade (", '*'), admin_routes())
      << "satlink-hub(8) should say under --token-arquivo \"As funções que alteram a unidade (" << list << ")\"";
}

}  // namespace
