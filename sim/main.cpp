// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-sim: a simulated SAT device on a pseudo-terminal.
//
// Once everything is bound and checked, prints the port name to put in
// "sattervo.ini" (DEVICE:PORT, e.g. pts/3) and the ready line on standard
// output (every later port as a further line), then serves until SIGINT,
// SIGTERM or SIGHUP. A trace of every request and reply goes to standard
// error. `satlink-sim ctl ...` drives a running simulator through its
// control address.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli_errors.h"
#include "cli_labels.h"
#include "program_version.h"
#include "satsim/control.h"
#include "satsim/simulator.h"
#include "system_error.h"

namespace {

using satlink::cli::whole_range;

// Runs a simulated SAT device on a pseudo-terminal or, as ctl, sends one request to a simulator's
// control address and prints the answer. The device path parses and checks the options, copies
// them into the simulator, blocks the stop signals, takes its file locks, starts the control
// server and the line, and only then writes the ready line. The main thread then waits for a stop
// signal in short ticks and reopens the line after a hang-up. The line callback and the ready step
// share g_out_mu and the ready flag, which keeps a later port name from overtaking the ready line.
const char kDescription[] =
    "Um equipamento SAT CF-e simulado no lado mestre de um pseudoterminal. Quando tudo está pronto (a\n"
    "linha, o endereço de controle, a ligação, o arquivo de configuração), escreve na saída padrão o nome\n"
    "da porta, por exemplo pts/3, e logo depois a linha de pronto:\n"
    "    pronto porta=pts/3 dispositivo=/dev/pts/3 [controle=127.0.0.1:PORTA] [link=CAMINHO] [ini=ARQUIVO]\n"
    "           [estado=ARQUIVO] pid=N\n"
    "(bytes de controle, espaços e % nos valores vão como %XX). Uma falha antes disso termina com código\n"
    "diferente de zero e sem linha de pronto. Atende até SIGINT, SIGTERM ou SIGHUP; cada pedido e resposta\n"
    "aparece no rastro em erro padrão, o código de ativação mascarado (sem --verbose).";

// Takes the fault, condition and rule texts from the simulator library, so that the help follows
// its tables. It is built before the parse because --help is answered inside the parse.
std::string footer() {
  std::string out =
      "Falhas (--fault, ctl fault), aplicadas a cada pedido; ms e intervalo são --delay-ms e --interval-ms:\n";
  out += satsim::fault_help();
  out +=
      "Depois de um hang-up, um novo pseudoterminal é aberto um segundo depois e o nome da sua porta escrito\n"
      "como mais uma linha na saída padrão. O número de cada pseudoterminal deixado fica reservado até o\n"
      "simulador terminar.\n"
      "Estados do equipamento (ctl state NOME):\n";
  for (const auto& c : satsim::condition_catalogue()) {
    std::string line = "  " + std::string(c.name);
    // Pads name and indent to column 26. A six-letter name makes a line of 8 and gets 18 spaces; a
    // line of 26 or more gets a single space, which also keeps the unsigned subtraction from
    // wrapping.
    line.append(line.size() < 26 ? 26 - line.size() : 1, ' ');
    out += line + std::string(c.description) + "\n";
  }
  out +=
      "Regras de venda e cancelamento: a recusa vem em 06010 (venda) ou 07007 (cancelamento) com o código da\n"
      "regra em CCCC; um alerta vem com o CF-e emitido (06000), o seu código em CCCC:\n";
  out += satsim::rule_help();
  return out;
}

// Joins the names with ", ". The separator is left out as long as the result is empty, so no comma
// leads, and an empty list gives an empty string.
template <typename Names>
std::string listed(const Names& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

std::string fault_names() {
  std::vector<std::string_view> names;
  for (const auto& f : satsim::fault_catalogue()) names.push_back(f.name);
  return listed(names);
}

// A validator in CLI11's form: an empty string accepts the value, any other text is the error
// shown. The unchecked dereference of parse_fault in main relies on it.
std::string check_fault(const std::string& v) {
  return satsim::parse_fault(v) ? std::string() : "falha desconhecida '" + v + "'; as conhecidas: " + fault_names();
}

// Reports a usage error and returns 2 for main to exit with. A file or port that cannot be had
// goes through the fail lambda in main instead, which returns 1.
int bad(const std::string& what) {
  std::fprintf(stderr, "satlink-sim: %s (veja --help)\n", what.c_str());
  return 2;
}

// True for exactly n ASCII digits. The explicit digit list makes the answer independent of the
// locale.
bool digits(const std::string& v, std::size_t n) {
  return v.size() == n && v.find_first_not_of("0123456789") == std::string::npos;
}

// Prefixes the line with local wall-clock time. Stamp and text go out in a single fprintf call, so
// lines traced from several threads do not mix within a line.
void trace(const std::string& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // The division cuts to whole milliseconds: 7999999 ns prints as .007.
  std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, line.c_str());
}

// A value of the ready line: one word, whatever the path holds.
std::string ready_value(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    // The percent sign is coded too, so that a reader can undo the coding without doubt: "a b"
    // becomes "a%20b" and "100%" becomes "100%25". The loop variable is unsigned because bytes
    // from 0x80 up, as in UTF-8 names, could otherwise be negative and fall under the first test.
    if (c <= 0x20 || c == 0x7F || c == '%') {
      // Three characters such as %0A and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Works on the text alone: "run/x" in /home becomes "/home/run/x", with links and ".." left
// unresolved. An empty path, or any path when getcwd fails, comes back unchanged.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// Written whole under another name, then renamed: a script that waits for
// the file never reads half a line.
bool write_ready_file(const std::string& path, const std::string& line, std::string& error) {
  // The temporary name lies in the same directory, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "w");
  bool ok = f && std::fputs((line + "\n").c_str(), f) >= 0;
  // Buffered text may reach the disk only at the close, so a full disk can show up here rather
  // than at fputs.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error text is made before std::remove, which may set errno anew.
    error = path + ": " + satlink::system_error_text(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// ---- satlink-sim ctl ---------------------------------------------------------

struct Ctl {
  // The parser writes these fields through references taken in add_ctl, so the object has to live
  // through the parse. Besides the control address, run_ctl reads only what belongs to the chosen
  // action.
  std::string control;
  std::string fault;
  // Zeros are sent to the simulator as they stand when the options are left out.
  int next = 0, delay_ms = 0, interval_ms = 0;
  std::string command;
  std::string move, at, offset;
  bool reset = false;
  // Empty means that no name was given: run_ctl then asks for the state instead of setting it.
  std::string condition;
};

// "+90", "-2h", "31m", "1d": seconds.
bool clock_move(const std::string& text, long long& seconds) {
  // Reads an optional sign, digits and at most one unit letter, and writes seconds only on
  // success. "-2h" gives sign -1, v 2 and unit 3600, hence -7200.
  std::size_t i = 0;
  int sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  std::size_t digits_at = i;
  long long v = 0;
  // The bound keeps v below 10^12, so that even times 86400 it stays far inside long long. A
  // thirteenth digit is left unread and is then refused by the switch as an unknown unit.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000000LL)
    v = v * 10 + (text[i++] - '0');
  // At least one digit is required, so "", "+" and "h" are refused.
  if (i == digits_at) return false;
  long long unit = 1;
  if (i < text.size()) {
    switch (text[i++]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return false;
    }
  }
  // Nothing may follow the unit: "1d2h" is refused, not read as one day.
  if (i != text.size()) return false;
  seconds = sign * v * unit;
  return true;
}

// Builds the one-line answer of every action except the plain state query. Only the condition has
// a fallback, "normal"; the other keys are read as present in the reply.
std::string summary(const nlohmann::json& s) {
  const auto& f = s["fault"];
  std::string fault = f["name"].get<std::string>();
  // The count and the command limit mean something only with a fault in force, and each is shown
  // only when it is set.
  if (fault != "none") {
    if (f["next"].get<int>() > 0) fault += ", próximas " + std::to_string(f["next"].get<int>());
    if (!f["command"].get<std::string>().empty()) fault += ", só " + f["command"].get<std::string>();
  }
  return std::string("porta ") +
         (s["plugged"].get<bool>() ? "/dev/" + s["port"].get<std::string>() : "(desconectada)") + "; falha " + fault +
         "; relógio " + s["clock"]["now"].get<std::string>() + " (deslocamento " +
         std::to_string(s["clock"]["offset"].get<long long>()) + " s); " +
         (s["device"]["blocked"].get<bool>() ? "bloqueado" : "desbloqueado") + "; estado " +
         s["device"].value("condition", std::string("normal"));
}

// Exit codes: 0 done, 1 refused by the simulator, 2 usage, 3 no simulator.
int run_ctl(const Ctl& c, const std::string& action) {
  // Maps the action to a path and a JSON body, sends them and prints the reply. Every usage check
  // stands before the connection, so exit code 2 means that nothing was sent.
  int port = 0;
  std::string error;
  if (c.control.empty()) {
    std::fprintf(stderr, "satlink-sim ctl: --control ENDEREÇO (ou SATLINK_SIM_CONTROL) indica o simulador\n");
    return 2;
  }
  // Port 0 passes the parser because it asks a starting server for a free port, but it leads a
  // client nowhere. The error text is empty in that case, hence the message of its own below.
  if (!satsim::parse_control_address(c.control, port, error) || port == 0) {
    std::fprintf(stderr, "satlink-sim ctl: %s\n",
                 error.empty() ? "a porta 0 não indica simulador algum" : error.c_str());
    return 2;
  }
  // Starts as an empty object rather than null, so that actions without arguments post "{}".
  nlohmann::json body = nlohmann::json::object();
  std::string path;
  bool get = false;
  if (action == "state" && c.condition.empty()) {
    path = "/api/state";
    get = true;
  } else if (action == "state") {
    path = "/api/condition";
    body = {{"state", c.condition}};
  } else if (action == "fault") {
    path = "/api/fault";
    body = {{"fault", c.fault}, {"next", c.next}, {"delay_ms", c.delay_ms}, {"interval_ms", c.interval_ms}};
    // The key is left out, not sent empty, when the fault is to hit requests of every command.
    if (!c.command.empty()) body["command"] = c.command;
  } else if (action == "clear") {
    path = "/api/fault/clear";
  } else if (action == "clock") {
    path = "/api/clock";
    long long seconds = 0;
    // The first match wins: --reset, then --at, then --offset, then the positional move; the
    // others are ignored. With no argument at all, clock_move fails on the empty move and the
    // usage text is printed.
    if (c.reset) {
      body = {{"reset", true}};
    } else if (!c.at.empty()) {
      body = {{"at", c.at}};
    } else if (!c.offset.empty()) {
      if (!clock_move(c.offset, seconds)) {
        std::fprintf(stderr, "satlink-sim ctl clock: --offset leva +N ou -N segundos (com s, m, h ou d)\n");
        return 2;
      }
      body = {{"offset", seconds}};
    } else if (clock_move(c.move, seconds)) {
      body = {{"add", seconds}};
    } else {
      std::fprintf(stderr,
                   "satlink-sim ctl clock: +N ou -N segundos (com s, m, h ou d), --offset N, --at HORA ou --reset\n");
      return 2;
    }
  } else {
    // The remaining subcommands of add_ctl (block, unblock, unplug, replug) take no arguments, and
    // their names double as the last part of the path. Renaming one of them here also changes the
    // request.
    path = "/api/" + action;
  }
  httplib::Client client("127.0.0.1", port);
  // Three seconds to connect and ten to wait for data; running out of either leaves no response
  // and ends in exit code 3.
  client.set_connection_timeout(3);
  client.set_read_timeout(10);
  auto res = get ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  // The result is false only when no HTTP response came. A refusal by the simulator is a response
  // and is handled by its status below.
  if (!res) {
    std::fprintf(stderr, "satlink-sim ctl: nenhum simulador responde em 127.0.0.1:%d (%s)\n", port,
                 httplib::to_string(res.error()).c_str());
    return 3;
  }
  // The last argument turns exceptions off: text that is not JSON comes back as a discarded value,
  // taken as a sign that some other program listens on the port.
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) {
    std::fprintf(stderr, "satlink-sim ctl: não é um simulador em 127.0.0.1:%d (HTTP %d)\n", port, res->status);
    return 3;
  }
  // JSON with another status is a refusal, with its reason in "error" when there is one.
  if (res->status != 200) {
    std::fprintf(stderr, "satlink-sim ctl: %s\n", reply.value("error", std::string("recusado")).c_str());
    return 1;
  }
  if (get) std::printf("%s\n", reply.dump(2).c_str());
  else std::printf("%s\n", summary(reply).c_str());
  return 0;
}

// A validator like check_fault: the empty result accepts the name.
std::string check_command(const std::string& v) {
  for (auto name : satsim::command_names())
    if (name == v) return {};
  return "comando desconhecido '" + v + "'; os conhecidos: " + listed(satsim::command_names());
}

std::string check_condition(const std::string& v) {
  if (satsim::parse_condition(v)) return {};
  std::vector<std::string_view> names;
  for (const auto& c : satsim::condition_catalogue()) names.push_back(c.name);
  return "estado desconhecido '" + v + "'; os conhecidos: " + listed(names);
}

// Registers the ctl tree and binds its options to c by reference. An action added here also needs
// a branch in run_ctl, unless its name is its path and it takes no arguments.
void add_ctl(CLI::App& app, Ctl& c) {
  CLI::App* ctl = app.add_subcommand("ctl", "comanda um simulador em execução pelo seu endereço de controle");
  ctl->group("Subcomandos");
  ctl->add_option("--control", c.control, "endereço de controle do simulador (padrão: SATLINK_SIM_CONTROL)")
      ->envname("SATLINK_SIM_CONTROL")
      ->type_name("ENDEREÇO")
      ->group("Opções");
  // Exactly one action must be given; main takes the first one and runs it.
  ctl->require_subcommand(1, 1);
  CLI::App* state = ctl->add_subcommand("state",
                                        "sem NOME: mostra o estado do simulador em JSON; com NOME: põe o "
                                        "equipamento nesse estado (veja satlink-sim --help)");
  // Deliberately not required: without a name the same subcommand shows the state.
  state->add_option("name", c.condition, "estado do equipamento")->check(check_condition)->type_name("NOME");
  CLI::App* fault =
      ctl->add_subcommand("fault", "aplica uma falha (a todos os pedidos, aos N próximos ou a um comando)");
  fault->add_option("name", c.fault, "nome da falha (veja satlink-sim --help)")
      ->required()
      ->type_name("NOME")
      ->check(check_fault);
  fault->add_option("--next", c.next, "só os N próximos pedidos")->check(whole_range(0, 1000000000))->type_name("N");
  fault->add_option("--command", c.command, "só pedidos deste comando")->check(check_command)->type_name("COMANDO");
  fault->add_option("--delay-ms", c.delay_ms, "a pausa ou duração da falha, em ms")
      ->check(whole_range(0, 1000000000))
      ->type_name("MS");
  fault->add_option("--interval-ms", c.interval_ms, "a cada quanto ela se repete, em ms")
      ->check(whole_range(0, 1000000000))
      ->type_name("MS");
  ctl->add_subcommand("clear", "retira a falha");
  CLI::App* clock =
      ctl->add_subcommand("clock", "move o relógio do equipamento: +31m, -- -2h, --offset=-2h, --at HORA, --reset");
  clock->add_option("move", c.move, "+N ou -N segundos, ou com s, m, h ou d (um negativo depois de --)")
      ->type_name("DESLOCAMENTO");
  clock
      ->add_option("--offset", c.offset,
                   "põe o deslocamento em relação ao relógio do sistema: +N ou -N segundos, ou com s, m, h ou d "
                   "(--offset=-2h)")
      ->type_name("DESLOCAMENTO");
  clock->add_option("--at", c.at, "acerta-o para uma hora local, \"AAAA-MM-DD HH:MM:SS\"")->type_name("HORA");
  clock->add_flag("--reset", c.reset, "volta ao relógio do sistema");
  ctl->add_subcommand("block", "bloqueia o equipamento (como BloquearSAT)");
  ctl->add_subcommand("unblock", "desbloqueia o equipamento");
  ctl->add_subcommand("unplug", "fecha o pseudoterminal, como se o cabo fosse puxado");
  ctl->add_subcommand("replug", "abre um novo pseudoterminal atrás da mesma ligação");
}

// Guards main's ready flag together with the port names and the ready line on standard output and
// the updates of the ini file.
std::mutex g_out_mu;

}  // namespace

int main(int argc, char** argv) {
  // Declared first and so destroyed last, after the control server and the path locks declared
  // further down.
  satsim::Simulator sim;
  std::string fault_text = "none", code = "12345678", cnpj = "61099008000141", emergency = "12345678",
              serial = "900004019", ie = "111111111111", regime = "3";
  int delay_ms = 0, interval_ms = 0, hang_after = 0, uf = 35;
  // Stands for "no seed given": --seed accepts 0 and up, so this value cannot come from the
  // command line.
  long long seed = -1;
  bool activated = false, blocked = false, require_association = false, share = false, quiet = false, verbose = false;

  CLI::App app(kDescription, "satlink-sim");
  const std::string help_footer = footer();
  app.footer(help_footer);
  satlink::cli::portuguese_labels(app, 30);
  app.set_help_flag("-h,--help", "mostra esta ajuda e sai")->group(satlink::cli::kOptionsGroup);
  // The simulator links no library of the project: its own line alone.
  app.set_version_flag("-V,--version", satlink::program_version("satlink-sim"), "mostra a versão e sai")
      ->group(satlink::cli::kOptionsGroup);
  app.add_flag("--activated", activated, "começa ativado (senão AtivarSAT o ativa)")->group("Estado do equipamento");
  app.add_option("--code", code, "código de ativação de --activated (padrão 12345678)")
      ->check([](const std::string& v) { return v.empty() ? std::string("falta o código") : std::string(); })
      ->type_name("CÓDIGO")
      ->group("Estado do equipamento");
  app.add_option("--cnpj", cnpj, "CNPJ do contribuinte de --activated (padrão 61099008000141)")
      ->check([](const std::string& v) { return digits(v, 14) ? std::string() : std::string("são 14 dígitos"); })
      ->type_name("CNPJ")
      ->group("Estado do equipamento");
  app.add_option("--uf", uf, "cUF de --activated (padrão 35)")
      ->check(whole_range(0, 1000000000))
      ->type_name("N")
      ->group("Estado do equipamento");
  app.add_option("--ie", ie, "IE do contribuinte, que as vendas têm de trazer (padrão 111111111111)")
      ->check([](const std::string& v) {
        return v.size() >= 2 && v.size() <= 14 && v.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : std::string("são de 2 a 14 dígitos");
      })
      ->type_name("IE")
      ->group("Estado do equipamento");
  app.add_option("--regime", regime,
                 "regime tributário do contribuinte (CRT): 1 Simples Nacional, 2 seu excesso de receita, 3 normal "
                 "(padrão 3)")
      ->check([](const std::string& v) {
        return v == "1" || v == "2" || v == "3" ? std::string() : std::string("1, 2 ou 3");
      })
      ->type_name("CRT")
      ->group("Estado do equipamento");
  app.add_option("--emergency-code", emergency, "código para TrocarCodigoDeAtivacao opção 2 (padrão 12345678)")
      ->type_name("CÓDIGO")
      ->group("Estado do equipamento");
  app.add_option("--serial", serial, "número de série do equipamento, 9 dígitos (padrão 900004019)")
      ->check([](const std::string& v) { return digits(v, 9) ? std::string() : std::string("são 9 dígitos"); })
      ->type_name("SÉRIE")
      ->group("Estado do equipamento");
  app.add_flag("--blocked", blocked, "começa bloqueado pelo contribuinte")->group("Estado do equipamento");
  app.add_flag("--require-association", require_association, "recusa vendas (06003) até AssociarAssinatura")
      ->group("Estado do equipamento");
  app.add_option("--seed", seed, "semente dos códigos aleatórios das chaves de acesso (padrão: nova a cada execução)")
      ->check(whole_range(0, 1000000000))
      ->type_name("N")
      ->group("Estado do equipamento");
  app.add_option("--fault", fault_text, "falha aplicada a cada pedido (lista abaixo)")
      ->check(check_fault)
      ->type_name("FALHA")
      ->group("Falhas");
  app.add_option("--delay-ms", delay_ms, "a pausa ou duração da falha, em ms (0: a padrão)")
      ->check(whole_range(0, 1000000000))
      ->type_name("MS")
      ->group("Falhas");
  app.add_option("--interval-ms", interval_ms, "a cada quanto a falha se repete, em ms (0: o padrão)")
      ->check(whole_range(0, 1000000000))
      ->type_name("MS")
      ->group("Falhas");
  // hang_after stays 0 when the option is absent, and the range starts at 1, so 0 is kept for "not
  // asked for".
  app.add_option("--hang-up-after", hang_after,
                 "fecha o pseudoterminal quando chega o N-ésimo pedido em vez de respondê-lo (contado de novo a "
                 "cada novo pseudoterminal)")
      ->check(whole_range(1, 1000000000))
      ->type_name("N")
      ->group("Falhas");
  app.add_flag("--share-exclusive", share,
               "não deixa o modo exclusivo que a biblioteca põe na porta sobreviver ao seu fechamento, para que um "
               "AC sem root possa abrir a porta de novo (ligado por si só sem root)")
      ->group("Linha");
  std::string state_path, link_path, ini_path, control, documents, ready_file;
  app.add_option("--state", state_path,
                 "guarda o estado do equipamento neste arquivo SQLite (continua ao reiniciar; as opções de estado "
                 "acima valem só para um arquivo novo)")
      ->type_name("ARQUIVO")
      ->group("Máquina");
  app.add_option("--link", link_path,
                 "uma ligação simbólica em CAMINHO para o pseudoterminal atual (removida ao sair); o nome a pôr em "
                 "DEVICE:PORT, de preferência num diretório seu")
      ->type_name("CAMINHO")
      ->group("Máquina");
  app.add_option("--ini", ini_path,
                 "mantém a linha PORT deste arquivo de configuração (o sattervo.ini do AC) apontando para o "
                 "pseudoterminal atual")
      ->type_name("ARQUIVO")
      ->group("Máquina");
  app.add_option("--control", control, "serve a página de estado e `satlink-sim ctl` em 127.0.0.1:PORTA (0: uma livre)")
      ->type_name("PORTA")
      ->group("Máquina");
  app.add_option("--documents", documents, "grava cada CF-e emitido em DIR/<chave de acesso>.xml")
      ->type_name("DIR")
      ->group("Máquina");
  app.add_option("--ready-file", ready_file, "escreve também a linha de pronto neste arquivo (removido ao sair)")
      ->type_name("ARQUIVO")
      ->group("Máquina");
  app.add_flag("--quiet", quiet, "sem rastro em erro padrão")->group("Linha");
  app.add_flag("-v,--verbose", verbose,
               "rastro com os textos de pedido e resposta inteiros (o XML de uma venda, cada campo da resposta) e os "
               "códigos de ativação às claras")
      ->group("Linha");
  Ctl ctl;
  add_ctl(app, ctl);
  // No subcommand is the normal case and runs the simulator itself.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are exceptions derived from ParseError, so they must be caught
    // ahead of it. app.exit prints their text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return bad(satlink::cli::parse_problem(app, e));
  }
  // Decided before any set-up, so that ctl takes no lock and opens no pseudo-terminal.
  if (CLI::App* c = app.get_subcommand("ctl"); c->parsed()) {
    // Returns in the first round, since the parser has made sure of one action.
    for (CLI::App* action : c->get_subcommands()) return run_ctl(ctl, action->get_name());
    return bad("ctl precisa de uma ação");
  }
  // -1 means no control server and 0 any free port, which is why the tests below ask for >= 0.
  int control_port = -1;
  if (!control.empty()) {
    std::string error;
    if (!satsim::parse_control_address(control, control_port, error)) return bad(error);
  }
  // Dereferenced without a test: the text either passed check_fault or is the default "none",
  // which has to stay a known name.
  const satsim::Fault fault = *satsim::parse_fault(fault_text);

  // Without root the library's second open of the port would fail (EBUSY).
  sim.set_share_exclusive(share || geteuid() != 0);
  sim.set_reserve_numbers(true);
  {
    // The braces release the lock before the calls on sim that follow.
    std::lock_guard lock(sim.state_mutex());
    satsim::DeviceState& s = sim.state();
    // A given seed makes the random codes repeat from run to run. Its upper limit of 1000000000
    // fits uint32_t, so the cast loses nothing.
    s.random.seed(seed >= 0 ? static_cast<uint32_t>(seed) : std::random_device{}());
    s.blocked = blocked;
    s.require_association = require_association;
    s.emergency_code = emergency;
    s.serial = serial;
    s.ie = ie;
    s.regime = regime;
    // Code, CNPJ and UF count only together with --activated; otherwise the state keeps what it
    // had.
    if (activated) {
      s.activated = true;
      s.activation_code = code;
      s.cnpj = cnpj;
      s.uf = uf;
    }
  }
  sim.set_request_limit(16);  // nothing here reads them back
  sim.set_fault(fault, delay_ms, interval_ms);
  sim.hang_up_after(hang_after);
  if (!quiet) sim.set_trace(trace);
  sim.set_trace_whole(verbose);
  sim.set_trace_codes(verbose);

  // Blocked before any thread starts: the threads inherit the mask, so the
  // signals reach sigtimedwait and a hang-up of the terminal stops the
  // simulator as SIGTERM does.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "satlink-sim: %s\n", what.c_str());
    return 1;
  };
  std::string error;
  // A ready file of an earlier run must not pass for this one's; one that a
  // running simulator holds is left to it.
  std::unique_ptr<satsim::PathLock> ready_lock;
  if (!ready_file.empty()) {
    if (!(ready_lock = satsim::PathLock::take(ready_file, error))) return fail("--ready-file: " + error);
    std::remove(ready_file.c_str());
  }
  // Held until main returns, like ready_lock, because the PORT line is rewritten at each new
  // pseudo-terminal.
  std::unique_ptr<satsim::PathLock> ini_lock;
  if (!ini_path.empty() && !(ini_lock = satsim::PathLock::take(ini_path, error))) return fail("--ini: " + error);
  // Comes after the options were copied into the state: as the help of --state says, they apply
  // only to a new file.
  if (!state_path.empty() && !sim.use_state_file(state_path, error)) return fail("--state: " + error);
  if (!documents.empty() && !sim.set_documents_dir(documents, error)) return fail("--documents: " + error);
  if (!link_path.empty() && !sim.set_link(link_path, error)) return fail("--link: " + error);

  satsim::ControlServer server(sim);
  // Started before the line, so that a control port already in use ends the run before a port name
  // is announced.
  if (control_port >= 0 && !server.start(control_port, error)) return fail("--control: " + error);

  // Every later line: the settings first, so that whoever reads the name
  // finds them up to date, then its name on standard output. The first is
  // written below, once everything else is in place.
  bool ready = false;
  // Captures locals of main by reference, so the simulator has to be stopped before main returns.
  // The callback uses its own string for errors, not main's, since it may run on another thread.
  sim.on_line([&](const std::string& port) {
    std::lock_guard lock(g_out_mu);
    // Calls that come before the ready line are dropped; the block after the start writes the
    // first name and the ini file itself.
    if (!ready) return;
    std::string why;
    // A failure here is reported and the simulator goes on, whereas the same failure at the start
    // ends the run.
    if (!ini_path.empty() && !satsim::write_ini_port(ini_path, port, why))
      std::fprintf(stderr, "satlink-sim: --ini: %s\n", why.c_str());
    std::printf("%s\n", port.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a waiting script
    // would not see the name.
    std::fflush(stdout);
  });

  if (!sim.start()) {
    const int why = errno;  // before the control server's stop
    server.stop();
    return fail(std::string("nenhum pseudoterminal pôde ser aberto: ") + satlink::system_error_text(why));
  }
  {
    // Held over the whole block: a callback from another thread waits until the ready line is out
    // and ready is true.
    std::lock_guard lock(g_out_mu);
    // Read once, so that the ini file, the ready line and the printed name agree.
    const std::string port = sim.port_name();
    if (!ini_path.empty() && !satsim::write_ini_port(ini_path, port, error)) {
      sim.stop();
      server.stop();
      return fail("--ini: " + error);
    }
    std::string line = "pronto porta=" + ready_value(port) + " dispositivo=" + ready_value(sim.slave_path());
    // Takes the port from the server, not from the option, because 0 asked for any free one.
    if (control_port >= 0) line += " controle=127.0.0.1:" + std::to_string(server.port());
    if (!link_path.empty()) line += " link=" + ready_value(absolute(link_path));
    if (!ini_path.empty()) line += " ini=" + ready_value(absolute(ini_path));
    if (!state_path.empty()) line += " estado=" + ready_value(absolute(state_path));
    line += " pid=" + std::to_string(getpid());
    // Written ahead of standard output, so that whoever reads the ready line there finds the file
    // in place.
    if (!ready_file.empty() && !write_ready_file(ready_file, line, error)) {
      sim.stop();
      server.stop();
      return fail("--ready-file: " + error);
    }
    std::printf("%s\n%s\n", port.c_str(), line.c_str());
    std::fflush(stdout);
    ready = true;
  }
  if (!quiet && control_port >= 0) trace("controle em http://127.0.0.1:" + std::to_string(server.port()) + "/");
  if (!quiet)
    trace("satlink-sim pronto em /dev/" + sim.port_name() + " (falha: " + std::string(satsim::fault_name(fault)) + ")");

  // 100 ms, which is also the longest a hang-up goes unnoticed while the loop waits.
  const timespec tick{0, 100 * 1000 * 1000};
  int status = 0;
  for (;;) {
    siginfo_t info{};
    // Returns -1 when the tick runs out; none of the signals matches then and control falls
    // through to the hang-up test.
    int sig = sigtimedwait(&stop_signals, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) break;
    if (sim.hung_up()) {
      const timespec pause{1, 0};
      // The stop signals are blocked, so one that arrives during this second does not cut the
      // pause short; it stays pending and ends the loop at the next wait.
      nanosleep(&pause, nullptr);
      if (!sim.reopen()) {
        std::fprintf(stderr, "satlink-sim: nenhum novo pseudoterminal pôde ser aberto\n");
        // Leaves through the common shutdown below, so that the server, the line and the ready
        // file are still cleared away.
        status = 1;
        break;
      }
      // Armed again because the count starts anew with each pseudo-terminal.
      sim.hang_up_after(hang_after);
      if (!quiet) trace("nova linha em /dev/" + sim.port_name());
    }
  }
  server.stop();
  sim.stop();
  // Removed while ready_lock is still held, so the file cannot yet belong to another run.
  if (!ready_file.empty()) std::remove(ready_file.c_str());
  return status;
}
