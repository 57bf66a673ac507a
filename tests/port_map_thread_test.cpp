// SPDX-License-Identifier: LGPL-2.1-or-later
// GetMapaPortasSAT from several threads at once, with devices attached:
// each thread gets a copy of its own that no other thread's call rewrites
// (under ThreadSanitizer: no data race on the listing either).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "satlink.h"
#include "support/fake_dev.h"
#include "support/scratch.h"

using testsupport::FakeDevTree;

namespace {

TEST(PortMapThread, EachThreadGetsACopyOfItsOwn) {
  NEED_FAKE_DEV();
  testsupport::ScratchDir dir;  // no settings file: the defaults
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  ASSERT_GE(tree.add_device(0, FakeDevTree::link_name("A1")), 0) << tree.error();
  ASSERT_GE(tree.add_device(1, FakeDevTree::link_name("B2")), 0) << tree.error();
  const std::string expected = "ttyACM0;ttyACM1";
  ASSERT_EQ(std::string(GetMapaPortasSAT()), expected);

  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> rewritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const char* mine = nullptr;
      for (int i = 0; i < kCalls; ++i) {
        const char* got = GetMapaPortasSAT();
        if (expected != got) ++wrong;
        if (mine != nullptr && mine != got) ++rewritten;  // the thread's area is the same every time
        mine = got;
      }
      // Still whole after the other threads' calls.
      if (expected != mine) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rewritten.load(), 0);
  DLLFree();
}

}  // namespace
