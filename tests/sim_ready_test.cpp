// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator as a CI pipeline starts it: ready only once everything is in
// place, alone on its port and paths, its old line numbers never handed to
// another program, and a state file a killed simulator left taken up again.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "satsim/simulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shop.h"

using satsim::Bytes;
using testsupport::read_file;
using testsupport::ScratchDir;

namespace {

using namespace std::chrono_literals;

#define NEED_SIMULATOR()                                                                                     \
  do {                                                                                                       \
    if (!testsupport::have_program("satlink-sim"))                                                           \
      GTEST_SKIP() << "satlink-sim is not built here (" << testsupport::built_program("satlink-sim") << ")"; \
  } while (0)

// The executable with its standard output and error in pipes.
class Sim : public testsupport::Process {
 public:
  explicit Sim(std::vector<std::string> args)
      : Process(testsupport::program_argv("satlink-sim", std::move(args)), {testsupport::Stderr::pipe, {}}) {}
  int signal_and_wait(int sig) { return stop(sig); }
};

using testsupport::ready_field;

int ctl(int port, const std::string& args) {
  const std::string cmd = testsupport::built_program("satlink-sim") + " ctl --control " + std::to_string(port) + " " +
                          args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listening socket on loopback, as another program holding a port.
struct Listener {
  // Binds to port 0, so the kernel picks a free one, and getsockname tells which. port stays -1 if
  // a step fails, so callers check it before use.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1, port = -1;
};

// Empty when the path is missing or is not a symbolic link, which is how the tests check that a
// link is gone.
std::string link_target(const std::string& link) {
  char buf[128] = {};
  return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

// ---- Ready ---------------------------------------------------------------------

TEST(Ready, OneLineAfterEverythingIsInPlaceWithTheChosenControlPort) {
  NEED_SIMULATOR();
  ScratchDir dir;
  const std::string link = dir.file("porta"), ini = dir.file("sattervo.ini"), db = dir.file("sat.db"),
                    ready = dir.file("pronto");
  // An old ready file must not pass for a new one: the comparison below holds only if its content
  // was replaced.
  testsupport::write_file(ready, "pronto de uma execução antiga\n");
  // Control port 0 lets the simulator choose, so tests running side by side do not collide; the
  // chosen port is read back from the ready line.
  Sim sim({"--quiet", "--control", "0", "--link", link, "--ini", ini, "--state", db, "--ready-file", ready});
  const std::string port = sim.line();
  ASSERT_EQ(port.rfind("pts/", 0), 0u) << port;
  const std::string line = sim.line();
  const std::string control = ready_field(line, "controle");
  ASSERT_EQ(control.rfind("127.0.0.1:", 0), 0u) << line;
  const int control_port = std::stoi(control.substr(10));
  EXPECT_GT(control_port, 0);
  // The whole line is compared, so the order of the fields and the absence of further ones are
  // checked too.
  EXPECT_EQ(line, "pronto porta=" + port + " dispositivo=/dev/" + port + " controle=" + control + " link=" + link +
                      " ini=" + ini + " estado=" + db + " pid=" + std::to_string(sim.pid()));
  EXPECT_EQ(read_file(ready), line + "\n");
  // Everything the line names is there when it is printed.
  EXPECT_EQ(link_target(link), "/dev/" + port);
  EXPECT_NE(read_file(ini).find("PORT = " + port + "\n"), std::string::npos);
  EXPECT_EQ(ctl(control_port, "state"), 0);

  // A hang-up of the terminal stops it as SIGTERM does: cleanly, the link
  // and the ready file gone.
  EXPECT_EQ(sim.signal_and_wait(SIGHUP), 0);
  EXPECT_EQ(link_target(link), "");
  EXPECT_EQ(access(ready.c_str(), F_OK), -1);
  EXPECT_NE(ctl(control_port, "state"), 0);
}

// A pipeline that stops the simulator as soon as it is ready: the control
// server, listening by then, must not keep it from ending.
TEST(Ready, AStopRightAfterTheReadyLineEndsIt) {
  NEED_SIMULATOR();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Sim sim({"--quiet", "--control", "0"});
    ASSERT_EQ(sim.line().rfind("pts/", 0), 0u);
    ASSERT_EQ(sim.line().rfind("pronto porta=", 0), 0u);
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    // Its stop is prompt; the deadline only keeps a hang from holding the test.
    const bool ended = testsupport::wait_until(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, static_cast<id_t>(sim.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == sim.pid();
        },
        10s);
    ASSERT_TRUE(ended) << "still running 10 s after SIGTERM";
    EXPECT_EQ(sim.signal_and_wait(SIGTERM), 0);
  }
}

TEST(Ready, AFailureBeforeReadyPrintsNothingAndExitsNonZero) {
  NEED_SIMULATOR();
  ScratchDir dir;
  Listener taken;
  ASSERT_GT(taken.port, 0);
  const std::string ready = dir.file("pronto"), link = dir.file("porta");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"control port taken",
       {"--control", std::to_string(taken.port), "--link", link, "--ready-file", ready},
       "--control: não foi possível escutar em 127.0.0.1:" + std::to_string(taken.port)},
      {"documents not a directory",
       {"--documents", "/dev/null", "--link", link, "--ready-file", ready},
       "--documents: /dev/null: não é um diretório"},
      // The system's reasons in Portuguese, whatever the locale.
      {"settings file in a missing folder",
       {"--ini", dir.file("nada/sattervo.ini"), "--link", link, "--ready-file", ready},
       "--ini: " + dir.file("nada/sattervo.ini.lock") + ": não existe"},
      {"state file in a missing folder",
       {"--state", dir.file("nada/sat.db"), "--link", link, "--ready-file", ready},
       "--state: " + dir.file("nada/sat.db.lock") + ": não existe"},
      {"documents folder that cannot be made",
       {"--documents", dir.file("nada/cfe"), "--link", link, "--ready-file", ready},
       "--documents: " + dir.file("nada/cfe") + ": não existe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.args);
    std::string out, err;
    EXPECT_EQ(sim.finish(out, err), 1) << err;
    EXPECT_EQ(out, "") << "no port line and no ready line";
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(access(ready.c_str(), F_OK), -1);
    EXPECT_EQ(link_target(link), "") << "nothing left behind";
  }
}

// ---- Alone ---------------------------------------------------------------------

TEST(Alone, ASecondSimulatorOnTheSamePortOrPathIsRefusedNamingTheFirst) {
  NEED_SIMULATOR();
  ScratchDir dir;
  const std::string link = dir.file("porta"), ini = dir.file("sattervo.ini"), db = dir.file("sat.db"),
                    ready = dir.file("pronto");
  Sim first({"--quiet", "--control", "0", "--link", link, "--ini", ini, "--state", db, "--ready-file", ready});
  const std::string port = first.line();
  // The port line has to be taken first; this second call to line() gets the ready line.
  const int control_port = std::stoi(ready_field(first.line(), "controle").substr(10));
  // The parenthesis stays open on purpose of the search: the text is matched as a part of the
  // message, whatever follows the pid.
  const std::string holder = "em uso por outro simulador (pid " + std::to_string(first.pid());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  // Each case shares one resource with the first simulator and leaves the others out, so the
  // refusal can come from that one alone.
  const Case cases[] = {
      {"control", {"--control", std::to_string(control_port)}, "--control: não foi possível escutar"},
      {"link", {"--link", link}, "--link: " + link + ": " + holder},
      {"settings", {"--ini", ini}, "--ini: " + ini + ": " + holder},
      {"state", {"--state", db}, "--state: " + db + ": " + holder},
      {"ready file", {"--ready-file", ready}, "--ready-file: " + ready + ": " + holder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim second(c.args);
    std::string out, err;
    EXPECT_EQ(second.finish(out, err), 1) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The first one keeps all it had.
    EXPECT_EQ(link_target(link), "/dev/" + port);
    EXPECT_NE(read_file(ini).find("PORT = " + port + "\n"), std::string::npos);
    EXPECT_EQ(ctl(control_port, "state"), 0);
    EXPECT_EQ(read_file(ready).rfind("pronto porta=" + port + " ", 0), 0u);
  }
  // Killed, it leaves its lock files; they hold nobody back.
  kill(first.pid(), SIGKILL);
  std::string out, err;
  // Waits until the killed process is gone; otherwise the next simulator could start while the
  // first still held its locks.
  first.finish(out, err);
  Sim next({"--quiet", "--link", link, "--ini", ini, "--state", db});
  EXPECT_EQ(next.line().rfind("pts/", 0), 0u);
  EXPECT_EQ(next.line().rfind("pronto ", 0), 0u);
}

// Opens a terminal pair and closes it again at once, returning the name that a program asking for
// a line at this moment would have got.
std::string fresh_pty_name() {
  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return {};
  char name[64] = {};
  ttyname_r(s, name, sizeof name);
  close(s);
  close(m);
  return name;
}

// A line the simulator left (hung up, unplugged) keeps its number until the
// simulator goes: whatever opens the old name finds nothing, never another
// program's line.
TEST(Alone, TheNumberOfALineLeftIsNotHandedOnWhileTheSimulatorRuns) {
  satsim::Simulator sim;
  sim.set_reserve_numbers(true);
  ASSERT_TRUE(sim.start());
  std::vector<std::string> left;
  for (const char* how : {"hang-up", "unplug"}) {
    SCOPED_TRACE(how);
    const std::string old = sim.slave_path();
    if (std::string(how) == "hang-up") {
      int fd = open(old.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      sim.script({satsim::Step::hang_up()});
      const satsim::Bytes req = satsim::request_frame("000001|ConsultarSAT", 0);
      ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      ASSERT_TRUE(testsupport::wait_until([&] { return sim.hung_up(); }, 2s));
      close(fd);
      ASSERT_TRUE(sim.reopen());
    } else {
      ASSERT_TRUE(sim.unplug());
    }
    left.push_back(old);
    // Another program's new line never gets a number left behind.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::count(left.begin(), left.end(), fresh_pty_name()), 0);
    EXPECT_EQ(access(old.c_str(), F_OK), -1) << old << " is gone";
    EXPECT_EQ(errno, ENOENT);
    if (std::string(how) == "unplug") {
      ASSERT_TRUE(sim.replug());
    }
    EXPECT_EQ(std::count(left.begin(), left.end(), sim.slave_path()), 0) << "a new number for the new line";
  }
}

// The executable with the settings-file set-up: after a hang-up another
// simulator started meanwhile gets a number of its own.
TEST(Alone, AfterAHangUpAnotherSimulatorGetsANumberOfItsOwn) {
  NEED_SIMULATOR();
  ScratchDir dir;
  const std::string ini = dir.file("sattervo.ini");
  Sim first({"--quiet", "--ini", ini, "--fault", "hang-up"});
  const std::string old = first.line();
  ASSERT_EQ(old.rfind("pts/", 0), 0u);
  ASSERT_EQ(first.line().rfind("pronto ", 0), 0u);
  int fd = open(("/dev/" + old).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const satsim::Bytes req = satsim::request_frame("000001|ConsultarSAT", 0);
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  pollfd p{fd, POLLIN, 0};
  // Wakes on the hang-up, which poll reports even though only POLLIN was asked for, or gives up
  // after five seconds.
  poll(&p, 1, 5000);  // the hang-up
  close(fd);
  const std::string renewed = first.line();  // a second after the hang-up
  ASSERT_EQ(renewed.rfind("pts/", 0), 0u);
  EXPECT_NE(renewed, old);
  EXPECT_NE(read_file(ini).find("PORT = " + renewed + "\n"), std::string::npos);

  // Started once the first simulator has moved to its new line, when a number given back to the
  // kernel would be free to take.
  Sim second({"--quiet"});
  const std::string other = second.line();
  ASSERT_EQ(other.rfind("pts/", 0), 0u);
  EXPECT_NE(other, old) << "the number the first application may still name";
  EXPECT_EQ(access(("/dev/" + old).c_str(), F_OK), -1);
}

// ---- Consistent after a crash ----------------------------------------------------

// A writer killed in the middle of a transaction leaves a journal: the next
// start rolls it back and carries on from the last committed state.
TEST(Crash, AStateFileLeftMidTransactionIsRolledBack) {
  ScratchDir dir;
  const std::string db = dir.file("sat.db");
  std::string error;
  {
    // The inner scope closes the database before the fork: an SQLite connection must not be
    // carried into a child process.
    satsim::Simulator sim;
    ASSERT_TRUE(sim.use_state_file(db, error)) << error;
    sim.update_state([](satsim::DeviceState& s) {
      s.activated = true;
      s.activation_code = "codigo";
      s.cnpj = "61099008000141";
      s.last_number = 41;
    });
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) _exit(2);
    // A small cache, so that the changes reach the file before the commit.
    sqlite3_exec(raw,
                 "PRAGMA cache_size=1; BEGIN IMMEDIATE; UPDATE meta SET value='77' WHERE key='last_number';"
                 "CREATE TABLE lixo(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO lixo SELECT randomblob(1000) FROM n;",
                 nullptr, nullptr, nullptr);
    // No handler or destructor runs on SIGKILL, so the transaction is neither committed nor rolled
    // back by its writer.
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Fails if the child left with code 2 because it could not open the database.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(access((db + "-journal").c_str(), F_OK), 0) << "the killed writer left its journal";

  {
    satsim::Simulator again;
    ASSERT_TRUE(again.use_state_file(db, error)) << error;
    {
      std::lock_guard lock(again.state_mutex());
      EXPECT_TRUE(again.state().activated);
      // 41 was committed; 77 would mean that the unfinished update had survived.
      EXPECT_EQ(again.state().last_number, 41);
    }
    again.update_state([](satsim::DeviceState& s) { s.last_number = 42; });  // and it writes on
  }
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Preparing the statement must fail because the table is missing. st then stays null, which
  // sqlite3_finalize accepts.
  EXPECT_NE(sqlite3_prepare_v2(check, "SELECT count(*) FROM lixo", -1, &st, nullptr), SQLITE_OK);
  EXPECT_STREQ(sqlite3_errmsg(check), "no such table: lixo") << "what was not committed is gone";
  sqlite3_finalize(st);
  sqlite3_close(check);
}

// Counts entries whose name does not start with a dot. A directory that cannot be opened counts as
// 0, so it may be asked about before it exists.
int files_in(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Builds the request as text fields followed by the compressed sale, with the compressed length in
// front of it as four bytes, lowest first: 300 bytes give 2C 01 00 00. The length is needed
// because compressed data may itself contain a '|'.
Bytes sale_request(const std::string& session, const std::string& code, const std::string& xml) {
  const satsim::Bytes z = satsim::zlib_compress(xml);
  std::string req = session + "|EnviarDadosVenda|" + code + "|";
  for (int i = 0; i < 4; ++i) req += static_cast<char>(z.size() >> (8 * i));
  req.append(z.begin(), z.end());
  return satsim::request_frame(req, 0);
}

// A sale whose state cannot be committed (the state file may not grow: a
// full disk) leaves no document behind: a restart would find a document its
// state never issued.
TEST(Crash, ADocumentIsWrittenOnlyOnceItsStateIsCommitted) {
  ScratchDir dir;
  const std::string db = dir.file("sat.db"), docs = dir.file("cfe");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Everything here in a child: the limit must not reach the test runner.
    auto fail = [](int code) { _exit(code); };
    satsim::Simulator sim;
    std::string error;
    if (!sim.use_state_file(db, error) || !sim.set_documents_dir(docs, error)) fail(2);
    sim.update_state([](satsim::DeviceState& s) {
      s.activated = true;
      s.activation_code = "codigo";
      s.cnpj = "61099008000141";
    });
    if (!sim.start()) fail(3);
    struct stat st {};
    if (stat(db.c_str(), &st) != 0) fail(4);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(5);
    int fd = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) fail(6);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    const Bytes req = sale_request("000001", "codigo", testsupport::shop_sale());
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) fail(7);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) fail(8);  // the reply: the outcome is the unit's all the same
    {
      std::lock_guard lock(sim.state_mutex());
      if (sim.state().sales.size() != 1) fail(9);
      // The document itself would fit under the limit.
      if (sim.state().sales[0].xml.size() >= static_cast<std::size_t>(st.st_size)) fail(11);
    }
    _exit(files_in(docs) == 0 ? 0 : 10);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a document was written for a state not committed";

  // With room again, the next sale's document is written.
  satsim::Simulator sim;
  std::string error;
  ASSERT_TRUE(sim.use_state_file(db, error)) << error;
  {
    std::lock_guard lock(sim.state_mutex());
    EXPECT_TRUE(sim.state().sales.empty()) << "the sale's state was not committed";
  }
  ASSERT_TRUE(sim.set_documents_dir(docs, error)) << error;
  ASSERT_TRUE(sim.start());
  int fd = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const Bytes req = sale_request("000002", "codigo", testsupport::shop_sale());
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_TRUE(sim.wait_requests(1, 1s));
  testsupport::wait_until([&] { return files_in(docs) != 0; }, 1s);
  EXPECT_EQ(files_in(docs), 1);
  close(fd);
}

}  // namespace
