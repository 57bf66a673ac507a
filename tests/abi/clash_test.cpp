// SPDX-License-Identifier: LGPL-2.1-or-later
// An application that defines functions under the names of the library's
// internal routines still gets the library's own behaviour: the sale's
// document decodes and the log is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "satsim/simulator.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "support/shop.h"

namespace {

// Runs the application as a child process against a simulated device, then checks both ends: what
// the child printed against the sale the simulator holds, and the log file the child's library
// wrote.
TEST(NameClash, AnApplicationsOwnFunctionsDoNotReplaceTheLibrarys) {
  testsupport::ScratchDir dir;
  satsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  const std::string log = dir.file("sat.log");
  // Written after sim.start(), since PORT needs the simulator's port name, and before the child
  // starts.
  testsupport::write_file(dir.file("sattervo.ini"), "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = " + log +
                                                        "\n[DEVICE]\nPORT = " + sim.port_name() + "\nKEEP_OPEN = 0\n");
  testsupport::write_file(dir.file("sale.xml"), testsupport::shop_sale());

  const std::string cmd = std::string("'") + CLASH_APP + "' codigo-01 " + testsupport::kShopCnpj + " sale.xml";
  // Only stdout is piped; the application's progress lines go to stderr, so they cannot mix with
  // the document.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string document;
  char chunk[4096];
  // Reads to end of file before pclose, so the child is never cut off while still writing.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) document.append(chunk, n);
  // Any non-zero exit fails here, such as 4 when Base64ToAscii and lastbase64EncData differ.
  ASSERT_EQ(pclose(p), 0) << "the application failed";

  {
    std::lock_guard lock(sim.state_mutex());
    ASSERT_NE(sim.state().last_sale(), nullptr) << "the sale was not issued";
    EXPECT_EQ(document, sim.state().last_sale()->xml);
  }
  bool sale_logged = false;
  for (const auto& line : testsupport::read_lines(log)) {
    const std::string l = testsupport::without_timestamp(line);
    EXPECT_NE(l, line) << "a line without the library's timestamp: " << line;
    // rfind with position 0 matches only at the start of the line.
    sale_logged = sale_logged || l.rfind("SAT-AC|EnviarDadosVenda:", 0) == 0;
  }
  EXPECT_TRUE(sale_logged) << "no reply line for the sale in " << log;
  sim.stop();
}

}  // namespace
