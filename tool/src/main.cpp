// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink: the technician's command-line tool over the satlink library.
// Every device function of the library is one subcommand; the tool checks
// its inputs before anything goes to the device and says plainly what
// failed.
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "checks.h"
#include "extrato.h"
#include "inputs.h"
#include "replies.h"
#include "run.h"
#include "satlink.h"
#include "settings.h"

namespace tool {
namespace {

// Parses the command line, runs the one subcommand chosen and returns its result as the exit code.
// Option values land in Options and Args, which the command functions read. A device command
// follows one path: check the inputs, obtain the activation code if it needs one, open the Device,
// take a session number, record it with begin, make the call and hand the outcome to show_reply.
// Keeping that order means bad input stops the run before the device is opened. A BadInput thrown
// on the way is caught in main, and results gather in one Output that main prints at the end.
const char kCodeVariable[] = "SATLINK_CODIGO";
const char kNewCodeVariable[] = "SATLINK_NOVO_CODIGO";

// Shown under the main help and under every subcommand's help. The codes listed must stay in step
// with what the commands return.
const char kFooter[] =
    "Códigos de saída:\n"
    "  0  o SAT aceitou o comando\n"
    "  1  o SAT respondeu com um código de recusa\n"
    "  2  erro de uso ou entrada inválida (nada foi enviado ao SAT)\n"
    "  3  nenhum SAT, ou a comunicação falhou (o texto de erro da biblioteca é mostrado)\n"
    "\n"
    "O código de ativação vem de --codigo-arquivo ARQUIVO, da variável SATLINK_CODIGO ou é\n"
    "digitado no terminal, sem eco; nunca como argumento, e nunca aparece na saída.";

// One set of fields serves all subcommands. CLI11 writes into them by reference, and since exactly
// one subcommand runs, several can share a field such as `file` or `output`.
struct Args {
  std::string file, key, cnpjs, signature, output, cnpj;
  // Stays text until main passes it to whole_number, so a bad session number gets the tool's own
  // message.
  std::string number;
  int uf = 0;
  // The value used when --tipo is not given. 3 is a renewal, which ativar treats differently.
  int kind = 1;
  bool emergency = false;
  ExtratoArgs extrato;  // satlink extrato, venda --imprimir
};

std::string directory_of(const std::string& path) {
  // dirname may write into its argument, so it gets a copy. Its result may point into that copy,
  // and returning a std::string saves it before the copy goes away. "vendas/a.xml" gives "vendas",
  // and "a.xml" gives ".".
  std::string copy = path;
  return dirname(copy.data());
}

// For a code already in force, so a typed one is asked for only once. Throws BadInput when no
// source has a code, which is why callers run it before opening the device.
std::string code(const Options& o) {
  return read_code(o.codigo_arquivo, "--codigo-arquivo", kCodeVariable, "código de ativação", false);
}

// A document the device takes as text in one request: a file with
// well-formed XML that the library carries whole.
std::string xml_input(const std::string& path, const std::string& what) {
  std::string text = read_file(path, what);
  // The size is tested before the XML is parsed. A document of exactly kMaxSaleBytes still passes.
  if (text.size() > kMaxSaleBytes)
    throw BadInput(what + " " + path + " tem " + std::to_string(text.size()) + " bytes; o SAT aceita no máximo " +
                   std::to_string(kMaxSaleBytes));
  check_xml(text, path);
  return text;
}

// Called once the session number is known and before the device call, so the output names the
// command and session even when the call fails.
void begin(Output& out, const std::string& command, int session) {
  out.object()["comando"] = command;
  out.object()["sessao"] = session;
}

// A command that takes the activation code and nothing else.
int code_only(const Options& o, const SettingsFile& s, Output& out, const std::string& command,
              char* (*fn)(int, const char*)) {
  // The code comes first, so a missing one ends the command before the port is touched.
  const std::string c = code(o);
  Device dev(o, s);
  // Any result other than zero means the device could not be opened and is already the exit code.
  if (int rc = dev.open(out)) return rc;
  const int session = dev.session();
  begin(out, command, session);
  // fn is the library function itself, so it must have exactly this signature; commands with more
  // arguments write out these steps themselves.
  return show_reply(out, command, dev.call(command, [&] { return fn(session, c.c_str()); }));
}

// Where a returned document goes: next to the input, named by its key.
int save_document(Output& out, const std::string& input, const Outcome& o, const std::string& command) {
  // Expects an outcome that show_reply has already accepted. The key comes from the reply's text,
  // the document from the payload.
  const replies::Reply r = replies::parse_reply(command, o.text);
  const auto key = r.get("chaveConsulta");
  // The file is named by what the device sent: letters and digits only.
  if (!key || key->empty() ||
      !std::all_of(key->begin(), key->end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
    return fail(out, command + ": a resposta não traz a chave de acesso do CF-e", kNoDevice);
  // A slash or dot in the key could have led outside the folder, which the test above rules out.
  // Input "vendas/a.xml" gives "vendas/", the key and ".xml"; input from "-" is saved in the
  // current folder.
  const std::string path = directory_of(input) + "/" + std::string(*key) + ".xml";
  std::string error;
  // The device has already accepted the command by now. A failed write still changes the exit
  // code, because the caller does not have the file it expects.
  if (!write_file(path, o.payload, error)) return fail(out, error, kNoDevice);
  out.row("arquivo", "CF-e gravado em", path);
  // Not every reply yields QR code data, and its absence is no error.
  if (auto qr = replies::qr_code_data(r)) out.row("qrcode", "Dados do QR Code", *qr);
  return kAccepted;
}

int venda(const Options& o, const SettingsFile& s, const Args& a, Output& out) {
  // The document and the print destination are both checked before the code is asked for, so
  // complaints about them come while nothing has been sent.
  const std::string sale = xml_input(a.file, "venda");
  check_print_destination(a.extrato);
  const std::string c = code(o);
  Device dev(o, s);
  if (int rc = dev.open(out)) return rc;
  const int session = dev.session();
  begin(out, "EnviarDadosVenda", session);
  // The last argument is true in the three calls whose payload is used afterwards: here, in
  // cancelar and in logs.
  const Outcome r = dev.call("EnviarDadosVenda", [&] { return EnviarDadosVenda(session, c.c_str(), sale.c_str()); }, true);
  const int rc = show_reply(out, "EnviarDadosVenda", r, {"arquivoCFeBase64"});
  if (rc != kAccepted) return rc;
  const int saved = save_document(out, a.file, r, "EnviarDadosVenda");
  // The sale stands once accepted, so the receipt is attempted even if the file could not be
  // saved. The exit code reports the saving, not the printing.
  print_issued(a.extrato, r.payload, out);
  return saved;
}

int cancelar(const Options& o, const SettingsFile& s, const Args& a, Output& out) {
  // access_key puts "CFe" in front if it was left out, so the device gets the key in one form
  // however it was typed.
  const std::string key = access_key(a.key);
  const std::string doc = xml_input(a.file, "cancelamento");
  const std::string c = code(o);
  Device dev(o, s);
  if (int rc = dev.open(out)) return rc;
  const int session = dev.session();
  begin(out, "CancelarUltimaVenda", session);
  const Outcome r = dev.call(
      "CancelarUltimaVenda", [&] { return CancelarUltimaVenda(session, c.c_str(), key.c_str(), doc.c_str()); }, true);
  const int rc = show_reply(out, "CancelarUltimaVenda", r, {"arquivoCFeBase64"});
  // Only an accepted cancellation has a document to store; a refusal passes its own code on.
  return rc == kAccepted ? save_document(out, a.file, r, "CancelarUltimaVenda") : rc;
}

// The log's default name: the unit's serial number and today's date, never
// over an earlier file.
std::string log_name(const std::string& serial) {
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::strftime(date, sizeof date, "%Y%m%d", &t);
  // Without a serial number the name says "desconhecido", so the log can still be saved.
  const std::string base = "sat-" + (serial.empty() ? std::string("desconhecido") : serial) + "-" + date;
  std::string name = base + ".log";
  struct stat st{};
  // The first name has no counter and the next ones start at 2: "sat-123-DATE.log", then
  // "sat-123-DATE-2.log". The loop stops at the first name stat cannot find.
  for (int n = 2; stat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n) + ".log";
  return name;
}

int logs(const Options& o, const SettingsFile& s, const Args& a, Output& out) {
  const std::string c = code(o);
  Device dev(o, s);
  if (int rc = dev.open(out)) return rc;
  std::string path = a.output;
  // Only a missing -o costs this extra status request, made to learn the serial number for the
  // default name.
  if (path.empty()) {
    // The extra request has a session number of its own; the one reported to the user is taken
    // below for ExtrairLogs.
    const int side = dev.side_session();
    const Outcome st = dev.call("ConsultarStatusOperacional", [&] { return ConsultarStatusOperacional(side, c.c_str()); });
    const replies::Reply r = replies::parse_reply("ConsultarStatusOperacional", st.text);
    // The outcome is not tested: a reply without NSERIE leaves the serial empty, and the
    // extraction goes on under the fallback name.
    std::string serial(r.get("NSERIE").value_or(""));
    // The serial becomes part of a file name, so anything but digits is dropped rather than used.
    if (!std::all_of(serial.begin(), serial.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) serial.clear();
    path = log_name(serial);
  }
  const int session = dev.session();
  begin(out, "ExtrairLogs", session);
  const Outcome r = dev.call("ExtrairLogs", [&] { return ExtrairLogs(session, c.c_str()); }, true);
  const int rc = show_reply(out, "ExtrairLogs", r, {"arquivoLog"});
  if (rc != kAccepted) return rc;
  std::string error;
  if (!write_file(path, r.payload, error)) return fail(out, error, kNoDevice);
  // A last line without a newline still counts: "a\nb" and "a\nb\n" are both 2 lines, and an empty
  // log is 0. The emptiness test must precede back().
  const auto lines = std::count(r.payload.begin(), r.payload.end(), '\n') +
                     (!r.payload.empty() && r.payload.back() != '\n' ? 1 : 0);
  out.row("arquivo", "Log gravado em", path);
  out.object()["bytes"] = r.payload.size();
  out.object()["linhas"] = lines;
  out.row("", "Tamanho", std::to_string(r.payload.size()) + " bytes, " + std::to_string(lines) + " linhas");
  return kAccepted;
}

int ativar(const Options& o, const SettingsFile& s, const Args& a, Output& out) {
  // The CNPJ is checked before the code is asked for, so nobody types a code twice only to be told
  // the CNPJ is wrong.
  check_digits(a.cnpj, 14, "CNPJ");
  // Renewal (3) uses the code in force; a new activation sets it, so it is asked twice.
  const std::string c =
      read_code(o.codigo_arquivo, "--codigo-arquivo", kCodeVariable, "código de ativação", a.kind != 3);
  Device dev(o, s);
  if (int rc = dev.open(out)) return rc;
  const int session = dev.session();
  begin(out, "AtivarSAT", session);
  const Outcome r =
      dev.call("AtivarSAT", [&] { return AtivarSAT(session, a.kind, c.c_str(), a.cnpj.c_str(), a.uf); });
  // CSR is named in the list only when -o sends it to a file.
  const int rc = show_reply(out, "AtivarSAT", r, a.output.empty() ? std::vector<std::string>{} : std::vector<std::string>{"CSR"});
  const replies::Reply reply = replies::parse_reply("AtivarSAT", r.text);
  const auto csr = reply.get("CSR");
  // An accepted activation without a CSR is still a success, so the accepted code goes back
  // unchanged.
  if (rc != kAccepted || !csr || csr->empty()) return rc;
  if (!a.output.empty()) {
    std::string error;
    // The device has already accepted the activation at this point; the failure code concerns only
    // the missing file.
    if (!write_file(a.output, std::string(*csr), error)) return fail(out, error, kNoDevice);
    out.row("arquivo", "CSR gravado em", a.output);
  } else {
    out.line("CSR:");
    out.line(std::string(*csr));
  }
  return rc;
}

int trocar_codigo(const Options& o, const SettingsFile& s, const Args& a, Output& out) {
  // The emergency code comes from the same file option and variable as the ordinary one. Only the
  // prompt's wording and the 2 or 1 passed to the library tell them apart.
  const std::string current = read_code(o.codigo_arquivo, "--codigo-arquivo", kCodeVariable,
                                        a.emergency ? "código de emergência" : "código de ativação", false);
  // The new code has its own file option and variable, so a script can supply both codes. If
  // typed, it is asked for twice.
  const std::string fresh =
      read_code(o.novo_codigo_arquivo, "--novo-codigo-arquivo", kNewCodeVariable, "novo código de ativação", true);
  Device dev(o, s);
  if (int rc = dev.open(out)) return rc;
  const int session = dev.session();
  begin(out, "TrocarCodigoDeAtivacao", session);
  return show_reply(out, "TrocarCodigoDeAtivacao", dev.call("TrocarCodigoDeAtivacao", [&] {
    // The library takes the new code and its repetition. Both are the same string because
    // read_code has already compared two typed entries.
    return TrocarCodigoDeAtivacao(session, current.c_str(), a.emergency ? 2 : 1, fresh.c_str(), fresh.c_str());
  }));
}

void translate_labels(CLI::App& app) {
  // Subcommands inherit this formatter from the app, so changing its labels once translates every
  // help page.
  auto f = app.get_formatter();
  f->label("Usage", "Uso");
  f->label("OPTIONS", "OPÇÕES");
  f->label("SUBCOMMAND", "SUBCOMANDO");
  f->label("SUBCOMMANDS", "SUBCOMANDOS");
  f->label("Positionals", "Argumentos");
  f->label("REQUIRED", "(obrigatório)");
  f->label("TEXT", "TEXTO");
  f->label("INT", "NÚMERO");
  f->label("Env", "Variável");
  f->label("Needs", "Requer");
  f->label("Excludes", "Exclui");
  f->column_width(34);
}

std::string parse_problem(const CLI::App& app, const CLI::ParseError& e) {
  const std::string detail = e.what();
  // CLI11 uses RequiredError both for a missing subcommand and for a missing option or argument,
  // and the word in its English message tells them apart. This test must therefore come before the
  // general one below.
  if (dynamic_cast<const CLI::RequiredError*>(&e) && detail.find("subcommand") != std::string::npos) {
    const auto rest = app.remaining();
    // An unknown name also ends up as a missing subcommand, but the word is left among the
    // remaining arguments: "satlink foo" is reported as unknown, plain "satlink" as missing.
    return rest.empty() ? "falta o SUBCOMANDO" : "subcomando desconhecido: " + rest.front();
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) return "falta um argumento obrigatório: " + detail;
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) return "argumento não esperado: " + detail;
  if (dynamic_cast<const CLI::ConversionError*>(&e)) return "valor inválido: " + detail;
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return "valor fora do permitido: " + detail;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) return "número de argumentos errado: " + detail;
  return "uso incorreto: " + detail;
}

}  // namespace
}  // namespace tool

int main(int argc, char** argv) {
  using namespace tool;
  CLI::App app{"satlink: fala com o SAT CF-e pela biblioteca satlink, para instalar e atender caixas.", "satlink"};
  translate_labels(app);
  app.set_help_flag("-h,--help", "mostra esta ajuda e sai")->group("Opções");
  app.footer(kFooter);
  // Exactly one subcommand is needed, which the if chain further down relies on.
  app.require_subcommand(1);
  // Lets a subcommand hand options it does not know to the app, so --json works before or after
  // it. Subcommands copy this setting when created, so it must come before the first sub() call.
  app.fallthrough();
  // Applies only to options added from here on. The help flag above was added earlier, so it names
  // its group itself.
  app.option_defaults()->group("Opções");

  // The options keep references to the fields of o and a, so both must live until parsing is done.
  Options o;
  Args a;
  app.add_option("--porta", o.porta, "porta do SAT, como sob /dev/ (ttyACM0, pts/3), ou AUTO")->type_name("NOME");
  // CLI11 would add its own range text to the help; the empty description keeps it out. The other
  // ranges below do the same.
  app.add_option("--sessao", o.sessao, "número de sessão do comando (padrão: um novo, da biblioteca)")
      ->type_name("N")
      ->check(CLI::Range(0, 999999).description(""));
  app.add_flag("--json", o.json, "um objeto JSON com campos nomeados, para scripts");
  app.add_option("--timeout", o.timeout, "espera até S segundos pela resposta (nunca menos que o padrão do comando)")
      ->type_name("S")
      ->check(CLI::Range(1, 86400).description(""));
  app.add_flag("-v,--verbose", o.verbose, "o log da biblioteca na saída de erro (-vv: detalhado)");
  app.add_option("--codigo-arquivo", o.codigo_arquivo, "lê o código de ativação da primeira linha do ARQUIVO")
      ->type_name("ARQUIVO");

  // Creates a subcommand with the shared footer, group and Portuguese help flag, and returns it so
  // the caller can add its arguments.
  auto sub = [&](const char* name, const char* help) {
    CLI::App* s = app.add_subcommand(name, help);
    s->footer(std::string("Opções comuns, antes ou depois do subcomando: --porta NOME, --sessao N, --json,\n"
                          "--timeout S, -v, --codigo-arquivo ARQUIVO (veja satlink --help).\n\n") +
              kFooter);
    s->group("Subcomandos");
    s->set_help_flag("-h,--help", "mostra esta ajuda e sai")->group("Opções");
    return s;
  };
  auto* consultar = sub("consultar", "ConsultarSAT: o SAT responde? mostra código e mensagem");
  auto* status = sub("status", "ConsultarStatusOperacional: tabela do estado do SAT");
  auto* portas = sub("portas", "os SATs que a busca automática vê e a porta das configurações");
  auto* diagnostico = sub("diagnostico", "por que o caixa não alcança o SAT: uma verificação por linha");
  auto* logs_cmd = sub("logs", "ExtrairLogs: grava o log do SAT num arquivo");
  // -o fills the same field here and in ativar, with a different meaning: a log path with a
  // default name here, an optional CSR file there.
  logs_cmd->add_option("-o,--saida", a.output, "arquivo de saída (padrão: sat-SERIE-AAAAMMDD.log)")->type_name("ARQUIVO");
  auto* venda_cmd = sub("venda", "EnviarDadosVenda: envia a venda e grava o CF-e ao lado, com o nome da chave");
  venda_cmd->add_option("arquivo", a.file, "XML da venda")->required()->type_name("ARQUIVO.xml");
  auto* cancelar_cmd = sub("cancelar", "CancelarUltimaVenda: cancela a última venda");
  cancelar_cmd->add_option("chave", a.key, "chave de acesso da venda (CFe e 44 dígitos)")->required()->type_name("CHAVE");
  cancelar_cmd->add_option("arquivo", a.file, "XML do cancelamento")->required()->type_name("ARQUIVO.xml");
  auto* sessao_cmd = sub("sessao", "ConsultarNumeroSessao: a resposta que o SAT deu à sessão N");
  sessao_cmd->add_option("n", a.number, "número da sessão consultada")->required()->type_name("N");
  auto* ultima_cmd = sub("ultima", "ConsultarUltimaSessaoFiscal: a resposta da última venda ou cancelamento");
  auto* teste_cmd = sub("teste", "TesteFimAFim: teste de ponta a ponta com a SEFAZ");
  teste_cmd->add_option("arquivo", a.file, "XML da venda de teste")->required()->type_name("ARQUIVO.xml");
  auto* rede_cmd = sub("rede", "ConfigurarInterfaceDeRede: configura a rede do SAT");
  rede_cmd->add_option("arquivo", a.file, "XML da configuração de rede")->required()->type_name("ARQUIVO.xml");
  auto* ativar_cmd = sub("ativar", "AtivarSAT: ativa o SAT com o código de ativação dado");
  ativar_cmd->add_option("--cnpj", a.cnpj, "CNPJ do contribuinte (14 dígitos)")->required()->type_name("CNPJ");
  // This only bounds the number. The code itself goes to the device as given.
  ativar_cmd->add_option("--uf", a.uf, "código IBGE da UF (SP: 35)")->required()->type_name("N")->check(CLI::Range(11, 53).description(""));
  ativar_cmd->add_option("--tipo", a.kind, "1 certificado SEFAZ (padrão), 2 ICP-Brasil, 3 renovação")
      ->type_name("N")
      ->check(CLI::Range(1, 3).description(""));
  ativar_cmd->add_option("-o,--saida", a.output, "grava a requisição de certificado (CSR) no ARQUIVO")->type_name("ARQUIVO");
  auto* certificado_cmd = sub("certificado", "ComunicarCertificadoICPBRASIL: envia o certificado ICP-Brasil");
  certificado_cmd->add_option("arquivo", a.file, "o certificado")->required()->type_name("ARQUIVO");
  auto* associar_cmd = sub("associar", "AssociarAssinatura: vincula o AC ao SAT");
  associar_cmd->add_option("cnpjs", a.cnpjs, "CNPJ da software house e do contribuinte (28 dígitos)")
      ->required()
      ->type_name("CNPJS");
  associar_cmd->add_option("assinatura", a.signature, "assinatura do AC (base64)")->required()->type_name("ASSINATURA");
  auto* atualizar_cmd = sub("atualizar", "AtualizarSoftwareSAT: atualiza o software do SAT");
  auto* bloquear_cmd = sub("bloquear", "BloquearSAT: bloqueia o SAT");
  auto* desbloquear_cmd = sub("desbloquear", "DesbloquearSAT: desbloqueia o SAT");
  auto* trocar_cmd = sub("trocar-codigo", "TrocarCodigoDeAtivacao: troca o código de ativação");
  trocar_cmd->add_flag("--emergencia", a.emergency, "o código dado é o de emergência");
  // Bound to Options rather than Args, next to the file option for the current code.
  trocar_cmd->add_option("--novo-codigo-arquivo", o.novo_codigo_arquivo,
                         "lê o novo código do ARQUIVO (ou SATLINK_NOVO_CODIGO, ou o terminal)")
      ->type_name("ARQUIVO");
  auto* versao_cmd = sub("versao", "versões da ferramenta e da biblioteca");
  // --- extrato (satlink-extrato): the subcommand and venda --imprimir ---
  auto* extrato_cmd = sub("extrato", "o extrato do CF-e para a impressora térmica (ESC/POS), PDF, PNG ou texto");
  // The receipt options fill one ExtratoArgs, whether they come from extrato or from venda.
  add_extrato_options(*extrato_cmd, a.extrato);
  add_venda_print_options(*venda_cmd, a.extrato);
  // --- end extrato ---

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // A help request arrives as an exception derived from ParseError, so it must be caught before
    // the general handler, which would report it as misuse. exit prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage errors go to standard error as plain text even with --json, because the Output object
    // does not exist yet.
    std::fprintf(stderr, "satlink: %s (veja satlink --help)\n", parse_problem(app, e).c_str());
    return kBadInput;
  }

  Output out(o.json);
  int rc = kBadInput;
  try {
    // Every command reads the settings inside the try, so a BadInput from here on ends in the
    // handler below. The port check that follows is made only for what it throws: its result is
    // dropped and o.porta stays as typed.
    const SettingsFile s = read_settings();
    // A port that cannot be is refused before anything else.
    if (!o.porta.empty() && strcasecmp(o.porta.c_str(), "AUTO") != 0) port_name(o.porta);
    // A settings file that does not exist brings no warning; one that exists but cannot be read
    // does, and the run goes on. Standard error keeps the notice out of the JSON.
    if (s.exists && !s.loaded && !*diagnostico)
      std::fprintf(stderr, "satlink: aviso: %s não pôde ser lido (%s); valem os padrões da biblioteca\n",
                   s.path.c_str(), s.error.c_str());
    // A subcommand converts to true when it was the one given, so one branch of this chain runs.
    if (*consultar) {
      // ConsultarSAT takes no activation code, so this branch skips code() and nobody is prompted.
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "ConsultarSAT", session);
        rc = show_reply(out, "ConsultarSAT", dev.call("ConsultarSAT", [&] { return ConsultarSAT(session); }));
      }
    } else if (*status) {
      rc = code_only(o, s, out, "ConsultarStatusOperacional", ConsultarStatusOperacional);
    } else if (*portas) {
      rc = run_portas(o, s, out);
    } else if (*diagnostico) {
      rc = run_diagnostico(o, s, out);
    } else if (*logs_cmd) {
      rc = logs(o, s, a, out);
    } else if (*venda_cmd) {
      rc = venda(o, s, a, out);
    } else if (*cancelar_cmd) {
      rc = cancelar(o, s, a, out);
    } else if (*sessao_cmd) {
      // Two session numbers meet here: `asked` is the past session being looked up, while
      // `session` below identifies this request. The first is checked before the code is asked
      // for.
      const int asked = whole_number(a.number, 0, 999999, "número de sessão");
      const std::string c = code(o);
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "ConsultarNumeroSessao", session);
        out.object()["sessao_consultada"] = asked;
        rc = show_reply(out, "ConsultarNumeroSessao", dev.call("ConsultarNumeroSessao", [&] {
          return ConsultarNumeroSessao(session, c.c_str(), asked);
        }));
      }
    } else if (*ultima_cmd) {
      rc = code_only(o, s, out, "ConsultarUltimaSessaoFiscal", ConsultarUltimaSessaoFiscal);
    } else if (*teste_cmd) {
      // The test sale passes the same checks as a real one, but the reply is only shown and no
      // document is saved.
      const std::string doc = xml_input(a.file, "venda de teste");
      const std::string c = code(o);
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "TesteFimAFim", session);
        rc = show_reply(out, "TesteFimAFim",
                        dev.call("TesteFimAFim", [&] { return TesteFimAFim(session, c.c_str(), doc.c_str()); }));
      }
    } else if (*rede_cmd) {
      const std::string doc = xml_input(a.file, "configuração de rede");
      const std::string c = code(o);
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "ConfigurarInterfaceDeRede", session);
        rc = show_reply(out, "ConfigurarInterfaceDeRede", dev.call("ConfigurarInterfaceDeRede", [&] {
          return ConfigurarInterfaceDeRede(session, c.c_str(), doc.c_str());
        }));
      }
    } else if (*ativar_cmd) {
      rc = ativar(o, s, a, out);
    } else if (*certificado_cmd) {
      const std::string cert = read_file(a.file, "certificado");
      // The certificate is not put through the XML checks. Only a file with nothing but blanks is
      // refused here, before the code is asked for.
      if (cert.find_first_not_of(" \t\r\n") == std::string::npos)
        throw BadInput("o certificado " + a.file + " está vazio");
      const std::string c = code(o);
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "ComunicarCertificadoICPBRASIL", session);
        rc = show_reply(out, "ComunicarCertificadoICPBRASIL", dev.call("ComunicarCertificadoICPBRASIL", [&] {
          return ComunicarCertificadoICPBRASIL(session, c.c_str(), cert.c_str());
        }));
      }
    } else if (*associar_cmd) {
      // The two CNPJs are joined without a separator, 14 digits each, the software house first.
      check_digits(a.cnpjs, 28, "par de CNPJs");
      // Only the alphabet is checked, not the length or where the "=" stands. A line break copied
      // along with the signature is refused too.
      if (a.signature.empty() || a.signature.find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
                                     std::string::npos)
        throw BadInput("assinatura inválida: é texto base64 (A-Z, a-z, 0-9, +, /, =)");
      const std::string c = code(o);
      Device dev(o, s);
      rc = dev.open(out);
      if (rc == kAccepted) {
        const int session = dev.session();
        begin(out, "AssociarAssinatura", session);
        rc = show_reply(out, "AssociarAssinatura", dev.call("AssociarAssinatura", [&] {
          return AssociarAssinatura(session, c.c_str(), a.cnpjs.c_str(), a.signature.c_str());
        }));
      }
    } else if (*atualizar_cmd) {
      rc = code_only(o, s, out, "AtualizarSoftwareSAT", AtualizarSoftwareSAT);
    } else if (*bloquear_cmd) {
      rc = code_only(o, s, out, "BloquearSAT", BloquearSAT);
    } else if (*desbloquear_cmd) {
      rc = code_only(o, s, out, "DesbloquearSAT", DesbloquearSAT);
    } else if (*trocar_cmd) {
      rc = trocar_codigo(o, s, a, out);
    } else if (*extrato_cmd) {  // extrato
      // The receipt command gets neither the device options nor the settings, only its own
      // arguments and the JSON flag.
      rc = run_extrato(a.extrato, o.json, out);
    } else if (*versao_cmd) {
      // Needs no device: the versions come from a build constant and a library call.
      out.object()["comando"] = "versao";
      out.row("ferramenta", "Ferramenta", std::string("satlink ") + SATLINK_TOOL_VERSION);
      out.row("biblioteca", "Biblioteca", VersaoLib());
      rc = kAccepted;
    }
  } catch (const BadInput& e) {
    // Input refused anywhere in the commands ends here, so the checks need no error handling of
    // their own where they are called.
    rc = fail(out, e.what(), kBadInput);
  }
  // Reached after a refused input as well as after a completed command, so a script using --json
  // gets its object in both cases.
  out.print();
  return rc;
}
