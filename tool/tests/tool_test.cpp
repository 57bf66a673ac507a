// SPDX-License-Identifier: LGPL-2.1-or-later
// The satlink tool as the technician runs it: the executable, with its
// options and environment, against the satlink-sim executable on a
// pseudo-terminal. Each case checks the exit code and what the tool says;
// JSON output is parsed back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_dev.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char kCode[] = "segredo-4711";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A scratch folder the tool runs in (no settings file unless a case writes one).
struct Scratch {
  std::string dir;
  Scratch() {
    char name[] = "/tmp/satlink-tool-test-XXXXXX";
    dir = mkdtemp(name);
    chmod(dir.c_str(), 0755);  // also for a case that runs as another user
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

struct Result {
  int exit = -1;
  std::string out, err;
  std::string terminal;  // what the terminal of `typed` showed
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to a clean environment
  std::optional<uid_t> uid;                // run as this user
  bool stderr_terminal = false;            // standard error on a pseudo-terminal
  // A controlling terminal as standard input: each answer is typed after
  // the prompt "...: " that asks for it.
  std::vector<std::string> typed;
};

RunOptions with_env(std::map<std::string, std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

// Runs the tool in `dir`, standard input from /dev/null; both outputs kept.
Result run_tool(const std::string& dir, const std::vector<std::string>& args, const RunOptions& o = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  int pty_master = -1, pty_slave = -1;
  if (o.stderr_terminal && openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) return {};
  int tty_master = -1, tty_slave = -1;
  if (!o.typed.empty() && openpty(&tty_master, &tty_slave, nullptr, nullptr, nullptr) != 0) return {};
  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {SATLINK_TOOL};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (tty_slave >= 0) {
      setsid();
      ioctl(tty_slave, TIOCSCTTY, 0);
      dup2(tty_slave, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(o.stderr_terminal ? pty_slave : err_pipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (o.uid) {
      const passwd* p = getpwuid(*o.uid);
      if (!p || setgroups(0, nullptr) != 0 || setgid(p->pw_gid) != 0 || setuid(*o.uid) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pty_slave >= 0) close(pty_slave);
  if (tty_slave >= 0) close(tty_slave);
  Result r;
  std::vector<pollfd> fds = {{out_pipe[0], POLLIN, 0}, {o.stderr_terminal ? pty_master : err_pipe[0], POLLIN, 0},
                             {tty_master, POLLIN, 0}};
  std::string* sinks[] = {&r.out, &r.err, &r.terminal};
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The terminal of `typed` stays open in the parent's view until the
  // child is gone, so only the two pipes count.
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (i == 2 && answered < o.typed.size() && count_of(r.terminal, ": ") > answered) {
          const std::string line = o.typed[answered++] + "\n";
          if (write(tty_master, line.data(), line.size()) < 0) break;
        }
      } else {
        fds[i].fd = -1;  // EOF (or EIO once the terminal's last writer is gone)
        if (i < 2) --open_fds;
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (pty_master >= 0) close(pty_master);
  if (tty_master >= 0) close(tty_master);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The simulator executable; its trace (standard error) tells what reached it.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args) {
    char name[] = "/tmp/satlink-tool-sim-XXXXXX";
    const int trace_fd = mkstemp(name);
    trace_ = name;
    int out[2];
    if (pipe(out) != 0) return;
    args.insert(args.begin(), SATLINK_SIM);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(trace_fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(trace_fd);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') port_ += c;
    close(out[0]);
  }
  ~Sim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(trace_.c_str());
  }
  const std::string& port() const { return port_; }
  // Requests the simulator has received so far.
  std::size_t requests() const { return count_of(slurp(trace_), " -> "); }

 private:
  pid_t pid_ = -1;
  std::string port_, trace_;
};

const std::string kSale = slurp(SATLINK_SAMPLE_SALE);
const char kNetwork[] = "<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>";

std::string cancellation(const std::string& key) {
  return "<CFeCanc><infCFe chCanc=\"" + key +
         "\"><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT</signAC>"
         "<numeroCaixa>001</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>";
}

class ToolTest : public ::testing::Test {
 protected:
  Scratch scratch;
  RunOptions with_code() const { return with_env({{"SATLINK_CODIGO", kCode}}); }
  Result run(const Sim& sim, std::vector<std::string> args, const RunOptions& o) {
    args.insert(args.begin(), {"--porta", sim.port()});
    return run_tool(scratch.dir, args, o);
  }
  json run_json(const Sim& sim, std::vector<std::string> args, int expect_exit) {
    args.insert(args.begin(), "--json");
    const Result r = run(sim, args, with_code());
    EXPECT_EQ(r.exit, expect_exit) << r.out << r.err;
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
      return json::object();
    }
  }
};

// Every device function, in an order in which each finds the unit as the
// one before left it. Text rows check what a person reads; JSON rows the
// named fields.
TEST_F(ToolTest, EveryDeviceFunctionAnswersWithItsCodeAndExitStatus) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--serial=123456789"});
  ASSERT_FALSE(sim.port().empty());
  spit(scratch.path("rede.xml"), kNetwork);
  spit(scratch.path("teste.xml"), kSale);
  spit(scratch.path("cert.pem"), "-----BEGIN CERTIFICATE-----\nMIIBszCCARygAwIBAgIJAKx0aGVzdA==\n-----END CERTIFICATE-----\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> text;  // each must appear in standard output
  } cases[] = {
      {{"consultar", "--sessao", "4242"}, 0, {"08000", "SAT em operação", "4242"}},
      {{"status"}, 0, {"Número de série:", "123456789", "Estado de operação:", "0 (desbloqueado)"}},
      {{"sessao", "4242"}, 0, {"08000", "SAT em operação"}},
      {{"sessao", "999998"}, 1, {"11003"}},
      {{"ultima"}, 1, {"19003"}},
      {{"rede", "rede.xml"}, 0, {"12000"}},
      {{"teste", "teste.xml"}, 0, {"09000", "Número do CF-e:"}},
      {{"associar", "1671611400017261099008000141", "c2lnbmF0dXJlLWRvLUFD"}, 0, {"13000"}},
      {{"atualizar"}, 0, {"14000"}},
      {{"bloquear"}, 0, {"16000"}},
      {{"bloquear"}, 1, {"16002", "já está bloqueado"}},
      {{"status"}, 0, {"2 (bloqueado pelo contribuinte)"}},
      {{"desbloquear"}, 0, {"17000"}},
      {{"certificado", "cert.pem"}, 1, {"05"}},
      {{"ativar", "--cnpj", "61099008000141", "--uf", "35"}, 1, {"04003", "SAT já ativado"}},
      {{"versao"}, 0, {"TERVO LIB SAT", "satlink "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = run(sim, c.args, with_code());
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    for (const auto& t : c.text) EXPECT_TRUE(has(r.out, t)) << "missing \"" << t << "\" in\n" << r.out;
    EXPECT_FALSE(has(r.out + r.err, kCode)) << "the activation code was shown";
  }

  // The status fields come out under their names, dates as the unit wrote them.
  const json status = run_json(sim, {"status"}, 0);
  EXPECT_EQ(status["resultado"], "aceito");
  EXPECT_EQ(status["codigo"], "10000");
  EXPECT_EQ(status["campos"]["NSERIE"], "123456789");
  EXPECT_EQ(status["campos"]["ESTADO_OPERACAO"], "0");
  for (const char* date : {"DH_ATUAL", "DH_CFE", "DH_ULTIMA"})
    EXPECT_EQ(status["campos"][date].get<std::string>().size(), 14u) << date;
  EXPECT_EQ(status["campos"]["CERT_VENCIMENTO"].get<std::string>().size(), 8u);

  // A new code, then the old one is refused and the new one works.
  RunOptions change = with_code();
  change.env["SATLINK_NOVO_CODIGO"] = "87654321";
  EXPECT_EQ(run(sim, {"trocar-codigo"}, change).exit, 0);
  EXPECT_EQ(run(sim, {"status"}, with_code()).exit, 1);
  EXPECT_EQ(run(sim, {"status"}, with_env({{"SATLINK_CODIGO", "87654321"}})).exit, 0);
  // The emergency code (the simulator's default) sets it back.
  const Result back =
      run(sim, {"trocar-codigo", "--emergencia"}, with_env({{"SATLINK_CODIGO", "12345678"}, {"SATLINK_NOVO_CODIGO", kCode}}));
  EXPECT_EQ(back.exit, 0) << back.out << back.err;
  EXPECT_EQ(run(sim, {"status"}, with_code()).exit, 0);
}

TEST_F(ToolTest, SaleWritesItsDocumentThenCancellationAndLastSessionFollowIt) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--serial=123456789"});
  fs::create_directory(scratch.path("vendas"));
  spit(scratch.path("vendas/venda.xml"), kSale);

  const json sale = run_json(sim, {"venda", "vendas/venda.xml"}, 0);
  const std::string key = sale["campos"]["chaveConsulta"];
  ASSERT_EQ(key.size(), 47u) << sale.dump();
  EXPECT_FALSE(sale["campos"].contains("arquivoCFeBase64"));  // it is in the file instead
  const std::string written = slurp(scratch.path("vendas/" + key + ".xml"));
  EXPECT_EQ(written.rfind("<", 0), 0u) << "the CF-e next to the sale";
  EXPECT_TRUE(has(written, key.substr(3)));
  EXPECT_EQ(sale["qrcode"].get<std::string>().rfind(key.substr(3) + "|" + sale["campos"]["timeStamp"].get<std::string>(), 0), 0u);

  const Result last = run(sim, {"ultima"}, with_code());
  EXPECT_EQ(last.exit, 0) << last.err;
  EXPECT_TRUE(has(last.out, key)) << last.out;

  spit(scratch.path("canc.xml"), cancellation(key));
  const Result cancel = run(sim, {"cancelar", key, "canc.xml"}, with_code());
  EXPECT_EQ(cancel.exit, 0) << cancel.out << cancel.err;
  EXPECT_TRUE(has(cancel.out, "07000"));
  EXPECT_TRUE(has(cancel.out, "CF-e gravado em:"));
  // The same sale cannot be cancelled twice.
  const Result again = run(sim, {"cancelar", key, "canc.xml"}, with_code());
  EXPECT_EQ(again.exit, 1);
  EXPECT_TRUE(has(again.out, "07002"));
  const json last_json = run_json(sim, {"ultima"}, 0);
  EXPECT_EQ(last_json["codigo"], "07000");
}

TEST_F(ToolTest, RefusedSaleShowsTheUnitsAndTheAuthoritysCodes) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--require-association"});
  spit(scratch.path("venda.xml"), kSale);
  const Result r = run(sim, {"venda", "venda.xml"}, with_code());
  EXPECT_EQ(r.exit, 1) << r.err;
  for (const char* part : {"Código:", "06003", "Mensagem:", "Código SEFAZ:", "Mensagem SEFAZ:"})
    EXPECT_TRUE(has(r.out, part)) << part << " in\n" << r.out;
  EXPECT_EQ(fs::directory_iterator(scratch.dir) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(scratch.dir))
    EXPECT_EQ(e.path().filename().string().rfind("CFe", 0), std::string::npos) << "no document for a refusal";
}

TEST_F(ToolTest, LogsAreDecodedIntoAFileNamedAfterTheUnit) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--serial=123456789"});
  ASSERT_EQ(run(sim, {"consultar"}, with_code()).exit, 0);  // something in the unit's log

  const json named = run_json(sim, {"logs"}, 0);
  const std::string path = named["arquivo"];
  EXPECT_EQ(path.rfind("sat-123456789-", 0), 0u) << path;
  const std::string log = slurp(scratch.path(path));
  EXPECT_EQ(named["bytes"], log.size());
  EXPECT_EQ(named["linhas"], count_of(log, "\n"));
  EXPECT_TRUE(has(log, "ConsultarSAT"));

  const Result chosen = run(sim, {"logs", "-o", "meu.log"}, with_code());
  EXPECT_EQ(chosen.exit, 0) << chosen.err;
  EXPECT_TRUE(has(chosen.out, "meu.log"));
  EXPECT_TRUE(has(slurp(scratch.path("meu.log")), "ConsultarSAT"));
  // Not on a terminal: no progress line.
  EXPECT_FALSE(has(chosen.err, "trabalhando"));
}

TEST_F(ToolTest, ActivationOfANewUnitGivesItsCertificateRequest) {
  Sim sim({});
  const Result r = run(sim, {"ativar", "--cnpj", "61099008000141", "--uf", "35", "-o", "csr.pem"}, with_code());
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "04000"));
  EXPECT_FALSE(slurp(scratch.path("csr.pem")).empty());
  EXPECT_EQ(run(sim, {"status"}, with_code()).exit, 0) << "the unit takes the code it was activated with";
}

// Typed on a terminal, the code is asked for without echo; a new code is
// asked twice, and two different answers send nothing.
TEST_F(ToolTest, CodeTypedOnTheTerminalIsNeitherEchoedNorShown) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  RunOptions typing;
  typing.typed = {kCode};
  const Result r = run(sim, {"status"}, typing);
  EXPECT_EQ(r.exit, 0) << r.out << r.err << r.terminal;
  EXPECT_TRUE(has(r.terminal, "Código de ativação: ")) << r.terminal;
  EXPECT_FALSE(has(r.out + r.err + r.terminal, kCode)) << "echoed or shown";

  const std::size_t before = sim.requests();
  RunOptions mismatch;
  mismatch.env["SATLINK_CODIGO"] = kCode;
  mismatch.typed = {"novo-1", "novo-2"};
  const Result m = run(sim, {"trocar-codigo"}, mismatch);
  EXPECT_EQ(m.exit, 2) << m.err;
  EXPECT_TRUE(has(m.err, "diferem")) << m.err;
  EXPECT_EQ(sim.requests(), before);
}

// Nothing goes to the device when the input is refused: one line on standard
// error, nothing on standard output, exit code 2.
TEST_F(ToolTest, BadInputIsRefusedInOneLineAndNothingIsSent) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("quebrado.xml"), "<CFe><infCFe>\n<ide>\n</infCFe></CFe>\n");
  spit(scratch.path("grande.xml"), "<CFe>" + std::string(1048576, 'x') + "</CFe>");
  spit(scratch.path("ok.xml"), kSale);
  fs::create_directory(scratch.path("pasta.xml"));
  const std::string key44(44, '3');
  struct Case {
    std::vector<std::string> args;
    const char* says;
    bool code = true;
  } cases[] = {
      {{"venda", "falta.xml"}, "falta.xml"},
      {{"venda", "pasta.xml"}, "é uma pasta"},
      {{"venda", "quebrado.xml"}, "linha 3"},
      {{"venda", "grande.xml"}, "no máximo 1048575"},
      {{"teste", "quebrado.xml"}, "XML mal formado"},
      {{"rede", "quebrado.xml"}, "XML mal formado"},
      {{"cancelar", "CFe123", "ok.xml"}, "chave de acesso inválida"},
      {{"cancelar", "CFe" + key44 + "9", "ok.xml"}, "chave de acesso inválida"},
      {{"cancelar", "CFe" + key44.substr(1) + "x", "ok.xml"}, "chave de acesso inválida"},
      {{"sessao", "abc"}, "número de sessão inválido"},
      {{"sessao", "1000000"}, "número de sessão inválido"},
      {{"associar", "123", "c2ln"}, "par de CNPJs inválido"},
      {{"associar", "1671611400017261099008000141", "não|base64"}, "assinatura inválida"},
      {{"ativar", "--cnpj", "6109900800014", "--uf", "35"}, "CNPJ inválido"},
      {{"ativar", "--cnpj", "61099008000141", "--uf", "99"}, "--uf"},
      {{"certificado", "falta.pem"}, "falta.pem"},
      {{"status"}, "falta o código de ativação", false},
      {{"status", "--codigo-arquivo", "falta.txt"}, "falta.txt", false},
      {{"--porta", "../etc/passwd", "consultar"}, "porta inválida"},
      {{"--sessao", "-1", "consultar"}, "--sessao"},
      {{"desconhecido"}, "desconhecido"},
      {{}, "SUBCOMANDO"},
  };
  const std::size_t before = sim.requests();
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a.substr(0, 40) + " ";
    SCOPED_TRACE(name);
    RunOptions o = c.code ? with_code() : RunOptions{};
    // Where a case names its own port, it is the one under test.
    const bool own_port = !c.args.empty() && c.args[0] == "--porta";
    const Result r = own_port ? run_tool(scratch.dir, c.args, o) : run(sim, c.args, o);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
  }
  EXPECT_EQ(sim.requests(), before) << "a refused input reached the device";

  // In JSON the refusal is an object too.
  const Result j = run(sim, {"--json", "venda", "quebrado.xml"}, with_code());
  EXPECT_EQ(j.exit, 2);
  const json parsed = json::parse(j.out);
  EXPECT_EQ(parsed["resultado"], "entrada inválida");
  EXPECT_TRUE(has(parsed["erro"].get<std::string>(), "linha 3"));
}

TEST_F(ToolTest, NoDeviceAndFailedExchangesExitWithTheLibrarysText) {
  Sim silent({"--activated", "--code=" + std::string(kCode), "--fault=silence"});
  struct Case {
    bool silent_port;  // else no port at all: AUTO finds nothing here
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {false, {"consultar"}, "Erro ao tentar abrir a porta"},
      {false, {"status"}, "Erro ao tentar abrir a porta"},
      {true, {"consultar"}, "Timeout durante a comunicação com o SAT."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    if (c.silent_port) args.insert(args.begin(), {"--porta", silent.port()});
    if (!c.silent_port) args.insert(args.begin(), "--porta=AUTO");
    const Result r = run_tool(scratch.dir, args, with_code());
    EXPECT_EQ(r.exit, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_TRUE(has(r.err, "satlink diagnostico")) << r.err;

    args.insert(args.begin(), "--json");
    const Result j = run_tool(scratch.dir, args, with_code());
    EXPECT_EQ(j.exit, 3);
    const json parsed = json::parse(j.out);
    EXPECT_EQ(parsed["resultado"], "falha");
    EXPECT_TRUE(has(parsed["erro"].get<std::string>(), c.says));
  }
}

// --timeout reaches the library through the settings it reads; -v puts the
// library's log on standard error, never on standard output, and the code
// stays masked; a terminal on standard error sees the unit working.
TEST_F(ToolTest, TimeoutVerboseAndProgressChangeOnlyWhatTheySay) {
  Sim slow({"--activated", "--code=" + std::string(kCode), "--fault=delay", "--delay-ms=4500"});
  const Result short_wait = run(slow, {"consultar"}, with_code());
  EXPECT_EQ(short_wait.exit, 3) << "the default 3 s is shorter than the unit's 4.5 s";

  RunOptions terminal = with_code();
  terminal.stderr_terminal = true;
  fs::create_directory(scratch.path("tmp"));
  terminal.env["TMPDIR"] = scratch.path("tmp");
  const Result long_wait = run(slow, {"--json", "--timeout", "8", "-v", "consultar"}, terminal);
  EXPECT_EQ(long_wait.exit, 0) << long_wait.out << long_wait.err;
  EXPECT_EQ(json::parse(long_wait.out)["codigo"], "08000");
  EXPECT_TRUE(has(long_wait.err, "|AC-SAT|ConsultarSAT")) << long_wait.err;
  EXPECT_TRUE(has(long_wait.err, "o SAT está trabalhando")) << long_wait.err;
  EXPECT_TRUE(fs::is_empty(scratch.path("tmp"))) << "the private settings file outlived the run";

  const Result logged = run(slow, {"-vv", "status"}, with_code());
  EXPECT_EQ(logged.exit, 0) << logged.err;
  EXPECT_TRUE(has(logged.err, "|AC-SAT|ConsultarStatusOperacional")) << logged.err;
  EXPECT_FALSE(has(logged.out, "AC-SAT")) << "the log went to standard output";
  EXPECT_FALSE(has(logged.out + logged.err, kCode)) << "the activation code was shown";
  EXPECT_FALSE(has(logged.err, "trabalhando")) << "progress on a pipe";
}

// A settings file that logs to standard output would garble the tool's own
// output: for the run, the log goes to standard error instead.
TEST_F(ToolTest, ASettingsLogOnStandardOutputMovesToStandardError) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("sattervo.ini"),
       "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = stdout\n[DEVICE]\nPORT = " + sim.port() + "\n");
  const Result r = run_tool(scratch.dir, {"--json", "consultar"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(r.out)["codigo"], "08000");
  EXPECT_TRUE(has(r.err, "|AC-SAT|ConsultarSAT")) << r.err;
  EXPECT_EQ(slurp(scratch.path("sattervo.ini")).find("stderr"), std::string::npos) << "the user's file was changed";
}

TEST_F(ToolTest, DiagnosticsNamesUnknownKeysAndTheSettingsInEffect) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  struct Case {
    std::optional<std::string> file;  // sattervo.ini; none: no file
    const char* file_result;          // of the check "arquivo de configuração"
    std::vector<std::string> text;
  } cases[] = {
      {std::nullopt, "info", {"sattervo.ini", "não existe", "PORT=AUTO"}},
      {"[DEVICE\nPORT = " + sim.port() + "\n", "falha", {"erro de sintaxe na linha 1: [DEVICE", "PORT=AUTO"}},
      {"[DEVICE]\nPROT = " + sim.port() + "\n[TIMEOUT]\nConsultarSAT = 9\n", "ok",
       {"device:prot", "um PORT mal escrito", "PORT=AUTO", "ConsultarSAT=9 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    fs::remove(scratch.path("sattervo.ini"));
    if (c.file) spit(scratch.path("sattervo.ini"), *c.file);
    const Result r = run_tool(scratch.dir, {"diagnostico"});
    EXPECT_EQ(r.exit, 3) << r.out << "AUTO finds nothing here";
    for (const auto& part : c.text) EXPECT_TRUE(has(r.out, part)) << part << " in\n" << r.out;
    for (const char* part : {"/dev/serial/by-id", "orvak-lume", "Erro ao tentar abrir a porta"})
      EXPECT_TRUE(has(r.out, part)) << part << " in\n" << r.out;
    const json j = json::parse(run_tool(scratch.dir, {"--json", "diagnostico"}).out);
    std::string file_result;
    for (const auto& check : j["verificacoes"])
      if (check["verificacao"] == "arquivo de configuração") file_result = check["resultado"];
    EXPECT_EQ(file_result, c.file_result);
  }
  fs::remove(scratch.path("sattervo.ini"));

  // Named by SATLINK_CONFIG, with the right key, the unit answers.
  spit(scratch.path("outro.ini"), "[DEVICE]\nPORT = " + sim.port() + "\n");
  const Result fixed = run_tool(scratch.dir, {"--json", "diagnostico"},
                                with_env({{"SATLINK_CONFIG", scratch.path("outro.ini")}}));
  EXPECT_EQ(fixed.exit, 0) << fixed.out;
  const json checks = json::parse(fixed.out);
  EXPECT_EQ(checks["resultado"], "aceito");
  std::map<std::string, std::string> result_of;
  for (const auto& c : checks["verificacoes"]) result_of[c["verificacao"]] = c["resultado"];
  EXPECT_EQ(result_of["arquivo de configuração"], "ok");
  EXPECT_EQ(result_of["porta /dev/" + sim.port()], "ok");
  EXPECT_EQ(result_of["ConsultarSAT"], "ok");
  EXPECT_EQ(result_of.count("chave desconhecida"), 0u);
}

// Discovery and the port itself, in a private /dev: the unit's link, a
// node that another user cannot open, a process holding it.
TEST_F(ToolTest, PortsAndDiagnosticsSeeWhatDiscoverySees) {
  NEED_FAKE_DEV();
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  testsupport::FakeDevTree dev;
  ASSERT_TRUE(dev.enter()) << dev.error();
  const std::string link = testsupport::FakeDevTree::link_name("0001");
  ASSERT_TRUE(dev.add_port(3, link, "/dev/" + sim.port())) << dev.error();
  ASSERT_TRUE(dev.add_link("usb-Outro_modem_9-if00", "../../ttyUSB0"));

  const Result ports = run_tool(scratch.dir, {"portas"});
  EXPECT_EQ(ports.exit, 0) << ports.err;
  EXPECT_TRUE(has(ports.out, link + "  /dev/ttyACM3  <- AUTO escolhe esta")) << ports.out;
  EXPECT_FALSE(has(ports.out, "usb-Outro_modem")) << "not a unit";
  const json ports_json = json::parse(run_tool(scratch.dir, {"--json", "portas"}).out);
  EXPECT_EQ(ports_json["auto"], "ttyACM3");
  EXPECT_EQ(ports_json["mapa"], json::array({"ttyACM3"}));

  EXPECT_EQ(run_tool(scratch.dir, {"consultar"}).exit, 0) << "AUTO reaches the unit";
  // Held open by this process meanwhile, as a modem manager would.
  const int held = open("/dev/ttyACM3", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const Result healthy = run_tool(scratch.dir, {"diagnostico"});
  close(held);
  EXPECT_EQ(healthy.exit, 0) << healthy.out;
  EXPECT_TRUE(has(healthy.out, "AUTO escolhe esta")) << healthy.out;
  EXPECT_TRUE(has(healthy.out, "/dev/ttyACM3 aberta por ")) << healthy.out;
  EXPECT_TRUE(has(healthy.out, "(pid " + std::to_string(getpid()) + ")")) << healthy.out;

  // Another user, not in the node's group, with the port held open here.
  const passwd* nobody = getpwnam("nobody");
  const group* dialout = getgrnam("dialout");
  if (!nobody || !dialout) GTEST_SKIP() << "needs the users nobody and the group dialout";
  ASSERT_EQ(chown("/dev/ttyACM3", 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod("/dev/ttyACM3", 0660), 0);
  RunOptions as_nobody;
  as_nobody.uid = nobody->pw_uid;
  const Result refused = run_tool(scratch.dir, {"diagnostico"}, as_nobody);
  EXPECT_EQ(refused.exit, 3) << refused.out;
  for (const std::string& part : {std::string("grupo dialout"), std::string("crw-rw----"),
                                 "sudo usermod -aG dialout " + std::string(nobody->pw_name),
                                 std::string(std::strerror(EACCES))})
    EXPECT_TRUE(has(refused.out, part)) << part << " in\n" << refused.out;
}

}  // namespace
