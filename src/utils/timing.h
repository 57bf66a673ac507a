// SPDX-License-Identifier: LGPL-2.1-or-later
// Monotonic deadlines for every wait on the serial line, so that a wait
// interrupted by a signal resumes with the time that remains.
#pragma once

#include <cstdint>

namespace satlink::timing {

int64_t now_ms();
int64_t now_us();

class Deadline {
 public:
  static Deadline after_ms(int64_t ms) { return Deadline(now_us() + ms * 1000); }
  // Milliseconds left, rounded up so a wait never ends early; never
  // negative, clamped to what poll() accepts.
  int remaining_ms() const;
  bool expired() const { return now_us() >= end_us_; }

 private:
  explicit Deadline(int64_t end_us) : end_us_(end_us) {}
  int64_t end_us_;  // microseconds: whole milliseconds would lose up to one
};

// Sleeps the full span even when signals interrupt it.
void pause_us(long us);

}  // namespace satlink::timing
