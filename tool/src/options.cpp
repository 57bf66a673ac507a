// SPDX-License-Identifier: LGPL-2.1-or-later
#include "options.h"

#include "cli_errors.h"
#include "cli_labels.h"
#include "program_version.h"
#include "satlink.h"

namespace tool {
namespace {

using satlink::cli::whole_range;

// Builds the CLI11 parser: the options shared by the whole tool first, then one subcommand for
// each row of commands(), whose arguments callback adds what is its own. Parsed values go straight
// into the caller's Options and Args, so both must outlive the parse. Settings that subcommands
// inherit from the main parser have to be in place before the loop that creates them. The exit
// codes below are help text only; the numbers come from the Exit enum and must be kept in step
// with it by hand.
const char kFooter[] =
    "Códigos de saída:\n"
    "  0  o SAT aceitou o comando (numa venda ou cancelamento: foi feito, mesmo que algo local falhe depois)\n"
    "  1  o SAT respondeu com um código de recusa\n"
    "  2  erro de uso ou entrada inválida (nada foi enviado ao SAT)\n"
    "  3  nenhum SAT, ou a comunicação falhou; numa venda ou cancelamento: o SAT não o recebeu\n"
    "  4  o SAT está ocupado (código xx098): tente de novo em instantes\n"
    "  5  não se sabe se a venda ou o cancelamento foi feito: confira com satlink sessao N antes de repetir\n"
    "  6  a venda foi feita, mas o extrato (--imprimir) não foi impresso: imprima-o com satlink extrato\n"
    "  130  interrompido (Ctrl-C duas vezes numa venda: confira com satlink sessao N)\n"
    "\n"
    "O código de ativação vem de --codigo-arquivo ARQUIVO, da variável SATLINK_CODIGO ou é\n"
    "digitado no terminal, sem eco; nunca como argumento, e nunca aparece na saída.";

}  // namespace

// Passed to set_version_flag as a function, so the library is not asked for its version unless -V
// is given.
std::string version_text() { return satlink::program_version("satlink") + "\nbiblioteca: " + VersaoLib(); }

void build_cli(CLI::App& app, Options& o, Args& a) {
  satlink::cli::portuguese_labels(app);
  // The group is named here because option_defaults() below applies only to options added after
  // it.
  app.set_help_flag("-h,--help", "mostra esta ajuda e sai")->group("Opções");
  app.set_version_flag("-V,--version", version_text, "mostra a versão e sai")->group("Opções");
  app.footer(kFooter);
  // Exactly one subcommand: main looks up the chosen row and uses it without a null check, so it
  // depends on this.
  app.require_subcommand(1);
  // Lets a common option stand after the subcommand too: what the subcommand does not know goes up
  // to the main parser. Subcommands copy this setting when they are created, so it must come
  // before the loop.
  app.fallthrough();
  app.option_defaults()->group("Opções");
  app.failure_message([](const CLI::App* from, const CLI::Error& e) {
    return "satlink: " + parse_problem(*from, e) + " (veja satlink --help)\n";
  });

  // Has no check of its own: main passes the name to port_name after the parse, unless it is AUTO
  // in any letter case.
  app.add_option("--porta", o.porta, "porta do SAT, como sob /dev/ (ttyACM0, pts/3), um caminho inteiro, ou AUTO")
      ->type_name("NOME");
  // The range is checked during the parse, so a refused number ends in main as a ParseError with
  // exit code 2, before the settings are read.
  app.add_option("--sessao", o.sessao, "número de sessão do comando (padrão: um novo, da biblioteca)")
      ->type_name("N")
      ->check(whole_range(0, 999999));
  app.add_flag("--json", o.json, "um objeto JSON com campos nomeados, para scripts");
  app.add_option("--timeout", o.timeout, "espera até S segundos pela resposta (nunca menos que o padrão do comando)")
      ->type_name("S")
      ->check(whole_range(1, 86400));
  app.add_flag("-v,--verbose", o.verbose, "o log da biblioteca na saída de erro (-vv: detalhado)");
  app.add_flag("-q,--quiet", o.quiet, "sem avisos nem progresso; só o resultado e os erros");
  app.add_option("--codigo-arquivo", o.codigo_arquivo,
                 "lê o código de ativação da primeira linha do ARQUIVO (- : entrada)")
      ->type_name("ARQUIVO");
  app.add_flag("--forcar", o.forcar, "envia mesmo com a porta aberta por outro processo (também no diagnostico)");
  app.add_flag("-y,--sim", o.yes, "não pede confirmação (bloquear, atualizar, trocar-codigo)");
  app.add_option("--hub", o.hub,
                 "envia pelo satlink-hub em URL (http:// ou https://MÁQUINA:PORTA), que tem a porta e o código")
      ->type_name("URL");
  app.add_option("--hub-token-arquivo", o.hub_token_arquivo, "token de administrador do hub (arquivo só do dono)")
      ->type_name("ARQUIVO");
  app.add_option("--hub-ca", o.hub_ca, "certificado (PEM) que confere o do hub em https://")->type_name("ARQUIVO");
  // The environment variable counts only when the command line does not give --caixa.
  app.add_option("--caixa", o.caixa, "número do caixa (0 a 999): no hub e no cancelamento montado")
      ->type_name("N")
      ->envname("SATLINK_CAIXA")
      ->check(whole_range(0, 999));

  app.add_option(
         "--apurar", o.apurar,
         "por até S segundos pergunta ao SAT o que houve com uma venda ou cancelamento sem resposta (padrão 90)")
      ->type_name("S")
      ->check(whole_range(1, 3600));

  for (const Command& cmd : commands()) {
    CLI::App* s = app.add_subcommand(cmd.name, cmd.help);
    // A subcommand's own footer replaces the main one, so the exit codes are appended again here.
    s->footer(std::string(cmd.example) +
              "\n\nOpções comuns, antes ou depois do subcomando: --porta NOME, --sessao N, --json,\n"
              "--timeout S, -v, -q, --codigo-arquivo ARQUIVO, --hub URL (veja satlink --help).\n\n" +
              kFooter);
    s->group("Subcomandos");
    s->set_help_flag("-h,--help", "mostra esta ajuda e sai")->group("Opções");
    cmd.arguments(*s, a, o);
  }
}

}  // namespace tool
