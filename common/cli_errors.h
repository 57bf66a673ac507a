// SPDX-License-Identifier: LGPL-2.1-or-later
// CLI11's reasons for refusing a command line or a settings file, in
// Portuguese, one set for every program of the project, so that they say
// them alike.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace satlink::cli {

// A whole number within [low, high], refused in Portuguese when it is not;
// it adds nothing to the option's type name.
CLI::Validator whole_range(long long low, long long high);

// Why the command line was refused ("falta --cnpj", "argumento não
// esperado: --nada", "valor inválido: --fila: 0 fora do intervalo de 1 a
// 10000"...). `app` is the program's, for the words left unparsed.
std::string parse_problem(const CLI::App& app, const CLI::Error& e);

// Why one value was refused, without the option's name ("0 fora do
// intervalo de 1 a 10000"): for a line of a settings file, which names its
// key itself.
std::string value_problem(const CLI::Error& e);

}  // namespace satlink::cli
