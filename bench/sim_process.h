// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device as a separate process, as a till sees a real unit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class SimProcess {
 public:
  // Starts `path` with `args`; the port is the first line it prints.
  SimProcess(const std::string& path, const std::vector<std::string>& args);
  ~SimProcess();  // SIGTERM, then waits for it
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }  // relative to /dev/

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, open until it ends
  std::string port_;
};

}  // namespace bench
