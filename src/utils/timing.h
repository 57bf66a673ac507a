// Monotonic deadlines for every wait on the serial line, so that a wait
// interrupted by a signal resumes with the time that remains.
#pragma once

#include <cstdint>

namespace satlink::timing {

int64_t now_ms();

class Deadline {
 public:
  static Deadline after_ms(int64_t ms) { return Deadline(now_ms() + ms); }
  // Milliseconds left, never negative, clamped to what poll() accepts.
  int remaining_ms() const;
  bool expired() const { return now_ms() >= end_ms_; }

 private:
  explicit Deadline(int64_t end_ms) : end_ms_(end_ms) {}
  int64_t end_ms_;
};

// Sleeps the full span even when signals interrupt it.
void pause_us(long us);

}  // namespace satlink::timing
