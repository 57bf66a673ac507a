// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// One command end to end through the device link and a simulated device:
// the bytes on the line, the reply loop, every failure, port control and the
// library's life cycle.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "support/process.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Bytes;
using satsim::Script;
using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so an adjustment of the system time during a test cannot bend the
// bounds checked below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The library runs inside the test process, so the parent process id read here is the one its
// "mensagem enviada" line carries as `from=`.
std::string ppid_text() { return std::to_string(getppid()); }

// The expected frame holds sequence number 0, so this test has to send the first command of its
// process. An earlier command would have moved the number on and the byte comparison would fail.
TEST(Exchange, ConsultarSatSendsTheKnownFrameAndReturnsTheReply) {
  Rig rig;
  rig.sim().script({Step::text("123456|08000|SAT em operação||")});
  const char* reply = ConsultarSAT(123456);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "123456|08000|SAT em operação||");
  const auto requests = rig.sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  // 0x13 is 19, the length of "123456|ConsultarSAT", whose characters run from 0x31 to 0x54. The
  // frame adds 9 bytes around the text, 28 in all.
  const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                          0x7C, 0x43, 0x6F, 0x6E, 0x73, 0x75, 0x6C, 0x74, 0x61, 0x72, 0x53, 0x41, 0x54, 0x67};
  EXPECT_EQ(requests[0].raw, expected);
  const std::string port = rig.sim().port_name();
  const std::vector<std::string> tail = {
      "LIB|TERVO LIB SAT Versão: 4.4.0 gerada em 28/11/2017",
      "AC-SAT|ConsultarSAT:123456 (args=none)",
      "LIB|porta de comunicação (" + port + ") aberta.",
      "AC-SAT|ConsultarSAT:123456 mensagem enviada (from=" + ppid_text() + ")",
      "SAT-AC|ConsultarSAT:123456 mensagem recebida (EEEEE=08000; mensagem=SAT em operação)",
      "LIB|porta de comunicação (" + port + ") fechada.",
  };
  auto lines = rig.log_lines();
  // The load has already written its settings lines, so just the last six lines are compared. This
  // check keeps the iterator arithmetic of the erase within the vector when the log is shorter
  // than that.
  ASSERT_GE(lines.size(), tail.size());
  lines.erase(lines.begin(), lines.end() - static_cast<long>(tail.size()));
  EXPECT_EQ(lines, tail);
}

// The width of six includes a minus sign and is a minimum: 42 is padded to 000042, -5 becomes
// -00005, and 1234567 keeps its seven digits. The scripted replies carry the number unpadded,
// which shows that a reply is matched by the value of its session number and not by its spelling.
TEST(Exchange, SessionNumbersAreWrittenWithAtLeastSixDigits) {
  Rig rig;
  struct Case {
    int session;
    const char* request;
  } cases[] = {{42, "000042|ConsultarSAT"}, {1234567, "1234567|ConsultarSAT"}, {-5, "-00005|ConsultarSAT"}};
  for (const auto& c : cases) {
    // The rig is shared by the cases, so the recorded requests are dropped first; otherwise the
    // count of one below would hold for the first case alone.
    rig.sim().clear_requests();
    rig.sim().script({Step::text(std::to_string(c.session) + "|08000|ok")});
    EXPECT_STREQ(ConsultarSAT(c.session), (std::to_string(c.session) + "|08000|ok").c_str());
    const auto r = rig.sim().requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.end()), c.request);
  }
}

TEST(Exchange, SequenceNumbersWrapAfter255AndAFailedOpenUsesOneUp) {
  Rig rig;
  // 257 commands are one more than a byte has values, so the last one must carry the same number
  // as the first.
  for (int i = 0; i < 257; ++i) {
    rig.sim().script({Step::text("1|08000|ok")});
    ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok") << "call " << i;
  }
  auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 257u);
  // Alone in its process this test starts at 0; after other tests, further on.
  const uint8_t first = r[0].sequence;
  if (::testing::UnitTest::GetInstance()->total_test_count() == 1) {
    EXPECT_EQ(first, 0);
  }
  // The cast brings the sum back into 0 to 255, as the counter does: with a first number of 250,
  // request 10 is expected to carry 260 - 256 = 4.
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i].sequence, static_cast<uint8_t>(first + i)) << i;
  EXPECT_EQ(r[256].sequence, first);

  // A port that cannot be opened still takes its number.
  const std::string port = rig.sim().port_name();
  // Naming a port that does not exist succeeds, because the name is put to the test when a command
  // opens it.
  ASSERT_EQ(set_comm("pts/999999"), 0);
  EXPECT_STREQ(ConsultarSAT(1), "Erro ao tentar abrir a porta");
  ASSERT_EQ(set_comm(port.c_str()), 0);
  rig.sim().script({Step::text("1|08000|ok")});
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok");
  r = rig.sim().requests();
  ASSERT_EQ(r.size(), 258u);
  // Request 256 carried `first` again. The failed open then took `first + 1` without sending a
  // frame, so the next frame that reaches the device shows `first + 2`.
  EXPECT_EQ(r[257].sequence, static_cast<uint8_t>(first + 2));
}

// A failed exchange: the script that causes it, and what the caller and the
// log see.
struct FailureCase {
  const char* name;
  Script script;
  // Expected in `command_context.error_code`: 0x8000 when nothing came, 2 when a frame stopped
  // short, 3 when a whole frame held no session number. A port that does not open gives 1 and has
  // a test of its own, since its text differs too.
  int error_code;
  // The part of the log line behind "LIB|ConsultarSAT:7 ".
  const char* log_text;
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

// The caller gets the same text for each of these failures; the error code and the log line are
// what tell them apart.
TEST_P(Failures, GiveTheirCodeTextAndLogLine) {
  const FailureCase& c = GetParam();
  Rig rig;
  rig.sim().script(c.script);
  EXPECT_STREQ(ConsultarSAT(7), "Timeout durante a comunicação com o SAT.");
  EXPECT_EQ(command_context.error_code, c.error_code);
  EXPECT_TRUE(rig.logged(std::string("LIB|ConsultarSAT:7 ") + c.log_text)) << "log lacks " << c.log_text;
  // Silence uses the context's timeout up, down to 0. After a successful command it still holds
  // the configured seconds, as the Lifecycle tests read it.
  if (c.error_code == 0x8000) {
    EXPECT_EQ(command_context.timeout, 0);
  }
}

// Builds the first 13 bytes of a reply frame whose length field promises `declared` payload bytes,
// with none of them following. Callers cut it shorter or append part of a payload to get a frame
// that breaks off at a chosen place.
Bytes header_only(uint32_t declared) {
  Bytes h = satsim::reply_frame("");
  h.resize(13);
  // The length sits in bytes 9 to 12, low byte first: a declared 40 is written as 28 00 00 00 in
  // hex.
  for (int i = 0; i < 4; ++i) h[9 + i] = static_cast<uint8_t>(declared >> (8 * i));
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Link, Failures,
    ::testing::Values(
        FailureCase{"Silence", {Step::pause(0)}, 0x8000, "timeout na comunicacao com o dispositivo."},
        FailureCase{"ShortHeader",
                    {Step::raw([] {
                      // Seven bytes end before the length field at byte 9, so the receiver cannot
                      // learn how much should follow.
                      Bytes b = header_only(20);
                      b.resize(7);
                      return b;
                    }())},
                    2,
                    "falha no recebimento dos dados do dispositivo."},
        FailureCase{"PayloadCutShort",
                    {Step::raw([] {
                      // The header promises 40 bytes and "7|08000|" supplies 8. The session number
                      // is the right one, but 32 bytes stay outstanding, so the reply must not be
                      // handed out.
                      Bytes b = header_only(40);
                      for (char ch : std::string("7|08000|")) b.push_back(static_cast<uint8_t>(ch));
                      return b;
                    }())},
                    2,
                    "falha no recebimento dos dados do dispositivo."},
        FailureCase{"NoSessionNumber", {Step::text("SAT em operação")}, 3, "falha no protocolo de comunicacao."},
        FailureCase{"EmptyPayload", {Step::text("")}, 3, "falha no protocolo de comunicacao."}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Exchange, NoPortGivesTheOpenError) {
  Rig rig;
  ASSERT_EQ(set_comm("pts/999999"), 0);
  EXPECT_STREQ(ConsultarSAT(7), "Erro ao tentar abrir a porta");
  EXPECT_EQ(command_context.error_code, 1);
  EXPECT_TRUE(rig.logged("LIB|ConsultarSAT:7 falha na conexao com o dispositivo."));
  EXPECT_TRUE(rig.sim().requests().empty());
}

TEST(Exchange, RequestTooLongIsRefusedBeforeAnythingIsWritten) {
  Rig rig;
  // No library function is called here to fill the context, so the test sets by hand the fields
  // that `sendto_serial` works with: command, session and timeout.
  std::memset(&command_context, 0, sizeof command_context);
  std::snprintf(command_context.command, sizeof command_context.command, "ConsultarSAT");
  command_context.session = 1;
  command_context.timeout = 3;
  // The refusal rests on the length passed in, one byte above the limit; the request text itself
  // is still all zeros.
  EXPECT_EQ(sendto_serial(&command_context, kMaxRequest + 1), link::kTooLong);
  EXPECT_STREQ(command_context.error_text, link::kErrTooLong);
  EXPECT_TRUE(rig.logged("LIB|ConsultarSAT:1 requisicao maior que o quadro do dispositivo."));

  // The longest request that fits goes out whole. Writing it is paced (1 ms
  // before each 512 bytes: 2 s) within the command's deadline, so it goes as
  // the command it names, with that command's timeout.
  std::memset(command_context.request, 'x', kMaxRequest);
  // Copies exactly the 20 characters of the head without the closing zero, so the filler goes on
  // right behind it. Session 1, set above, matches both this head and the scripted reply.
  std::memcpy(command_context.request, "000001|TesteFimAFim|", 20);
  std::snprintf(command_context.command, sizeof command_context.command, "TesteFimAFim");
  // Of a 3 second timeout, the paced writing would leave only about one second for the reply.
  command_context.timeout = 20;
  rig.sim().script({Step::text("1|09000|ok")});
  EXPECT_EQ(sendto_serial(&command_context, kMaxRequest), 0);
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  // `kMaxRequest` plus the 9 bytes of framing fills the outgoing frame area to its last byte.
  EXPECT_EQ(r[0].raw.size(), kOutFrameSize);
  EXPECT_TRUE(r[0].checksum_ok);
}

TEST(Exchange, ANullContextIsRefusedAndNothingIsSent) {
  Rig rig;
  EXPECT_EQ(sendto_serial(nullptr, 20), -1);
  // Without a context there is no command name or session to log, so the line names the function
  // instead.
  EXPECT_TRUE(rig.logged("LIB|sendto_serial (arg=NULL)"));
  EXPECT_TRUE(rig.sim().requests().empty());
}

// Frames the reply loop drops: each costs one drain, and the reply that
// follows still completes the exchange.
struct DroppedCase {
  const char* name;
  // Raw bytes the device sends ahead of the proper reply.
  Bytes first;
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class Dropped : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(Dropped, FrameIsDrainedAndTheNextReplyCompletes) {
  Rig rig;
  // The pause keeps the good reply clear of the drain, which would swallow it if it came sooner,
  // and 1300 ms still leaves it well inside ConsultarSAT's 3 seconds.
  rig.sim().script({Step::raw(GetParam().first), Step::pause(1300), Step::text("7|08000|ok")});
  const auto start = Clock::now();
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|ok");
  EXPECT_GE(seconds_since(start), 1.0) << "the frame must be dropped with a drain";
}

// The text answers session 7, the one asked for, so the damaged last byte is the sole ground for
// dropping it. XOR with a non-zero value is certain to change that byte. If the checksum were
// ignored, the caller would receive "wrong sum".
Bytes bad_checksum() {
  Bytes b = satsim::reply_frame("7|08000|wrong sum");
  b.back() ^= 0x5A;
  return b;
}

INSTANTIATE_TEST_SUITE_P(Link, Dropped,
                         ::testing::Values(DroppedCase{"Ack", satsim::control_frame(0x06, 500)},
                                           DroppedCase{"Dc1", satsim::control_frame(0x11, 500)},
                                           DroppedCase{"Nak", satsim::control_frame(0x15, 500)},
                                           DroppedCase{"Syn", satsim::control_frame(0x16, 500)},
                                           DroppedCase{"UnknownType", satsim::control_frame(0x42, 500)},
                                           DroppedCase{"BadChecksum", bad_checksum()}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Exchange, LeftoverInputIsDiscardedBeforeTheNextRequest) {
  Rig rig;
  // The first reply's header comes short: the exchange fails at its
  // deadline, and the rest of that frame arrives after it has given up.
  const Bytes late = satsim::reply_frame("7|08000|late");
  // Has to exceed ConsultarSAT's 3 second timeout, so that the rest of the frame arrives after the
  // first command has failed.
  constexpr int kLateMs = 3500;
  // Frames (and pieces) the simulator wrote; shared, as the simulator
  // outlives this scope's locals.
  auto written = std::make_shared<std::atomic<int>>(0);
  // Counts the trace lines that begin with "-> ", one for each piece written. The test waits on
  // this count to know that the leftover is on the line before it sends the second command.
  rig.sim().set_trace([written](const std::string& line) {
    if (line.rfind("-> ", 0) == 0) ++*written;
  });
  rig.sim().script({Step::raw(Bytes(late.begin(), late.begin() + 7)), Step::pause(kLateMs),
                    Step::raw(Bytes(late.begin() + 7, late.end()))});
  EXPECT_STREQ(ConsultarSAT(7), "Timeout durante a comunicação com o SAT.");
  EXPECT_EQ(command_context.error_code, 2);
  ASSERT_TRUE(rig.sim().wait_requests(1, std::chrono::seconds(1)));
  // The rest is on the line once the simulator wrote its second piece.
  ASSERT_TRUE(testsupport::wait_until([&] { return written->load() >= 2; },
                                      std::chrono::milliseconds(kLateMs) + std::chrono::seconds(5)));
  // Answered at once: no drain of the leftover may swallow the reply.
  rig.sim().script({Step::text("8|08000|fresh")});
  const auto start = Clock::now();
  EXPECT_STREQ(ConsultarSAT(8), "8|08000|fresh");
  // A drain takes about a second, so a result below 0.9 s shows that the old input was thrown away
  // without waiting for the line to fall quiet.
  EXPECT_LT(seconds_since(start), 0.9);
}

TEST(Exchange, OtherSessionsAreSkippedWithoutADrain) {
  Rig rig;
  Bytes frames = satsim::reply_frame("8|08000|not yours");
  Bytes second = satsim::reply_frame("  +7|08000|yours");
  // Two frames in one write: the loop must not lose the second to a purge.
  frames.insert(frames.end(), second.begin(), second.end());
  rig.sim().script({Step::raw(frames)});
  const auto start = Clock::now();
  // The session number is read as a number, with leading blanks and a plus sign allowed, yet the
  // caller receives the text exactly as the device sent it.
  EXPECT_STREQ(ConsultarSAT(7), "  +7|08000|yours");
  EXPECT_LT(seconds_since(start), 0.9);
}

TEST(Exchange, SkippedRepliesDoNotExtendTheDeadline) {
  // A foreign reply at 2 s, then the command's own: in time at 2.5 s, too
  // late at 4 s against ConsultarSAT's 3 s counted from the request.
  struct Case {
    // Counted from the foreign reply at 2 s, not from the request.
    int own_after_ms;
    const char* result;
  } cases[] = {{500, "7|08000|b"}, {2000, "Timeout durante a comunicação com o SAT."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_after_ms);
    Rig rig;
    rig.sim().script(
        {Step::pause(2000), Step::text("8|08000|a"), Step::pause(c.own_after_ms), Step::text("7|08000|b")});
    const auto start = Clock::now();
    EXPECT_STREQ(ConsultarSAT(7), c.result);
    // If a skipped reply restarted the 3 seconds, the deadline would move to 5 s, and the second
    // case would return its reply at 4 s instead of failing.
    EXPECT_LT(seconds_since(start), 3.5);
  }
}

// Which reply answers a command: the session number at the head of the
// request, and for the session query also the session asked about (which
// the context holds); the last-fiscal-session query takes a sale's or a
// cancellation's reply under any number (that session's number is the
// device's to tell), and anything else only under its own number.
TEST(Exchange, EachCommandTakesOnlyTheRepliesThatBelongToIt) {
  // The requests all start with 000112, so 112 is the command's own number throughout. Under the
  // foreign number 111, the last-fiscal-session query passes over code 08000, the refusal 19003
  // and the four-digit 0600, while 06000 under 77 and 07000 under 78 are taken.
  struct Case {
    const char* command;
    // The session query keeps the session asked about here, 5, which differs from the 112 at the
    // head of its request. For the other commands the two agree.
    int context_session;
    std::vector<std::string> replies;  // in the order they come
    const char* result;
  } cases[] = {
      {"ConsultarSAT", 112, {"000005|08000|a", "000112|08000|own"}, "000112|08000|own"},
      {"ConsultarNumeroSessao", 5, {"000111|08000|stale", "000005|06000|asked about"}, "000005|06000|asked about"},
      {"ConsultarNumeroSessao",
       5,
       {"000111|08000|stale", "000112|11003|Sessão não existe"},
       "000112|11003|Sessão não existe"},
      {"ConsultarUltimaSessaoFiscal", 112, {"000077|06000|the last sale"}, "000077|06000|the last sale"},
      {"ConsultarUltimaSessaoFiscal",
       112,
       {"000111|08000|stale", "000078|07000|the last cancellation"},
       "000078|07000|the last cancellation"},
      {"ConsultarUltimaSessaoFiscal",
       112,
       {"000111|19003|stale refusal", "000112|19003|Não existe sessão fiscal"},
       "000112|19003|Não existe sessão fiscal"},
      {"ConsultarUltimaSessaoFiscal", 112, {"000111|0600|short code", "000112|19002|own"}, "000112|19002|own"},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.replies.front());
    satsim::Script script;
    for (const auto& r : c.replies) script.push_back(Step::text(r));
    rig.sim().script(script);
    std::memset(&command_context, 0, offsetof(CommandContext, out_frame));  // request and response
    // The return value is the length of the text without its closing zero, which is the length
    // `sendto_serial` expects.
    const int length = std::snprintf(command_context.request, 128, "000112|%s|code|5", c.command);
    std::snprintf(command_context.command, sizeof command_context.command, "%s", c.command);
    command_context.session = c.context_session;
    command_context.timeout = 3;
    EXPECT_EQ(sendto_serial(&command_context, static_cast<std::size_t>(length)), 0);
    EXPECT_STREQ(command_context.response, c.result);
  }
}

TEST(Exchange, ReplyTextIsCutAtAZeroByteAndFollowedByZeros) {
  Rig rig;
  // The explicit length is needed because a plain C string would end at the zero. "7|08000|before"
  // fills bytes 0 to 13, the zero is byte 14 and "after" takes 15 to 19, which gives the two
  // positions checked below.
  rig.sim().script({Step::text(std::string("7|08000|before\0after", 20))});
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|before");
  EXPECT_EQ(command_context.response[15], 'a') << "the payload is copied whole";
  EXPECT_EQ(command_context.response[20], '\0');
}

TEST(PortControl, KeepOpenZeroOpensAndClosesAroundEachSuccessOnly) {
  Rig rig;
  const std::string port = rig.sim().port_name();
  rig.clear_log();
  rig.sim().script({Step::text("text without a number")});
  EXPECT_STREQ(ConsultarSAT(7), "Timeout durante a comunicação com o SAT.");
  // The second command reuses this open descriptor and closes it after its success. That is why
  // two commands add up to one opening and one closing in the log.
  EXPECT_GE(comm_config.fd, 0) << "a failed exchange leaves the port open";
  rig.sim().script({Step::text("7|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|ok");
  EXPECT_EQ(comm_config.fd, -1);
  int opened = 0, closed = 0;
  for (const auto& l : rig.log_lines()) {
    opened += l == "LIB|porta de comunicação (" + port + ") aberta.";
    closed += l == "LIB|porta de comunicação (" + port + ") fechada.";
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
}

TEST(PortControl, KeepOpenOneOpensAtLoadAndStaysOpen) {
  RigOptions o;
  o.keep_open = true;
  Rig rig(o);
  const std::string port = rig.sim().port_name();
  EXPECT_TRUE(rig.logged("LIB|porta de comunicação (" + port + ") aberta."));
  // Comparing the descriptor before and after the command shows that the port was kept, not closed
  // and opened anew.
  const int fd = comm_config.fd;
  ASSERT_GE(fd, 0);
  rig.sim().script({Step::text("7|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|ok");
  EXPECT_EQ(comm_config.fd, fd);
  DLLFree();
  EXPECT_EQ(comm_config.fd, -1);
  EXPECT_TRUE(rig.logged("LIB|porta de comunicação (" + port + ") fechada."));
  DLLloadConfig();  // the rig frees again
}

TEST(PortControl, LoadWithKeepOpenAndNoDeviceLogsAndTheNextCommandRetries) {
  RigOptions o;
  o.keep_open = true;
  o.port = "pts/999999";
  o.load = false;
  Rig rig(o);
  // The load reports the failed opening in the log alone. The library stays loaded, and the next
  // command tries the port again and returns the open error to its caller.
  DLLloadConfig();
  EXPECT_TRUE(rig.logged("LIB|loadConfig erro ao abrir a porta serial."));
  EXPECT_STREQ(ConsultarSAT(1), "Erro ao tentar abrir a porta");
  EXPECT_TRUE(rig.logged("LIB|ConsultarSAT:1 falha na conexao com o dispositivo."));
  DLLFree();
}

TEST(PortControl, DeadLineIsClosedAndAFreshPortServesAgain) {
  RigOptions o;
  o.keep_open = true;
  // `SetPortaSAT` is accepted only in this mode, and the test needs it to name the port again
  // after the line has died.
  o.port = "API";
  o.load = false;
  Rig rig(o);
  DLLloadConfig();
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  rig.sim().script({Step::hang_up()});
  const auto start = Clock::now();
  EXPECT_STREQ(ConsultarSAT(7), "Timeout durante a comunicação com o SAT.");
  EXPECT_LT(seconds_since(start), 2.5) << "a dead line must not wait out the timeout";
  // Other failures leave the port open, but a descriptor whose line has hung up cannot recover, so
  // keeping it would make later commands fail as well.
  EXPECT_EQ(comm_config.fd, -1) << "the dead descriptor is dropped";
  ASSERT_TRUE(rig.sim().reopen());
  ASSERT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  rig.sim().script({Step::text("7|08000|back")});
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|back");
  DLLFree();
}

// A descriptor of 1024 or more does not fit the `fd_set` that `select` works on, so waiting for
// the port must not depend on it.
TEST(PortControl, PortAboveDescriptor1024Works) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1100) GTEST_SKIP() << "the hard descriptor limit is below 1100";
  // A process may raise its soft limit as far as the hard one without privileges; the minimum
  // keeps the request within that.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> held;
  // `dup` returns the lowest free descriptor, so the loop fills the gaps from the bottom up and
  // stops once it is handed 1030 or runs out of descriptors.
  for (int fd = dup(0); fd >= 0 && fd < 1030; fd = dup(0)) held.push_back(fd);
  // Every descriptor below 1030 is taken, so the port opens above it.
  ASSERT_FALSE(held.empty());
  // Fails if `dup` gave out early, in which case the port would open at a low number and the test
  // would prove nothing.
  ASSERT_GE(held.back(), 1029);
  Rig rig;
  rig.sim().script({Step::text("7|08000|high")});
  EXPECT_STREQ(ConsultarSAT(7), "7|08000|high");
  for (int fd : held) close(fd);
}

TEST(Lifecycle, CommandsOutsideTheCallingOrderLoadTheLibraryFirst) {
  RigOptions o;
  o.load = false;
  Rig rig(o);
  rig.sim().script({Step::text("1|08000|first")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|first");
  // The library is already loaded by the first command, so this is an explicit load on top of an
  // implicit one.
  DLLloadConfig();
  rig.sim().script({Step::text("1|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|ok");
  DLLFree();
  rig.sim().script({Step::text("1|08000|again")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|again");
  EXPECT_EQ(rig.sim().requests().size(), 3u);
  DLLFree();
}

// The count includes the entries "." and ".." and the descriptor that reads the directory. These
// are the same in each call, so compare two results and do not read one as an absolute number.
int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(Lifecycle, ASecondLoadDoesNotLeakThePort) {
  RigOptions o;
  o.keep_open = true;
  Rig rig(o);
  // Taken with the port already open through keep-open. Two more loads must each end with a single
  // open port, or the count would grow.
  const int before = open_descriptors();
  DLLloadConfig();
  DLLloadConfig();
  EXPECT_EQ(open_descriptors(), before);
  rig.sim().script({Step::text("1|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(1), "1|08000|ok");
}

TEST(Lifecycle, TimeoutEditsCountFromTheNextCommandAndPortEditsNotAtAll) {
  Rig rig;
  // Each command uses up its scripted reply, so a new one is queued before each call.
  auto answer = [&] { rig.sim().script({Step::text("1|08000|ok")}); };
  answer();
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok");
  EXPECT_EQ(command_context.timeout, 3);
  RigOptions edited = rig.options();
  edited.extra = {{"TIMEOUT", "ConsultarSAT = 7"}};
  edited.port = "pts/999999";
  rig.write_ini(edited);
  answer();
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok");
  // A command copies its timeout into the context first and re-reads the settings file afterwards.
  // The edit to 7 therefore shows one command later.
  EXPECT_EQ(command_context.timeout, 3) << "copied before the re-read";
  answer();
  // This rig does not keep the port open, so the command has to open it anew. Its success means
  // the old name is still in use, since "pts/999999" cannot be opened.
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok") << "the port setting is read at load only";
  EXPECT_EQ(command_context.timeout, 7);
  std::remove(rig.dir().file("sattervo.ini").c_str());
  answer();
  ASSERT_STREQ(ConsultarSAT(1), "1|08000|ok");
  EXPECT_EQ(command_context.timeout, 7) << "a deleted file leaves the settings as they were";
}

TEST(Lifecycle, CommandsFromSeveralThreadsRunOneAfterAnother) {
  Rig rig;
  constexpr int kThreads = 4, kCalls = 10;
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so the counters need no lock, and they are read after the
  // threads have been joined.
  std::vector<int> replies(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets the reply to its own session, in its own text.
      const std::string own = "000" + std::to_string(100 + t) + "|";
      // Counts the replies that begin with the thread's own session. A result text shared between
      // threads could be overwritten by another command before it is compared, and the count would
      // fall below 10.
      for (int i = 0; i < kCalls; ++i) replies[t] += std::string(ConsultarSAT(100 + t)).rfind(own, 0) == 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(replies[t], kCalls) << "thread " << t;
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), static_cast<std::size_t>(kThreads * kCalls));
  // Frames written by two threads at once would mix their bytes on the line; 40 whole requests
  // with correct checksums show that the commands took turns.
  for (const auto& q : r) EXPECT_TRUE(q.checksum_ok);
}

}  // namespace
