// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device's fault modes, seen through the library: what a POS
// developer gets back from each.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "commusb/link.h"
#include "satlink.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Fault;
using testsupport::Rig;

namespace {

struct FaultCase {
  const char* name;
  Fault fault;
  int delay_ms;
  // The reply code the caller sees, or empty for an error text.
  std::string code;
  int error_code;    // when an error text is expected; -1: any
  double longest_s;  // how long the command may take
  int cause;         // what satlink_last_error reports
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AsTheLibraryReportsThem) {
  const FaultCase& c = GetParam();
  Rig rig;
  rig.sim().set_fault(c.fault, c.delay_ms);
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = ConsultarSAT(4242);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (c.code.empty()) {
    EXPECT_EQ(reply, "Timeout durante a comunicação com o SAT.");
    if (c.error_code >= 0) {
      EXPECT_EQ(command_context.error_code, c.error_code);
    }
  } else {
    EXPECT_EQ(reply.substr(0, 13), "004242|" + c.code + "|") << reply;
  }
  EXPECT_LT(took, c.longest_s);
  ASSERT_EQ(rig.sim().requests().size(), 1u);
  const char* why = nullptr;
  int sent = -1;
  EXPECT_EQ(satlink_last_error(&why, &sent), c.cause) << why;
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(sent, c.cause == SATLINK_OK ? 0 : 1) << "the request was on the line";
  EXPECT_EQ(*why == '\0', c.cause == SATLINK_OK) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Faults,
    ::testing::Values(FaultCase{"Delay", Fault::Delay, 600, "08000", 0, 2.0, SATLINK_OK},
                      FaultCase{"Silence", Fault::Silence, 0, "", 0x8000, 4.5, SATLINK_E_NO_ANSWER},
                      // The good reply a second after the library's one-second drain
                      // of the dropped frame ends, so a busy machine cannot drain it too.
                      FaultCase{"OtherTypeFirst", Fault::OtherTypeFirst, 2000, "08000", 0, 4.5, SATLINK_OK},
                      FaultCase{"BadChecksumFirst", Fault::BadChecksumFirst, 2000, "08000", 0, 4.5, SATLINK_OK},
                      FaultCase{"OtherSessionFirst", Fault::OtherSessionFirst, 0, "08000", 0, 0.9, SATLINK_OK},
                      FaultCase{"ShortHeader", Fault::ShortHeader, 0, "", 2, 3.5, SATLINK_E_GARBLED},
                      FaultCase{"LongLength", Fault::LongLength, 0, "", 2, 3.5, SATLINK_E_GARBLED},
                      FaultCase{"Busy", Fault::Busy, 0, "08098", 0, 0.9, SATLINK_OK},
                      FaultCase{"HangUp", Fault::HangUp, 0, "", -1, 2.5, SATLINK_E_HANGUP},
                      // Another session's reply every 2 s for 2.5 s: skipped, then the reply.
                      FaultCase{"OtherSessionRepeated", Fault::OtherSessionRepeated, 2500, "08000", 0, 3.5, SATLINK_OK},
                      // 3.3 s is past ConsultarSAT's 3 s.
                      FaultCase{"LateReply", Fault::LateReply, 3300, "", 0x8000, 4.5, SATLINK_E_NO_ANSWER}),
    [](const auto& param_info) { return param_info.param.name; });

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

}  // namespace
