// SPDX-License-Identifier: LGPL-2.1-or-later
// The "AUTO" port mode against a private /dev: the port map, the recorded
// port, and a device that goes away and comes back under another number.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commusb/link.h"
#include "satlink.h"
#include "support/fake_dev.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::FakeDevTree;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

// A rig whose simulator is attached in a private /dev as ttyACM<acm>; the
// library is loaded once the tree is in place.
struct AutoRig {
  explicit AutoRig(bool keep_open, int acm = 3) : rig(options(keep_open)) {
    if (!tree.enter()) {
      ADD_FAILURE() << tree.error();
      return;
    }
    if (!tree.add_port(acm, FakeDevTree::link_name("SIM0001"), rig.sim().slave_path())) {
      ADD_FAILURE() << tree.error();
      return;
    }
    DLLloadConfig();
    loaded = true;
  }
  ~AutoRig() {
    if (loaded) DLLFree();
  }
  static RigOptions options(bool keep_open) {
    RigOptions o;
    o.port = "AUTO";
    o.keep_open = keep_open;
    o.load = false;
    return o;
  }
  Rig rig;
  FakeDevTree tree;
  bool loaded = false;
};

TEST(AutoPort, PortMapWithAndWithoutDevices) {
  NEED_FAKE_DEV();
  {
    FakeDevTree tree;
    ASSERT_TRUE(tree.enter(/*with_by_id=*/false)) << tree.error();
    EXPECT_STREQ(GetMapaPortasSAT(), "Nenhuma porta encontrada.\n");
  }
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  EXPECT_STREQ(GetMapaPortasSAT(), "Nenhuma porta encontrada.\n") << "an empty by-id directory";
  ASSERT_GE(tree.add_device(7, FakeDevTree::link_name("B0002")), 0) << tree.error();
  ASSERT_GE(tree.add_device(2, FakeDevTree::link_name("A0001")), 0) << tree.error();
  ASSERT_GE(tree.add_device(5, FakeDevTree::link_name("C0003", "OtherMaker")), 0) << tree.error();
  // In the order of their links; the one without the maker word is left out.
  EXPECT_STREQ(GetMapaPortasSAT(), "ttyACM2;ttyACM7");
}

TEST(AutoPort, RecordedPortIsTheOneDiscoveryLastOpened) {
  NEED_FAKE_DEV();
  AutoRig a(/*keep_open=*/false);
  EXPECT_STREQ(GetPortaSAT(), "Nenhuma porta configurada.\n");
  a.rig.sim().script({Step::text("1|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|ok");
  EXPECT_EQ(comm_config.fd, -1);
  EXPECT_STREQ(GetPortaSAT(), "ttyACM3") << "the name stays after the port is closed";
  EXPECT_EQ(SetPortaSAT("ttyACM3"), -1) << "only the API mode takes a port from the AC";
  EXPECT_TRUE(a.rig.logged("LIB|SetPortaSAT configuração da API inválida (PORT diferente de API)."));
}

TEST(AutoPort, NoDeviceFailsAtOnce) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  RigOptions o = AutoRig::options(false);
  Rig rig(o);
  ASSERT_TRUE(tree.enter()) << tree.error();
  DLLloadConfig();
  EXPECT_STREQ(ConsultarSAT(1), "Erro ao tentar abrir a porta");
  EXPECT_TRUE(rig.logged("LIB|ConsultarSAT:1 falha na conexao com o dispositivo."));
  DLLFree();
}

class DeviceComesBack : public ::testing::TestWithParam<bool> {};

// ctest: timing
TEST_P(DeviceComesBack, UnderAnotherNumberWithoutReloading) {
  NEED_FAKE_DEV();
  AutoRig a(/*keep_open=*/GetParam());
  auto& sim = a.rig.sim();
  sim.script({Step::text("1|08000|first")});
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|first");

  // Unplugged in the middle of an exchange.
  sim.script({Step::hang_up()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_STREQ(ConsultarSAT(2), "Timeout durante a comunicação com o SAT.");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5)
      << "a dead line must end the exchange, not wait out the timeout";
  ASSERT_TRUE(a.tree.remove_device(3)) << a.tree.error();
  EXPECT_STREQ(ConsultarSAT(3), "Erro ao tentar abrir a porta") << "no device attached now";

  // Plugged in again; the system gives it another number.
  ASSERT_TRUE(sim.reopen());
  ASSERT_TRUE(a.tree.add_port(4, FakeDevTree::link_name("SIM0001"), sim.slave_path())) << a.tree.error();
  sim.script({Step::text("4|08000|back")});
  EXPECT_STREQ(ConsultarSAT(4), "4|08000|back");
  EXPECT_STREQ(GetPortaSAT(), "ttyACM4");
}

TEST(AutoPort, APortGoneBetweenCommandsIsFoundAgainAndTheRequestSentThere) {
  NEED_FAKE_DEV();
  AutoRig a(/*keep_open=*/true);
  a.rig.sim().script({Step::text("1|08000|first")});
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|first");
  ASSERT_GE(comm_config.fd, 0);

  // Between two commands the device goes away with the port still open, and
  // comes back as ttyACM5: nothing reached the old line, so the request goes
  // to the new one, within the same deadline.
  satsim::Simulator replacement;
  ASSERT_TRUE(replacement.start());
  a.rig.sim().stop();
  ASSERT_TRUE(a.tree.remove_device(3)) << a.tree.error();
  ASSERT_TRUE(a.tree.add_port(5, FakeDevTree::link_name("SIM0002"), replacement.slave_path())) << a.tree.error();

  replacement.script({Step::text("2|08000|replacement")});
  EXPECT_STREQ(ConsultarSAT(2), "2|08000|replacement");
  EXPECT_EQ(satlink_last_error(nullptr, nullptr), SATLINK_OK);
  EXPECT_TRUE(a.rig.logged("LIB|porta de comunicação (ttyACM5) aberta.")) << "found again";
  ASSERT_EQ(replacement.requests().size(), 1u);

  replacement.script({Step::text("3|08000|again")});
  a.rig.clear_log();
  EXPECT_STREQ(ConsultarSAT(3), "3|08000|again");
  EXPECT_FALSE(a.rig.logged("LIB|porta de comunicação (ttyACM5) aberta.")) << "already open";
}

INSTANTIATE_TEST_SUITE_P(AutoPort, DeviceComesBack, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "KeepOpen1" : "KeepOpen0"; });

}  // namespace
