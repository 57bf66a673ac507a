// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The device unplugged and plugged in again, over and over, in the "AUTO"
// mode and with a fixed port name, without reloading the library: every
// cycle recovers, the process holds no more descriptors than after the
// first, and while the application makes no call the process sleeps.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "satlink.h"
#include "support/fake_dev.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Step;
using testsupport::FakeDevTree;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

constexpr int kCycles = 100;
constexpr int kAcm = 0;
constexpr const char* kTimeoutText = "Timeout durante a comunicação com o SAT.";
constexpr const char* kNoPortText = "Erro ao tentar abrir a porta";

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU the whole process spends while the application makes no call.
double cpu_while_idle(std::chrono::milliseconds idle) {
  const double before = cpu_seconds();
  std::this_thread::sleep_for(idle);
  return cpu_seconds() - before;
}

struct Mode {
  const char* name;
  bool automatic;  // "AUTO": found through /dev/serial/by-id; else the fixed name ttyACM0
  bool keep_open;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class UnplugSoak : public ::testing::TestWithParam<Mode> {};

TEST_P(UnplugSoak, EveryCycleRecoversWithoutReloadingLeakingOrSpinning) {
  NEED_FAKE_DEV();
  const Mode& mode = GetParam();
  RigOptions o;
  o.port = mode.automatic ? "AUTO" : "ttyACM0";
  o.keep_open = mode.keep_open;
  o.load = false;
  Rig rig(o);
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  const std::string link = FakeDevTree::link_name("900004019");
  ASSERT_TRUE(tree.add_port(kAcm, link, rig.sim().slave_path())) << tree.error();
  DLLloadConfig();
  auto& sim = rig.sim();
  // The descriptors are counted per cycle: left lines must not hold one.
  sim.set_reserve_numbers(false);

  int descriptors = -1;
  int session = 1;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::string working = ConsultarSAT(session);
    ASSERT_EQ(testsupport::reply_field(working, 2), "08000") << working;
    ++session;

    // Pulled out in the middle of an exchange: the dead line ends it at once.
    sim.script({Step::hang_up()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string(ConsultarSAT(session++)), kTimeoutText);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    ASSERT_TRUE(tree.remove_device(kAcm)) << tree.error();
    EXPECT_EQ(std::string(ConsultarSAT(session++)), kNoPortText) << "nothing attached";
    if (cycle == 0) {
      EXPECT_LT(cpu_while_idle(std::chrono::milliseconds(1000)), 0.05) << "unplugged, no call";
    }

    // Plugged in again under the same name.
    ASSERT_TRUE(sim.reopen());
    ASSERT_TRUE(tree.add_port(kAcm, link, sim.slave_path())) << tree.error();
    const std::string back = ConsultarSAT(session);
    EXPECT_EQ(back.substr(0, 13), std::to_string(1000000 + session).substr(1) + "|08000|") << back;
    ++session;

    if (cycle == 0) descriptors = open_descriptors();
    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors after the cycle";
  }
  EXPECT_LT(cpu_while_idle(std::chrono::milliseconds(1000)), 0.05) << "attached, no call";
  std::printf("unplug soak (%s): %d cycles, %d descriptors throughout\n", mode.name, kCycles, descriptors);
  DLLFree();
}

INSTANTIATE_TEST_SUITE_P(Modes, UnplugSoak,
                         ::testing::Values(Mode{"AutoKeepOpen0", true, false}, Mode{"AutoKeepOpen1", true, true},
                                           Mode{"FixedKeepOpen0", false, false}, Mode{"FixedKeepOpen1", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
