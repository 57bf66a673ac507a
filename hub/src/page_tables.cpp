// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub(8)'s tables, from the hub's own function table: each route with
// the form fields it takes, and the routes that need the administrator.
#include <string>
#include <utility>
#include <vector>

#include "functions.h"
#include "page_tables.h"

namespace {

// The form fields as the page writes them: the code change settles its codes
// from fields of two spellings, so its row says so.
std::string fields_of(const hub::Function& f) {
  std::string out;
  for (const hub::Field& field : f.fields) out += (out.empty() ? "" : ", ") + field.name;
  if (f.standard == "TrocarCodigoDeAtivacao")
    return out + "; novo_codigo_ativacao ou novo_codigo, novo_codigo_confirmacao; codigo_emergencia para opcao 2";
  return out.empty() ? "nenhum" : out;
}

// One row per set of fields, its routes in the catalogue's order.
std::string api_routes() {
  std::vector<std::pair<std::string, std::string>> rows;  // fields, routes
  for (const hub::Function& f : hub::functions()) {
    const std::string fields = fields_of(f);
    auto it = rows.begin();
    while (it != rows.end() && it->first != fields) ++it;
    if (it == rows.end()) {
      rows.emplace_back(fields, f.route);
    } else {
      it->second += ", " + f.route;
    }
  }
  std::string out;
  for (const auto& [fields, routes] : rows) out += (out.empty() ? "" : "\n") + ("|  " + routes + "\n:- " + fields);
  return out;
}

std::string admin_routes() {
  std::string out;
  for (const hub::Function& f : hub::functions())
    if (hub::needs_admin(f.route)) out += (out.empty() ? "*" : ", *") + f.route + "*";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return satlink::page_tables::expand(argc, argv, {{"api-routes", api_routes}, {"admin-routes", admin_routes}});
}
