// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cli_errors.h"

#include <cerrno>
#include <cstdlib>
#include <regex>

namespace satlink::cli {
namespace {

// Turns CLI11's exceptions into short Portuguese reasons. parse_problem picks a branch by the
// exception's type and pulls option names and values out of its English text with patterns; when
// no pattern fits, most branches fall back to a general phrase. Validation errors are first split
// into name and reason, and the reason is translated only if it is one of CLI11's own.
// value_problem gives reasons for a single value and hands the kinds it does not treat itself to
// parse_problem.
std::string after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size());
}

// The texts of CLI11's own validators, for options that still use them;
// ours are in Portuguese already and pass unchanged.
std::string validator_text(const std::string& text) {
  // Built once, on the first call. The whole text must match: "Value 12 not in range [1 - 10]"
  // becomes "12 fora do intervalo de 1 a 10".
  static const std::pair<std::regex, const char*> kTexts[] = {
      {std::regex("^Value (.*) not in range (.*) to (.*)$"), "$1 fora do intervalo de $2 a $3"},
      {std::regex("^Value (.*) not in range \\[(.*) - (.*)\\]$"), "$1 fora do intervalo de $2 a $3"},
      {std::regex("^Value (.*) could not be converted.*$"), "'$1' não é um número"},
      {std::regex("^File does not exist: (.*)$"), "o arquivo não existe: $1"},
      {std::regex("^Directory does not exist: (.*)$"), "a pasta não existe: $1"},
      {std::regex("^Path does not exist: (.*)$"), "o caminho não existe: $1"},
      {std::regex("^(.*) not in (\\{.*\\})$"), "'$1' não é um de $2"},
  };
  for (const auto& [english, portuguese] : kTexts)
    if (std::regex_match(text, english)) return std::regex_replace(text, english, portuguese);
  return text;
}

// "NAME: reason" of a validation error, split.
std::pair<std::string, std::string> named(const std::string& detail) {
  // A name starts with a dash or a letter and has no space before its colon. "--fila: 0 fora do
  // intervalo" is split, while "File does not exist: x" stays whole, so validator_text can still
  // recognise it.
  static const std::regex kNamed("^(-[^: ]*|[A-Za-z][^: ]*): (.*)$");
  std::smatch m;
  if (std::regex_match(detail, m, kNamed)) return {m[1].str(), m[2].str()};
  return {"", detail};
}

}  // namespace

// The limits are captured by value because the validator outlives this call. Both ends of the
// range are accepted.
CLI::Validator whole_range(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& v) -> std::string {
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would refuse a good number.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(v.c_str(), &end, 10);
        // Empty text needs its own test, since strtoll stops at its terminator and yields 0.
        // Trailing text such as "12x" and numbers too large for long long are refused here too.
        if (v.empty() || *end != '\0' || errno != 0) return "'" + v + "' não é um número inteiro";
        if (n < low || n > high)
          return v + " fora do intervalo de " + std::to_string(low) + " a " + std::to_string(high);
        // An empty text is how a CLI11 validator accepts the value.
        return "";
      },
      "", "");
}

std::string parse_problem(const CLI::App& app, const CLI::Error& e) {
  // The matches in m point into this string, so it has to be a named copy that outlives them.
  const std::string detail = e.what();
  std::smatch m;
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // Must come before the next pattern: "A subcommand is required" matches that one too and would
    // read "falta A subcommand". A word left unparsed is taken as the mistyped subcommand.
    if (detail.find("subcommand") != std::string::npos) {
      const auto rest = app.remaining();
      return rest.empty() ? "falta o SUBCOMANDO" : "subcomando desconhecido: " + rest.front();
    }
    if (std::regex_search(detail, m, std::regex("^(.*) is required$"))) return "falta " + m[1].str();
    if (std::regex_search(detail, m, std::regex("option from \\[(.*)\\]"))) return "dê uma das opções " + m[1].str();
    return "falta um argumento obrigatório";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // The marker is the part shared by CLI11's singular and plural wordings; without it the whole
    // English text is shown.
    const std::string extras = after(detail, "expected: ");
    return "argumento não esperado: " + (extras.empty() ? detail : extras);
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    if (std::regex_search(detail, m, std::regex("Could not convert: (.*) = (.*)")))
      return "valor inválido para " + m[1].str() + ": " + m[2].str();
    // Here the value comes first and the option second, so the groups are used in reverse: "The
    // value 7 is not an allowed value for --modo" gives "valor inválido para --modo: 7".
    if (std::regex_search(detail, m, std::regex("The value (.*) is not an allowed value for (.*)")))
      return "valor inválido para " + m[2].str() + ": " + m[1].str();
    if (std::regex_search(detail, m, std::regex("^(.*): too many inputs for a flag")))
      return m[1].str() + " não leva valor";
    if (std::regex_search(detail, m, std::regex("^(.*): Should be true/false or a number")))
      return "valor inválido para " + m[1].str() + ": deve ser true ou false";
    return "valor inválido";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e)) {
    const auto [name, reason] = named(detail);
    return "valor inválido: " + (name.empty() ? "" : name + ": ") + validator_text(reason);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // The name ends at the comma, before the count that was received.
    if (std::regex_search(detail, m, std::regex("arguments to ([^,]*)")))
      return "número de valores errado para " + m[1].str();
    if (std::regex_search(detail, m, std::regex("^([^:]*):"))) return "falta o valor de " + m[1].str();
    return "número de valores errado";
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e)) {
    if (std::regex_search(detail, m, std::regex("^(.*) requires (.*)$"))) return m[1].str() + " exige " + m[2].str();
    return "falta uma opção exigida";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    if (std::regex_search(detail, m, std::regex("^(.*) excludes (.*)$")))
      return m[1].str() + " não pode vir com " + m[2].str();
    return "opções que se excluem";
  }
  if (dynamic_cast<const CLI::FileError*>(&e)) {
    // CLI11 puts "no specified config file" where the path would stand when none was given, so it
    // must not be shown as a file name.
    if (std::regex_search(detail, m, std::regex("^(.*) was not readable")))
      return m[1].str() == "no specified config file" ? "falta o arquivo de configuração"
                                                      : "não foi possível ler o arquivo " + m[1].str();
    return "não foi possível ler o arquivo";
  }
  if (dynamic_cast<const CLI::ConfigError*>(&e)) {
    if (std::regex_search(detail, m, std::regex("^INI was not able to parse (.*)$")))
      return "chave desconhecida no arquivo de configuração: " + m[1].str();
    if (std::regex_search(detail, m, std::regex("^(.*): This option is not allowed in a configuration file")))
      return m[1].str() + " não pode vir no arquivo de configuração";
    return "arquivo de configuração inválido";
  }
  return "uso incorreto";
}

std::string value_problem(const CLI::Error& e) {
  const std::string detail = e.what();
  // Drops the option's name: "--fila: 0 fora do intervalo de 1 a 10000" keeps only what follows
  // the colon and space.
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return validator_text(named(detail).second);
  std::smatch m;
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    if (detail.find("too many inputs for a flag") != std::string::npos ||
        detail.find("Should be true/false") != std::string::npos)
      return "deve ser true ou false";
    return "não é um valor aceito";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) return "número de valores errado";
  // parse_problem reads the app only for words left over when a subcommand is missing, so one that
  // never parsed anything is enough. The other texts it returns may still name an option.
  static const CLI::App none;
  return parse_problem(none, e);
}

}  // namespace satlink::cli
