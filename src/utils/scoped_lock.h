// SPDX-License-Identifier: LGPL-2.1-or-later
// Holds a POSIX mutex for the life of a scope, with the calling thread's
// cancellation held off meanwhile.
#pragma once

#include <pthread.h>

namespace satlink {

// While it lives, a pthread_cancel of the calling thread waits: the library
// is built without exceptions, so a thread cancelled inside it would unwind
// past its unlocks and leave its locks held for ever. The caller's own state
// comes back when it goes, and a cancel sent meanwhile then takes effect at
// the caller's next cancellation point.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() {
    int ignored = 0;
    pthread_setcancelstate(old_, &ignored);
  }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~ScopedLock() { pthread_mutex_unlock(&m_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  NoCancel no_cancel_;  // first in, last out: the unlock comes before the cancel
  pthread_mutex_t& m_;
};

}  // namespace satlink
