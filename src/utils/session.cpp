// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/session.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

constexpr int kHistorySize = 100;
constexpr int kTop = 999999;

// The last hundred numbers handed out, in a ring; unfilled slots hold 0, so 0
// is refused until the ring is full.
int32_t listanumeroSessao[kHistorySize];
int32_t ultimonumero;  // slot the next number goes to

// The history is shared by every caller; the check and the store must happen
// together or two threads could take the same number.
std::mutex history_mutex;

bool in_history(int n) {
  for (int32_t taken : listanumeroSessao)
    if (taken == n) return true;
  return false;
}

// Only a range of at most a hundred numbers (u of 999900 or more) can be
// wholly in the history; drawing from it would never end.
bool range_exhausted(int u) {
  if (kTop - u + 1 > kHistorySize) return false;
  for (int n = u; n <= kTop; ++n)
    if (!in_history(n)) return false;
  return true;
}

// The numbers from u up are all taken, so this is the nearest free one below
// u. A hundred slots cannot cover more than a hundred numbers: found quickly.
int highest_free() {
  int n = kTop;
  while (in_history(n)) --n;
  return n;
}

}  // namespace

namespace satlink::session {

int next_number(int u) {
  if (u < 0) u = 0;
  if (u > kTop) u = kTop;

  std::lock_guard<std::mutex> lock(history_mutex);
  int r;
  if (range_exhausted(u)) {
    r = highest_free();
  } else {
    do {
      r = std::rand() % (kTop + 1 - u) + u;
    } while (in_history(r));
  }
  listanumeroSessao[ultimonumero] = r;
  ultimonumero = (ultimonumero + 1) % kHistorySize;
  return r;
}

void after_fork_in_child() {
  // A lock another thread of the parent held at the fork stays held in the
  // child, where that thread does not exist.
  new (&history_mutex) std::mutex;
}

}  // namespace satlink::session

extern "C" int GeraNumeroSessao(void) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return satlink::session::next_number(static_cast<int>(now.tv_usec));
}
