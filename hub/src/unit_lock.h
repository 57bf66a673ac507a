// SPDX-License-Identifier: LGPL-2.1-or-later
// One hub per unit: an exclusive lock, held for the hub's whole life, on a
// file named after the unit's device. The library's own lock on the port
// guards each call; this one keeps a second hub from starting at all, since
// two hubs would each hand out session numbers and read each other's
// replies as their own.
#pragma once

#include <string>

namespace hub {

// The unit's identity as the system knows it: its name under
// /dev/serial/by-id when it has one (the same for every name of the same
// device), else its device path with '_' for '/'. "AUTO" with no unit
// present is "auto".
std::string unit_identity(const std::string& port);

class UnitLock {
 public:
  UnitLock() = default;
  ~UnitLock();
  UnitLock(const UnitLock&) = delete;
  UnitLock& operator=(const UnitLock&) = delete;

  // Takes the lock in /run/lock (or, where that cannot be written,
  // `state_dir`), and writes `holder` into the file. False, with the
  // holder's own text in `error`, when another hub has it.
  bool take(const std::string& port, const std::string& state_dir, const std::string& holder, std::string& error);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace hub
