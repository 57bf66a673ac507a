// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "central.h"

#include <libgen.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "catalogue.h"
#include "checks.h"
#include "inputs.h"
#include "program_version.h"
#include "satlink.h"
#include "system_error.h"

namespace tool {
namespace {

const char kCodeVariable[] = "SATLINK_CODIGO";
const char kNewCodeVariable[] = "SATLINK_NOVO_CODIGO";

// A document the device takes as text in one request: a file with
// well-formed UTF-8 XML that the library carries whole.
std::string xml_input(const std::string& path, const std::string& what) {
  // The size is tested before the XML is parsed, so an oversized file is refused with its byte
  // count and not with a syntax error.
  std::string text = read_file(path, what);
  if (text.size() > kMaxSaleBytes)
    throw BadInput(what + " " + path + " tem " + std::to_string(text.size()) + " bytes; o SAT aceita no máximo " +
                   std::to_string(kMaxSaleBytes));
  check_xml(text, path == "-" ? "(entrada padrão)" : path);
  return text;
}

void file_argument(CLI::App& sub, Args& a, const char* help) {
  sub.add_option("arquivo", a.file, help)->required()->type_name("ARQUIVO.xml");
}

void no_arguments(CLI::App&, Args&, Options&) {}

// ---- requests ---------------------------------------------------------------

Request consultar(Context&, const std::string&) {
  // Needs no activation code, so the code given is ignored; its row in the table has needs_code
  // false and run_command passes an empty string.
  Request r;
  r.function = device_function("ConsultarSAT");
  r.local = [](int s) { return ConsultarSAT(s); };
  return r;
}

// A command that takes the activation code and nothing else.
template <char* (*Fn)(int, const char*)>
Request code_only(const char* function, const std::string& code) {
  Request r;
  r.function = function;
  // The code is captured by value because the call runs later, from link->call, when the caller's
  // string may be gone. The same holds for the other requests: what `local` needs is copied into
  // it.
  r.local = [code](int s) { return Fn(s, code.c_str()); };
  return r;
}

Request sessao(Context& c, const std::string& code) {
  // Parsed here again because check_sessao only tests the number and keeps nothing. 0 and 999999
  // are both accepted.
  const int asked = whole_number(c.args.number, 0, 999999, "número de sessão");
  c.out.object()["sessao_consultada"] = asked;
  c.out.row("", "Sessão consultada", std::to_string(asked));
  Request r;
  r.function = device_function("ConsultarNumeroSessao");
  // `form` carries the command's own data as text and `local` the library call with the same data.
  // The two must be changed together. The activation code goes only into `local`.
  r.form = {{"numero_sessao", std::to_string(asked)}};
  r.local = [code, asked](int s) { return ConsultarNumeroSessao(s, code.c_str(), asked); };
  return r;
}

Request teste(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("TesteFimAFim");
  const std::string doc = c.args.text;
  r.form = {{"dados_venda", doc}};
  r.local = [code, doc](int s) { return TesteFimAFim(s, code.c_str(), doc.c_str()); };
  return r;
}

Request rede(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("ConfigurarInterfaceDeRede");
  const std::string doc = c.args.text;
  r.form = {{"configuracao", doc}};
  r.local = [code, doc](int s) { return ConfigurarInterfaceDeRede(s, code.c_str(), doc.c_str()); };
  return r;
}

Request certificado(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("ComunicarCertificadoICPBRASIL");
  const std::string cert = c.args.text;
  r.form = {{"certificado", cert}};
  r.local = [code, cert](int s) { return ComunicarCertificadoICPBRASIL(s, code.c_str(), cert.c_str()); };
  return r;
}

Request associar(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("AssociarAssinatura");
  const std::string cnpjs = c.args.cnpjs, signature = c.args.signature;
  r.form = {{"sequencia_cnpj", cnpjs}, {"assinatura_ac", signature}};
  r.local = [code, cnpjs, signature](int s) {
    return AssociarAssinatura(s, code.c_str(), cnpjs.c_str(), signature.c_str());
  };
  return r;
}

Request ativar(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("AtivarSAT");
  // Copies the whole Args so that the lambda does not depend on the context. Note the order in
  // AtivarSAT: the certificate type comes before the code, unlike the other calls here.
  const Args a = c.args;
  r.form = {{"tipo_certificado", std::to_string(a.kind)}, {"cnpj", a.cnpj}, {"codigo_uf", std::to_string(a.uf)}};
  r.local = [code, a](int s) { return AtivarSAT(s, a.kind, code.c_str(), a.cnpj.c_str(), a.uf); };
  return r;
}

Request trocar(Context& c, const std::string& code) {
  Request r;
  r.function = device_function("TrocarCodigoDeAtivacao");
  const Args& a = c.args;
  // 2 tells the device that the code given is the emergency one and 1 that it is the activation
  // code in force. `current` below has to follow the same choice.
  const int option = a.emergency ? 2 : 1;
  const std::string fresh = a.fresh;
  // The new code goes in as its own confirmation: check_trocar has already read and checked it, so
  // the two fields cannot differ.
  r.form = {{"opcao", std::to_string(option)}, {"novo_codigo", fresh}, {"novo_codigo_confirmacao", fresh}};
  // Through the hub the emergency code has to travel in the form. The ordinary current code is not
  // read in that case and is not sent.
  if (a.emergency && !c.options.hub.empty()) r.form["codigo_emergencia"] = a.emergency_code;
  (void)code;  // both codes were read by check_trocar, in the order they are asked
  // current_code is empty with --hub, since check_trocar reads it only for a local unit; `local`
  // captures copies of all it uses.
  const std::string current = a.emergency ? a.emergency_code : a.current_code;
  r.local = [current, option, fresh](int s) {
    return TrocarCodigoDeAtivacao(s, current.c_str(), option, fresh.c_str(), fresh.c_str());
  };
  return r;
}

// ---- input checks -------------------------------------------------------------

void check_teste(Context& c) { c.args.text = xml_input(c.args.file, "venda de teste"); }
void check_rede(Context& c) { c.args.text = xml_input(c.args.file, "configuração de rede"); }
// The result is dropped on purpose: run_command runs the checks before it asks for the activation
// code, so a wrong number is refused before the user types anything.
void check_sessao(Context& c) { whole_number(c.args.number, 0, 999999, "número de sessão"); }

void check_certificado(Context& c) {
  // Only a file that is empty or all blanks is refused. The certificate's format is not examined,
  // and its text goes to the device unchanged.
  c.args.text = read_file(c.args.file, "certificado");
  if (c.args.text.find_first_not_of(" \t\r\n") == std::string::npos)
    throw BadInput("o certificado " + c.args.file + " está vazio");
}

void check_associar(Context& c) {
  // Two CNPJs of 14 digits in one run without a separator, the software house first and the
  // taxpayer second.
  check_digits(c.args.cnpjs, 28, "par de CNPJs");
  // Tests the alphabet alone, not the length or the place of the padding. A line break is outside
  // the alphabet and is refused; the shell's $(cat ...) in the example removes the one at the end
  // of the file.
  const std::string& sig = c.args.signature;
  if (sig.empty() ||
      sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
    throw BadInput("assinatura inválida: é texto base64 (A-Z, a-z, 0-9, +, /, =)");
}

// Covers the CNPJ only. run_activation calls it and then tests the state code and the certificate
// type itself.
void check_ativar(Context& c) { check_digits(c.args.cnpj, 14, "CNPJ"); }

// Reads both codes before anything is sent: the current one comes as for
// any command, the new one from its own file, variable or the terminal.
void check_trocar(Context& c) {
  // The order matters at the terminal: the code in force is asked first and the new one after it.
  // The emergency code uses the same option and variable as the activation code, and is read even
  // with --hub, while the ordinary one is not.
  Args& a = c.args;
  if (a.emergency)
    a.emergency_code =
        read_code(c.options.codigo_arquivo, "--codigo-arquivo", kCodeVariable, "código de emergência", false);
  else if (c.options.hub.empty()) a.current_code = activation_code(c.options);
  // The last argument asks for confirmation, because a mistyped new code would become the device's
  // code.
  a.fresh = read_code(c.options.novo_codigo_arquivo, "--novo-codigo-arquivo", kNewCodeVariable,
                      "novo código de ativação", true);
  check_new_code(a.fresh, "novo código de ativação");
}

// ---- arguments -------------------------------------------------------------

void args_logs(CLI::App& sub, Args& a, Options&) {
  sub.add_option("-o,--saida", a.output, "arquivo de saída, - para a saída padrão (padrão: sat-SERIE-AAAAMMDD.log)")
      ->type_name("ARQUIVO");
}
void args_venda(CLI::App& sub, Args& a, Options&) {
  file_argument(sub, a, "XML da venda (- para a entrada padrão)");
  add_venda_print_options(sub, a.extrato);
}
void args_extrato(CLI::App& sub, Args& a, Options&) { add_extrato_options(sub, a.extrato); }
int run_extrato_row(Context& c) { return run_extrato(c.args.extrato, c.out.json(), c.out); }
void args_cancelar(CLI::App& sub, Args& a, Options&) {
  // Named apart from --chave: CLI11 refuses a positional and an option of one name.
  sub.add_option("chave-venda", a.key, "chave de acesso da venda (CFe e 44 dígitos)")->type_name("CHAVE");
  // Neither positional is marked as required, because --chave is the other way to use the command:
  // it builds the cancellation instead of reading it from a file.
  sub.add_option("arquivo", a.file, "XML do cancelamento (- para a entrada padrão)")->type_name("ARQUIVO.xml");
  sub.add_option("--chave", a.build_key,
                 "monta o cancelamento da venda de CHAVE com --cnpj-ac, --assinatura-arquivo e --caixa")
      ->type_name("CHAVE");
  // envname makes CLI11 take the variable when the option is not on the command line; an option
  // given there wins.
  sub.add_option("--cnpj-ac", a.ac_cnpj, "CNPJ da software house, como na venda (ou SATLINK_CNPJ_AC)")
      ->type_name("CNPJ")
      ->envname("SATLINK_CNPJ_AC");
  sub.add_option("--assinatura-arquivo", a.ac_signature_file,
                 "arquivo com a assinatura do AC (signAC), como na venda (ou SATLINK_ASSINATURA_ARQUIVO)")
      ->type_name("ARQUIVO")
      ->envname("SATLINK_ASSINATURA_ARQUIVO");
  sub.add_flag("--mostrar", a.show_only, "só mostra o cancelamento montado, sem enviar");
  // Shares its field with the extrato options, so this path is found in a.extrato and not in a
  // field of its own.
  sub.add_option("--venda", a.extrato.venda,
                 "o XML da venda cancelada: o do cancelamento é gravado ao lado dele (padrão: CFe<chave>.xml ao "
                 "lado do cancelamento ou na pasta atual)")
      ->type_name("ARQUIVO.xml");
}
void args_sessao(CLI::App& sub, Args& a, Options&) {
  sub.add_option("n", a.number, "número da sessão consultada")->required()->type_name("N");
}
void args_teste(CLI::App& sub, Args& a, Options&) { file_argument(sub, a, "XML da venda de teste"); }
void args_rede(CLI::App& sub, Args& a, Options&) { file_argument(sub, a, "XML da configuração de rede"); }
void args_certificado(CLI::App& sub, Args& a, Options&) {
  sub.add_option("arquivo", a.file, "o certificado")->required()->type_name("ARQUIVO");
}
void args_associar(CLI::App& sub, Args& a, Options&) {
  sub.add_option("cnpjs", a.cnpjs, "CNPJ da software house e do contribuinte (28 dígitos)")
      ->required()
      ->type_name("CNPJS");
  sub.add_option("assinatura", a.signature, "assinatura do AC (base64)")->required()->type_name("ASSINATURA");
}
void args_trocar(CLI::App& sub, Args& a, Options& o) {
  sub.add_flag("--emergencia", a.emergency, "o código dado é o de emergência");
  // Stored in Options and not in Args, next to the file of the current code; check_trocar reads
  // both from there.
  sub.add_option("--novo-codigo-arquivo", o.novo_codigo_arquivo,
                 "lê o novo código do ARQUIVO (ou SATLINK_NOVO_CODIGO, ou o terminal)")
      ->type_name("ARQUIVO");
}
void args_help(CLI::App& sub, Args& a, Options&) {
  sub.add_option("subcomando", a.topic, "o subcomando de que mostrar a ajuda")->type_name("SUBCOMANDO");
}

int run_portas_row(Context& c) {
  // The listing reads this machine's folder, which says nothing about a unit behind a hub, so the
  // combination is refused instead of giving a misleading answer.
  if (!c.options.hub.empty()) throw BadInput("portas olha as portas desta máquina: não vale com --hub");
  return run_portas(c.options, c.settings, c.out);
}
int run_diagnostico_row(Context& c) {
  if (!c.options.hub.empty()) throw BadInput("diagnostico olha esta máquina: não vale com --hub");
  return run_diagnostico(c.options, c.settings, c.out);
}
int run_versao(Context& c) {
  c.out.object()["comando"] = "versao";
  c.out.row("ferramenta", "Ferramenta", satlink::program_version("satlink"));
  c.out.row("biblioteca", "Biblioteca", VersaoLib());
  return kAccepted;
}
int run_help(Context& c) {
  if (c.args.topic.empty()) {
    std::cout << c.app.get_formatter()->make_help(&c.app, "satlink", CLI::AppFormatMode::Normal);
    return kAccepted;
  }
  // Without a filter CLI11 returns only the subcommands that were parsed in this run. The filter
  // that accepts everything makes it return all that exist, so that help can describe any of them.
  for (CLI::App* sub : c.app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->get_name() == c.args.topic) {
      std::cout << sub->help();
      return kAccepted;
    }
  throw BadInput("subcomando desconhecido: " + c.args.topic + " (veja satlink help)");
}

}  // namespace

// The table below needs the function's address before its definition, which follows the table.
void args_ativar(CLI::App& sub, Args& a, Options&);

// One row for each subcommand. After the arguments come the device function, needs_code, confirm,
// how the reply is shown, and the check, request and run functions. run_command calls `request`
// without testing it, so a row with a null request must have its own run function, as run_logs and
// run_fiscal do here.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"consultar", "ConsultarSAT: o SAT responde? mostra código e mensagem", "Exemplo:\n  satlink consultar",
       no_arguments, device_function("ConsultarSAT"), false, false, Shows::Reply, nullptr, consultar, nullptr},
      {"status", "ConsultarStatusOperacional: tabela do estado do SAT",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo status", no_arguments,
       device_function("ConsultarStatusOperacional"), true, false, Shows::Reply, nullptr,
       +[](Context&, const std::string& code) {
         // code_only has no context parameter and takes the function's name, so a lambda adapts it
         // to the table's signature. The + turns the lambda into a plain function pointer, which
         // works because it captures nothing.
         return code_only<ConsultarStatusOperacional>(device_function("ConsultarStatusOperacional"), code);
       },
       nullptr},
      {"portas", "os SATs que a busca automática vê e a porta das configurações", "Exemplo:\n  satlink portas",
       no_arguments, "", false, false, Shows::Reply, nullptr, nullptr, run_portas_row},
      {"diagnostico", "por que o caixa não alcança o SAT: uma verificação por linha",
       "Exemplo:\n  satlink diagnostico\n  satlink --json diagnostico | jq '.verificacoes[] | select(.resultado == "
       "\"falha\")'",
       no_arguments, "", false, false, Shows::Reply, nullptr, nullptr, run_diagnostico_row},
      {"logs", "ExtrairLogs: grava o log do SAT num arquivo",
       "Exemplos:\n  satlink --codigo-arquivo ~/.sat-codigo logs\n  satlink --codigo-arquivo ~/.sat-codigo logs -o - | "
       "less",
       args_logs, device_function("ExtrairLogs"), true, false, Shows::Reply, nullptr, nullptr, run_logs},
      {"venda", "EnviarDadosVenda: envia a venda e grava o CF-e ao lado, com o nome da chave",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo venda venda.xml", args_venda,
       device_function("EnviarDadosVenda"), true, false, Shows::Fiscal, nullptr, nullptr, run_fiscal},
      {"cancelar", "CancelarUltimaVenda: cancela a última venda",
       "Exemplos:\n  satlink --codigo-arquivo ~/.sat-codigo cancelar CFe3524... cancelamento.xml\n"
       "  satlink --codigo-arquivo ~/.sat-codigo --caixa 1 cancelar --chave CFe3524... \\\n"
       "      --cnpj-ac 16716114000172 --assinatura-arquivo signac.txt",
       args_cancelar, device_function("CancelarUltimaVenda"), true, false, Shows::Fiscal, nullptr, nullptr, run_fiscal},
      {"sessao", "ConsultarNumeroSessao: a resposta que o SAT deu à sessão N (e grava o CF-e que ela traz)",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo sessao 123456", args_sessao,
       device_function("ConsultarNumeroSessao"), true, false, Shows::Document, check_sessao, sessao, nullptr},
      {"ultima", "ConsultarUltimaSessaoFiscal: a resposta da última venda ou cancelamento (e grava o CF-e)",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo ultima", no_arguments,
       device_function("ConsultarUltimaSessaoFiscal"), true, false, Shows::Document, nullptr,
       +[](Context&, const std::string& code) {
         return code_only<ConsultarUltimaSessaoFiscal>(device_function("ConsultarUltimaSessaoFiscal"), code);
       },
       nullptr},
      {"teste", "TesteFimAFim: teste de ponta a ponta com a SEFAZ (e grava o CF-e de teste)",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo teste venda-teste.xml", args_teste,
       device_function("TesteFimAFim"), true, false, Shows::Document, check_teste, teste, nullptr},
      {"rede", "ConfigurarInterfaceDeRede: configura a rede do SAT",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo rede rede.xml", args_rede,
       device_function("ConfigurarInterfaceDeRede"), true, false, Shows::Reply, check_rede, rede, nullptr},
      {"ativar", "AtivarSAT: ativa o SAT com o código de ativação dado",
       "Exemplos:\n  satlink ativar --cnpj 61099008000141 --uf 35 -o csr.pem     (o código é pedido duas vezes)\n"
       "  satlink --codigo-arquivo ~/.sat-codigo ativar --tipo 3 --cnpj 61099008000141 --uf 35",
       args_ativar, device_function("AtivarSAT"), true, false, Shows::Reply, check_ativar, ativar, run_activation},
      {"certificado", "ComunicarCertificadoICPBRASIL: envia o certificado ICP-Brasil",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo certificado cert.pem", args_certificado,
       device_function("ComunicarCertificadoICPBRASIL"), true, false, Shows::Reply, check_certificado, certificado,
       nullptr},
      {"associar", "AssociarAssinatura: vincula o AC ao SAT",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo associar 1671611400017261099008000141 \"$(cat signac.txt)\"",
       args_associar, device_function("AssociarAssinatura"), true, false, Shows::Reply, check_associar, associar,
       nullptr},
      {"atualizar", "AtualizarSoftwareSAT: atualiza o software do SAT",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo atualizar", no_arguments,
       device_function("AtualizarSoftwareSAT"), true, true, Shows::Reply, nullptr,
       +[](Context&, const std::string& code) {
         return code_only<AtualizarSoftwareSAT>(device_function("AtualizarSoftwareSAT"), code);
       },
       nullptr},
      {"bloquear", "BloquearSAT: bloqueia o SAT", "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo bloquear -y",
       no_arguments, device_function("BloquearSAT"), true, true, Shows::Reply, nullptr,
       +[](Context&, const std::string& code) { return code_only<BloquearSAT>(device_function("BloquearSAT"), code); },
       nullptr},
      {"desbloquear", "DesbloquearSAT: desbloqueia o SAT",
       "Exemplo:\n  satlink --codigo-arquivo ~/.sat-codigo desbloquear", no_arguments,
       device_function("DesbloquearSAT"), true, false, Shows::Reply, nullptr,
       +[](Context&, const std::string& code) {
         return code_only<DesbloquearSAT>(device_function("DesbloquearSAT"), code);
       },
       nullptr},
      {"trocar-codigo", "TrocarCodigoDeAtivacao: troca o código de ativação",
       "Exemplos:\n  satlink --codigo-arquivo ~/.sat-codigo trocar-codigo --novo-codigo-arquivo ~/.sat-codigo-novo\n"
       "  satlink --codigo-arquivo ~/.sat-emergencia trocar-codigo --emergencia   (o novo é pedido duas vezes)",
       args_trocar, device_function("TrocarCodigoDeAtivacao"), false, true, Shows::Reply, check_trocar, trocar,
       nullptr},
      {"extrato", "o extrato do CF-e para a impressora térmica (ESC/POS), PDF, PNG ou texto",
       "Exemplos:\n  satlink extrato CFe3526....xml --impressora /dev/usb/lp0\n"
       "  satlink extrato CFe3526....xml --formato pdf --impressora extrato.pdf\n"
       "  satlink extrato --central 'host=central.example dbname=chain user=relatorios' --chave CFe3526... "
       "--impressora /dev/usb/lp0",
       args_extrato, "", false, false, Shows::Reply, nullptr, nullptr, run_extrato_row},
      {"exportar", "os CF-e e cancelamentos de uma loja num mês, do registro central, em XML com um manifesto",
       "Exemplo:\n  satlink exportar --central 'host=central.example dbname=chain user=relatorios "
       "sslmode=verify-full sslrootcert=ca.crt' --central-senha-arquivo ~/.senha-central --loja loja-0042 --mes "
       "2026-11 entrega/",
       +[](CLI::App& sub, Args&, Options&) { args_exportar(sub); }, "", false, false, Shows::Reply, nullptr, nullptr,
       +[](Context& c) { return run_exportar(c.out.json(), c.out); }},
      {"versao", "versões da ferramenta e da biblioteca", "Exemplo:\n  satlink versao", no_arguments, "", false, false,
       Shows::Reply, nullptr, nullptr, run_versao},
      {"help", "a ajuda geral, ou a de um subcomando", "Exemplo:\n  satlink help cancelar", args_help, "", false, false,
       Shows::Reply, nullptr, nullptr, run_help},
  };
  // The table is static and constant: built on the first call, it lives until the program ends, so
  // references to its rows stay valid.
  return table;
}

void args_ativar(CLI::App& sub, Args& a, Options&) {
  sub.add_option("--cnpj", a.cnpj, "CNPJ do contribuinte (14 dígitos)")->required()->type_name("CNPJ");
  sub.add_option("--uf", a.uf, "código IBGE da UF (SP: 35)")->required()->type_name("N");
  sub.add_option("--tipo", a.kind, "1 certificado SEFAZ (padrão), 2 ICP-Brasil, 3 renovação")->type_name("N");
  sub.add_option("-o,--saida", a.output, "grava a requisição de certificado (CSR) no ARQUIVO (- para a saída padrão)")
      ->type_name("ARQUIVO");
}

std::string activation_code(const Options& o, bool confirm_new) {
  // confirm_new is for a code that is about to be set, where a typing error would be stored;
  // run_activation passes it for a new activation.
  return read_code(o.codigo_arquivo, "--codigo-arquivo", kCodeVariable, "código de ativação", confirm_new);
}

// Returns the folder beside the input file: "vendas/venda.xml" gives "vendas", and "venda.xml",
// standard input or no file give ".". With must_write it also refuses a folder where a file could
// not be created, so the call has to come before anything is sent.
std::string output_folder(const std::string& input, bool must_write) {
  std::string dir = ".";
  if (!input.empty() && input != "-") {
    // dirname may change the text it is given, so it works on a copy.
    std::string copy = input;
    dir = dirname(copy.data());
  }
  if (must_write && access(dir.c_str(), W_OK | X_OK) != 0)
    throw BadInput("a pasta " + dir + " não aceita gravação (" + satlink::system_error_text(errno) +
                   "): o CF-e não poderia ser gravado; nada foi enviado");
  return dir;
}

// Saves the document of an accepted reply under its access key. It returns nothing because the
// device has already done its part: a failed write leads to a warning and to the document being
// handed over another way, and the exit code stays as it was.
void keep_document(Output& out, const std::string& dir, const std::string& function, const Outcome& o) {
  const replies::Reply r = replies::parse_reply(function, o.text);
  const auto base64 = r.get("arquivoCFeBase64");
  // The payload delivered by the link has priority; the base64 field of the reply is decoded only
  // when there is none. A reply with neither, such as that of a session that issued no document,
  // leaves nothing to save.
  std::string document = o.payload;
  if (document.empty() && base64 && !base64->empty()) document = decode_base64_text(*base64);
  if (document.empty()) return;
  const auto key = r.get("chaveConsulta");
  std::string problem;
  // The file is named by what the device sent: letters and digits only.
  if (!key || key->empty() ||
      !std::all_of(key->begin(), key->end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); })) {
    problem = "a resposta não traz a chave de acesso do CF-e";
  } else {
    // The key has passed the test for letters and digits, so it can contain neither a '/' nor a
    // dot, and the file stays inside `dir`.
    const std::string path = dir + "/" + std::string(*key) + ".xml";
    if (write_file(path, document, problem)) {
      out.row("arquivo", "CF-e gravado em", path);
      problem.clear();
    }
  }
  // Shown whether or not the file was written, since it comes from the reply and not from the
  // file.
  if (auto qr = replies::qr_code_data(r)) out.row("qrcode", "Dados do QR Code", *qr);
  if (problem.empty()) return;
  // The device's outcome stands: the document is handed over here instead.
  alert("o CF-e não foi gravado (" + problem + "); ele vai " +
        (out.json() ? std::string("no campo \"documento\"") : std::string("na saída padrão")));
  // In JSON the document travels in the object. In text it is written to standard output, and the
  // rows are moved to standard error to leave that output to the XML.
  out.object()["aviso"] = "o CF-e não foi gravado: " + problem;
  out.object()["documento"] = document;
  if (!out.json()) {
    out.rows_to_stderr();
    std::string ignored;
    write_file("-", document, ignored);
  }
}

// Runs the rows that need nothing but one request. Everything that can refuse the command comes
// before the link is opened: the check of the input, the code, the hub's token and the
// confirmation. A BadInput from any of these means that the device was not reached.
int run_command(Context& c) {
  const Command& cmd = c.command;
  const Options& o = c.options;
  if (cmd.check) cmd.check(c);
  // With a hub the code is neither asked for nor sent, and the request is built with an empty one.
  const std::string code = cmd.needs_code && o.hub.empty() ? activation_code(o) : std::string();
  Request r = cmd.request(c, code);
  // Needs r.function, so it follows the request, but it comes before the question so that nobody
  // confirms a command that the hub would refuse.
  if (!o.hub.empty() && o.hub_token_arquivo.empty() && hub_needs_token(r.function))
    throw BadInput("o hub pede o token de administrador para " + r.function + ": use --hub-token-arquivo ARQUIVO");
  if (cmd.confirm && !o.yes &&
      !confirmed(std::string("Executar ") + cmd.function + " no SAT" + (o.hub.empty() ? "" : " do hub " + o.hub) + "?"))
    throw BadInput("não confirmado: nada foi enviado");
  // Only computes the folder, without testing it for writing. When the later write fails,
  // keep_document hands the document over in the output.
  const std::string dir = cmd.shows == Shows::Document ? output_folder(c.args.file, false) : "";
  auto link = make_link(o, c.settings);
  if (int rc = link->open(c.out)) return rc;
  const int session = link->session();
  c.out.object()["comando"] = r.function;
  // A negative session means that there is no number to show, and the field is left out of the
  // JSON.
  if (session >= 0) c.out.object()["sessao"] = session;
  const Outcome res = link->call(r, session);
  // The field named here is the one that keep_document decodes and writes to a file next, when the
  // reply was accepted.
  const int rc = show_reply(c.out, r.function, res,
                            cmd.shows == Shows::Document ? std::vector<std::string>{"arquivoCFeBase64"}
                                                         : std::vector<std::string>{});
  if (rc == kAccepted && cmd.shows == Shows::Document) keep_document(c.out, dir, r.function, res);
  return rc;
}

// The log's default name: the unit's serial number and today's date, never
// over an earlier file.
static std::string log_name(const std::string& serial) {
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::strftime(date, sizeof date, "%Y%m%d", &t);
  // Without a usable serial the name says "desconhecido". The date is the local one of this
  // machine, not the device's.
  const std::string base = "sat-" + (serial.empty() ? std::string("desconhecido") : serial) + "-" + date;
  std::string name = base + ".log";
  struct stat st {};
  // The first name has no number and the next ones count from 2: "base.log", "base-2.log",
  // "base-3.log", until stat finds no such file.
  for (int n = 2; stat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n) + ".log";
  return name;
}

// Has its own run function because the output file may need a query first and the log is written
// as a whole. The steps are: settle the path, extract, write, and report the size.
int run_logs(Context& c) {
  const Options& o = c.options;
  Output& out = c.out;
  // Tested before the code is asked for and the link is opened, since no later step could separate
  // the two outputs.
  if (c.args.output == "-" && o.json) throw BadInput("-o - e --json juntos misturariam o log e o JSON na saída padrão");
  const std::string code = o.hub.empty() ? activation_code(o) : std::string();
  auto link = make_link(o, c.settings);
  if (int rc = link->open(out)) return rc;
  std::string path = c.args.output;
  // Only the default name needs the serial number, so with -o given the device gets a single
  // command. The query runs under side_session and leaves session() for the extraction, which is
  // the number reported.
  if (path.empty()) {
    Request st = code_only<ConsultarStatusOperacional>(device_function("ConsultarStatusOperacional"), code);
    const Outcome so = link->call(st, link->side_session());
    const replies::Reply r = replies::parse_reply("ConsultarStatusOperacional", so.text);
    std::string serial(r.get("NSERIE").value_or(""));
    // The serial becomes part of a file name, so anything but digits is discarded. A refused or
    // unreadable status also ends up as an empty serial: the extraction goes on with the name
    // "desconhecido".
    if (!std::all_of(serial.begin(), serial.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) serial.clear();
    path = log_name(serial);
  }
  const int session = link->session();
  out.object()["comando"] = "ExtrairLogs";
  if (session >= 0) out.object()["sessao"] = session;
  Request r = code_only<ExtrairLogs>(device_function("ExtrairLogs"), code);
  // Asks the link to deliver the decoded log beside the reply. If it comes back empty, the base64
  // field is decoded below instead.
  r.payload = true;
  Outcome res = link->call(r, session);
  const int rc = show_reply(out, device_function("ExtrairLogs"), res, {"arquivoLog"});
  if (rc != kAccepted) return rc;
  if (res.payload.empty()) {
    const replies::Reply reply = replies::parse_reply("ExtrairLogs", res.text);
    if (auto b = reply.get("arquivoLog")) res.payload = decode_base64_text(*b);
  }
  if (path == "-") out.rows_to_stderr();
  std::string error;
  if (!write_file(path, res.payload, error)) return fail(out, error, kNoDevice);
  // Counts a last line without a line break: "a\nb" and "a\nb\n" both give 2, and an empty log
  // gives 0.
  const auto lines = std::count(res.payload.begin(), res.payload.end(), '\n') +
                     (!res.payload.empty() && res.payload.back() != '\n' ? 1 : 0);
  out.row("arquivo", "Log gravado em", path == "-" ? "(saída padrão)" : path);
  out.object()["bytes"] = res.payload.size();
  out.object()["linhas"] = lines;
  out.row("", "Tamanho", std::to_string(res.payload.size()) + " bytes, " + std::to_string(lines) + " linhas");
  return kAccepted;
}

int run_activation(Context& c) {
  const Options& o = c.options;
  Output& out = c.out;
  Args& a = c.args;
  // run_command is not used for this row, so the table's check has to be called here. The state
  // and type are tested after it, still before the code is asked for, so that a wrong option costs
  // no typing.
  c.command.check(c);
  if (a.uf < 11 || a.uf > 53)
    throw BadInput("--uf " + std::to_string(a.uf) + " fora de 11 a 53 (códigos IBGE das UFs)");
  if (a.kind < 1 || a.kind > 3) throw BadInput("--tipo " + std::to_string(a.kind) + ": 1, 2 ou 3");
  // Renewal (3) uses the code in force; a new activation sets it, so it is asked twice.
  const std::string code = o.hub.empty() ? activation_code(o, a.kind != 3) : std::string();
  // The rules for a new code apply only when this command sets it. In a renewal the code exists
  // already, and with a hub there is none to test.
  if (o.hub.empty() && a.kind != 3) check_new_code(code, "código de ativação");
  Request r = c.command.request(c, code);
  auto link = make_link(o, c.settings);
  if (int rc = link->open(out)) return rc;
  const int session = link->session();
  out.object()["comando"] = "AtivarSAT";
  if (session >= 0) out.object()["sessao"] = session;
  const Outcome res = link->call(r, session);
  const int rc = show_reply(out, device_function("AtivarSAT"), res,
                            a.output.empty() ? std::vector<std::string>{} : std::vector<std::string>{"CSR"});
  const replies::Reply reply = replies::parse_reply("AtivarSAT", res.text);
  const auto csr = reply.get("CSR");
  // A reply can be accepted and bring no CSR; there is then nothing to save and the device's
  // result is returned as it is.
  if (rc != kAccepted || !csr || csr->empty()) return rc;
  if (!a.output.empty()) {
    std::string error;
    if (a.output == "-") out.rows_to_stderr();
    // The file gets the CSR exactly as it came. On standard output a line break is added so that
    // the terminal's next line starts clean.
    if (write_file(a.output, std::string(*csr) + (a.output == "-" ? "\n" : ""), error)) {
      out.row("arquivo", "CSR gravado em", a.output == "-" ? "(saída padrão)" : a.output);
    } else {
      // Activated all the same: the request is shown instead.
      warn("o CSR não foi gravado (" + error + "); ele vai na saída");
      out.line("CSR:");
      out.line(std::string(*csr));
    }
  } else {
    out.line("CSR:");
    out.line(std::string(*csr));
  }
  // Still the device's result: a CSR that could not be written does not turn a completed
  // activation into a failure, which could lead to the command being repeated.
  return rc;
}

}  // namespace tool
