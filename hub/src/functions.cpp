// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's functions, from the command catalogue. Nothing here names a
// command but the two the hub treats apart (the code change, and the last
// fiscal session it answers from its journal): a command added to the
// catalogue is served under its route, with its fields, as it is.
#include "functions.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "hub_access.h"

namespace hub {

namespace {

// ---- The typed call -------------------------------------------------------
// Each command is looked up by its exported name and called through the
// function type its catalogue arguments give: an int for an int argument, a
// const char* for any text. The types are made here for every arity up to
// kMostArguments, so that the call is always through the function's own type.

struct Value {
  int number = 0;
  const char* text = nullptr;
};

template <typename T>
T value_as(const Value& v);
template <>
int value_as<int>(const Value& v) {
  return v.number;
}
template <>
const char* value_as<const char*>(const Value& v) {
  return v.text;
}

template <typename... A>
using CommandType = char* (*)(int, A...);

using Invoker = const char* (*)(void* symbol, int session, const Value* values);

template <typename... A, std::size_t... I>
const char* invoke_as(void* symbol, int session, const Value* values, std::index_sequence<I...>) {
  auto fn = reinterpret_cast<CommandType<A...>>(symbol);
  return fn(session, value_as<A>(values[I])...);
}

template <typename... A>
const char* invoke(void* symbol, int session, const Value* values) {
  return invoke_as<A...>(symbol, session, values, std::index_sequence_for<A...>{});
}

struct Signature {
  Invoker invoker = nullptr;
  std::type_index type = typeid(void);
};

constexpr std::size_t kMostArguments = 6;

// The arguments still to place are args[0 .. n - 1]; A are those placed.
template <typename... A>
Signature signature(const satlink_argument* args, std::size_t n) {
  if (n == 0) return {&invoke<A...>, typeid(CommandType<A...>)};
  if constexpr (sizeof...(A) < kMostArguments) {
    if (args[0].kind == SATLINK_ARG_INT) return signature<A..., int>(args + 1, n - 1);
    return signature<A..., const char*>(args + 1, n - 1);
  } else {
    return {};
  }
}

Signature signature_of(const satlink_command& c) { return signature<>(c.arguments, c.argument_count); }

// ---- Form names -----------------------------------------------------------

std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                       std::isdigit(static_cast<unsigned char>(name[i - 1])));
    if (std::isupper(c) && after_lower) out += '_';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The names tills in use send where snake case gives another: kept as they
// were before the hub read the catalogue. A command added later takes the
// snake-case names; no name is added here.
struct FormAlias {
  std::string_view function, argument, form;
};
constexpr FormAlias kFormAliases[] = {
    {"AtivarSAT", "subComando", "tipo_certificado"},
    {"AtivarSAT", "cUF", "codigo_uf"},
    {"CancelarUltimaVenda", "chave", "chave_cfe"},
    {"ConfigurarInterfaceDeRede", "DadosConfiguracao", "configuracao"},
    {"AssociarAssinatura", "CNPJvalue", "sequencia_cnpj"},
    {"AssociarAssinatura", "assinaturaCNPJs", "assinatura_ac"},
};

// The code change takes its codes from fields of two spellings (checked and
// settled by the API layer) and, for option 2, the emergency code in place
// of the unit's.
constexpr std::string_view kChangeCode = "TrocarCodigoDeAtivacao";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text(const char* reply) { return reply ? std::string(reply) : std::string(); }

int number(const Args& a, const std::string& name) { return std::atoi(a.at(name).c_str()); }

// Where each argument of a command comes from.
struct Source {
  enum Kind { UnitCode, Form } kind;
  std::string name;  // the form field, for Form
  bool integer = false;
};

// The first activation code a command takes is the unit's own: the hub
// supplies it. Every other argument is a form field.
std::vector<Source> sources_of(const satlink_command& c) {
  std::vector<Source> out;
  bool code_given = false;
  for (std::size_t i = 0; i < c.argument_count; ++i) {
    const satlink_argument& a = c.arguments[i];
    if (a.kind == SATLINK_ARG_CODE && !code_given) {
      code_given = true;
      out.push_back({Source::UnitCode, {}, false});
    } else {
      out.push_back({Source::Form, form_name(c, a), a.kind == SATLINK_ARG_INT});
    }
  }
  return out;
}

struct Resolved {
  void* symbol = nullptr;
  Signature signature;
};

Function make_function(const satlink_command& c, const Resolved& r) {
  Function f;
  f.route = lower(c.function);
  f.standard = c.function;
  f.command = &c;
  if (f.route == kLastFiscalRoute) return f;  // answered from the journal

  std::vector<Source> sources = sources_of(c);
  const bool change_code = c.function == kChangeCode;
  if (change_code) {
    // Its option, from the form; its codes as the API layer settled them.
    for (std::size_t i = 0; i < c.argument_count; ++i) {
      if (c.arguments[i].kind == SATLINK_ARG_INT) f.fields.push_back({sources[i].name, FieldKind::Integer});
    }
    int placed = 0;
    for (std::size_t i = 0; i < c.argument_count; ++i) {
      if (c.arguments[i].kind == SATLINK_ARG_CODE && sources[i].kind == Source::Form)
        sources[i].name = placed++ == 0 ? kNewCode : kNewCodeConfirm;
    }
  } else {
    for (const Source& s : sources)
      if (s.kind == Source::Form) f.fields.push_back({s.name, s.integer ? FieldKind::Integer : FieldKind::Text});
  }
  if (!r.symbol || !r.signature.invoker) return f;  // check_functions says why
  f.call = [r, sources, change_code](int session, const std::string& code, const Args& args) {
    std::vector<Value> values(sources.size());
    std::string option_field;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Source& s = sources[i];
      if (s.kind == Source::UnitCode) {
        values[i].text = code.c_str();
      } else if (s.integer) {
        values[i].number = number(args, s.name);
        if (option_field.empty()) option_field = s.name;
      } else {
        values[i].text = args.at(s.name).c_str();
      }
    }
    // Option 2 changes the code with the emergency code, not the unit's.
    if (change_code && !option_field.empty() && number(args, option_field) == 2) {
      for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].kind == Source::UnitCode) values[i].text = args.at(kEmergencyCode).c_str();
    }
    return text(r.signature.invoker(r.symbol, session, values.data()));
  };
  return f;
}

struct Table {
  std::vector<Function> functions;
  std::vector<std::string> missing;  // exported names the library lacks
  bool loaded = true;                // whether the linked library was found
};

const Table& table() {
  static const Table t = [] {
    Table built;
    // The library this program was linked with, already loaded: its own
    // functions, never another object's of the same name.
    void* library = dlopen(SATLINK_SONAME, RTLD_LAZY | RTLD_NOLOAD);
    built.loaded = library != nullptr;
    for (const satlink_command& c : satlink_commands) {
      Resolved r;
      r.signature = signature_of(c);
      r.symbol = library ? dlsym(library, c.function) : nullptr;
      if (!r.signature.invoker) {
        built.missing.push_back(std::string(c.function) + " (argumentos demais)");
      } else if (library && !r.symbol && lower(c.function) != kLastFiscalRoute) {
        built.missing.push_back(c.function);
      }
      built.functions.push_back(make_function(c, r));
    }
    return built;
  }();
  return t;
}

}  // namespace

std::string form_name(const satlink_command& command, const satlink_argument& argument) {
  for (const FormAlias& a : kFormAliases)
    if (a.function == command.function && a.argument == argument.name) return std::string(a.form);
  return snake_case(argument.name);
}

std::type_index call_type(const satlink_command& command) { return signature_of(command).type; }

const std::vector<Function>& functions() { return table().functions; }

bool check_functions(std::string& error) {
  const Table& t = table();
  if (!t.loaded) {
    error = std::string("a biblioteca ") + SATLINK_SONAME +
            " não está carregada: as funções da unidade não podem ser chamadas";
    return false;
  }
  if (t.missing.empty()) return true;
  error = std::string("a biblioteca ") + SATLINK_SONAME + " carregada não tem as funções";
  for (std::size_t i = 0; i < t.missing.size(); ++i) error += (i == 0 ? " " : ", ") + t.missing[i];
  error += ": instale a versão da biblioteca que acompanha o satlink-hub";
  return false;
}

const Function* find_function(std::string_view route) {
  for (const Function& f : functions())
    if (f.route == route) return &f;
  return nullptr;
}

bool needs_admin(std::string_view route) {
  if (!find_function(route)) return false;  // no function: answered 404 by the API layer
  return !satlink::hub_access::open_to_tills(route);
}

}  // namespace hub
