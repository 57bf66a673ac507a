// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// Bytes that form no good reply frame (noise, a bad checksum, a frame of
// another type, a header whose length is past any reply) are passed over:
// the reply that follows them is found and returned as soon as it is whole,
// well before the command's deadline, and the next command works.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "satlink.h"
#include "satsim/simulator.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Fault;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "12345678";
// ConsultarStatusOperacional waits 10 s: the longest noise below (5 s) ends
// well inside it. A case may take its fault's own pause plus this margin,
// which covers the exchange on a loaded machine; the deadline is far beyond.
constexpr int kTimeoutS = 10;
constexpr double kMarginS = 1.5;

struct ResyncCase {
  const char* name;
  Fault fault;
  int ms;  // the fault's pause (or the time the noise lasts)
};

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class Resync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(Resync, TheReplyBehindTheBadBytesAnswersBeforeTheDeadline) {
  const ResyncCase& c = GetParam();
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  {
    std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
    rig.sim().state().activated = true;
    rig.sim().state().activation_code = kCode;
  }
  rig.sim().set_fault_rule({c.fault, c.ms, 0, 1, "ConsultarStatusOperacional"});
  const auto start = Clock::now();
  const std::string reply = ConsultarStatusOperacional(4242, kCode);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(reply.substr(0, 13), "004242|10000|") << reply;
  EXPECT_LT(took, c.ms / 1000.0 + kMarginS) << "the deadline is " << kTimeoutS << " s";
  EXPECT_EQ(satlink_last_error(nullptr, nullptr), SATLINK_OK);

  // The verbose log says how much was passed over.
  bool told = false;
  for (const auto& line : rig.log_lines()) told = told || line.find("bytes ignorados na linha") != std::string::npos;
  EXPECT_TRUE(told);

  EXPECT_EQ(std::string(ConsultarSAT(4343)).substr(0, 13), "004343|08000|");
}

INSTANTIATE_TEST_SUITE_P(Line, Resync,
                         ::testing::Values(ResyncCase{"NoiseHalfASecond", Fault::NoiseThenReply, 500},
                                           ResyncCase{"NoiseFiveSeconds", Fault::NoiseThenReply, 5000},
                                           ResyncCase{"BadChecksumThenReplyAfter10ms", Fault::BadChecksumFirst, 10},
                                           ResyncCase{"BadChecksumThenReplyAfter100ms", Fault::BadChecksumFirst, 100},
                                           ResyncCase{"BadChecksumThenReplyAfter900ms", Fault::BadChecksumFirst, 900},
                                           ResyncCase{"AckLikeFrameThenReply", Fault::OtherTypeFirst, 100},
                                           ResyncCase{"FalseStartInsideNoiseThenReply", Fault::FalseStartThenReply,
                                                      100}),
                         [](const auto& param_info) { return param_info.param.name; });

// The case users met: a sale whose first reply came with a bad checksum and
// the good one 100 ms later is reported issued, at once.
TEST(ResyncSale, BadChecksumThenTheGoodReplyOfAnIssuedSale) {
  Rig rig;
  {
    std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
    auto& s = rig.sim().state();
    s.activated = true;
    s.activation_code = kCode;
    s.cnpj = testsupport::kShopCnpj;
  }
  rig.sim().set_fault_rule({Fault::BadChecksumFirst, 100, 0, 1, "EnviarDadosVenda"});
  const auto start = Clock::now();
  const std::string reply = EnviarDadosVenda(5151, kCode, testsupport::shop_sale().c_str());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(reply.substr(0, 13), "005151|06000|") << reply;
  EXPECT_LT(took, 0.1 + kMarginS);
  std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
  EXPECT_EQ(rig.sim().state().sales.size(), 1u);
}

// A reply frame that lies inside a false start whose declared length is
// plausible but points past the reply: the reply answers once it is whole,
// without waiting for the false frame's end.
TEST(ResyncSale, ReplyInsideAPlausibleFalseStart) {
  Rig rig;
  // Behind two bytes of noise, as the false start's header alone would be
  // traced by the simulator as a whole frame.
  satsim::Bytes false_start = {0x5A, 0x5A};
  const satsim::Bytes header = satsim::control_frame(0x01, 100000);
  false_start.insert(false_start.end(), header.begin(), header.end());
  rig.sim().script({satsim::Step::raw(false_start), satsim::Step::answer()});
  const auto start = Clock::now();
  const std::string reply = ConsultarSAT(6161);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(reply.substr(0, 13), "006161|08000|") << reply;
  EXPECT_LT(took, kMarginS);
}

}  // namespace
