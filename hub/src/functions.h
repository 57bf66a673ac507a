// SPDX-License-Identifier: LGPL-2.1-or-later
// The functions tills may call, one per command of the catalogue
// (satlink_catalogue.h): its route, its standard name, the form fields it
// takes, and the call on the library.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "satlink_catalogue.h"

namespace hub {

using Args = std::map<std::string, std::string>;

enum class FieldKind { Text, Integer };
struct Field {
  std::string name;
  FieldKind kind;
};

// One function of the API: its name in the URL (the function's name in lower
// case), its standard name, the form fields it takes (the catalogue's
// arguments but the unit's activation code, under their form names), and how
// it calls the library.
struct Function {
  std::string route;
  std::string_view standard;
  std::vector<Field> fields;
  const satlink_command* command = nullptr;
  // Runs the call on the library and returns a copy of its text. `code` is
  // the hub's activation code. Empty for the route the journal answers.
  std::function<std::string(int session, const std::string& code, const Args& args)> call;
};

const Function* find_function(std::string_view route);
const std::vector<Function>& functions();
// Whether a function's route needs the administrator token: all but those
// opened to tills (hub_access.h), so that a command added later is the
// administrator's until someone opens it. A route that is no function does
// not (it is answered as unknown).
bool needs_admin(std::string_view route);

// At start: false, with the names, when the library does not export every
// function of the catalogue.
bool check_functions(std::string& error);

// The form name of a catalogue argument: the argument's name in snake case
// (dadosVenda: dados_venda), but for the few that tills sent under other
// names before the hub read the catalogue.
std::string form_name(const satlink_command& command, const satlink_argument& argument);

// The exact function type the hub calls a command through:
// char* (*)(int, ...), one int or const char* per argument.
std::type_index call_type(const satlink_command& command);

// The route answered from the journal rather than by the unit.
constexpr std::string_view kLastFiscalRoute = "consultarultimasessaofiscal";

// What clients send for TrocarCodigoDeAtivacao comes in two spellings; the
// API layer leaves the chosen values under these names.
constexpr const char* kNewCode = "novo_codigo";
constexpr const char* kNewCodeConfirm = "novo_codigo_confirmacao";
constexpr const char* kEmergencyCode = "codigo_emergencia";

}  // namespace hub
