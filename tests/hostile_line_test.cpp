// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// A device that misbehaves on purpose: chatter, floods, other sessions'
// replies, late replies and replies in pieces. Whatever the line does, a
// command ends by its deadline, and what it returns belongs to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "support/hostile_peer.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Bytes;
using testsupport::HostilePeer;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTimeoutS = 3.0;  // ConsultarSAT's, the shortest a command has
constexpr double kMarginS = 0.5;
constexpr const char* kTimeoutText = "Timeout durante a comunicação com o SAT.";

// A rig whose port is the hostile peer's.
struct HostileRig {
  explicit HostileRig(int log_level = 1)
      : rig([&] {
          RigOptions o;
          o.port = peer.port_name();
          o.log_level = log_level;
          return o;
        }()) {}
  HostilePeer peer;
  Rig rig;
};

struct Timed {
  std::string text;
  double seconds;
};

template <class Call>
Timed timed(Call call) {
  const auto start = Clock::now();
  const char* r = call();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("    [%s] took %.3f s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(), s);
  return {r ? r : "(null)", s};
}

Bytes frame(const std::string& text) { return satsim::reply_frame(text); }

// A line that keeps talking past the command's timeout, in ways the reply
// loop must not take for an answer.
struct NoiseCase {
  const char* name;
  HostilePeer::Behaviour noise;
};
void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class Noise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(Noise, TheCommandEndsAtItsDeadlineWithTheTimeoutText) {
  HostileRig h;
  ASSERT_TRUE(h.peer.ok());
  h.peer.then(GetParam().noise);
  const Timed t = timed([] { return ConsultarSAT(7); });
  EXPECT_EQ(t.text, kTimeoutText);
  EXPECT_EQ(command_context.error_code, link::kTimeout);
  EXPECT_TRUE(h.rig.logged("LIB|ConsultarSAT:7 timeout na comunicacao com o dispositivo."));
  EXPECT_GE(t.seconds, kTimeoutS);
  EXPECT_LT(t.seconds, kTimeoutS + kMarginS) << "the noise held the command past its deadline";

  // Once the line is quiet again, what the noise left on it answers nothing.
  h.peer.wait_idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last of it reaches the line
  h.peer.then([](const satsim::Request&, HostilePeer& p) { p.send(frame("000008|08000|ok")); });
  const Timed next = timed([] { return ConsultarSAT(8); });
  EXPECT_EQ(next.text, "000008|08000|ok");
  EXPECT_LT(next.seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Line, Noise,
    ::testing::Values(
        // Twice the timeout of bytes that form no frame.
        NoiseCase{"Garbage",
                  [](const satsim::Request&, HostilePeer& p) { p.repeat(testsupport::garbage(64), 20, 6000); }},
        // Well-formed replies, all for another session, every sixth of the timeout.
        NoiseCase{"OtherSessions",
                  [](const satsim::Request&, HostilePeer& p) { p.repeat(frame("000999|08000|not yours"), 500, 6000); }},
        // A header of another type every tenth of a second.
        NoiseCase{"AckFlood",
                  [](const satsim::Request&, HostilePeer& p) { p.repeat(satsim::control_frame(0x06), 100, 6000); }}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace

namespace {

// A reply whose bytes come in pieces: the frame completes within the
// deadline however they are spread, and nothing of it is left to spoil the
// next command.
struct PiecesCase {
  const char* name;
  std::vector<std::size_t> cuts;  // offsets into the frame; -1 counts from its end
  int pause_ms;
};
void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class Pieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(Pieces, TheReplyCompletesAndTheNextCommandWorks) {
  const PiecesCase& c = GetParam();
  HostileRig h;
  ASSERT_TRUE(h.peer.ok());
  const Bytes reply = frame("000007|08000|SAT em operação|0000|0000");
  std::vector<std::size_t> cuts;
  for (std::size_t cut : c.cuts) cuts.push_back(cut == static_cast<std::size_t>(-1) ? reply.size() - 1 : cut);
  h.peer.then([reply, cuts, pause = c.pause_ms](const satsim::Request&, HostilePeer& p) {
    p.send_in_pieces(reply, cuts, pause);
  });
  h.peer.then([](const satsim::Request&, HostilePeer& p) { p.send(frame("000008|08000|ok")); });
  const Timed first = timed([] { return ConsultarSAT(7); });
  EXPECT_EQ(first.text, "000007|08000|SAT em operação|0000|0000");
  const Timed next = timed([] { return ConsultarSAT(8); });
  EXPECT_EQ(next.text, "000008|08000|ok");
  EXPECT_LT(next.seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Line, Pieces,
                         ::testing::Values(PiecesCase{"PayloadCutBy4ms", {20}, 4}, PiecesCase{"HeaderCutBy4ms", {5}, 4},
                                           PiecesCase{"ChecksumAlone", {static_cast<std::size_t>(-1)}, 4},
                                           PiecesCase{"AFewPauses", {3, 13, 17, 30, static_cast<std::size_t>(-1)}, 15},
                                           PiecesCase{"ALongPauseWithinTheTimeout", {13}, 1500}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace

namespace {

// The reply of a command that gave up comes late. The next command, the
// session query an application makes to learn what became of it, must get
// its own answer: the late reply is discarded before the query is written.
TEST(LateReply, DoesNotAnswerTheSessionQueryThatFollows) {
  HostileRig h(2);
  ASSERT_TRUE(h.peer.ok());
  h.peer.then([](const satsim::Request&, HostilePeer& p) {
    if (p.sleep_ms(3500)) p.send(frame("000111|08000|SAT em operação|0000|0000"));
  });
  const std::string sale = "000005|06000|0000|Emitido com sucesso + conteúdo notas.|-3|CFe1234|";
  h.peer.then([sale](const satsim::Request&, HostilePeer& p) { p.send(frame(sale)); });

  const Timed first = timed([] { return ConsultarSAT(111); });
  EXPECT_EQ(first.text, kTimeoutText);
  h.peer.wait_idle();
  // The pseudo-terminal hands written bytes on to the line's input a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Timed query = timed([] { return ConsultarNumeroSessao(112, "12345678", 5); });
  EXPECT_EQ(query.text, sale);
  EXPECT_LT(query.seconds, 1.0);
  const std::string discarded = "bytes pendentes na linha descartados antes do envio.";
  bool logged = false;
  for (const auto& l : h.rig.log_lines())
    logged = logged ||
             (l.rfind("LIB|ConsultarNumeroSessao:5:(lvl 2) ", 0) == 0 && l.find(discarded) != std::string::npos);
  EXPECT_TRUE(logged) << "the discarded input is logged at the verbose level";
}

}  // namespace

namespace {

// A device that never stops talking while the library loads with the port
// kept open: the load's drain ends at its cap, says so, and the line serves
// once the device is quiet. Loaded by DLLloadConfig or by a first command.
TEST(ChatterAtLoad, HoldsTheLoadNoLongerThanTheCap) {
  constexpr double kCapS = link::kPurgeCapMs / 1000.0;
  for (const bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "loaded by the first command" : "DLLloadConfig");
    HostilePeer peer;
    ASSERT_TRUE(peer.ok());
    RigOptions o;
    o.port = peer.port_name();
    o.keep_open = true;
    o.load = false;
    Rig rig(o);
    std::atomic<bool> quiet{false};
    // Long past the cap, but not for ever: a drain without a cap then fails
    // the test instead of hanging it.
    std::thread chatter([&] {
      const Bytes noise = testsupport::garbage(16);
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (!quiet.load() && Clock::now() < give_up) {
        peer.send(noise);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    if (implicit) {
      // The chatter goes on through the exchange, so the command fails; what
      // matters is that it ends, by the cap and its own deadline.
      const Timed t = timed([] { return ConsultarSAT(7); });
      EXPECT_EQ(t.text, kTimeoutText);
      EXPECT_GE(t.seconds, kCapS);
      EXPECT_LT(t.seconds, kCapS + kTimeoutS + kMarginS + 1.0) << "the chatter held the first command";
    } else {
      const auto start = Clock::now();
      DLLloadConfig();
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_GE(s, kCapS);
      EXPECT_LT(s, kCapS + kMarginS) << "the chatter held the load past the cap";
    }
    quiet = true;
    chatter.join();
    EXPECT_TRUE(rig.logged("LIB|porta de comunicação (" + peer.port_name() +
                           "): a linha não silenciou em 3 s; entrada descartada."));
    // Quiet again: the next command is answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.then([](const satsim::Request&, HostilePeer& p) { p.send(frame("000008|08000|ok")); });
    EXPECT_STREQ(ConsultarSAT(8), "000008|08000|ok");
    DLLFree();
  }
}

// A device that falls silent within the cap: the drain ends at the first
// second of silence, without the cap's line.
TEST(ChatterAtLoad, ALoadOnAQuietLineTakesItsSecondOfSilence) {
  HostilePeer peer;
  ASSERT_TRUE(peer.ok());
  RigOptions o;
  o.port = peer.port_name();
  o.keep_open = true;
  o.load = false;
  Rig rig(o);
  peer.send(testsupport::garbage(64));
  const auto start = Clock::now();
  DLLloadConfig();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(s, 1.0);
  EXPECT_LT(s, 1.0 + kMarginS);
  for (const auto& line : rig.log_lines()) EXPECT_EQ(line.find("não silenciou"), std::string::npos) << line;
  peer.then([](const satsim::Request&, HostilePeer& p) { p.send(frame("000008|08000|ok")); });
  EXPECT_STREQ(ConsultarSAT(8), "000008|08000|ok");
  DLLFree();
}

}  // namespace
