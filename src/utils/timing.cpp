// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/timing.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace satlink::timing {

// Counts from an arbitrary start and ignores changes to the wall clock, so only differences
// between two readings mean anything.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int Deadline::remaining_ms() const {
  const int64_t left_us = end_us_ - now_us();
  if (left_us <= 0) return 0;
  // 1 us left gives 1 and 1500 us gives 2; 0 is returned only once the deadline has passed, in
  // step with expired().
  const int64_t left = (left_us + 999) / 1000;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void pause_us(long us) {
  // nanosleep() refuses a nanosecond part of a full second or more, hence the split: 2500000 us
  // becomes 2 s and 500000000 ns.
  timespec want{us / 1000000, (us % 1000000) * 1000};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace satlink::timing
