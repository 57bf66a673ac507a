// SPDX-License-Identifier: LGPL-2.1-or-later
// Holds a POSIX mutex for the life of a scope.
#pragma once

#include <pthread.h>

namespace satlink {

class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~ScopedLock() { pthread_mutex_unlock(&m_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace satlink
