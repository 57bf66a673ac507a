// SPDX-License-Identifier: LGPL-2.1-or-later
// CLI11's refusals as every program says them: one table of command lines.
#include "cli_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs small command lines through a sample CLI11 application and compares the Portuguese wording
// of each outcome. Each row of the table goes to refusal(), which hands back the whole sentence as
// its result and the bare reason through its second argument; the test checks both against the
// row.
struct Case {
  std::vector<std::string> args;
  const char* problem;
  const char* value;  // the reason alone, as a settings-file line gives it
};

// Builds a new app on each call, so no parsed state passes from one case to the next.
std::string refusal(const std::vector<std::string>& args, std::string& value) {
  CLI::App app{"teste", "teste"};
  int n = 0;
  bool flag = false, a = false, b = false;
  std::string file, text;
  app.add_option("--n", n)->check(satlink::cli::whole_range(1, 10));
  // CLI11's own range check sits beside whole_range so that the table can require the same wording
  // from both.
  app.add_option("--cli11", n)->check(CLI::Range(1, 10));
  app.add_option("--arquivo", file)->check(CLI::ExistingFile);
  app.add_option("--cor", text)->check(CLI::IsMember({"azul", "verde"}));
  app.add_option("--obrigatoria", text);
  app.add_flag("--flag", flag);
  CLI::Option* with_a = app.add_flag("--a", a);
  app.add_flag("--b", b)->needs(with_a);
  app.add_flag("--c", b)->excludes(with_a);
  app.set_config("--config");
  CLI::App* sub = app.add_subcommand("sub");
  // Required only once "sub" is given: {"sub"} is refused for lack of --x, while {"--n", "5"} is
  // accepted without it.
  sub->add_option("--x", text)->required();
  // CLI11's vector overload of parse takes its arguments from the back, so {"--n", "0"} must go in
  // as {"0", "--n"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Set only on a refusal; an accepted line leaves the caller's string empty, which its row
    // expects.
    value = satlink::cli::value_problem(e);
    return satlink::cli::parse_problem(app, e);
  }
  return "aceito";
}

TEST(CliErrors, EveryRefusalIsSaidInPortuguese) {
  const Case cases[] = {
      {{"--n", "0"}, "valor inválido: --n: 0 fora do intervalo de 1 a 10", "0 fora do intervalo de 1 a 10"},
      {{"--n", "dez"}, "valor inválido: --n: 'dez' não é um número inteiro", "'dez' não é um número inteiro"},
      {{"--cli11", "11"}, "valor inválido: --cli11: 11 fora do intervalo de 1 a 10", "11 fora do intervalo de 1 a 10"},
      {{"--arquivo", "/nao/existe"},
       "valor inválido: --arquivo: o arquivo não existe: /nao/existe",
       "o arquivo não existe: /nao/existe"},
      {{"--cor", "roxo"}, "valor inválido: --cor: 'roxo' não é um de {azul,verde}", "'roxo' não é um de {azul,verde}"},
      {{"--nada"}, "argumento não esperado: --nada", "argumento não esperado: --nada"},
      {{"--n"}, "falta o valor de --n", "número de valores errado"},
      {{"--flag=talvez"}, "valor inválido para --flag: talvez", "não é um valor aceito"},
      {{"--b"}, "--b exige --a", "--b exige --a"},
      {{"--a", "--c"}, "--a não pode vir com --c", "--a não pode vir com --c"},
      {{"--config", "/nao/existe.ini"},
       "não foi possível ler o arquivo /nao/existe.ini",
       "não foi possível ler o arquivo /nao/existe.ini"},
      {{"sub"}, "falta --x", "falta --x"},
      {{"--n", "5"}, "aceito", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::string value;
    // Must come before the check of value, since this call fills it.
    EXPECT_EQ(refusal(c.args, value), c.problem);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
