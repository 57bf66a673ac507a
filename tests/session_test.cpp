// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "utils/session.h"

namespace {

constexpr int kTop = 999999;
constexpr std::size_t kWindow = 100;

// Keeps its own copy of the last hundred numbers handed out, which is the
// generator's history as long as every call goes through here.
class SessionNumbers : public ::testing::Test {
 protected:
  // Fill the whole history with numbers of our own, none near the top, so
  // the tests below start from a known, clean history.
  void SetUp() override {
    while (last_.size() < kWindow || std::any_of(last_.begin(), last_.end(), [](int n) { return n >= 999000; }))
      remember(satlink::session::next_number(0));
  }

  bool taken(int n) const { return std::find(last_.begin(), last_.end(), n) != last_.end(); }

  bool exhausted_from(int u) const {
    for (int n = u; n <= kTop; ++n)
      if (!taken(n)) return false;
    return true;
  }

  int highest_free() const {
    int n = kTop;
    while (taken(n)) --n;
    return n;
  }

  void remember(int n) {
    last_.push_back(n);
    if (last_.size() > kWindow) last_.pop_front();
  }

  // One call with clock reading u, checked against the history and the range.
  int call(int u) {
    bool exhausted = exhausted_from(u);
    int r = satlink::session::next_number(u);
    EXPECT_FALSE(taken(r)) << r << " repeats one of the last hundred (u " << u << ")";
    if (exhausted) {
      EXPECT_EQ(r, highest_free()) << "u " << u;
    } else {
      EXPECT_GE(r, u);
      EXPECT_LE(r, kTop);
    }
    remember(r);
    return r;
  }

  std::deque<int> last_;
};

TEST_F(SessionNumbers, LongRunStaysInRangeAndNeverRepeatsTheLastHundred) {
  // Readings spread over the second, with every fourth one in the last 120
  // microseconds, where the range is small enough to run out.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 50000; ++i) {
    int u = i % 4 == 0 ? 999880 + static_cast<int>(next() % 120) : static_cast<int>(next() % 1000000);
    call(u);
    if (HasFailure()) break;
  }
}

TEST_F(SessionNumbers, HundredAndFirstCallCannotReturnTheFirstNumberButTheNextCan) {
  // A reading of 999999 leaves the single number 999999 to draw.
  int first = call(kTop);
  ASSERT_EQ(first, kTop);
  for (std::size_t i = 1; i < kWindow; ++i) call(0);

  // The first number's slot is overwritten only after the comparison.
  EXPECT_NE(call(kTop), first);
  EXPECT_EQ(call(kTop), first);
}

TEST_F(SessionNumbers, ExhaustedRangeStillReturnsAFreeNumber) {
  std::vector<int> run;
  for (std::size_t i = 0; i < kWindow; ++i) run.push_back(call(999900));
  std::set<int> distinct(run.begin(), run.end());
  ASSERT_EQ(distinct.size(), kWindow);
  ASSERT_EQ(*distinct.begin(), 999900);  // the whole range is in the history

  // Nothing from 999900 up is free: the nearest free number below it.
  EXPECT_EQ(call(999900), 999899);
  // That call freed the run's first number, the only one of the range left.
  EXPECT_EQ(call(999900), run.front());
}

TEST_F(SessionNumbers, DrawFollowsTheApplicationsSeeding) {
  for (int u : {0, 123456, 999000}) {
    SCOPED_TRACE(u);
    std::srand(4242);
    int first = std::rand();
    int second = std::rand();
    int expected = first % (kTop + 1 - u) + u;
    ASSERT_FALSE(taken(expected));

    std::srand(4242);
    EXPECT_EQ(call(u), expected);
    // One value taken from the application's sequence, and no reseeding.
    EXPECT_EQ(std::rand(), second);
  }
}

TEST_F(SessionNumbers, WallClockBoundsEveryNumber) {
  for (int i = 0; i < 2000; ++i) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    int r = GeraNumeroSessao();
    gettimeofday(&after, nullptr);

    EXPECT_FALSE(taken(r)) << r;
    EXPECT_GE(r, 0);
    EXPECT_LE(r, kTop);
    // Within one second the call's own reading lies between the two; below
    // it only when even the latest possible reading had run out.
    if (before.tv_sec == after.tv_sec && r < before.tv_usec) {
      EXPECT_TRUE(exhausted_from(static_cast<int>(after.tv_usec))) << r << " below " << before.tv_usec;
    }
    remember(r);
    if (HasFailure()) break;
  }
}

// The smallest range that can still hold a hundred numbers makes two callers
// that check the history at the same moment likely to pick the same one.
TEST_F(SessionNumbers, TwoThreadsNeverGetTheSameNumber) {
  constexpr int kRounds = 200;
  constexpr std::size_t kEach = kWindow / 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> a, b;
    std::latch start(2);
    auto draw = [&start](std::vector<int>& into) {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < kEach; ++i) into.push_back(satlink::session::next_number(999900));
    };
    std::thread ta(draw, std::ref(a));
    std::thread tb(draw, std::ref(b));
    ta.join();
    tb.join();

    std::set<int> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    ASSERT_EQ(all.size(), 2 * kEach) << "round " << round;
  }
}

}  // namespace
