// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The simulated device's fault modes, seen through the library: what a POS
// developer gets back from each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "satsim/simulator.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Fault;
using testsupport::Rig;

namespace {

// Why a command got no reply, as the library tells it: the line said
// nothing, said something that is not a frame, or closed. (The fault
// matrix holds every fault's outcome for every command.)
struct NoReplyCase {
  Fault fault;
  int cause;       // what satlink_last_error reports
  int error_code;  // the link's own code; -1: any
};

class Faults : public ::testing::TestWithParam<NoReplyCase> {};

// "late-reply" as a test name: LateReply.
std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = true;
  for (const char ch : name) {
    if (ch == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

TEST_P(Faults, TheLibrarySaysWhyNoReplyCame) {
  const NoReplyCase& c = GetParam();
  Rig rig;
  rig.sim().set_fault(c.fault);
  EXPECT_STREQ(ConsultarSAT(4242), "Timeout durante a comunicação com o SAT.");
  if (c.error_code >= 0) {
    EXPECT_EQ(command_context.error_code, c.error_code);
  }
  ASSERT_EQ(rig.sim().requests().size(), 1u);
  const char* why = nullptr;
  int sent = -1;
  EXPECT_EQ(satlink_last_error(&why, &sent), c.cause) << why;
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(sent, 1) << "the request was on the line";
  EXPECT_NE(*why, '\0');
}

INSTANTIATE_TEST_SUITE_P(Sim, Faults,
                         ::testing::Values(NoReplyCase{Fault::Silence, SATLINK_E_NO_ANSWER, 0x8000},
                                           NoReplyCase{Fault::LateReply, SATLINK_E_NO_ANSWER, 0x8000},
                                           NoReplyCase{Fault::ShortHeader, SATLINK_E_GARBLED, 2},
                                           NoReplyCase{Fault::LongLength, SATLINK_E_GARBLED, 2},
                                           NoReplyCase{Fault::HangUp, SATLINK_E_HANGUP, -1}),
                         [](const auto& param_info) { return camel_case(satsim::fault_name(param_info.param.fault)); });

// Failures before anything reaches the line say so, and why.
TEST(SimFaults, CausesOfCommandsThatSentNothing) {
  testsupport::RigOptions o;
  o.port = "API";
  Rig rig(o);
  const char* why = nullptr;
  int sent = -1;
  EXPECT_EQ(SetPortaSAT("ttyACM97"), -1);
  EXPECT_STREQ(ConsultarSAT(7), "Erro ao tentar abrir a porta");
  EXPECT_EQ(satlink_last_error(&why, &sent), SATLINK_E_OPEN);
  EXPECT_EQ(sent, 0);
  EXPECT_NE(std::strstr(why, "/dev/ttyACM97"), nullptr) << why;
  EXPECT_NE(std::strstr(why, std::strerror(ENOENT)), nullptr) << why;

  EXPECT_EQ(BloquearSAT(8, nullptr), nullptr);
  EXPECT_EQ(satlink_last_error(&why, &sent), SATLINK_E_ARGUMENT);
  EXPECT_EQ(sent, 0);
  EXPECT_NE(std::strstr(why, "BloquearSAT"), nullptr) << why;

  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  EXPECT_EQ(std::string(ConsultarSAT(9)).substr(0, 13), "000009|08000|");
  EXPECT_EQ(satlink_last_error(nullptr, nullptr), SATLINK_OK);
}

TEST(SimFaults, HangUpAfterTheNthRequestThenAFreshLine) {
  testsupport::RigOptions o;
  o.port = "API";
  Rig rig(o);
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  rig.sim().hang_up_after(2);
  EXPECT_EQ(std::string(ConsultarSAT(1)).substr(0, 13), "000001|08000|");
  EXPECT_STREQ(ConsultarSAT(2), "Timeout durante a comunicação com o SAT.");
  EXPECT_TRUE(rig.sim().hung_up());
  ASSERT_TRUE(rig.sim().reopen());
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  EXPECT_EQ(std::string(ConsultarSAT(3)).substr(0, 13), "000003|08000|");
}

// The manual page, as the build writes it, describes every fault of the
// table, in its order, with the defaults of its numbers.
TEST(SimFaults, TheManualPageDescribesEveryFaultOfTheTable) {
  std::ifstream in(std::string(SATLINK_PAGES_DIR) + "/sim/satlink-sim.1.scd");
  std::stringstream all;
  all << in.rdbuf();
  const std::string page = all.str();
  const std::string heading = "\n# FALHAS\n";
  const auto from = page.find(heading);
  ASSERT_NE(from, std::string::npos) << "the page has no section" << heading;
  const auto to = page.find("\n# ", from + heading.size());
  std::istringstream section(page.substr(from, to == std::string::npos ? to : to - from));

  // Each entry: "*name*" on a line of its own, its text indented below.
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::string line; std::getline(section, line);) {
    if (line.size() > 2 && line.front() == '*' && line.back() == '*' && line[1] != '-')
      entries.push_back({line.substr(1, line.size() - 2), ""});
    else if (!entries.empty() && !line.empty() && line[0] == '\t') entries.back().second += line.substr(1) + " ";
  }
  std::size_t at = 0;
  for (const auto& f : satsim::fault_catalogue()) {
    SCOPED_TRACE(std::string(f.name));
    if (at >= entries.size() || entries[at].first != f.name) {
      ADD_FAILURE() << "satlink-sim(1), # FALHAS, lacks the fault here";
      continue;
    }
    const std::string& text = entries[at++].second;
    for (const int n : {f.default_ms, f.default_interval_ms})
      if (n) {
        EXPECT_NE(text.find(std::to_string(n)), std::string::npos) << "its default " << n << " is not on the page";
      }
  }
  EXPECT_EQ(at, entries.size()) << "the page describes a fault the table does not have: " << entries.back().first;
}

// A late reply waits the library's timeout of the command; for a command
// the simulator knows no timeout of, it needs its ms: without them the trace
// says so and the reply goes at once, never after a guessed default.
TEST(SimFaults, ALateReplyWithoutAKnownTimeoutSaysItNeedsItsMs) {
  satsim::Request unknown;
  unknown.fields = {"000001", "ComandoQueNaoExiste"};
  const auto given = satsim::fault_script(Fault::LateReply, unknown, "reply", 700);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].kind, satsim::Step::Kind::Pause);
  EXPECT_EQ(given[0].ms, 700);
  const auto none = satsim::fault_script(Fault::LateReply, unknown, "reply");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].kind, satsim::Step::Kind::Bytes);

  satsim::Simulator sim;
  std::mutex mu;
  std::string trace;
  sim.set_trace([&](const std::string& line) {
    std::lock_guard lock(mu);
    trace += line + "\n";
  });
  sim.set_fault(Fault::LateReply);
  ASSERT_TRUE(sim.start());
  const int fd = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  const auto frame = satsim::request_frame("000001|ComandoQueNaoExiste", 0);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // The reply comes well within the shortest timeout the library has (3 s).
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 1) << "no reply within 3 s";
  close(fd);
  sim.stop();
  std::lock_guard lock(mu);
  EXPECT_NE(trace.find("erro: late-reply sem tempo limite da biblioteca para o comando 'ComandoQueNaoExiste' (dê "
                       "--delay-ms); a resposta vai sem atraso"),
            std::string::npos)
      << trace;
}

}  // namespace
