// SPDX-License-Identifier: LGPL-2.1-or-later
// Port selection: the port map, the recorded port and naming the port in
// the "API" mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "commusb/link.h"
#include "satlink.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

// Settings for the tests that name the port at run time: with PORT set to "API", no port is
// recorded until SetPortaSAT is called.
RigOptions api_mode() {
  RigOptions o;
  o.port = "API";
  return o;
}

// Each row must return -1 and leave no descriptor open. The rows differ in what happens to the
// recorded name: a wrong mode or a null name leaves it as it was, while a port that fails to open
// has already been recorded.
TEST(SetPortaSat, FailureTable) {
  struct Case {
    const char* name;
    const char* port_setting;  // empty: the simulator's fixed port
    bool null_name;
    const char* line;
    bool name_recorded;  // the name given ends up in the record
  } cases[] = {
      {"not API mode", "", false, "LIB|SetPortaSAT configuração da API inválida (PORT diferente de API).", false},
      {"AUTO mode", "AUTO", false, "LIB|SetPortaSAT configuração da API inválida (PORT diferente de API).", false},
      {"null name", "API", true, "SAT-AC|SetPortaSAT parãmetro inválido", false},
      {"cannot open", "API", false, "LIB|SetPortaSAT erro ao abrir a porta serial", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigOptions o;
    o.port = c.port_setting;
    Rig rig(o);
    // Copied before the call, so the old name is still there to compare if SetPortaSAT rewrites
    // the record.
    const std::string before = comm_config.name;
    EXPECT_EQ(SetPortaSAT(c.null_name ? nullptr : "pts/999999"), -1);
    const auto lines = rig.log_lines();
    if (c.name_recorded) {
      // After the fixed line, the path and the system's reason.
      ASSERT_GE(lines.size(), 2u);
      // A failed open logs two lines, so the fixed one is last but one; the size check above keeps
      // the index from wrapping below zero.
      EXPECT_EQ(lines[lines.size() - 2], c.line);
      EXPECT_EQ(lines.back(),
                std::string("LIB|porta de comunicação (/dev/pts/999999): ") + std::strerror(ENOENT) + ".");
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(comm_config.fd, -1);
    EXPECT_EQ(std::string(comm_config.name), c.name_recorded ? "pts/999999" : before);
    if (c.name_recorded) {
      EXPECT_STREQ(GetPortaSAT(), "pts/999999");
      // The command tries the recorded name again, so it fails at the open as well.
      EXPECT_STREQ(ConsultarSAT(1), "Erro ao tentar abrir a porta");
    }
  }
}

TEST(SetPortaSat, ApiModeNeedsANamedPortAndReopensTheSameName) {
  Rig rig(api_mode());
  EXPECT_STREQ(GetPortaSAT(), "Nenhuma porta configurada.\n");
  EXPECT_STREQ(ConsultarSAT(1), "Erro ao tentar abrir a porta");

  const std::string port = rig.sim().port_name();
  ASSERT_EQ(SetPortaSAT(port.c_str()), 0);
  EXPECT_STREQ(GetPortaSAT(), port.c_str());
  // The second descriptor is not compared with this one, as the system may hand out the same
  // number again; the reopening is counted in the log instead.
  const int first_fd = comm_config.fd;
  EXPECT_GE(first_fd, 0);
  // The same name again: closed, then opened afresh.
  ASSERT_EQ(SetPortaSAT(port.c_str()), 0);
  EXPECT_GE(comm_config.fd, 0);
  int opened = 0;
  // Each exact match adds 1. Counted before any command runs, so both openings come from
  // SetPortaSAT: 2.
  for (const auto& l : rig.log_lines()) opened += l == "LIB|porta de comunicação (" + port + ") aberta.";
  EXPECT_EQ(opened, 2);

  rig.sim().script({Step::text("1|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|ok");
  EXPECT_EQ(comm_config.fd, -1) << "keep-open off closes after the command";
  EXPECT_STREQ(GetPortaSAT(), port.c_str()) << "closing keeps the name";
  rig.sim().script({Step::text("1|08000|again")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|again") << "the recorded name is opened again";
}

// The descriptor is still -1, so the name comes from the settings and not from an opening.
TEST(GetPortaSat, FixedModeReportsTheConfiguredNameFromStartUp) {
  Rig rig;
  EXPECT_EQ(comm_config.fd, -1);
  EXPECT_EQ(std::string(GetPortaSAT()), rig.sim().port_name());
}

// Changing the port during a command must neither cut its exchange short nor divert it to the new
// port.
TEST(SetPortaSat, WaitsForARunningExchangeToFinishOnItsOwnPort) {
  Rig rig(api_mode());
  satsim::Simulator other;
  ASSERT_TRUE(other.start());
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);

  // The 1500 ms pause keeps the exchange running while the port is changed.
  rig.sim().script({Step::pause(1500), Step::text("1|08000|first port")});
  std::string reply;
  std::thread command([&] { reply = ConsultarSAT(1); });
  // Without this wait SetPortaSAT could run first, and the command would go to the other
  // simulator.
  ASSERT_TRUE(rig.sim().wait_requests(1, std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SetPortaSAT(other.port_name().c_str()), 0);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  command.join();
  EXPECT_EQ(reply, "1|08000|first port");
  // The bound is below the 1.5 s pause because the clock starts a little after the request has
  // arrived.
  EXPECT_GE(waited, 1.0) << "SetPortaSAT must wait for the exchange";
  EXPECT_STREQ(GetPortaSAT(), other.port_name().c_str());

  other.script({Step::text("2|08000|second port")});
  EXPECT_STREQ(ConsultarSAT(2), "2|08000|second port");
  // One request on each side shows that neither command was sent to the wrong port or sent twice.
  EXPECT_EQ(rig.sim().requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 1u);
}

}  // namespace
