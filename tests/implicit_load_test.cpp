// SPDX-License-Identifier: LGPL-2.1-or-later
// Applications that never call DLLloadConfig: their first device command or
// port selection call loads the library exactly as DLLloadConfig does, once,
// even when several threads make their first calls at the same moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "satlink.h"
#include "support/encoding.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Step;
using testsupport::base64;
using testsupport::reply_field;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

const std::string kCode = "codigo-da-loja-01";

RigOptions unloaded(bool keep_open) {
  RigOptions o;
  o.load = false;
  o.keep_open = keep_open;
  return o;
}

// The lines of a load with the rig's settings file, in their order: the key
// lines, the version line, and the port opened with keep-open.
std::vector<std::string> load_lines(Rig& rig, bool keep_open) {
  const std::string port = rig.sim().port_name();
  std::vector<std::string> lines = {"debug:log_enable=[1]",
                                    "debug:log_level=[1]",
                                    "debug:log_file=[" + rig.log_path() + "]",
                                    "device:port=[" + port + "]",
                                    std::string("device:keep_open=[") + (keep_open ? "1" : "0") + "]",
                                    std::string("LIB|") + VersaoLib()};
  if (keep_open) lines.push_back("LIB|porta de comunicação (" + port + ") aberta.");
  return lines;
}

// The log lines before the first one that starts with `stop`.
std::vector<std::string> lines_before(const std::vector<std::string>& lines, const std::string& stop) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(stop, 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

int count_lines(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

TEST(ImplicitLoad, AShopsDayWithoutDLLloadConfig) {
  Rig rig(unloaded(/*keep_open=*/true));
  auto& sim = rig.sim();

  const std::string status = ConsultarSAT(101);
  EXPECT_EQ(reply_field(status, 1), "000101");
  EXPECT_EQ(reply_field(status, 2), "08000") << status;
  EXPECT_EQ(lines_before(rig.log_lines(), "AC-SAT|ConsultarSAT:101"), load_lines(rig, true));

  EXPECT_EQ(reply_field(AtivarSAT(102, 1, kCode.c_str(), testsupport::kShopCnpj, 35), 2), "04000");
  const std::string operational = ConsultarStatusOperacional(103, kCode.c_str());
  EXPECT_EQ(reply_field(operational, 2), "10000") << operational;

  const std::string sale = EnviarDadosVenda(104, kCode.c_str(), testsupport::shop_sale().c_str());
  ASSERT_EQ(reply_field(sale, 2), "06000") << sale.substr(0, 300);
  const std::string key = reply_field(sale, 9);
  {
    std::lock_guard lock(sim.state_mutex());
    ASSERT_NE(sim.state().last_sale(), nullptr);
    EXPECT_EQ(key, sim.state().last_sale()->key);
    EXPECT_EQ(Base64ToAscii(), sim.state().last_sale()->xml);
  }

  const std::string cancel =
      CancelarUltimaVenda(105, kCode.c_str(), key.c_str(), testsupport::shop_cancellation(key).c_str());
  ASSERT_EQ(reply_field(cancel, 2), "07000") << cancel.substr(0, 300);
  {
    std::lock_guard lock(sim.state_mutex());
    ASSERT_FALSE(sim.state().cancellations.empty());
    EXPECT_EQ(Base64ToAscii(), sim.state().cancellations.back().xml);
  }

  const std::string logs = ExtrairLogs(106, kCode.c_str());
  ASSERT_EQ(reply_field(logs, 2), "15000") << logs.substr(0, 300);
  EXPECT_EQ(base64(Base64ToAscii()), reply_field(logs, 6));

  // One load for the whole day, and the day's lines behind it.
  const auto lines = rig.log_lines();
  EXPECT_EQ(count_lines(lines, std::string("LIB|") + VersaoLib()), 1);
  EXPECT_TRUE(rig.logged("AC-SAT|EnviarDadosVenda:104 (args=codigoDeAtivacao=" + std::string(kCode.size(), '*') +
                         ", dadosVenda=" + std::to_string(testsupport::shop_sale().size()) + ")"));
  EXPECT_TRUE(rig.logged("SAT-AC|ExtrairLogs:106 mensagem recebida (EEEEE=15000; mensagem=Transferência completa)"));
  DLLFree();
}

TEST(ImplicitLoad, IsTheLoadOfDLLloadConfigAndComesBackAfterDLLFree) {
  Rig rig(unloaded(/*keep_open=*/true));
  ASSERT_STREQ(reply_field(ConsultarSAT(1), 2).c_str(), "08000");
  const auto implicit = lines_before(rig.log_lines(), "AC-SAT|ConsultarSAT:1");
  EXPECT_EQ(implicit, load_lines(rig, true));
  DLLFree();
  EXPECT_EQ(rig.log_lines().back(), "LIB|porta de comunicação (" + rig.sim().port_name() + ") fechada.");

  // Freed: the next call loads again, whatever kind it is.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string first_after_load;  // the call's own first line
  };
  const Case cases[] = {
      {"DeviceCommand", [] { EXPECT_EQ(reply_field(ConsultarSAT(2), 2), "08000"); }, "AC-SAT|ConsultarSAT:2"},
      {"NullArgument", [] { EXPECT_EQ(ExtrairLogs(3, nullptr), nullptr); }, "AC-SAT|ExtrairLogs:3 (arg=NULL)"},
      {"PortInUse", [&] { EXPECT_EQ(std::string(GetPortaSAT()), rig.sim().port_name()); }, ""},
      {"PortMap", [] { EXPECT_NE(GetMapaPortasSAT(), nullptr); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clear_log();
    c.call();
    const auto lines = rig.log_lines();
    EXPECT_EQ(lines_before(lines, "AC-SAT|"), implicit);
    if (!c.first_after_load.empty()) {
      ASSERT_GT(lines.size(), implicit.size());
      EXPECT_EQ(lines[implicit.size()].rfind(c.first_after_load, 0), 0u) << lines[implicit.size()];
    }
    DLLFree();
  }

  // An explicit load writes the same lines.
  rig.clear_log();
  DLLloadConfig();
  EXPECT_EQ(rig.log_lines(), implicit);
  DLLFree();
}

TEST(ImplicitLoad, NamingThePortFirstLoadsTheApiMode) {
  RigOptions o = unloaded(/*keep_open=*/true);
  o.port = "API";
  Rig rig(o);
  // Accepted only in the API mode, which only the load can have set.
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  const auto lines = rig.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], std::string("LIB|") + VersaoLib()) << "the load, without opening a port";
  EXPECT_EQ(lines.back(), "LIB|porta de comunicação (" + rig.sim().port_name() + ") aberta.");
  rig.sim().script({Step::text("4|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(4), "4|08000|ok");
  DLLFree();
}

TEST(ImplicitLoad, FunctionsThatNeedNoLoadTriggerNone) {
  Rig rig(unloaded(/*keep_open=*/false));
  EXPECT_NE(VersaoLib(), nullptr);
  EXPECT_GE(GeraNumeroSessao(), 0);
  EXPECT_EQ(Base64ToAscii(), lastbase64EncData);
  EXPECT_TRUE(rig.log_lines().empty()) << rig.log_lines().front();
  EXPECT_TRUE(rig.sim().requests().empty());
}

TEST(ImplicitLoadThreads, RacingFirstCallsLoadOnceAndSeeAWholeLibrary) {
  Rig rig(unloaded(/*keep_open=*/false));
  const std::string port = rig.sim().port_name();
  constexpr int kThreads = 8, kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    rig.clear_log();
    std::latch start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Half the threads start with a command, half with a question about
        // the port: both must find the settings and the port name in place.
        if (t % 2 == 0) {
          got[t] = reply_field(ConsultarSAT(1000 * round + t), 1);
        } else {
          got[t] = GetPortaSAT();
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      char session[16];
      std::snprintf(session, sizeof session, "%06d", 1000 * round + t);
      EXPECT_EQ(got[t], t % 2 == 0 ? std::string(session) : port) << "thread " << t;
    }
    const auto lines = rig.log_lines();
    EXPECT_EQ(count_lines(lines, std::string("LIB|") + VersaoLib()), 1);
    EXPECT_EQ(lines_before(lines, "AC-SAT|"), load_lines(rig, false));
    DLLFree();
  }
}

}  // namespace
