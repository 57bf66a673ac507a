// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// Every fault mode of the simulated device against every device command:
// each cell checks the exact text the application gets (the device model's
// own answer to the request, as the library hands it on, or the timeout
// text), that the command ends within its bound, and that the next command
// works. Cells run as processes of their own, in parallel; each records its
// outcome, and a summary (run after them all) prints one line.
//
// The faults come from the simulator's fault table, each with the trials it
// lists there. Trials that make a command wait out its timeout run against
// the command with the shortest timeout in every build (instantiation
// WaitsOut) and against the other commands whose timeouts are short enough
// to wait out here (kLongestWaitS) under the CTest label "long", which one
// build runs (WaitsOutEveryCommand): the settings can lengthen a timeout but
// never shorten it below its default.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "satlink.h"
#include "satlink_catalogue.h"
#include "satsim/device.h"
#include "satsim/simulator.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Fault;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "12345678";
constexpr const char* kTimeoutText = "Timeout durante a comunicação com o SAT.";
constexpr int kSession = 4242;
constexpr int kNextSession = 4343;
constexpr int kStoredSession = 777;  // answered before the cell, for ConsultarNumeroSessao
constexpr int kLongestWaitS = 25;

// ---- Commands -------------------------------------------------------------

struct Prepared {
  std::string key;  // access key of the sale issued before the cell
};

struct DeviceCommand {
  const char* name;
  std::function<const char*(int, const Prepared&)> call;
};

const satlink_command& entry(const DeviceCommand& c) {
  for (const auto& e : satlink_commands)
    if (std::string_view(e.function) == c.name) return e;
  ADD_FAILURE() << c.name << " is not in the catalogue";
  return satlink_commands[0];
}
// Its default timeout, the shortest the settings allow.
int timeout_s(const DeviceCommand& c) { return entry(c).default_timeout; }
// The device's name for it.
const char* device_name(const DeviceCommand& c) { return entry(c).request; }

const std::vector<DeviceCommand>& commands() {
  static const std::string sale = testsupport::shop_sale();
  static const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  static const std::string network =
      "<?xml version=\"1.0\"?><config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>";
  static const std::vector<DeviceCommand> all = {
      {"ConsultarSAT", [](int s, const Prepared&) { return ConsultarSAT(s); }},
      {"AtivarSAT", [](int s, const Prepared&) { return AtivarSAT(s, 1, kCode, testsupport::kShopCnpj, 35); }},
      {"TesteFimAFim", [](int s, const Prepared&) { return TesteFimAFim(s, kCode, sale.c_str()); }},
      {"ConsultarStatusOperacional", [](int s, const Prepared&) { return ConsultarStatusOperacional(s, kCode); }},
      {"ConfigurarInterfaceDeRede",
       [](int s, const Prepared&) { return ConfigurarInterfaceDeRede(s, kCode, network.c_str()); }},
      {"ConsultarNumeroSessao", [](int s, const Prepared&) { return ConsultarNumeroSessao(s, kCode, kStoredSession); }},
      {"AssociarAssinatura",
       [](int s, const Prepared&) {
         return AssociarAssinatura(s, kCode, "1671611400017261099008000141", "c2lnbmF0dXJl");
       }},
      {"AtualizarSoftwareSAT", [](int s, const Prepared&) { return AtualizarSoftwareSAT(s, kCode); }},
      {"BloquearSAT", [](int s, const Prepared&) { return BloquearSAT(s, kCode); }},
      {"DesbloquearSAT", [](int s, const Prepared&) { return DesbloquearSAT(s, kCode); }},
      {"TrocarCodigoDeAtivacao",
       [](int s, const Prepared&) { return TrocarCodigoDeAtivacao(s, kCode, 1, "87654321", "87654321"); }},
      {"ComunicarCertificadoICPBRASIL",
       [](int s, const Prepared&) { return ComunicarCertificadoICPBRASIL(s, kCode, cert.c_str()); }},
      {"ConsultarUltimaSessaoFiscal", [](int s, const Prepared&) { return ConsultarUltimaSessaoFiscal(s, kCode); }},
      {"EnviarDadosVenda", [](int s, const Prepared&) { return EnviarDadosVenda(s, kCode, sale.c_str()); }},
      {"CancelarUltimaVenda",
       [](int s, const Prepared& p) {
         static std::string cancellation;
         cancellation = testsupport::shop_cancellation(p.key);
         return CancelarUltimaVenda(s, kCode, p.key.c_str(), cancellation.c_str());
       }},
      {"ExtrairLogs", [](int s, const Prepared&) { return ExtrairLogs(s, kCode); }},
  };
  return all;
}

// ---- Faults ----------------------------------------------------------------
// Every trial of every fault of the simulator's table.

using satsim::FaultTrial;
using satsim::Seen;

struct FaultRow {
  Fault fault;
  const FaultTrial* trial;
};

const std::vector<FaultRow>& faults() {
  static const std::vector<FaultRow> all = [] {
    std::vector<FaultRow> out;
    for (const auto& f : satsim::fault_catalogue())
      for (const auto& t : f.trials)
        if (!t.name.empty()) out.push_back({f.fault, &t});
    return out;
  }();
  return all;
}

// ---- What the application should get ---------------------------------------

std::string text_of(const satsim::Bytes& b) {
  const std::string s(b.begin(), b.end());
  return s.substr(0, s.find('\0'));  // the application sees a C text
}

std::string field(const std::string& reply, int n) { return testsupport::reply_field(reply, n); }

// The reply as the library hands it on: a sale keeps its first six fields
// unless accepted, when the compressed rest is replaced by its plain text.
std::string as_returned(const char* command, const satsim::ModelReply& m) {
  const std::string wire = text_of(m.wire);
  if (std::string(command) != "EnviarDadosVenda") return wire;
  if (field(wire, 2) == "06000") return m.text;
  std::size_t at = 0;
  for (int i = 0; i < 6 && at != std::string::npos; ++i) at = wire.find('|', at == 0 ? 0 : at + 1);
  return at == std::string::npos ? wire : wire.substr(0, at);
}

// Runs `call` and gives the text the device model says it should return:
// the model answers the request the simulator received, on a copy of the
// state as it was before the call.
struct Observed {
  std::string got;
  std::string expected;  // the model's answer as returned, or its busy reply
  std::string busy;
  double seconds = 0;
  std::string cause;         // the library's own account of the call
  int code = 0;              // ... its code
  int sent = 0;              // ... and whether the request was on the line
  std::size_t requests = 0;  // what the device received meanwhile
};

Observed observe(Rig& rig, const char* command, const std::function<const char*()>& call) {
  satsim::DeviceState before;
  {
    std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
    before = rig.sim().state();
  }
  rig.sim().clear_requests();
  const auto start = Clock::now();
  const char* got = call();
  Observed o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.got = got ? got : "(null)";
  const char* why = nullptr;
  int sent = 0;
  const int code = satlink_last_error(&why, &sent);
  o.cause = std::to_string(code) + " " + (why ? why : "") + (sent ? " (enviado)" : "");
  o.code = code;
  o.sent = sent;
  const auto requests = rig.sim().requests();
  o.requests = requests.size();
  if (!requests.empty()) {
    o.expected = as_returned(command, satsim::answer(before, requests.front()));
    satsim::ModelReply busy;
    const std::string b = satsim::busy_reply(requests.front());
    busy.wire.assign(b.begin(), b.end());
    o.busy = as_returned(command, busy);
  }
  return o;
}

// ---- Outcomes of the cells ---------------------------------------------------

std::string results_dir() { return FAULT_MATRIX_RESULTS; }

void record(const std::string& cell, bool wrong, bool over_time) {
  mkdir(results_dir().c_str(), 0755);
  std::ofstream(results_dir() + "/" + cell) << (wrong ? 1 : 0) << " " << (over_time ? 1 : 0) << "\n";
}

// ---- The cells ---------------------------------------------------------------

struct Cell {
  const DeviceCommand* command;
  const FaultRow* fault;
};

std::string cell_name(const Cell& c) { return std::string(c.fault->trial->name) + "_" + c.command->name; }
void PrintTo(const Cell& c, std::ostream* os) { *os << cell_name(c); }

// The command whose timeout is the shortest: every build waits it out.
const DeviceCommand& quickest() {
  return *std::min_element(commands().begin(), commands().end(),
                           [](const auto& a, const auto& b) { return timeout_s(a) < timeout_s(b); });
}

enum class Which { Prompt, WaitsOut, WaitsOutEveryCommand };

std::vector<Cell> cells(Which which) {
  std::vector<Cell> out;
  for (const auto& f : faults())
    for (const auto& c : commands()) {
      const bool waits = f.trial->waits_out;
      const bool take = which == Which::Prompt     ? !waits
                        : which == Which::WaitsOut ? waits && &c == &quickest()
                                                   : waits && &c != &quickest() && timeout_s(c) <= kLongestWaitS;
      if (take) out.push_back({&c, &f});
    }
  return out;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, ExactTextInTimeAndTheNextCommandWorks) {
  const DeviceCommand& command = *GetParam().command;
  const FaultTrial& row = *GetParam().fault->trial;
  RigOptions options;
  options.port = "API";  // a hung-up line comes back under another name
  Rig rig(options);
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  {
    std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
    auto& s = rig.sim().state();
    s.activated = true;
    s.activation_code = kCode;
    s.cnpj = testsupport::kShopCnpj;
    s.clock = [] { return std::time_t{1766400000}; };
  }
  // What some commands are about: a stored reply, a sale to cancel.
  ASSERT_EQ(field(ConsultarSAT(kStoredSession), 2), "08000");
  Prepared prepared;
  if (std::string(command.name) == "CancelarUltimaVenda") {
    ASSERT_EQ(field(EnviarDadosVenda(1, kCode, testsupport::shop_sale().c_str()), 2), "06000");
    std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
    prepared.key = rig.sim().state().sales.back().key;
  }

  if (row.same_session_before) {
    const bool query = std::string(command.name) == "ConsultarSAT";
    const char* before = query ? ConsultarStatusOperacional(kSession, kCode) : ConsultarSAT(kSession);
    ASSERT_EQ(field(before, 2), query ? "10000" : "08000") << before;
  }
  const int ms = row.ms == satsim::kPastTimeout ? timeout_s(command) * 1000 + 500 : row.ms;
  rig.sim().set_fault_rule({GetParam().fault->fault, ms, row.interval_ms, 1, device_name(command)});
  const Observed o = observe(rig, command.name, [&] { return command.call(kSession, prepared); });

  std::string expected = row.seen == Seen::Reply ? o.expected : row.seen == Seen::Busy ? o.busy : kTimeoutText;
  const double bound = (row.waits_out ? timeout_s(command) : 0) + row.bound_ms / 1000.0;
  const bool wrong = o.got != expected || expected.empty();
  const bool over_time = o.seconds > bound;
  record(cell_name(GetParam()), wrong, over_time);
  EXPECT_FALSE(expected.empty()) << "the simulator received no request";
  EXPECT_EQ(o.got, expected) << "library: " << o.cause << "; requests received: " << o.requests;
  EXPECT_LE(o.seconds, bound);
  // A command that got no reply says why, and that the request went out.
  EXPECT_EQ(o.code != SATLINK_OK, row.seen == Seen::NoReply) << o.cause;
  EXPECT_EQ(o.sent, row.seen == Seen::NoReply ? 1 : 0) << o.cause;

  // The line is sane again once the fault's traffic is over: a hung-up line
  // is reopened (and named again, as an application would), whatever the
  // device still sends after the deadline arrives before the next request.
  if (rig.sim().hung_up()) {
    ASSERT_TRUE(rig.sim().reopen());
    ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  }
  if (row.waits_out && ms > 0)
    std::this_thread::sleep_for(
        std::chrono::milliseconds(ms + 500) -
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o.seconds)));
  const Observed next = observe(rig, "ConsultarSAT", [] { return ConsultarSAT(kNextSession); });
  EXPECT_EQ(next.got, next.expected) << "the command after the fault";
  EXPECT_EQ(field(next.got, 2), "08000");
  EXPECT_LE(next.seconds, 1.0);
}

auto name_of(const ::testing::TestParamInfo<Cell>& param_info) { return cell_name(param_info.param); }
INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(cells(Which::Prompt)), name_of);
INSTANTIATE_TEST_SUITE_P(WaitsOut, FaultMatrix, ::testing::ValuesIn(cells(Which::WaitsOut)), name_of);
INSTANTIATE_TEST_SUITE_P(WaitsOutEveryCommand, FaultMatrix, ::testing::ValuesIn(cells(Which::WaitsOutEveryCommand)),
                         name_of);

// Run after every cell (a fixture of the build): one line over all of them.
TEST(FaultMatrixSummary, OneLine) {
  int cells_done = 0, wrong = 0, over_time = 0;
  if (DIR* d = opendir(results_dir().c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(results_dir() + "/" + e->d_name);
      int w = 0, o = 0;
      if (!(in >> w >> o)) continue;
      ++cells_done;
      wrong += w;
      over_time += o;
    }
    closedir(d);
  }
  int others = 0;  // the commands besides the quickest whose timeouts are waited out under "long"
  for (const auto& c : commands()) others += &c != &quickest() && timeout_s(c) <= kLongestWaitS ? 1 : 0;
  std::size_t waiting = 0;
  for (const auto& f : faults()) waiting += f.trial->waits_out ? 1 : 0;
  char line[400];
  std::snprintf(line, sizeof line,
                "fault matrix: %zu commands x %zu trials of %zu faults, %d cells run, wrong results %d, over-time "
                "%d (in every build the %zu trials that wait out the timeout run on %s only; with the label "
                "\"long\" also on the %d other commands with timeouts up to %d s)\n",
                commands().size(), faults().size(), satsim::fault_catalogue().size(), cells_done, wrong, over_time,
                waiting, quickest().name, others, kLongestWaitS);
  std::fputs(line, stdout);
  std::ofstream(results_dir() + "/../fault_matrix_summary.txt") << line;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(over_time, 0);
}

}  // namespace
