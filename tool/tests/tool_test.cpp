// SPDX-License-Identifier: LGPL-2.1-or-later
// The satlink tool as the technician runs it: the executable, with its
// options and environment, against the satlink-sim executable on a
// pseudo-terminal. Each case checks the exit code and what the tool says;
// JSON output is parsed back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_dev.h"
#include "support/process.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char kCode[] = "segredo-4711";
// The programs under test, as this build made them.
const std::string kTool = testsupport::built_program("satlink");
const std::string kSim = testsupport::built_program("satlink-sim");
const std::string kHub = testsupport::built_program("satlink-hub");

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
  testsupport::ScratchDir made{false, 0755};  // also for a case that runs as another user
  const std::string dir = made.path();
  std::string path(const std::string& name) const { return made.file(name); }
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
  std::optional<std::string> input;          // standard input, else /dev/null
  bool no_file_growth = false;               // files cannot grow (RLIMIT_FSIZE 0, SIGXFSZ ignored)
  std::function<void(pid_t)> while_running;  // called on a thread of its own once the tool runs
};

RunOptions with_env(std::map<std::string, std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

using testsupport::Child;
using testsupport::fork_child;

// The tool as another user can run it. The build tree may sit below a
// folder only root may enter (a clone in a `mktemp -d` folder), so the
// executable and the libraries it takes from the build tree are copied once
// into a folder anyone may read; the loader finds them there by
// LD_LIBRARY_PATH, which it searches before the executable's own path.
struct StagedTool {
  std::string dir, tool, error;
  StagedTool() {
    char name[] = "/tmp/satlink-tool-stage-XXXXXX";
    if (!mkdtemp(name)) {
      error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir = name;
    chmod(dir.c_str(), 0755);
    std::error_code ec;
    tool = dir + "/satlink";
    fs::copy_file(kTool, tool, ec);
    if (ec) error = "copy " + kTool + ": " + ec.message();
    // Every library that resolves outside the system's folders is ours.
    FILE* ldd = popen(("ldd " + kTool).c_str(), "r");
    if (!ldd) {
      error = "ldd could not run";
      return;
    }
    char line[4096];
    while (fgets(line, sizeof line, ldd)) {
      const std::string text = line;
      const auto arrow = text.find("=> /");
      if (arrow == std::string::npos) continue;
      const std::string path = text.substr(arrow + 3, text.find(" (", arrow) - arrow - 3);
      if (path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0) continue;
      fs::copy_file(path, dir + "/" + fs::path(path).filename().string(), ec);
      if (ec) error = "copy " + path + ": " + ec.message();
    }
    pclose(ldd);
    for (const auto& e : fs::directory_iterator(dir)) chmod(e.path().c_str(), 0755);
  }
  ~StagedTool() {
    if (!dir.empty()) fs::remove_all(dir);
  }
};

const StagedTool& staged_tool() {
  static const StagedTool staged;
  return staged;
}

// Runs the tool in `dir`, standard input from /dev/null; both outputs kept.
Result run_tool(const std::string& dir, const std::vector<std::string>& args, const RunOptions& o = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  int pty_master = -1, pty_slave = -1;
  if (o.stderr_terminal && openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) return {};
  int tty_master = -1, tty_slave = -1;
  if (!o.typed.empty() && openpty(&tty_master, &tty_slave, nullptr, nullptr, nullptr) != 0) return {};
  int in_pipe[2] = {-1, -1};
  if (o.input && pipe(in_pipe) != 0) return {};
  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // A sanitizer build's tool reads its options (the leak suppressions of
  // the font libraries) from the test's own environment.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + value);
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::string executable = kTool;
  if (o.uid) {
    const StagedTool& staged = staged_tool();
    if (!staged.error.empty()) {
      Result failed;
      failed.err = "the tool could not be staged for another user: " + staged.error;
      return failed;
    }
    executable = staged.tool;
    env_strings.push_back("LD_LIBRARY_PATH=" + staged.dir);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {executable};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork_child();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(o.input ? in_pipe[0] : null_fd, 0);
    if (o.input) {
      close(in_pipe[0]);
      close(in_pipe[1]);
    }
    if (o.no_file_growth) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit none{0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
    }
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
  if (o.input) {
    close(in_pipe[0]);
    std::thread([fd = in_pipe[1], text = *o.input] {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }).detach();
  }
  std::thread watcher;
  if (o.while_running) watcher = std::thread(o.while_running, pid);
  if (pty_slave >= 0) close(pty_slave);
  if (tty_slave >= 0) close(tty_slave);
  Result r;
  std::vector<pollfd> fds = {{out_pipe[0], POLLIN, 0},
                             {o.stderr_terminal ? pty_master : err_pipe[0], POLLIN, 0},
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
  if (watcher.joinable()) watcher.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (pty_master >= 0) close(pty_master);
  if (tty_master >= 0) close(tty_master);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The simulator executable, ready; its trace (standard error) tells what
// reached it.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args)
      : trace_(trace_dir_.file("trace")), process_(std::move(args), {testsupport::Stderr::file, trace_}) {
    EXPECT_TRUE(process_.ready()) << process_.error();
  }
  const std::string& port() const { return process_.port(); }
  // Requests the simulator has received so far.
  std::size_t requests() const { return count_of(slurp(trace_), " -> "); }
  std::string trace() const { return slurp(trace_); }
  // Sets a fault live through the simulator's control (started with
  // --control=127.0.0.1:0), as a person at its status page would.
  void ctl(const std::string& args) const {
    const std::string t = slurp(trace_);
    const auto at = t.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << "no control address in the trace";
    const std::string address = t.substr(at + 7, t.find('/', at + 7) - at - 7);
    const std::string command = testsupport::built_program("satlink-sim") + " ctl --control " + address + " " + args +
                                " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  pid_t pid() const { return process_.pid(); }

 private:
  testsupport::ScratchDir trace_dir_{false};
  std::string trace_;
  testsupport::SimProcess process_;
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
  spit(scratch.path("cert.pem"),
       "-----BEGIN CERTIFICATE-----\nMIIBszCCARygAwIBAgIJAKx0aGVzdA==\n-----END CERTIFICATE-----\n");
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
  const Result back = run(sim, {"trocar-codigo", "--emergencia"},
                          with_env({{"SATLINK_CODIGO", "12345678"}, {"SATLINK_NOVO_CODIGO", kCode}}));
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
  EXPECT_EQ(
      sale["qrcode"].get<std::string>().rfind(key.substr(3) + "|" + sale["campos"]["timeStamp"].get<std::string>(), 0),
      0u);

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
  EXPECT_TRUE(has(again.out, "07007")) << again.out;
  EXPECT_TRUE(has(again.out, "1218")) << again.out;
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
      {"[DEVICE]\nPROT = " + sim.port() + "\n[TIMEOUT]\nConsultarSAT = 9\n",
       "ok",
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
  const Result fixed =
      run_tool(scratch.dir, {"--json", "diagnostico"}, with_env({{"SATLINK_CONFIG", scratch.path("outro.ini")}}));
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
  const Result healthy = run_tool(scratch.dir, {"diagnostico"});
  EXPECT_EQ(healthy.exit, 0) << healthy.out;
  EXPECT_TRUE(has(healthy.out, "AUTO escolhe esta")) << healthy.out;
  // Held open by this process meanwhile, as a modem manager would: named,
  // and nothing is sent to it unless --forcar.
  const std::size_t before = sim.requests();
  const int held = open("/dev/ttyACM3", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const Result busy = run_tool(scratch.dir, {"diagnostico"});
  EXPECT_EQ(sim.requests(), before) << "a held port was sent to";
  const Result forced = run_tool(scratch.dir, {"--forcar", "diagnostico"});
  close(held);
  EXPECT_EQ(busy.exit, 3) << busy.out;
  EXPECT_TRUE(has(busy.out, "falha em uso: /dev/ttyACM3 está em uso por ")) << busy.out;
  EXPECT_TRUE(has(busy.out, "(pid " + std::to_string(getpid()) + ")")) << busy.out;
  EXPECT_TRUE(has(busy.out, "ConsultarSAT: não enviado")) << busy.out;
  EXPECT_EQ(forced.exit, 0) << forced.out;
  EXPECT_TRUE(has(forced.out, "aviso em uso: /dev/ttyACM3 está em uso por ")) << forced.out;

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
  for (const std::string& part :
       {std::string("grupo dialout"), std::string("crw-rw----"),
        "sudo usermod -aG dialout " + std::string(nobody->pw_name), std::string("permissão negada")})
    EXPECT_TRUE(has(refused.out, part)) << part << " in\n" << refused.out;
}

// Waits until the simulator's trace shows `part` (a request arrived), at
// most `seconds`.
bool trace_shows(const Sim& sim, const std::string& part, int seconds = 30) {
  return testsupport::wait_until([&] { return has(sim.trace(), part); }, std::chrono::seconds(seconds));
}

std::vector<std::string> documents_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("CFe", 0) == 0) found.push_back(e.path().filename().string());
  return found;
}

std::string ini_with_port(const Sim& sim) { return "[DEVICE]\nPORT = " + sim.port() + "\n"; }

// Once the unit has accepted a sale, nothing local turns it into a failure:
// an output folder that cannot be written is refused before sending; a
// document that cannot be written after the unit issued it goes to standard
// output (or into the JSON object) and the exit code stays 0.
TEST_F(ToolTest, AnIssuedSaleIsNeverReportedAsFailed) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  const passwd* nobody = getpwnam("nobody");
  if (nobody) {
    fs::create_directory(scratch.path("somente-leitura"));
    spit(scratch.path("somente-leitura/venda.xml"), kSale);
    RunOptions as_nobody = with_code();
    as_nobody.uid = nobody->pw_uid;
    const std::size_t before = sim.requests();
    const Result r = run(sim, {"venda", "somente-leitura/venda.xml"}, as_nobody);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "não aceita gravação")) << r.err;
    EXPECT_EQ(sim.requests(), before) << "the sale was sent although its document could not be kept";
  }

  // The settings name the port, so the tool writes no private settings
  // file, and the CF-e is the first file that cannot grow.
  spit(scratch.path("sattervo.ini"), ini_with_port(sim));
  spit(scratch.path("venda.xml"), kSale);
  for (const bool json_output : {false, true}) {
    SCOPED_TRACE(json_output ? "json" : "text");
    RunOptions full = with_code();
    full.no_file_growth = true;
    std::vector<std::string> args = {"venda", "venda.xml"};
    if (json_output) args.insert(args.begin(), "--json");
    const Result r = run_tool(scratch.dir, args, full);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "o CF-e não foi gravado")) << r.err;
    if (json_output) {
      const json j = json::parse(r.out);
      EXPECT_EQ(j["resultado"], "aceito");
      EXPECT_EQ(j["documento"].get<std::string>().rfind("<", 0), 0u);
      EXPECT_TRUE(has(j["aviso"].get<std::string>(), "não foi gravado"));
    } else {
      EXPECT_EQ(r.out.rfind("<", 0), 0u) << "the CF-e alone on standard output:\n" << r.out;
      EXPECT_TRUE(has(r.err, "06000")) << "the unit's answer on standard error";
    }
  }
}

// A reply lost after the request left: the tool says the sale may have been
// issued, asks the unit for that session and reports what it says.
TEST_F(ToolTest, ALostReplyIsSettledWithTheUnit) {
  Sim sim(
      {"--activated", "--code=" + std::string(kCode), "--control=127.0.0.1:0", "--ini", scratch.path("sattervo.ini")});
  spit(scratch.path("venda.xml"), kSale);
  ASSERT_TRUE(trace_shows(sim, "http://127.0.0.1:"));

  // The line hangs up instead of answering; the unit comes back on a new
  // pseudo-terminal that the settings file then names.
  sim.ctl("fault hang-up --next 1 --command EnviarDadosVenda");
  const Result hung = run_tool(scratch.dir, {"--json", "venda", "venda.xml"}, with_code());
  EXPECT_EQ(hung.exit, 0) << hung.out << hung.err;
  const json j = json::parse(hung.out);
  const std::string session = std::to_string(j["sessao"].get<int>());
  EXPECT_TRUE(has(hung.err, "pode ter sido feita pelo SAT (sessão " + session + ")")) << hung.err;
  EXPECT_TRUE(has(hung.err, "desligou")) << hung.err;
  EXPECT_EQ(j["apurado"], "ConsultarNumeroSessao");
  EXPECT_EQ(j["codigo"], "06000");
  const auto docs = documents_in(scratch.dir);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], j["campos"]["chaveConsulta"].get<std::string>() + ".xml");
  EXPECT_EQ(slurp(scratch.path(docs[0])).rfind("<", 0), 0u);
}

// The reply comes, but after the library stopped waiting: it may arrive
// while the tool asks about the session, still compressed; the tool asks
// again for the stored copy and keeps the CF-e.
TEST_F(ToolTest, ALateReplyIsSettledWithTheStoredCopy) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--control=127.0.0.1:0"});
  spit(scratch.path("venda.xml"), kSale);
  ASSERT_TRUE(trace_shows(sim, "http://127.0.0.1:"));
  sim.ctl("fault late-reply --next 1 --command EnviarDadosVenda");
  const Result r = run(sim, {"--json", "venda", "venda.xml"}, with_code());
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "não respondeu dentro do prazo")) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["apurado"], "ConsultarNumeroSessao");
  const std::string key = j["campos"]["chaveConsulta"];
  EXPECT_EQ(key.size(), 47u);
  EXPECT_TRUE(fs::exists(scratch.path(key + ".xml")));
}

// The unit never answers the sale and stays away: the outcome is unknown,
// which is never exit 3 (a script retrying on 3 would issue a second sale).
TEST_F(ToolTest, AnUnknownOutcomeNamesTheSessionToCheck) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--hang-up-after=1", "--ini", scratch.path("sattervo.ini")});
  spit(scratch.path("venda.xml"), kSale);
  const Result r = run_tool(scratch.dir, {"--json", "--apurar", "3", "venda", "venda.xml"}, with_code());
  EXPECT_EQ(r.exit, 5) << r.out << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["resultado"], "desconhecido");
  EXPECT_TRUE(has(j["erro"].get<std::string>(), "satlink sessao " + std::to_string(j["sessao"].get<int>())));
}

// The request reached the line, and the unit that answers afterwards never
// had it (here: a fresh unit behind the same settings): not issued, exit 3.
TEST_F(ToolTest, ASaleTheUnitNeverGotIsReportedNotIssued) {
  auto first =
      std::make_unique<Sim>(std::vector<std::string>{"--activated", "--code=" + std::string(kCode), "--hang-up-after=1",
                                                     "--ini", scratch.path("sattervo.ini")});
  spit(scratch.path("venda.xml"), kSale);
  std::unique_ptr<Sim> second;
  RunOptions o = with_code();
  o.while_running = [&](pid_t) {
    // Once the tool asks about the session, the unit is swapped.
    // The settings never name a freed pseudo-terminal meanwhile: the new
    // unit is up before the old one goes, and named last.
    if (!trace_shows(*first, "ConsultarNumeroSessao")) return;
    second = std::make_unique<Sim>(std::vector<std::string>{"--activated", "--code=" + std::string(kCode)});
    first.reset();
    spit(scratch.path("sattervo.ini"), ini_with_port(*second));
  };
  const Result r = run_tool(scratch.dir, {"--apurar", "60", "venda", "venda.xml"}, o);
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "o SAT não recebeu a venda")) << r.err;
  EXPECT_TRUE(documents_in(scratch.dir).empty());
}

// Ctrl-C during a sale: the first waits for the unit and says so; a second
// leaves at once naming the session and the command that checks it.
TEST_F(ToolTest, InterruptingASaleWaitsThenLeavesNamingTheSession) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--control=127.0.0.1:0"});
  spit(scratch.path("venda.xml"), kSale);
  ASSERT_TRUE(trace_shows(sim, "http://127.0.0.1:"));
  for (const int interrupts : {1, 2}) {
    SCOPED_TRACE(std::to_string(interrupts) + " Ctrl-C");
    // A unit that answers after 3 s; with two interrupts, one that never does.
    sim.ctl(interrupts == 1 ? "fault delay --delay-ms 3000 --next 1" : "fault silence --next 1");
    const std::size_t before = count_of(sim.trace(), "EnviarDadosVenda");
    RunOptions o = with_code();
    o.while_running = [&](pid_t pid) {
      testsupport::wait_until([&] { return count_of(sim.trace(), "EnviarDadosVenda") != before; },
                              std::chrono::seconds(20));
      for (int i = 0; i < interrupts; ++i) {
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    };
    const Result r = run(sim, {"--sessao", "777001", "venda", "venda.xml"}, o);
    EXPECT_TRUE(has(r.err, "aguardando a resposta do SAT")) << r.err;
    if (interrupts == 1) {
      EXPECT_EQ(r.exit, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "06000"));
    } else {
      EXPECT_EQ(r.exit, 130) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "satlink sessao 777001")) << r.err;
    }
  }
  // The one left unanswered was issued all the same: it can be fetched.
  const Result later = run(sim, {"sessao", "777001"}, with_code());
  EXPECT_EQ(later.exit, 0) << later.err;
  EXPECT_TRUE(has(later.out, "CF-e gravado em:")) << later.out;
}

// Each way an exchange fails is told apart, with the library's cause.
TEST_F(ToolTest, FailuresSayWhatHappened) {
  struct Case {
    const char* fault;
    int exit;
    const char* cause;  // JSON "causa"
    const char* says;   // on standard error
  } cases[] = {
      {"silence", 3, "sem_resposta", "não respondeu dentro do prazo"},
      {"chatter", 3, "ilegivel", "nenhum quadro de resposta legível"},
      {"other-sessions", 3, "outras_sessoes", "outras sessões"},
      {"hang-up", 3, "desligou", "desligou"},
      {"busy", 4, "", "está ocupado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A unit of its own for each: a fault's leftovers stay on its line.
    Sim sim({"--activated", "--code=" + std::string(kCode), "--control=127.0.0.1:0"});
    ASSERT_TRUE(trace_shows(sim, "http://127.0.0.1:"));
    sim.ctl(std::string("fault ") + c.fault + " --next 1");
    const Result r = run(sim, {"--json", "consultar"}, with_code());
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["comando"], "ConsultarSAT");
    if (*c.cause) EXPECT_EQ(j["causa"], c.cause);
    else EXPECT_EQ(j["resultado"], "ocupado");
  }
}

// The port is checked before anything is sent.
TEST_F(ToolTest, ThePortIsCheckedBeforeAnythingIsSent) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  const std::size_t before = sim.requests();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> ini;
    int exit;
    const char* says;
  } cases[] = {
      {{"--porta", "/dev/null", "consultar"}, std::nullopt, 2, "não é um terminal"},
      {{"--porta", "null", "consultar"}, std::nullopt, 2, "não é um terminal"},
      {{"--porta", "pts/999999", "consultar"}, std::nullopt, 3, "não existe"},
      {{"consultar"}, "[DEVICE]\nPORT = pts/999999\n", 3, "não existe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.ini.value_or(""));
    fs::remove(scratch.path("sattervo.ini"));
    if (c.ini) spit(scratch.path("sattervo.ini"), *c.ini);
    const Result r = run_tool(scratch.dir, c.args, with_code());
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
  }
  fs::remove(scratch.path("sattervo.ini"));
  EXPECT_EQ(sim.requests(), before);

  // A pseudo-terminal is not a unit of the discovery folder: said, then used.
  const Result warned = run(sim, {"consultar"}, with_code());
  EXPECT_EQ(warned.exit, 0);
  EXPECT_TRUE(has(warned.err, "não é uma porta USB ACM")) << warned.err;
  EXPECT_TRUE(run(sim, {"-q", "consultar"}, with_code()).err.empty()) << "-q keeps warnings back";

  // Held by another process (here, this one): refused, naming it.
  const std::size_t unheld = sim.requests();
  const int held = open(("/dev/" + sim.port()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const Result busy = run(sim, {"consultar"}, with_code());
  const Result forced = run(sim, {"--forcar", "consultar"}, with_code());
  close(held);
  EXPECT_EQ(busy.exit, 3) << busy.err;
  EXPECT_TRUE(has(busy.err, "(pid " + std::to_string(getpid()) + ")")) << busy.err;
  EXPECT_TRUE(has(busy.err, "--forcar")) << busy.err;
  EXPECT_EQ(forced.exit, 0) << forced.err;
  EXPECT_EQ(sim.requests(), unheld + 1) << "only the forced one went through";
}

// What the man page promises to check, refused before anything is sent.
TEST_F(ToolTest, InputsAreCheckedAsPromised) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  std::string latin1 = kSale;
  latin1.insert(latin1.find("<det"), "<!-- caf\xe9 -->");
  spit(scratch.path("latin1.xml"), latin1);
  const std::string key = "CFe" + std::string(44, '3');
  spit(scratch.path("outra.xml"), cancellation("CFe" + std::string(44, '4')));
  spit(scratch.path("semchave.xml"), "<CFeCanc><infCFe/></CFeCanc>");
  const std::size_t before = sim.requests();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {{"venda", "latin1.xml"}, {}, "não está em UTF-8: linha"},
      {{"cancelar", key, "outra.xml"}, {}, "difere da chave do cancelamento"},
      {{"cancelar", key, "semchave.xml"}, {}, "chCanc"},
      {{"trocar-codigo"}, {{"SATLINK_NOVO_CODIGO", "abc"}}, "de 8 a 32 caracteres"},
      {{"trocar-codigo"}, {{"SATLINK_NOVO_CODIGO", std::string(33, 'x')}}, "de 8 a 32 caracteres"},
      {{"cancelar", "--chave", key, "--assinatura-arquivo", "falta.txt"}, {}, "CNPJ da software house"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunOptions o = with_code();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    const Result r = run(sim, c.args, o);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
  }
  EXPECT_EQ(sim.requests(), before);

  // A code file with spaces around the code, readable by others: both said,
  // the code used trimmed.
  spit(scratch.path("codigo"), std::string("  ") + kCode + " \n");
  chmod(scratch.path("codigo").c_str(), 0644);
  const Result trimmed = run(sim, {"--codigo-arquivo", "codigo", "status"}, {});
  EXPECT_EQ(trimmed.exit, 0) << trimmed.err;
  EXPECT_TRUE(has(trimmed.err, "espaços em volta do código")) << trimmed.err;
  EXPECT_TRUE(has(trimmed.err, "pode ser lido por outros")) << trimmed.err;
  EXPECT_FALSE(has(trimmed.out + trimmed.err, kCode));
  // The library's log masks the code without telling its length.
  const Result logged = run(sim, {"-v", "status"}, with_code());
  EXPECT_TRUE(has(logged.err, "codigoDeAtivacao=********)")) << logged.err;
  EXPECT_FALSE(has(logged.err, std::string(std::strlen(kCode), '*'))) << logged.err;

  // On a terminal, blocking asks first; "n" sends nothing, "s" blocks.
  for (const auto& [answer, exit] : {std::pair{"n", 2}, std::pair{"s", 0}}) {
    RunOptions typed = with_code();
    typed.typed = {answer};
    const Result r = run(sim, {"bloquear"}, typed);
    EXPECT_EQ(r.exit, exit) << answer << r.out << r.err;
    EXPECT_TRUE(has(r.terminal, "[s/N]")) << r.terminal;
  }
  EXPECT_EQ(sim.requests(), before + 3) << "the two status and the one confirmed block";
  for (const char* asking : {"atualizar", "trocar-codigo"}) {
    RunOptions typed = with_code();
    typed.env["SATLINK_NOVO_CODIGO"] = "novo-codigo-1";
    typed.typed = {"n"};
    const Result r = run(sim, {asking}, typed);
    EXPECT_EQ(r.exit, 2) << asking << r.out << r.err;
    EXPECT_TRUE(has(r.err, "não confirmado")) << r.err;
  }
  EXPECT_EQ(sim.requests(), before + 3) << "nothing sent unconfirmed";
  EXPECT_EQ(run(sim, {"-y", "desbloquear"}, with_code()).exit, 0);
}

// cancelar --chave builds the cancellation from the key and the AC's facts;
// the unit takes it.
TEST_F(ToolTest, ACancellationBuiltFromTheKeyIsTaken) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("venda.xml"), kSale);
  const json sale = run_json(sim, {"venda", "venda.xml"}, 0);
  const std::string key = sale["campos"]["chaveConsulta"];
  spit(scratch.path("signac.txt"), "SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT\n");
  const std::vector<std::string> build = {"--caixa",   "1",         "cancelar",       "--chave",
                                          key,         "--cnpj-ac", "16716114000172", "--assinatura-arquivo",
                                          "signac.txt"};
  std::vector<std::string> show = build;
  show.push_back("--mostrar");
  const Result shown = run(sim, show, with_code());
  EXPECT_EQ(shown.exit, 0) << shown.err;
  for (const std::string& part : {"chCanc=\"" + key + "\"", std::string("<CNPJ>16716114000172</CNPJ>"),
                                  std::string("<numeroCaixa>001</numeroCaixa>")})
    EXPECT_TRUE(has(shown.out, part)) << part << " in\n" << shown.out;
  const Result cancelled = run(sim, build, with_code());
  EXPECT_EQ(cancelled.exit, 0) << cancelled.out << cancelled.err;
  EXPECT_TRUE(has(cancelled.out, "07000"));
}

// The habits of the tools technicians know.
TEST_F(ToolTest, BehavesLikeTheToolsTechniciansKnow) {
  Sim sim({"--activated", "--code=" + std::string(kCode), "--serial=123456789"});
  for (const char* flag : {"--version", "-V"}) {
    const Result v = run_tool(scratch.dir, {flag});
    EXPECT_EQ(v.exit, 0) << flag;
    EXPECT_TRUE(has(v.out, "satlink ")) << v.out;
    EXPECT_TRUE(has(v.out, "biblioteca")) << v.out;
  }
  const Result help = run_tool(scratch.dir, {"help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_TRUE(has(help.out, "Subcomandos:")) << help.out;
  const Result help_cancel = run_tool(scratch.dir, {"help", "cancelar"});
  EXPECT_EQ(help_cancel.exit, 0);
  EXPECT_TRUE(has(help_cancel.out, "Exemplos:")) << help_cancel.out;
  EXPECT_TRUE(has(help_cancel.out, "--chave")) << help_cancel.out;

  // CLI11's own complaints in Portuguese, and in JSON with the command.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"ativar", "--cnpj", "61099008000141", "--uf", "abc"}, "--uf"},
      {{"--sessao", "-1", "consultar"}, "fora do intervalo de 0 a 999999"},
      {{"ativar", "--uf", "35"}, "falta --cnpj"},
      {{"consultar", "--nada"}, "argumento não esperado: --nada"},
      {{"--porta"}, "--porta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Result r = run_tool(scratch.dir, c.args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    for (const char* english : {"required", "not expected", "Could not", "Expected", "Value", " in range"})
      EXPECT_FALSE(has(r.err, english)) << r.err;
  }
  const json refused = json::parse(run_tool(scratch.dir, {"--json", "ativar", "--uf", "35"}).out);
  EXPECT_EQ(refused["comando"], "ativar");
  EXPECT_EQ(refused["resultado"], "entrada inválida");
  const json bad_file = json::parse(run(sim, {"--json", "venda", "falta.xml"}, with_code()).out);
  EXPECT_EQ(bad_file["comando"], "EnviarDadosVenda");

  // "-" is standard input and output.
  RunOptions piped = with_code();
  piped.input = kSale;
  const Result from_stdin = run(sim, {"venda", "-"}, piped);
  EXPECT_EQ(from_stdin.exit, 0) << from_stdin.err;
  EXPECT_EQ(documents_in(scratch.dir).size(), 1u) << "the CF-e in the current folder";
  spit(scratch.path("teste.xml"), kSale);
  const Result test_sale = run(sim, {"teste", "teste.xml"}, with_code());
  EXPECT_EQ(test_sale.exit, 0) << test_sale.err;
  EXPECT_TRUE(has(test_sale.out, "CF-e gravado em:")) << test_sale.out;
  EXPECT_EQ(documents_in(scratch.dir).size(), 2u) << "the test CF-e next to its sale";
  fs::create_directory(scratch.path("ultima"));
  const Result last = run_tool(scratch.path("ultima"), {"--porta", sim.port(), "ultima"}, with_code());
  EXPECT_EQ(last.exit, 0) << last.err;
  EXPECT_EQ(documents_in(scratch.path("ultima")).size(), 1u) << "the last sale's CF-e, saved as venda saves it";
  const Result to_stdout = run(sim, {"logs", "-o", "-"}, with_code());
  EXPECT_EQ(to_stdout.exit, 0) << to_stdout.err;
  EXPECT_TRUE(has(to_stdout.out, "EnviarDadosVenda")) << "the log itself on standard output";
  EXPECT_TRUE(has(to_stdout.err, "Tamanho:")) << to_stdout.err;
  EXPECT_FALSE(fs::exists(scratch.path("-")));

  // The private settings file goes also when a closed pipe ends the tool.
  fs::create_directory(scratch.path("tmp"));
  RunOptions closed = with_code();
  closed.env["TMPDIR"] = scratch.path("tmp");
  const std::string command = "cd " + scratch.dir + " && env -i PATH=/usr/bin:/bin TMPDIR=" + scratch.path("tmp") +
                              " SATLINK_CODIGO=" + kCode + " " + kTool + " --porta " + sim.port() +
                              " -v logs -o - 2>/dev/null | head -c 1 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::is_empty(scratch.path("tmp"))) << "the private settings file outlived SIGPIPE";
}

// diagnostico: stable ids, and the settings file the library would refuse.
TEST_F(ToolTest, DiagnosticsRefusesTheSettingsFilesTheLibraryRefuses) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  fs::create_directory(scratch.path("pasta.ini"));
  mkfifo(scratch.path("fifo.ini").c_str(), 0644);
  spit(scratch.path("grande.ini"), std::string(1024 * 1024 + 1, ';'));
  spit(scratch.path("linha.ini"), std::string(1024 * 1024, 'x'));
  spit(scratch.path("nulo.ini"), std::string("[DEVICE]\nPORT = x\0y\n", 20));
  // Far below 1 MiB, yet too long for the library's parser.
  spit(scratch.path("longa.ini"), "[DEVICE]\n;" + std::string(1500, 'x') + "\n");
  struct Case {
    const char* file;
    const char* says;  // the library's own reason
  } cases[] = {
      {"pasta.ini", "é um diretório"},
      {"fifo.ini", "FIFO"},
      {"grande.ini", "tem mais de 1 MiB (1048577 bytes)"},
      {"linha.ini", "tem uma linha longa demais (linha 1, mais de 1022 caracteres)"},
      {"longa.ini", "tem uma linha longa demais (linha 2, mais de 1022 caracteres)"},
      {"nulo.ini", "byte nulo na linha 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run_tool(scratch.dir, {"--json", "--porta", sim.port(), "diagnostico"},
                              with_env({{"SATLINK_CONFIG", scratch.path(c.file)}}));
    const json j = json::parse(r.out);
    std::map<std::string, json> by_id;
    for (const auto& check : j["verificacoes"]) by_id[check["id"]] = check;
    ASSERT_TRUE(by_id.count("arquivo_de_configuracao")) << r.out;
    EXPECT_EQ(by_id["arquivo_de_configuracao"]["resultado"], "falha");
    const std::string detail = by_id["arquivo_de_configuracao"]["detalhe"];
    EXPECT_TRUE(has(detail, c.says)) << detail;
    EXPECT_TRUE(has(detail, scratch.path(c.file))) << detail;
    EXPECT_TRUE(by_id.count("porta")) << "the port's check has the same id whatever the port";
    EXPECT_EQ(by_id["consultarsat"]["resultado"], "ok");
  }
}

// Through a hub, a sale whose request never reached it is not taken for the
// till's sale before it: the till's last fiscal session is asked before the
// sale goes out, and finding the same one afterwards means not received.
TEST_F(ToolTest, ThroughAHubASaleThatNeverArrivedIsNotTakenForTheOneBefore) {
  const std::string earlier = "002001|06000|0000|Emitido com sucesso + conteúdo notas.|||" + std::string(44, '1');
  httplib::Server fake;
  int sales = 0;
  fake.Post("/hub/v1/consultarultimasessaofiscal", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"retorno", earlier}}.dump(), "application/json");
  });
  fake.Post("/hub/v1/enviardadosvenda", [&](const httplib::Request&, httplib::Response& res) {
    ++sales;
    res.status = 503;  // as a hub whose unit stopped answering mid-call
    res.set_content(json{{"erro", "a unidade não respondeu"}}.dump(), "application/json");
  });
  const int port = fake.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { fake.listen_after_bind(); });
  spit(scratch.path("venda.xml"), kSale);
  const Result r = run_tool(scratch.dir, {"--hub", "http://127.0.0.1:" + std::to_string(port), "--caixa", "2",
                                          "--apurar", "20", "venda", "venda.xml"});
  fake.stop();
  serving.join();
  EXPECT_EQ(sales, 1);
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_TRUE(documents_in(scratch.dir).empty()) << "the earlier sale's document is not this sale's";
}

// Through a satlink-hub that holds the port: the same subcommands, the
// hub's session numbers, the document saved; the administrator token only
// from a file that its owner alone can read.
TEST_F(ToolTest, TheHubRunsTheSubcommandsForAShopWhereItHoldsThePort) {
  if (!testsupport::have_program("satlink-hub")) GTEST_SKIP() << "satlink-hub is not built here";
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("hubcode"), std::string(kCode) + "\n");
  chmod(scratch.path("hubcode").c_str(), 0600);
  const std::string hub_log = scratch.path("hub.err");
  const pid_t hub_pid = fork_child();
  if (hub_pid == 0) {
    const int fd = open(hub_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(kHub.c_str(), kHub.c_str(), "--listen", "127.0.0.1:0", "--porta", sim.port().c_str(), "--codigo-arquivo",
          scratch.path("hubcode").c_str(), "--journal", scratch.path("hub.db").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Child hub(hub_pid);
  std::string address;
  testsupport::wait_until(
      [&] {
        const std::string t = slurp(hub_log);
        const auto at = t.find("escutando em ");
        if (at == std::string::npos || t.find(',', at) == std::string::npos) return false;
        address = t.substr(at + 13, t.find(',', at) - at - 13);
        return true;
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(address.empty()) << slurp(hub_log);
  const std::string url = "http://" + address;

  const Result asked = run_tool(scratch.dir, {"--hub", url, "--caixa", "2", "consultar"});
  EXPECT_EQ(asked.exit, 0) << asked.out << asked.err;
  EXPECT_TRUE(has(asked.out, "08000")) << asked.out;
  EXPECT_TRUE(has(asked.out, "002")) << "a session of till 2's range:\n" << asked.out;

  spit(scratch.path("venda.xml"), kSale);
  const Result sold = run_tool(scratch.dir, {"--hub", url, "--caixa", "2", "--json", "venda", "venda.xml"});
  EXPECT_EQ(sold.exit, 0) << sold.out << sold.err;
  const json j = json::parse(sold.out);
  EXPECT_EQ(j["sessao"].get<int>() / 1000, 2);
  EXPECT_EQ(documents_in(scratch.dir).size(), 1u);
  const Result last = run_tool(scratch.dir, {"--hub", url, "--caixa", "2", "ultima"});
  EXPECT_EQ(last.exit, 0) << last.err;
  EXPECT_TRUE(has(last.out, j["campos"]["chaveConsulta"].get<std::string>())) << last.out;

  // No token, or one that others can read: refused here, nothing sent.
  const Result no_token = run_tool(scratch.dir, {"--hub", url, "-y", "bloquear"});
  EXPECT_EQ(no_token.exit, 2) << no_token.err;
  EXPECT_TRUE(has(no_token.err, "--hub-token-arquivo")) << no_token.err;
  spit(scratch.path("token"), "t0k3n\n");
  chmod(scratch.path("token").c_str(), 0644);
  const Result open_token = run_tool(scratch.dir, {"--hub", url, "--hub-token-arquivo", "token", "-y", "bloquear"});
  EXPECT_EQ(open_token.exit, 2) << open_token.err;
  EXPECT_TRUE(has(open_token.err, "chmod 600")) << open_token.err;
  const Result still = run_tool(scratch.dir, {"--hub", url, "status"});
  EXPECT_EQ(still.exit, 0) << still.err;
  EXPECT_TRUE(has(still.out, "0 (desbloqueado)")) << still.out;
  // The port itself is the hub's: sending past it is refused, naming it.
  const Result past = run(sim, {"consultar"}, with_code());
  EXPECT_EQ(past.exit, 3) << past.err;
  EXPECT_TRUE(has(past.err, "em uso por satlink-hub")) << past.err;

  hub.stop();
  const Result gone = run_tool(scratch.dir, {"--hub", url, "consultar"});
  EXPECT_EQ(gone.exit, 3) << gone.err;
  EXPECT_TRUE(has(gone.err, "não atende")) << gone.err;
}
}  // namespace

namespace {

// A destination the printer library can reach and that refuses the job:
// a local port nobody listens on.
std::string refusing_printer() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

#ifdef SATLINK_TEST_EXTRATO
// The receipt is part of the sale's outcome: a destination that cannot
// take it is refused before the sale goes (also with -q, which hides
// nothing that matters), and a print that fails after the sale was issued
// is said whatever -q says, with an exit code of its own, and in JSON.
TEST_F(ToolTest, ThePrinterIsPartOfTheSalesOutcome) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("venda.xml"), kSale);
  struct Row {
    std::string destination;
    const char* says;
  } rows[] = {
      {"/dev/usb/lp9", "a impressora /dev/usb/lp9 não existe"},
      {"cups:NaoExiste", "fila CUPS NaoExiste: "},
      {"/nonexistent/dir/x.txt", "a pasta /nonexistent/dir de /nonexistent/dir/x.txt não existe"},
      {"naoehost.invalid:9100", "o endereço naoehost.invalid não foi encontrado"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.destination);
    const std::size_t before = sim.requests();
    const Result got = run(sim, {"-q", "venda", "venda.xml", "--imprimir", r.destination}, with_code());
    EXPECT_EQ(got.exit, 2) << got.out << got.err;
    EXPECT_TRUE(has(got.err, r.says)) << got.err;
    EXPECT_TRUE(has(got.err, "nada foi enviado ao SAT")) << got.err;
    EXPECT_FALSE(has(got.err, "No such") || has(got.err, "does not exist")) << got.err;
    EXPECT_EQ(sim.requests(), before) << "the sale went although its printer could not be";
    EXPECT_TRUE(documents_in(scratch.dir).empty());
  }

  // The printer refuses after the sale was issued: exit 6, said on
  // standard error with -q, the sale kept and shown as issued.
  for (const bool json_output : {false, true}) {
    SCOPED_TRACE(json_output ? "json" : "text");
    std::vector<std::string> args = {"-q", "venda", "venda.xml", "--imprimir", refusing_printer()};
    if (json_output) args.insert(args.begin(), "--json");
    const Result got = run(sim, args, with_code());
    EXPECT_EQ(got.exit, 6) << got.out << got.err;
    EXPECT_TRUE(has(got.err, "a venda foi emitida, mas o extrato não foi impresso")) << got.err;
    EXPECT_TRUE(has(got.err, "conexão recusada")) << got.err;
    if (json_output) {
      const json j = json::parse(got.out);
      EXPECT_EQ(j["resultado"], "aceito");
      EXPECT_EQ(j["codigo"], "06000");
      EXPECT_TRUE(has(j["extrato_erro"].get<std::string>(), "conexão recusada")) << j.dump();
      EXPECT_TRUE(has(j["arquivo"].get<std::string>(), "CFe")) << j.dump();
    } else {
      EXPECT_TRUE(has(got.out, "06000")) << got.out;
      EXPECT_TRUE(has(got.out, "CF-e gravado em")) << got.out;
    }
  }
  EXPECT_EQ(documents_in(scratch.dir).size(), 2u);

  // A CF-e that cannot be saved is said with -q too.
  fs::remove_all(scratch.path("out"));
  spit(scratch.path("sattervo.ini"), ini_with_port(sim));
  RunOptions full = with_code();
  full.no_file_growth = true;
  const Result unsaved = run_tool(scratch.dir, {"-q", "venda", "venda.xml"}, full);
  fs::remove(scratch.path("sattervo.ini"));
  EXPECT_EQ(unsaved.exit, 0) << unsaved.err;
  EXPECT_TRUE(has(unsaved.err, "o CF-e não foi gravado")) << unsaved.err;
}

// The extrato's format comes from the file's extension or --formato; a PNG
// taller than an image can be comes as numbered pages.
TEST_F(ToolTest, FormatsComeFromTheExtensionOrTheOption) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("venda.xml"), kSale);
  fs::create_directory(scratch.path("out"));
  struct Row {
    std::vector<std::string> options;
    const char* file;
    std::string starts;  // the first bytes of the file (text: a line of it)
  } rows[] = {
      {{"--imprimir", "out/x.png"}, "out/x.png", "\x89PNG"},
      {{"--imprimir", "out/x.PDF"}, "out/x.PDF", "%PDF-"},
      {{"--imprimir", "out/x.txt"}, "out/x.txt", "TOTAL R$"},
      {{"--imprimir", "out/x.escpos"}, "out/x.escpos", "\x1b@"},
      {{"--imprimir", "out/y.bin", "--formato", "pdf"}, "out/y.bin", "%PDF-"},
      {{"--formato", "png", "--imprimir", "out/z"}, "out/z", "\x89PNG"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    std::vector<std::string> args = {"venda", "venda.xml"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const Result got = run(sim, args, with_code());
    EXPECT_EQ(got.exit, 0) << got.out << got.err;
    const std::string printed = slurp(scratch.path(r.file));
    if (r.starts == "TOTAL R$") EXPECT_TRUE(has(printed, "\nTOTAL R$")) << printed;
    else EXPECT_EQ(printed.substr(0, r.starts.size()), r.starts);
  }
  const Result bad = run(sim, {"venda", "venda.xml", "--imprimir", "out/w.pdf", "--formato", "jpeg"}, with_code());
  EXPECT_EQ(bad.exit, 2) << bad.err;

  // An issued sale of 500 items (its first item repeated): two pages
  // beside the name given, each an image.
  std::string doc = slurp(scratch.path(documents_in(scratch.dir).front()));
  const auto from = doc.find("<det "), to = doc.find("</det>") + 6;
  ASSERT_NE(from, std::string::npos);
  std::string many;
  for (int i = 2; i <= 500; ++i) {
    std::string d = doc.substr(from, to - from);
    const auto n = d.find("nItem=\"") + 7;
    d.replace(n, d.find('"', n) - n, std::to_string(i));
    many += d;
  }
  doc.insert(to, many);
  spit(scratch.path("longa.xml"), doc);
  const Result pages = run_tool(scratch.dir, {"extrato", "longa.xml", "--impressora", "out/longa.png"});
  EXPECT_EQ(pages.exit, 0) << pages.err;
  EXPECT_TRUE(has(pages.out, "out/longa-1.png, out/longa-2.png")) << pages.out;
  EXPECT_FALSE(fs::exists(scratch.path("out/longa.png")));
  for (const char* f : {"out/longa-1.png", "out/longa-2.png"})
    EXPECT_EQ(slurp(scratch.path(f)).substr(0, 4), "\x89PNG") << f;
}

// A cancellation's CF-e goes beside the sale it cancels, and the extrato
// of the cancellation finds that sale for its first QR code, or says it
// does not and prints nothing unless --sem-venda.
TEST_F(ToolTest, ACancellationGoesBesideItsSaleAndItsExtratoFindsIt) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  fs::create_directory(scratch.path("vendas"));
  spit(scratch.path("vendas/venda.xml"), kSale);
  const json sale = run_json(sim, {"venda", "vendas/venda.xml"}, 0);
  const std::string key = sale["campos"]["chaveConsulta"];
  ASSERT_TRUE(fs::exists(scratch.path("vendas/" + key + ".xml")));
  spit(scratch.path("signac.txt"), "SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT\n");

  // Run from the shop's folder, the sale named: the cancellation lands beside it.
  const Result cancelled = run(sim,
                               {"cancelar", "--chave", key, "--cnpj-ac", "16716114000172", "--assinatura-arquivo",
                                "signac.txt", "--venda", "vendas/" + key + ".xml"},
                               with_code());
  ASSERT_EQ(cancelled.exit, 0) << cancelled.out << cancelled.err;
  EXPECT_TRUE(has(cancelled.out, "Venda cancelada:")) << cancelled.out;
  EXPECT_TRUE(has(cancelled.out, key)) << cancelled.out;
  EXPECT_TRUE(has(cancelled.out, "CF-e gravado em:")) << cancelled.out;
  std::string canc;
  for (const auto& f : documents_in(scratch.path("vendas")))
    if (f != key + ".xml") canc = f;
  ASSERT_FALSE(canc.empty()) << "the cancellation is not beside its sale";
  EXPECT_TRUE(has(cancelled.out, "vendas/" + canc)) << cancelled.out;
  EXPECT_TRUE(documents_in(scratch.dir).empty()) << "a CF-e landed in the current folder";

  struct Row {
    std::vector<std::string> args;
    bool sale_present;
    int exit;
    const char* says;  // on standard output (0) or standard error
  } rows[] = {
      {{"extrato", "vendas/" + canc, "--impressora", "c.txt"}, true, 0, "Venda cancelada lida de: vendas/"},
      {{"extrato", "vendas/" + canc, "--impressora", "c.txt"}, false, 2, "não foi encontrada em vendas e ."},
      {{"extrato", "vendas/" + canc, "--impressora", "c.txt", "--sem-venda"}, false, 0, "--sem-venda"},
      {{"extrato", "vendas/" + canc, "--venda", "vendas/venda.xml", "--impressora", "c.txt"},
       true,
       2,
       "não é a venda cancelada"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.back() + (r.sale_present ? " with the sale" : " without the sale"));
    fs::remove(scratch.path("c.txt"));
    if (!r.sale_present) fs::rename(scratch.path("vendas/" + key + ".xml"), scratch.path("guardada.xml"));
    const Result got = run_tool(scratch.dir, r.args);
    if (!r.sale_present) fs::rename(scratch.path("guardada.xml"), scratch.path("vendas/" + key + ".xml"));
    EXPECT_EQ(got.exit, r.exit) << got.out << got.err;
    EXPECT_TRUE(has(r.exit == 0 ? got.out : got.err, r.says)) << got.out << got.err;
    EXPECT_EQ(fs::exists(scratch.path("c.txt")), r.exit == 0) << "printed although refused";
  }
}
#endif

// diagnostico never takes a unit from an application: a port another
// process holds (open, or locked as the library locks it) is named with
// its holder, nothing is sent, and the check fails unless --forcar. With
// the code it asks the unit's state: anything but unblocked is a failure.
TEST_F(ToolTest, DiagnosticsNeverTakesAUnitFromARunningApplication) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  const std::string node = "/dev/" + sim.port();
  // An application that keeps the port, with the lock the library takes.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t app = fork_child();
  if (app == 0) {
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  const std::size_t before = sim.requests();
  const Result held = run(sim, {"diagnostico"}, with_code());
  const Result held_json = run(sim, {"--json", "diagnostico"}, with_code());
  EXPECT_EQ(sim.requests(), before) << "diagnostico sent to a unit an application holds";
  const Result forced = run(sim, {"--forcar", "diagnostico"}, with_code());
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  EXPECT_EQ(held.exit, 3) << held.out;
  EXPECT_TRUE(has(held.out, "falha em uso: " + node + " está em uso por ")) << held.out;
  EXPECT_TRUE(has(held.out, "(pid " + std::to_string(app) + ")")) << held.out;
  EXPECT_TRUE(has(held.out, "ConsultarSAT: não enviado")) << held.out;
  const json j = json::parse(held_json.out);
  EXPECT_EQ(j["resultado"], "falha");
  bool failed_in_use = false;
  for (const auto& check : j["verificacoes"])
    if (check["id"] == "em_uso") failed_in_use = check["resultado"] == "falha";
  EXPECT_TRUE(failed_in_use) << j.dump(2);
  // --forcar sends beside a program that only has the port open; one that
  // holds the library's lock keeps the unit, and the failure names it.
  EXPECT_EQ(forced.exit, 3) << forced.out;
  EXPECT_TRUE(has(forced.out, "falha ConsultarSAT: não enviado: não foi possível abrir a porta " + node +
                                  ": em uso por outro programa ("))
      << forced.out;
  EXPECT_TRUE(has(forced.out, "pid " + std::to_string(app) + ")")) << forced.out;
  EXPECT_EQ(sim.requests(), before) << "--forcar took a unit another program holds locked";
  const int opened = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(opened, 0);
  const Result beside_open = run(sim, {"--forcar", "diagnostico"}, with_code());
  close(opened);
  EXPECT_EQ(beside_open.exit, 0) << beside_open.out;
  EXPECT_TRUE(has(beside_open.out, "ok    ConsultarSAT")) << beside_open.out;

  // The unit's state, as ConsultarStatusOperacional gives it.
  Sim blocked({"--activated", "--blocked", "--code=" + std::string(kCode)});
  struct Row {
    const Sim* unit;
    bool code;
    int exit;
    const char* says;
  } rows[] = {
      {&sim, true, 0, "ok    estado de operação: 0 (desbloqueado)"},
      {&blocked, true, 1, "falha estado de operação: 2 (bloqueado pelo contribuinte)"},
      {&blocked, false, 0, "info  ConsultarStatusOperacional: não enviado: sem o código de ativação"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.says);
    const Result got = run(*r.unit, {"diagnostico"}, r.code ? with_code() : RunOptions{});
    EXPECT_EQ(got.exit, r.exit) << got.out << got.err;
    EXPECT_TRUE(has(got.out, r.says)) << got.out;
    EXPECT_FALSE(has(got.out + got.err, kCode));
  }
}

// An absolute port path is used as given, in --porta, in the settings file
// and in every check, as the library takes it.
TEST_F(ToolTest, AbsolutePortPathsAreUsedAsGiven) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  char name[] = "/tmp/slXXXXXX";  // short: the library keeps 19 characters of a port's name
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name, link = dir + "/s0", missing = dir + "/s9";
  ASSERT_EQ(symlink(("/dev/" + sim.port()).c_str(), link.c_str()), 0);
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> ini;
    int exit;
    std::string says;  // on standard output, or standard error when the exit is not 0
  } rows[] = {
      {{"--porta", link, "consultar"}, std::nullopt, 0, "08000"},
      {{"consultar"}, "[DEVICE]\nPORT = " + link + "\n", 0, "08000"},
      {{"consultar"}, "[DEVICE]\nPORT = " + missing + "\n", 3, "a porta " + missing + " não existe"},
      {{"--porta", missing, "consultar"}, std::nullopt, 3, "a porta " + missing + " não existe"},
      {{"diagnostico"}, "[DEVICE]\nPORT = " + link + "\n", 0, "ok    porta " + link + ": existe"},
      {{"--porta", link, "diagnostico"}, std::nullopt, 0, "info  porta a usar: fixa: " + link},
      {{"--porta", dir + "/um-nome-longo-demais", "consultar"}, std::nullopt, 2, "até 19 caracteres"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front() + " " + r.ini.value_or(""));
    fs::remove(scratch.path("sattervo.ini"));
    if (r.ini) spit(scratch.path("sattervo.ini"), *r.ini);
    const Result got = run_tool(scratch.dir, r.args, with_code());
    EXPECT_EQ(got.exit, r.exit) << got.out << got.err;
    EXPECT_TRUE(has(r.exit == 0 ? got.out : got.err, r.says)) << got.out << got.err;
    EXPECT_FALSE(has(got.out + got.err, "/dev//")) << got.out << got.err;
  }
  fs::remove(scratch.path("sattervo.ini"));
  fs::remove_all(dir);
}

// The tool's texts: Portuguese for the system's reasons whatever the
// locale, plural forms, one money format, the session asked, the library's
// text and its cause as one sentence.
TEST_F(ToolTest, MessagesSayWhatHappenedInPortuguese) {
  Sim sim({"--activated", "--code=" + std::string(kCode)});
  spit(scratch.path("venda.xml"), kSale);
  RunOptions c_locale = with_code();
  c_locale.env["LANG"] = "C";
  c_locale.env["LC_ALL"] = "C";
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> ini;
    int exit;
    std::string says;  // on standard output and error together
  } rows[] = {
      {{"--porta", sim.port(), "venda", "nao-existe.xml"}, std::nullopt, 2, "venda nao-existe.xml: não existe"},
      {{"--porta", sim.port(), "venda", "venda.xml"}, std::nullopt, 0, " 42,80\n"},
      {{"--porta", sim.port(), "sessao", "999999"}, std::nullopt, 1, " 999999\n"},
      {{"diagnostico"}, "[DEVICE]\nPORT = " + sim.port() + "\n", 0, "encontrado, 1 chave"},
      {{"diagnostico"}, "[DEVICE]\nPORT = " + sim.port() + "\nKEEP_OPEN = 0\n", 0, "encontrado, 2 chaves"},
      {{"--porta=AUTO", "consultar"}, std::nullopt, 3, "Erro ao tentar abrir a porta: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.says);
    fs::remove(scratch.path("sattervo.ini"));
    if (r.ini) spit(scratch.path("sattervo.ini"), *r.ini);
    const Result got = run_tool(scratch.dir, r.args, c_locale);
    EXPECT_EQ(got.exit, r.exit) << got.out << got.err;
    EXPECT_TRUE(has(got.out + got.err, r.says)) << got.out << got.err;
    for (const char* english : {"No such file", "Permission denied", "Connection refused", " 1 chaves"})
      EXPECT_FALSE(has(got.out + got.err, english)) << got.out << got.err;
  }
  fs::remove(scratch.path("sattervo.ini"));
  // A refusal of the query itself carries the query's own number, not as the one asked.
  const Result asked = run(sim, {"sessao", "999999"}, with_code());
  EXPECT_TRUE(has(asked.out, "Sessão consultada:     999999\n")) << asked.out;
  EXPECT_TRUE(has(asked.out, "Sessão desta consulta:")) << asked.out;
}

// Each program says its own version and build, then the library's text;
// all of them label their help alike, in Portuguese.
TEST_F(ToolTest, ProgramsSayTheirVersionAndSpeakOneHelp) {
  struct Row {
    const char* program;
    const char* name;
    bool library;
  } rows[] = {{kTool.c_str(), "satlink", true},
              {kSim.c_str(), "satlink-sim", false},
              {kHub.c_str(), "satlink-hub", true}};
  for (const auto& r : rows) {
    for (const char* flag : {"-V", "--version"}) {
      SCOPED_TRACE(std::string(r.name) + " " + flag);
      const std::string out = scratch.path("version.txt");
      const std::string command = std::string(r.program) + " " + flag + " > " + out + " 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0);
      const std::string text = slurp(out);
      EXPECT_EQ(text.rfind(std::string(r.name) + " 4.", 0), 0u) << text;
      EXPECT_TRUE(has(text, "(compilação ")) << text;
#if defined(__x86_64__)
      EXPECT_TRUE(has(text, ", x86-64)")) << text;
#elif defined(__i386__)
      EXPECT_TRUE(has(text, ", i386)")) << text;
#endif
      EXPECT_EQ(has(text, "\nbiblioteca: TERVO LIB SAT"), r.library) << text;
    }
    const std::string out = scratch.path("help.txt");
    ASSERT_GE(std::system((std::string(r.program) + " --help > " + out + " 2>&1").c_str()), 0);
    const std::string help = slurp(out);
    SCOPED_TRACE(help);
    EXPECT_TRUE(has(help, "Uso:")) << r.name;
    EXPECT_TRUE(has(help, "Opções:")) << r.name;
    for (const char* english : {"Usage:", "Options:", "OPTIONS", "REQUIRED", "Positionals:"})
      EXPECT_FALSE(has(help, english)) << r.name << ": " << english;
  }
}
