// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The line holds whatever the application and the device do: a thread
// cancelled inside a command, a device that stops reading its input, an
// earlier command's reply under the same session number, a port unplugged
// and plugged in again between commands, a reply too slow for its timeout,
// and another program on the same port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "commusb/link.h"
#include "satlink.h"
#include "serial_linux/serial.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Fault;
using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;
using namespace satlink;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTimeoutText = "Timeout durante a comunicação com o SAT.";
constexpr const char* kOpenText = "Erro ao tentar abrir a porta";
constexpr const char* kCode = "12345678";
constexpr int kConsultarSatS = 3;  // ConsultarSAT's timeout

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string code_of(const char* reply) { return testsupport::reply_field(reply ? reply : "", 2); }

struct Cause {
  int code;
  std::string text;
  int sent;
};
Cause last_cause() {
  const char* text = nullptr;
  int sent = -1;
  const int code = satlink_last_error(&text, &sent);
  return {code, text ? text : "", sent};
}

void activate(Rig& rig) {
  std::lock_guard<std::mutex> lock(rig.sim().state_mutex());
  auto& s = rig.sim().state();
  s.activated = true;
  s.activation_code = kCode;
  s.cnpj = testsupport::kShopCnpj;
}

// ---- Cancellation -----------------------------------------------------------

struct CancelledCall {
  std::atomic<bool> returned{false};
  std::atomic<bool> past_cancellation_point{false};
};

void* silent_query(void* arg) {
  auto* call = static_cast<CancelledCall*>(arg);
  ConsultarSAT(1);
  call->returned = true;
  pthread_testcancel();  // the cancel sent during the command acts here
  call->past_cancellation_point = true;
  return nullptr;
}

// A thread cancelled while its command waits for a silent device: the
// command runs to its end, the cancel acts after it, and the lock is free
// for every other thread's call.
TEST(CancelThread, ACancelledCommandEndsAndEveryOtherCallStillRuns) {
  RigOptions o;
  o.keep_open = true;
  Rig rig(o);
  rig.sim().set_fault(Fault::Silence);
  CancelledCall call;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, silent_query, &call), 0);
  ASSERT_TRUE(rig.sim().wait_requests(1, std::chrono::seconds(10))) << "the command never reached the device";
  const auto cancelled_at = Clock::now();
  ASSERT_EQ(pthread_cancel(thread), 0);

  timespec limit{};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += kConsultarSatS * 3 + 5;
  void* result = nullptr;
  ASSERT_EQ(pthread_timedjoin_np(thread, &result, &limit), 0) << "the cancelled thread never ended";
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(call.returned) << "the command ran to its end";
  EXPECT_FALSE(call.past_cancellation_point);
  EXPECT_LE(seconds_since(cancelled_at), kConsultarSatS + 2.0);

  rig.sim().set_fault(Fault::None);
  std::string other;
  std::thread([&] { other = ConsultarSAT(2); }).join();
  EXPECT_EQ(code_of(other.c_str()), "08000") << other;
  EXPECT_STREQ(GetPortaSAT(), rig.sim().port_name().c_str());
  DLLFree();
  EXPECT_EQ(code_of(ConsultarSAT(3)), "08000") << "loaded again after DLLFree";
}

// ---- Writing within the deadline --------------------------------------------

// A large request that the device does not read for a while. The line (a
// pseudo-terminal) holds a few KiB, so the write waits on the device: up to
// the command's deadline, never past it. Writing is paced (1 ms before each
// 512 bytes), so a request that is to arrive within ConsultarSAT's 3 s after
// a stall is kept to 128 KiB (0.25 s of pacing); the one that meets the
// deadline is the largest, 1 MiB.
struct StallCase {
  const char* name;
  int stall_ms;
  bool replies;
  std::size_t size;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class WriteDeadline : public ::testing::TestWithParam<StallCase> {};

TEST_P(WriteDeadline, ALineThatTakesNoBytesEndsTheCommandByItsDeadline) {
  const StallCase& c = GetParam();
  Rig rig;
  rig.sim().set_fault(Fault::StallInput, c.stall_ms);
  const std::string request = "000031|ConsultarSAT|" + std::string(c.size - 20, 'x');
  ASSERT_EQ(request.size(), c.size);
  clear_context();
  std::memcpy(command_context.request, request.data(), request.size());
  std::snprintf(command_context.command, sizeof command_context.command, "ConsultarSAT");
  command_context.session = 31;
  command_context.timeout = kConsultarSatS;
  link::clear_failure();

  const auto start = Clock::now();
  const int result = sendto_serial(&command_context, request.size());
  const double took = seconds_since(start);
  const Cause cause{link::last_failure().cause, link::last_failure().text, link::last_failure().sent ? 1 : 0};
  if (c.replies) {
    EXPECT_EQ(result, 0) << cause.text;
    EXPECT_EQ(std::string(command_context.response).substr(0, 9), "000031|08") << command_context.response;
    EXPECT_GE(took, c.stall_ms / 1000.0);
  } else {
    EXPECT_EQ(result, link::kShort);
    EXPECT_STREQ(command_context.error_text, kTimeoutText);
    EXPECT_EQ(cause.code, SATLINK_E_WRITE);
    EXPECT_EQ(cause.sent, 1) << "the line took the first bytes";
    const std::string head = "A porta " + rig.sim().slave_path() + " não aceitou a requisição dentro do prazo (";
    EXPECT_EQ(cause.text.substr(0, head.size()), head) << cause.text;
    EXPECT_NE(cause.text.find(" de " + std::to_string(request.size() + 9) + " bytes aceitos)."), std::string::npos)
        << cause.text;
    EXPECT_GE(took, kConsultarSatS - 0.1);
    EXPECT_LE(took, kConsultarSatS + 1.5) << "the write must end by the deadline";
  }
  // The next command is not held by the stalled device's leftovers.
  rig.sim().set_fault(Fault::None);
  // Past the stall and the device's own wait for the rest of a frame cut short.
  if (!c.replies) std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms - kConsultarSatS * 1000 + 1000));
  EXPECT_EQ(code_of(ConsultarSAT(32)), "08000");
}

INSTANTIATE_TEST_SUITE_P(Stalls, WriteDeadline,
                         ::testing::Values(StallCase{"StallShorterThanTheTimeout", 1000, true, 128 * 1024},
                                           StallCase{"StallPastTheDeadline", kConsultarSatS * 1000 + 2000, false,
                                                     kMaxRequest}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- A reply belongs to its command -----------------------------------------

// The device sends its previous reply again before the real one. The old
// reply carries the same session number, but another command's code: it is
// passed over and counted, and the command gets its own reply.
struct StaleCase {
  const char* name;
  std::function<const char*()> before;   // session 700
  std::function<const char*()> faulted;  // session 700 too
  const char* before_code;
  const char* faulted_code;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleReply : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleReply, AnEarlierCommandsReplyUnderTheSameSessionIsPassedOver) {
  const StaleCase& c = GetParam();
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  activate(rig);
  ASSERT_EQ(code_of(c.before()), c.before_code);
  rig.sim().set_fault(Fault::RepeatPrevious);
  rig.clear_log();
  EXPECT_EQ(code_of(c.faulted()), c.faulted_code);
  EXPECT_EQ(last_cause().code, SATLINK_OK);
  bool counted = false;
  for (const auto& l : rig.log_lines())
    counted = counted || l.find("; 1 respostas de outros comandos.") != std::string::npos;
  EXPECT_TRUE(counted) << "the level-2 line counts the reply passed over";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, StaleReply,
    ::testing::Values(StaleCase{"QueryThenSale", [] { return ConsultarSAT(700); },
                                [] {
                                  static const std::string sale = testsupport::shop_sale();
                                  return EnviarDadosVenda(700, kCode, sale.c_str());
                                },
                                "08000", "06000"},
                      StaleCase{"StatusThenQuery", [] { return ConsultarStatusOperacional(700, kCode); },
                                [] { return ConsultarSAT(700); }, "10000", "08000"},
                      // The session asked about has no stored reply: the query's own refusal.
                      StaleCase{"QueryThenSessionQuery", [] { return ConsultarSAT(700); },
                                [] { return ConsultarNumeroSessao(700, kCode, 5); }, "08000", "11003"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StaleReply, OnlyAnotherCommandsReplyEndsInATimeoutThatSaysSo) {
  Rig rig;
  rig.sim().script({Step::text("000700|10000|Resposta com Sucesso")});
  const auto start = Clock::now();
  EXPECT_STREQ(ConsultarSAT(700), kTimeoutText);
  EXPECT_GE(seconds_since(start), kConsultarSatS - 0.1) << "its whole timeout";
  const Cause cause = last_cause();
  EXPECT_EQ(cause.code, SATLINK_E_OTHER_SESSIONS);
  EXPECT_EQ(cause.text,
            "Só chegaram respostas que não são deste comando (0 de outras sessões, 1 de outros comandos) antes do fim "
            "do prazo.");
}

// ---- Unplugged and plugged in between commands ------------------------------

class Replug : public ::testing::TestWithParam<bool> {};

TEST_P(Replug, ThePortOpenedAgainTakesTheRequestWithinTheSameCommand) {
  const bool keep_open = GetParam();
  char tmpl[] = "/tmp/slXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string link = std::string(tmpl) + "/sat0";
  ASSERT_LT(link.size(), kPortNameSize);
  {
    RigOptions o;
    o.load = false;
    o.keep_open = keep_open;
    Rig rig(o);
    std::string error;
    ASSERT_TRUE(rig.sim().set_link(link, error)) << error;
    o.port = link;
    o.load = true;
    rig.write_ini(o);
    DLLloadConfig();
    ASSERT_EQ(code_of(ConsultarSAT(1)), "08000");

    ASSERT_TRUE(rig.sim().unplug());
    EXPECT_STREQ(ConsultarSAT(2), kOpenText) << "nothing behind the link";
    EXPECT_EQ(last_cause().sent, 0);
    ASSERT_TRUE(rig.sim().replug());
    rig.sim().clear_requests();
    EXPECT_EQ(code_of(ConsultarSAT(3)), "08000") << last_cause().text;
    EXPECT_EQ(last_cause().code, SATLINK_OK);
    EXPECT_EQ(rig.sim().requests().size(), 1u);

    // Unplugged and back before the next command: the port kept open is dead.
    ASSERT_TRUE(rig.sim().unplug());
    ASSERT_TRUE(rig.sim().replug());
    rig.sim().clear_requests();
    EXPECT_EQ(code_of(ConsultarSAT(4)), "08000") << last_cause().text;
    EXPECT_EQ(rig.sim().requests().size(), 1u);
    DLLFree();
  }
  rmdir(tmpl);
}

INSTANTIATE_TEST_SUITE_P(KeepOpen, Replug, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "KeepOpen1" : "KeepOpen0"; });

// ---- A reply still arriving at the deadline ---------------------------------

TEST(SlowDevice, AReplyStillArrivingAtTheDeadlineIsATimeoutWithTheBytesReceived) {
  Rig rig;
  // 30 ms a byte: 150 bytes take 4.5 s, past ConsultarSAT's 3 s.
  const satsim::Bytes frame = satsim::reply_frame("000005|08000|" + std::string(136, 'v'));
  satsim::Script slow;
  for (uint8_t b : frame) {
    slow.push_back(Step::raw({b}));
    slow.push_back(Step::pause(30));
  }
  rig.sim().script(slow);
  EXPECT_STREQ(ConsultarSAT(5), kTimeoutText);
  EXPECT_EQ(command_context.error_code, link::kTimeout);
  const Cause cause = last_cause();
  EXPECT_EQ(cause.code, SATLINK_E_NO_ANSWER);
  const std::string head = "Tempo esgotado: a resposta do SAT ainda estava chegando no fim do prazo (";
  EXPECT_EQ(cause.text.substr(0, head.size()), head) << cause.text;
  const int bytes = std::atoi(cause.text.c_str() + head.size());
  EXPECT_GT(bytes, 13) << cause.text;
  EXPECT_LT(bytes, static_cast<int>(frame.size())) << cause.text;
  EXPECT_TRUE(rig.logged("LIB|ConsultarSAT:5 timeout na comunicacao com o dispositivo."));
}

// ---- One owner per port ------------------------------------------------------

// Another program holds the port's lock: nothing is written, and the cause
// names it. The library holding the port keeps others out, root included.
TEST(PortLock, AHeldPortIsRefusedNamingItsHolderAndNothingIsWritten) {
  RigOptions o;
  Rig rig(o);
  const std::string path = rig.sim().slave_path();
  const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  rig.sim().clear_requests();
  EXPECT_STREQ(ConsultarSAT(1), kOpenText);
  const Cause cause = last_cause();
  EXPECT_EQ(cause.code, SATLINK_E_OPEN);
  EXPECT_EQ(cause.sent, 0);
  EXPECT_EQ(cause.text, "Não foi possível abrir a porta " + path + ": em uso por outro programa (processo " +
                            std::to_string(getpid()) + "); nada foi enviado.");
  EXPECT_TRUE(rig.logged("LIB|porta de comunicação (" + path + "): em uso por outro programa (processo " +
                         std::to_string(getpid()) + ")."));
  EXPECT_TRUE(rig.sim().requests().empty());
  EXPECT_EQ(rig.sim().discarded_bytes(), 0u);
  close(other);
  EXPECT_EQ(code_of(ConsultarSAT(2)), "08000") << "free again";
}

struct LockCase {
  const char* name;
  bool keep_open;
  bool fail_first;  // the command before the look fails (a silent device)
  bool held_after;  // the library still holds the lock after that command
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class PortLockSpan : public ::testing::TestWithParam<LockCase> {};

TEST_P(PortLockSpan, TheLockLastsAsLongAsTheKeepOpenSettingSays) {
  const LockCase& c = GetParam();
  RigOptions o;
  o.keep_open = c.keep_open;
  Rig rig(o);
  if (c.fail_first) rig.sim().script({});
  const char* reply = ConsultarSAT(1);
  EXPECT_EQ(std::string(reply).substr(0, 7) == "000001|", !c.fail_first) << reply;
  const std::string path = rig.sim().slave_path();
  const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const bool taken = flock(other, LOCK_EX | LOCK_NB) == 0;
  EXPECT_EQ(taken, !c.held_after);
  if (c.held_after) {
    EXPECT_EQ(serial::lock_holder(path.c_str()), getpid());
  }
  if (taken) {
    // A turn taken by another program: the library waits for none.
    EXPECT_STREQ(ConsultarSAT(2), kOpenText);
    flock(other, LOCK_UN);
  }
  close(other);
  EXPECT_EQ(code_of(ConsultarSAT(3)), "08000") << last_cause().text;
}

INSTANTIATE_TEST_SUITE_P(Spans, PortLockSpan,
                         ::testing::Values(LockCase{"KeepOpen1HeldBetweenCommands", true, false, true},
                                           LockCase{"KeepOpen1HeldAfterAFailure", true, true, true},
                                           LockCase{"KeepOpen0FreeAfterASuccess", false, false, false},
                                           LockCase{"KeepOpen0FreeAfterAFailure", false, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
