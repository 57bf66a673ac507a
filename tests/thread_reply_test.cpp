// SPDX-License-Identifier: LGPL-2.1-or-later
// The text a command returns belongs to the calling thread: other threads'
// commands never change it before that thread's own next command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "support/rig.h"
#include "support/shop.h"

using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

const std::string kCode = "codigo-da-loja-01";

// What the simulated device sent to `session`, as the library returns it.
std::string sent_to(Rig& rig, int session) {
  std::lock_guard lock(rig.sim().state_mutex());
  const auto& replies = rig.sim().state().replies;
  const std::string* text = replies.find(session);
  return text ? *text : std::string("(no reply stored for this session)");
}

TEST(ReplyPerThreadConcurrency, EveryThreadReadsItsOwnReplyWhileOthersRunCommands) {
  RigOptions o;
  o.keep_open = true;
  o.log = false;
  Rig rig(o);
  ASSERT_EQ(testsupport::reply_field(AtivarSAT(1, 1, kCode.c_str(), testsupport::kShopCnpj, 35), 2), "04000");

  constexpr int kThreads = 8, kCommands = 200;
  const std::string sale = testsupport::shop_sale();
  // A request the link refuses before sending: the library's own error.
  const std::string too_long(satlink::kMaxRequest, 'd');
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        const int session = 10000 + 1000 * t + i;
        const char* reply = nullptr;
        bool from_device = true;
        switch (i % 5) {
          case 0:
            reply = ConsultarSAT(session);
            break;
          case 1:
            reply = ConsultarStatusOperacional(session, kCode.c_str());
            break;
          case 2:
            reply = EnviarDadosVenda(session, kCode.c_str(), sale.c_str());
            break;
          case 3:
            reply = ExtrairLogs(session, "codigo-errado");
            break;  // refused by the device
          default:
            // Now and then an error of the library's own, which lives
            // elsewhere than the device's replies.
            if (i % 20 == 4) {
              reply = TesteFimAFim(session, kCode.c_str(), too_long.c_str());
              from_device = false;
            } else {
              reply = BloquearSAT(session, "codigo-errado");
            }
        }
        // Let the other threads run their commands before this one reads;
        // a null-argument call in between leaves the text as it is.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 4)));
        EXPECT_EQ(ConsultarStatusOperacional(session, nullptr), nullptr);
        const std::string expected = from_device ? sent_to(rig, session) : satlink::link::kErrTooLong;
        if (reply == nullptr || expected != reply) {
          char what[128];
          std::snprintf(what, sizeof what, "session %d, kind %d: %.60s", session, i % 5, reply ? reply : "(null)");
          wrong[t].push_back(what);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].size() << " wrong replies, first "
                                  << wrong[t].front();
  }
  // Every device command of every thread was answered on the line.
  EXPECT_EQ(rig.sim().requests().size(), 1u + kThreads * (kCommands - kCommands / 20));
}

TEST(ReplyPerThread, ASingleThreadGetsEachReplyWholeWhateverItsSizeBefore) {
  Rig rig;
  const auto reply_of = [](std::size_t size, char fill) {
    const std::string head = "7|08000|";
    return head + std::string(size - head.size(), fill);
  };
  // Small, large, small, larger, small: the copy grows and is given back.
  // (Replies of some hundred kilobytes: the largest ones have a test of
  // their own that runs alone.)
  const std::size_t sizes[] = {40, 150000, 30, 300000, 50, 300};
  char fill = 'a';
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string expected = reply_of(size, fill++);
    rig.sim().script({Step::text(expected)});
    const char* reply = ConsultarSAT(7);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::strlen(reply), expected.size());
    EXPECT_TRUE(expected == reply);
    // Still the same text after a call that returns nothing.
    EXPECT_EQ(ExtrairLogs(7, nullptr), nullptr);
    EXPECT_TRUE(expected == reply);
  }
}

}  // namespace
