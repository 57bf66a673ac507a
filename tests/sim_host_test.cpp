// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator as a POS developer runs it: the unit's state kept in a file
// across restarts, a link to the line that survives unplugging, live control
// over HTTP, issued documents on disk, the settings file kept pointing at the
// line. The library drives the simulated device as an application would.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <dirent.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "satlink.h"
#include "satsim/control.h"
#include "satsim/simulator.h"
#include "support/fake_dev.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "support/shop.h"

using testsupport::read_file;
using testsupport::Rig;
using testsupport::RigOptions;
using testsupport::ScratchDir;
using testsupport::write_file;

namespace {

const char kCode[] = "codigo-do-ac";
using testsupport::kShopCnpj;

// Splits a reply at each '|'. A null pointer counts as empty text, and the result holds at least
// one element, so index 0 can be read without a check. Empty fields are kept: "000001|08098|x||"
// gives five elements, the last two empty, which keeps the field positions used by the tests
// fixed.
std::vector<std::string> fields(const char* reply) {
  std::vector<std::string> out;
  std::string s = reply ? reply : "";
  std::size_t from = 0;
  for (;;) {
    auto bar = s.find('|', from);
    // Without a further bar the count passed is npos, which takes the rest of the text; otherwise
    // the piece stops just before the bar.
    out.push_back(s.substr(from, bar == std::string::npos ? bar : bar - from));
    if (bar == std::string::npos) return out;
    from = bar + 1;
  }
}
std::string code_of(const char* reply) {
  // The result code is the second field. A reply with no bar in it, such as a plain error text,
  // yields a marker that equals no code, so the failing comparison prints what came back.
  auto f = fields(reply);
  return f.size() > 1 ? f[1] : "<no code in '" + std::string(reply ? reply : "null") + "'>";
}

// Takes session 1, and some tests count on that: one looks for sessao 000001 in the log, another
// asks for the reply of session 1. The ASSERT leaves just this helper on failure; the calling test
// goes on.
void activate() { ASSERT_EQ(code_of(AtivarSAT(1, 1, kCode, kShopCnpj, 35)), "04000"); }

// An accepted sale's access key.
std::string sell(int session) {
  // A fatal assertion needs a function that returns void, so a refused sale is recorded with
  // EXPECT and an empty key is returned. Both tests of the size guard f[8], as a refusal may have
  // fewer fields.
  const auto f = fields(EnviarDadosVenda(session, kCode, testsupport::shop_sale().c_str()));
  EXPECT_TRUE(f.size() > 8 && f[1] == "06000") << (f.size() > 3 ? f[3] : f[0]);
  return f.size() > 8 ? f[8] : std::string();
}

// The modification time is kept beside the content so that a rewrite with identical bytes also
// counts as a change.
struct FileSnapshot {
  std::string bytes;
  timespec mtime{};
};
FileSnapshot snapshot(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {read_file(path), st.st_mtim};
}
// The nanoseconds are compared too, since a test opens the file well within a second of writing
// it.
bool same(const FileSnapshot& a, const FileSnapshot& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Runs one or more statements on the database at path, creating the file if there is none. False
// means that opening or a statement failed.
bool sql(const std::string& path, const std::string& statements) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // SQLite normally hands out a handle even when opening fails, so the close runs on both
  // outcomes; on a null handle it does nothing.
  sqlite3_close(db);
  return ok;
}

// Runs the executable to its end: exit status and what it wrote.
int run(const std::string& args, std::string& output) {
  // The command line goes through the shell, so a caller must quote arguments that need it.
  // Standard error is merged into the same pipe, which lets the tests match error messages in
  // output.
  FILE* p = popen((testsupport::built_program("satlink-sim") + " " + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  output.clear();
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  // pclose waits for the program and returns its wait status, not its exit code. The pipe has been
  // read to its end before this, so the program cannot be stuck writing to it.
  int status = pclose(p);
  // A program ended by a signal gives -1, the same value as a failed start, and so matches none of
  // the exit codes expected here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The state file ----------------------------------------------------------

TEST(StateFile, ARestartContinuesWhereItStopped) {
  // Declared outside the inner blocks, so the directory outlives each Rig and the next one finds
  // the same database in it.
  ScratchDir keep;
  const std::string db = keep.file("sat.db");
  std::string error, key, query_reply, sale_session_reply;
  {
    // The Rig lives just for this block. Its destruction is the stop, and the Rig of the next
    // block is the restart, which has nothing but the database to continue from.
    Rig rig;
    ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
    activate();
    key = sell(2);
    // Stored as a std::string, so the text is still there for comparison after later library calls
    // and after this Rig is gone.
    query_reply = ConsultarStatusOperacional(3, kCode);
    ASSERT_EQ(code_of(query_reply.c_str()), "10000");
  }
  EXPECT_EQ(read_file(db).find(kCode), std::string::npos) << "the file keeps no code in the clear";
  {
    Rig rig;
    ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
    // Still activated, with the same code; the last sale is the one issued.
    const auto status = fields(ConsultarStatusOperacional(10, kCode));
    // Field 20 is read below, so at least 21 fields must be there; a refusal would be much
    // shorter.
    ASSERT_GT(status.size(), 20u);
    EXPECT_EQ(status[1], "10000");
    // The status reply gives the key without its first three characters, while the sale reply has
    // them.
    EXPECT_EQ(status[20], key.substr(3));  // ULTIMO_CF_E_SAT
    // Session replies survive.
    EXPECT_EQ(ConsultarNumeroSessao(11, kCode, 3), query_reply);
    const auto replayed_sale = fields(ConsultarNumeroSessao(12, kCode, 2));
    ASSERT_GT(replayed_sale.size(), 8u);
    EXPECT_EQ(replayed_sale[8], key);
    // The log of the first run goes on.
    ASSERT_EQ(code_of(ExtrairLogs(13, kCode)), "15000");
    const std::string log = Base64ToAscii();
    EXPECT_NE(log.find("|SAT|info|AtivarSAT sessao 000001: 04000"), std::string::npos) << log.substr(0, 400);
    const auto started = log.find("|SAT|info|equipamento iniciado\n");
    ASSERT_NE(started, std::string::npos);
    // The search resumes one character after the first hit, so it succeeds only if a second start
    // line exists: one from each run.
    EXPECT_NE(log.find("|SAT|info|equipamento iniciado\n", started + 1), std::string::npos) << "the restart is logged";
    // The sale is cancellable after the restart, within its window.
    EXPECT_EQ(code_of(CancelarUltimaVenda(14, kCode, key.c_str(), testsupport::shop_cancellation(key).c_str())),
              "07000");
  }
  // The third start on the same file. The cancellation made in the second run must now be known,
  // so the same request is refused.
  Rig rig;
  ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
  const auto again = fields(CancelarUltimaVenda(20, kCode, key.c_str(), testsupport::shop_cancellation(key).c_str()));
  ASSERT_GT(again.size(), 3u);
  EXPECT_EQ(again[1] + "|" + again[2], "07007|1218") << "cancelled once, also after a restart";
  // The file holds no code in the clear, yet a wrong one must still be told from the right one
  // after loading.
  EXPECT_EQ(code_of(EnviarDadosVenda(21, "outro", testsupport::shop_sale().c_str())), "06001");
  // The emergency code, too, is checked against what the file keeps.
  EXPECT_EQ(code_of(TrocarCodigoDeAtivacao(22, "errado", 2, "novo-codigo", "novo-codigo")), "18002");
  // The attempt before this used a wrong emergency code and must have left the stored code alone.
  // This one succeeds, and the query after it shows that the new code is in force.
  EXPECT_EQ(code_of(TrocarCodigoDeAtivacao(23, "12345678", 2, "novo-codigo", "novo-codigo")), "18000");
  EXPECT_EQ(code_of(ConsultarStatusOperacional(24, "novo-codigo")), "10000");
}

// The reply store's order is kept in the file: after a restart the oldest
// reply still makes room, not the lowest session number. A file of before
// the order was kept is read, its replies oldest by session number.
TEST(StateFile, TheRepliesKeepTheirOrderAcrossARestart) {
  ScratchDir keep;
  const std::string db = keep.file("sat.db");
  std::string error;
  {
    Rig rig;
    ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
    activate();
    {
      // The simulator's own thread works on this state, so the test holds the mutex while it fills
      // the store. The surrounding block releases it before sell(2) needs an answer from the
      // device.
      std::lock_guard lock(rig.sim().state_mutex());
      auto& replies = rig.sim().state().replies;
      // The loop stops on the store's size, not on i, because the reply of AtivarSAT already takes
      // one place. The high session numbers make age and number disagree: session 2, stored next,
      // is the newest and yet the lowest.
      for (int i = 0; replies.size() < satsim::ReplyStore::kCapacity; ++i) replies.put(800000 + i, "antiga");
    }
    sell(2);  // the newest; the reply of AtivarSAT (session 1) made room
    EXPECT_EQ(code_of(ConsultarNumeroSessao(3, kCode, 1)), "11003");
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
    sell(4);
    // Session 4 needed a place in the full store, and 800000 was the oldest left. Had the order
    // been lost in the restart, the lowest number, 2, would have gone instead, which the next
    // check rules out.
    EXPECT_EQ(code_of(ConsultarNumeroSessao(5, kCode, 800000)), "11003") << "the oldest made room";
    EXPECT_EQ(code_of(ConsultarNumeroSessao(6, kCode, 2)), "06000");
    EXPECT_EQ(code_of(ConsultarNumeroSessao(7, kCode, 4)), "06000");
  }
  // Removing the column turns the file into one from before the order was kept. The block above
  // has ended, so no simulator has the database open at this point.
  ASSERT_TRUE(sql(db, "ALTER TABLE replies DROP COLUMN seq"));
  Rig rig;
  ASSERT_TRUE(rig.sim().use_state_file(db, error)) << error;
  EXPECT_EQ(code_of(ConsultarNumeroSessao(8, kCode, 4)), "06000");
  // The store is still full, so this sale pushes one reply out. With no order in the file the
  // session numbers decide, and 2 is lower than 4 and the 800000s.
  sell(9);
  EXPECT_EQ(code_of(ConsultarNumeroSessao(10, kCode, 2)), "11003") << "all of the same age: the lowest number goes";
  EXPECT_EQ(code_of(ConsultarNumeroSessao(11, kCode, 9)), "06000");
}

TEST(StateFile, AFileThatIsNotAStateFileIsRefusedAndLeftAsItIs) {
  ScratchDir dir;
  std::string error;
  // A genuine state file to damage.
  const std::string good = dir.file("good.db");
  {
    satsim::Simulator sim;
    ASSERT_TRUE(sim.use_state_file(good, error)) << error;
    // The 2000 log lines make the database large enough to have pages beyond the first two, which
    // the damaged case needs. log_total is raised by the same amount so that it stays in step with
    // the log.
    sim.update_state([](satsim::DeviceState& s) {
      for (int i = 0; i < 2000; ++i)
        s.log.push_back("20261222101500|SAT|info|linha de enchimento " + std::to_string(i));
      s.log_total += 2000;
    });
  }
  // Read after the block has destroyed the simulator, so that the bytes are those of a finished
  // file.
  const std::string state = read_file(good);
  // The damage starts at byte 4196. A smaller file would leave that case with little or nothing to
  // overwrite.
  ASSERT_GT(state.size(), 8192u);

  // make writes the file to be refused at the given path and returns false if it could not; why is
  // the part of the error that names the reason.
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"text",
       [](const std::string& p) {
         write_file(p, std::string(3000, 'x') + "\n");
         return true;
       },
       "não é um arquivo de estado do satlink-sim (nem um banco SQLite)"},
      {"another program's database",
       [](const std::string& p) { return sql(p, "CREATE TABLE vendas(id INTEGER); INSERT INTO vendas VALUES(1);"); },
       "não é um arquivo de estado do satlink-sim (um banco SQLite de outro programa)"},
      {"a later schema",
       [&](const std::string& p) {
         write_file(p, state);
         // Apart from this number the file is a genuine state file, so the schema version is the
         // one thing left to refuse it for. The message must repeat the 9.
         return sql(p, "PRAGMA user_version = 9;");
       },
       "versão desconhecida de arquivo de estado: 9"},
      {"a damaged page",
       [&](const std::string& p) {
         // Works on a copy, because state is captured by reference and shared with the other case
         // that writes it.
         std::string damaged = state;
         // The first 4096 bytes stay intact, so the file still begins as a valid state file. From
         // byte 4196 on each seventh byte is overwritten, which has to be noticed by looking
         // beyond the header.
         for (std::size_t i = 4096 + 100; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(0xA5);
         write_file(p, damaged);
         return true;
       },
       "arquivo danificado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the index of the case, from 0.db to 3.db. The end of the test relies
    // on this: 1.db is the database of another program, so reordering the cases means changing
    // that name too.
    const std::string path = dir.file(std::to_string(&c - cases) + ".db");
    ASSERT_TRUE(c.make(path));
    // Taken after make and before the simulator sees the file, so that any difference later comes
    // from the refused opening.
    const FileSnapshot before = snapshot(path);
    satsim::Simulator sim;
    error.clear();
    EXPECT_FALSE(sim.use_state_file(path, error));
    EXPECT_NE(error.find(path + ": recusado, deixado como está: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_TRUE(same(before, snapshot(path)));
    // The refused file must not have reached the simulator's memory either: its state is still
    // that of a unit not activated. The lock is held to the end of the loop body.
    std::lock_guard lock(sim.state_mutex());
    EXPECT_FALSE(sim.state().activated);
  }

  // The executable says so and stops.
  if (!testsupport::have_program("satlink-sim")) GTEST_SKIP() << "satlink-sim is not built here";
  const std::string foreign = dir.file("1.db");  // another program's database
  const FileSnapshot before = snapshot(foreign);
  std::string out;
  // The quotes are for the shell that run uses. Exit status 1 stands for a start that was refused.
  EXPECT_EQ(run("--quiet --state '" + foreign + "'", out), 1);
  // The whole output is compared, so with --quiet nothing but this one message may appear on
  // either stream.
  EXPECT_EQ(out, "satlink-sim: --state: " + foreign +
                     ": recusado, deixado como está: não é um arquivo de estado do satlink-sim (um banco SQLite de "
                     "outro programa)\n");
  EXPECT_TRUE(same(before, snapshot(foreign)));
}

// ---- Live control ------------------------------------------------------------

struct Control {
  // Holds a reference to the simulator, so a Control is declared after its Rig and is destroyed
  // before it.
  explicit Control(satsim::Simulator& sim) : server(sim) {
    std::string error;
    // Port 0 lets the system choose a free port. The client can therefore be made only after
    // start, when port() tells which one it was.
    EXPECT_TRUE(server.start(0, error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
  }
  // Status and body of a POST with a JSON body.
  std::pair<int, std::string> post(const std::string& path, const std::string& json = "{}",
                                   const char* type = "application/json") {
    auto r = client->Post(path, json, type);
    // -1 stands for no HTTP answer at all, so a broken connection cannot be mistaken for a status
    // the test expects.
    return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
  }
  satsim::ControlServer server;
  std::unique_ptr<httplib::Client> client;
};

TEST(Control, AFaultForTheNextRequestOnlyAffectsJustThatOne) {
  Rig rig;
  Control control(rig.sim());
  ASSERT_EQ(control.post("/api/fault", R"({"fault":"busy","next":1})").first, 200);
  // The busy code is the command's own prefix 08 followed by 098. The rule is used up by this
  // request, so the two after it get the normal answer.
  EXPECT_EQ(std::string(ConsultarSAT(1)), "000001|08098|SAT em processamento. Tente novamente.||");
  EXPECT_EQ(code_of(ConsultarSAT(2)), "08000");
  EXPECT_EQ(code_of(ConsultarSAT(3)), "08000");

  // One command only, until cleared.
  ASSERT_EQ(control.post("/api/fault", R"({"fault":"busy","command":"ConsultarStatusOperacional"})").first, 200);
  // A rule bound to one command lets others pass, and since it has no count the two status queries
  // below both meet it.
  EXPECT_EQ(code_of(ConsultarSAT(4)), "08000");
  EXPECT_EQ(code_of(ConsultarStatusOperacional(5, kCode)), "10098");
  EXPECT_EQ(code_of(ConsultarStatusOperacional(6, kCode)), "10098");
  auto state = control.client->Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find(R"("command":"ConsultarStatusOperacional")"), std::string::npos) << state->body;
  ASSERT_EQ(control.post("/api/fault/clear").first, 200);
  // With the rule gone the query reaches the unit, which this test never activated, hence 10001.
  // The busy answers before came without that check showing.
  EXPECT_EQ(code_of(ConsultarStatusOperacional(7, kCode)), "10001");

  // What is refused changes nothing.
  struct Refused {
    std::string path, body, type;
    int status;
  };
  // Each row fails for a different reason: unknown fault, command or state, a negative count, a
  // form instead of JSON, JSON that is no object, an unreadable time, and a replug with nothing
  // unplugged.
  const Refused refused[] = {
      {"/api/fault", R"({"fault":"nonsense"})", "application/json", 400},
      {"/api/fault", R"({"fault":"busy","command":"ConsultaSAT"})", "application/json", 400},
      {"/api/condition", R"({"state":"quebrado"})", "application/json", 400},
      {"/api/fault", R"({"fault":"busy","next":-1})", "application/json", 400},
      {"/api/fault", "fault=busy", "application/x-www-form-urlencoded", 415},
      {"/api/fault", "[1]", "application/json", 400},
      {"/api/clock", R"({"at":"amanhã"})", "application/json", 400},
      {"/api/replug", "{}", "application/json", 400},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path + " " + r.body);
    EXPECT_EQ(control.post(r.path, r.body, r.type.c_str()).first, r.status);
  }
  // The rule was cleared before the refused requests, so None shows that none of them was applied
  // in part.
  EXPECT_EQ(rig.sim().fault_rule().fault, satsim::Fault::None);
  EXPECT_EQ(code_of(ConsultarSAT(8)), "08000");
  // A name it does not know is answered with the ones it does.
  const auto typo = control.post("/api/fault", R"({"fault":"busy","command":"ConsultaSAT"})").second;
  EXPECT_NE(typo.find("comando desconhecido 'ConsultaSAT'; os conhecidos: AtivarSAT, "), std::string::npos) << typo;
  EXPECT_NE(typo.find("ConsultarSAT"), std::string::npos) << typo;
}

// The unit's state set over the control address: the application meets it,
// the status page shows it.
TEST(Control, TheUnitsStateAsTheApplicationMeetsIt) {
  Rig rig;
  Control control(rig.sim());
  activate();
  ASSERT_EQ(control.post("/api/condition", R"({"state":"blocked-authority"})").first, 200);
  // The unit is activated and the code is right, so the refusal can come only from the condition
  // set just before.
  EXPECT_EQ(code_of(EnviarDadosVenda(2, kCode, testsupport::shop_sale().c_str())), "06007");
  auto state = control.client->Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find(R"("condition":"blocked-authority")"), std::string::npos) << state->body;
  // The state also lists the conditions that exist, each with name and description. The match is
  // on raw text, so it depends on the order of the keys and on there being no spaces between them.
  EXPECT_NE(state->body.find(
                R"({"description":"bloqueado pela SEFAZ: não emite nem cancela","name":"blocked-authority"})"),
            std::string::npos);
  ASSERT_EQ(control.post("/api/condition", R"({"state":"normal"})").first, 200);
  // The same sale goes through again, so the condition leaves nothing behind once it is taken
  // back.
  EXPECT_EQ(code_of(EnviarDadosVenda(3, kCode, testsupport::shop_sale().c_str())), "06000");
}

TEST(Control, ClockMovedPastTheWindowRefusesTheCancellation) {
  Rig rig;
  Control control(rig.sim());
  activate();
  const std::string key = sell(2);
  // The window is 30 minutes, or 1800 seconds. 1860 moves the unit's clock one minute past it,
  // with no waiting in the test.
  ASSERT_EQ(control.post("/api/clock", R"({"add":1860})").first, 200);  // 31 minutes
  const auto late = fields(CancelarUltimaVenda(3, kCode, key.c_str(), testsupport::shop_cancellation(key).c_str()));
  ASSERT_GT(late.size(), 4u);
  EXPECT_EQ(late[1], "07007");
  EXPECT_EQ(late[2], "1210");
  EXPECT_NE(late[3].find("CF-e de cancelamento é maior que 30 minutos"), std::string::npos) << late[3];
  // Back to the system's clock the sale is within its window again.
  ASSERT_EQ(control.post("/api/clock", R"({"reset":true})").first, 200);
  // The refused attempt must not have used up the sale: with the offset gone the same cancellation
  // is accepted.
  EXPECT_EQ(code_of(CancelarUltimaVenda(4, kCode, key.c_str(), testsupport::shop_cancellation(key).c_str())), "07000");
}

// The unit's clock put back behind its last sale: sales are refused (1258)
// until the clock is right again.
TEST(Control, ClockPutBackBehindTheLastSaleRefusesSales) {
  Rig rig;
  Control control(rig.sim());
  activate();
  sell(2);
  // The sale was made moments ago, so two minutes back puts the unit's clock clearly before it.
  ASSERT_EQ(control.post("/api/clock", R"({"add":-120})").first, 200);
  const auto refused = fields(EnviarDadosVenda(3, kCode, testsupport::shop_sale().c_str()));
  ASSERT_GT(refused.size(), 3u);
  EXPECT_EQ(refused[1], "06010");
  EXPECT_EQ(refused[2], "1258");
  EXPECT_NE(refused[3].find("Data/hora inválida; problemas com o relógio interno do SAT-CF-e"), std::string::npos)
      << refused[3];
  ASSERT_EQ(control.post("/api/clock", R"({"reset":true})").first, 200);
  EXPECT_EQ(code_of(EnviarDadosVenda(4, kCode, testsupport::shop_sale().c_str())), "06000");
}

// The library finds the line again behind the same link after an unplug, as
// it finds a real unit behind its node, without being loaded again.
TEST(Control, UnplugAndReplugBehindTheLinkTheLibraryRecovers) {
  NEED_FAKE_DEV();
  // Both modes are run because the library may hold the port open between commands or open it for
  // each one, and either way it has to cope with the old line vanishing.
  for (bool keep_open : {false, true}) {
    SCOPED_TRACE(keep_open ? "keep-open 1" : "keep-open 0");
    testsupport::FakeDevTree dev;
    RigOptions o;
    o.port = "ttySIM0";
    o.keep_open = keep_open;
    // Loading is put off until the fake device tree is entered and the link exists; DLLloadConfig
    // below then finds the port in place.
    o.load = false;
    Rig rig(o);
    ASSERT_TRUE(dev.enter()) << dev.error();
    std::string error;
    ASSERT_TRUE(rig.sim().set_link("/dev/ttySIM0", error)) << error;
    DLLloadConfig();
    EXPECT_EQ(code_of(ConsultarSAT(1)), "08000");

    ASSERT_TRUE(rig.sim().unplug());
    struct stat st {};
    // lstat looks at the link itself. stat would also fail on a link left behind that points
    // nowhere, and so would not show whether it was removed.
    EXPECT_NE(lstat("/dev/ttySIM0", &st), 0) << "no link while unplugged";
    EXPECT_EQ(fields(ConsultarSAT(2)).size(), 1u) << "an error text, no reply";
    ASSERT_TRUE(rig.sim().replug());
    char target[64] = {};
    // readlink adds no terminator. The array is zeroed and one byte is held back, so target is a
    // proper string whatever the length.
    ASSERT_GT(readlink("/dev/ttySIM0", target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), rig.sim().slave_path());
    EXPECT_EQ(code_of(ConsultarSAT(3)), "08000");
    // A second exchange shows that the line found again stays usable, beyond the one request that
    // recovered it.
    EXPECT_EQ(code_of(ConsultarSAT(4)), "08000");
    // The library still names the link it was configured with, not the terminal behind it, which
    // replug may have changed.
    EXPECT_STREQ(GetPortaSAT(), "ttySIM0");
    // The load was made by hand in this turn, so it is undone by hand before the next turn uses
    // the other mode.
    DLLFree();
  }
}

// ---- Documents and the settings file ---------------------------------------------

TEST(Documents, OneFilePerIssuedDocumentHoldingTheDocumentTheReplyCarried) {
  Rig rig;
  const std::string dir = rig.dir().file("cfe");
  std::string error;
  ASSERT_TRUE(rig.sim().set_documents_dir(dir, error)) << error;
  activate();
  const std::string key = sell(2);
  // Has to be taken before the next command, since Base64ToAscii decodes the latest reply.
  const std::string sale_doc = Base64ToAscii();
  ASSERT_NE(sale_doc.find("<infCFe Id=\"" + key + "\""), std::string::npos) << sale_doc.substr(0, 200);
  EXPECT_EQ(code_of(EnviarDadosVenda(3, kCode, "<CFe/>")), "06010");  // refused: no document
  const auto cancel = fields(CancelarUltimaVenda(4, kCode, key.c_str(), testsupport::shop_cancellation(key).c_str()));
  ASSERT_GT(cancel.size(), 8u);
  ASSERT_EQ(cancel[1], "07000");
  const std::string cancel_doc = Base64ToAscii();

  std::set<std::string> names;
  // If the directory cannot be opened, names stays empty and the comparison below fails, so no
  // separate check is needed.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  // Comparing whole sets also proves the negative: the refused sale of session 3 left no file. The
  // cancellation is a document with a key of its own, found in field 8 like that of a sale.
  EXPECT_EQ(names, (std::set<std::string>{key + ".xml", cancel[8] + ".xml"}));
  EXPECT_EQ(read_file(dir + "/" + key + ".xml"), sale_doc);
  EXPECT_EQ(read_file(dir + "/" + cancel[8] + ".xml"), cancel_doc);
}

TEST(IniFile, OnlyThePortLineOfTheDeviceSectionChanges) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string before;  // "-" for no file
    std::string after;
  };
  // Together these fix where a missing line goes: after the last setting of [DEVICE] and before
  // the blank line that ends it, or in a new section at the end of the file. Line ends follow
  // those already used, and a commented-out PORT is left alone.
  const Case cases[] = {
      {"the usual file", "[DEBUG]\nLOG_ENABLE = 1\n\n[DEVICE]\nPORT = pts/9\nKEEP_OPEN = 1\n",
       "[DEBUG]\nLOG_ENABLE = 1\n\n[DEVICE]\nPORT = pts/3\nKEEP_OPEN = 1\n"},
      {"spelling and indentation kept", "[device]\n  port=ttyACM0\n; PORT = old\n",
       "[device]\n  port=pts/3\n; PORT = old\n"},
      {"PORT of another section", "[OTHER]\nPORT = x\n[DEVICE]\nKEEP_OPEN = 0\n\n[TIMEOUT]\nConsultarSAT = 5\n",
       "[OTHER]\nPORT = x\n[DEVICE]\nKEEP_OPEN = 0\nPORT = pts/3\n\n[TIMEOUT]\nConsultarSAT = 5\n"},
      {"no device section", "[DEBUG]\nLOG_LEVEL = 2\n", "[DEBUG]\nLOG_LEVEL = 2\n\n[DEVICE]\nPORT = pts/3\n"},
      {"line ends of another system", "[DEVICE]\r\nPORT = AUTO\r\n", "[DEVICE]\r\nPORT = pts/3\r\n"},
      {"no file", "-", "[DEVICE]\nPORT = pts/3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name + ".ini");
    // The "-" leaves the path without a file, which is a different case from an empty one.
    if (c.before != "-") write_file(path, c.before);
    std::string error;
    ASSERT_TRUE(satsim::write_ini_port(path, "pts/3", error)) << error;
    EXPECT_EQ(read_file(path), c.after);
  }
}

// ---- The executable, as its manual page shows it -------------------------------------

int free_port() {
  // Finds a port by letting the system assign one and reading it back; -1 if that fails. The
  // socket is closed before returning so that the simulator can bind the number itself.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The executable, its standard output read line by line.
class Running : public testsupport::Process {
 public:
  explicit Running(std::vector<std::string> args)
      : Process(testsupport::program_argv("satlink-sim", std::move(args))) {}
};

std::string link_target(const std::string& link) {
  // The buffer is zeroed and its last byte kept back, because readlink writes no terminator. A
  // path that is missing or is no link gives an empty string, which the tests read as "no link".
  char buf[128] = {};
  return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

TEST(Executable, StartedOnceWithStateLinkSettingsAndControl) {
  if (!testsupport::have_program("satlink-sim")) GTEST_SKIP() << "satlink-sim is not built here";
  ScratchDir dir;
  const std::string db = dir.file("sat.db"), link = dir.file("sat-port"), ini = dir.file("sattervo.ini");
  // The port starts as AUTO with other settings around it, so the later comparison shows both the
  // replacement and that the rest was left alone.
  write_file(ini, "[DEBUG]\nLOG_ENABLE = 0\n[DEVICE]\nPORT = AUTO\nKEEP_OPEN = 0\n");
  const int port = free_port();
  ASSERT_GT(port, 0);
  // The simulator is given an address and a port, while ctl below gets by with the port alone.
  // Both must use the same number.
  const std::string control = "--control=127.0.0.1:" + std::to_string(port);
  const std::string ctl = "ctl --control " + std::to_string(port) + " ";
  std::string out;
  {
    Running sim({"--quiet", "--state", db, "--link", link, "--ini", ini, control});
    // The terminal's name comes first on standard output, on a line of its own, even with --quiet.
    const std::string first = sim.line();
    ASSERT_EQ(first.rfind("pts/", 0), 0u) << first;
    // The second line says that the simulator is ready. The link and the settings file are checked
    // straight after it, so they must be in place by the time it is printed.
    EXPECT_EQ(sim.line(), "pronto porta=" + first + " dispositivo=/dev/" + first +
                              " controle=127.0.0.1:" + std::to_string(port) + " link=" + link + " ini=" + ini +
                              " estado=" + db + " pid=" + std::to_string(sim.pid()));
    EXPECT_EQ(link_target(link), "/dev/" + first);
    EXPECT_EQ(read_file(ini), "[DEBUG]\nLOG_ENABLE = 0\n[DEVICE]\nPORT = " + first + "\nKEEP_OPEN = 0\n");

    EXPECT_EQ(run(ctl + "unplug", out), 0) << out;
    EXPECT_EQ(link_target(link), "");
    // Unplugging twice is refused with 1. The exit codes checked here differ by cause: 2 for an
    // argument that is not known, 3 when no simulator answers.
    EXPECT_EQ(run(ctl + "unplug", out), 1) << out;
    EXPECT_EQ(run(ctl + "replug", out), 0) << out;
    // Replugging prints the terminal's name again as a new line. It may differ from the first, so
    // the link and the settings file are compared with this one.
    const std::string second = sim.line();
    ASSERT_EQ(second.rfind("pts/", 0), 0u) << second;
    EXPECT_EQ(link_target(link), "/dev/" + second);
    EXPECT_NE(read_file(ini).find("PORT = " + second + "\n"), std::string::npos);

    EXPECT_EQ(run(ctl + "block", out), 0) << out;
    EXPECT_EQ(out.rfind("porta /dev/" + second + "; falha none; relógio ", 0), 0u) << out;
    EXPECT_NE(out.find(" (deslocamento 0 s); bloqueado; estado normal\n"), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "fault busy --next 2 --command ConsultarSAT", out), 0) << out;
    EXPECT_NE(out.find("falha busy, próximas 2, só ConsultarSAT"), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "fault nonsense", out), 2) << out;
    EXPECT_NE(out.find("falha desconhecida 'nonsense'; as conhecidas: none, delay, "), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "fault busy --command ConsultaSAT", out), 2) << out;
    EXPECT_NE(out.find("comando desconhecido 'ConsultaSAT'; os conhecidos: "), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "state ceased", out), 0) << out;
    EXPECT_NE(out.find("; estado ceased\n"), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "state quebrado", out), 2) << out;
    EXPECT_NE(out.find("estado desconhecido 'quebrado'; os conhecidos: normal, blocked-authority, "), std::string::npos)
        << out;
    // Takes back ceased, so that what remains for the restart below is the block and the clock
    // offset.
    EXPECT_EQ(run(ctl + "state normal", out), 0) << out;
    EXPECT_EQ(run(ctl + "clock +31m", out), 0) << out;
    EXPECT_NE(out.find("(deslocamento 1860 s)"), std::string::npos) << out;
    // A plain clock argument adds to the offset: 1860 - 3600 = -1740. The "--" keeps -1h from
    // being read as an option.
    EXPECT_EQ(run(ctl + "clock -- -1h", out), 0) << out;
    EXPECT_NE(out.find("(deslocamento -1740 s)"), std::string::npos) << out;
    // --offset sets the value instead of adding to it: the result is 7200, not -1740 + 7200 =
    // 5460.
    EXPECT_EQ(run(ctl + "clock --offset=+2h", out), 0) << out;
    EXPECT_NE(out.find("(deslocamento 7200 s)"), std::string::npos) << out;
    EXPECT_EQ(run(ctl + "clock --offset=-29m", out), 0) << out;
    EXPECT_NE(out.find("(deslocamento -1740 s)"), std::string::npos) << out;
    // The simulator has to end in order before the checks that follow, which look at what it
    // leaves behind.
    EXPECT_EQ(sim.stop(), 0);
  }
  EXPECT_EQ(link_target(link), "") << "the link goes with the simulator";
  EXPECT_EQ(run(ctl + "state", out), 3) << out;

  // Started again on the same file: still blocked, the clock still moved.
  Running again({"--quiet", "--state", db, "--link", link, control});
  ASSERT_EQ(again.line().rfind("pts/", 0), 0u);
  ASSERT_EQ(again.line().rfind("pronto porta=pts/", 0), 0u);
  // Without a further argument, state prints the unit's state as JSON, unlike the one-line summary
  // that the changing commands give.
  EXPECT_EQ(run(ctl + "state", out), 0) << out;
  EXPECT_NE(out.find("\"blocked\": true"), std::string::npos) << out;
  // The offset is stored, not the time, so the moved clock goes on running from where the first
  // run left it.
  EXPECT_NE(out.find("\"offset\": -1740"), std::string::npos) << out;
}

}  // namespace
