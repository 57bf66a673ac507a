// SPDX-License-Identifier: LGPL-2.1-or-later
// Live control of a running simulator over HTTP on the loopback interface:
// the executable's --control and what `satlink-sim ctl` talks to.
//
//   GET  /                 the status page (HTML and JavaScript, no other assets)
//   GET  /api/state        the state as JSON (no codes in it)
//   POST /api/fault        {"fault": NAME, "delay_ms": N, "interval_ms": N, "next": N, "command": NAME}
//   POST /api/fault/clear
//   POST /api/clock        {"add": seconds} | {"offset": seconds} | {"at": "YYYY-MM-DD HH:MM:SS"} | {"reset": true}
//   POST /api/condition    {"state": NAME}: the unit's state (blocked by the authority, ceased, ...)
//   POST /api/block, /api/unblock, /api/unplug, /api/replug
//
// The state names the faults and the unit's states there are, each with what
// it does, from the same catalogues --help lists.
//
// Every POST takes a JSON body (Content-Type: application/json, "{}" when it
// has nothing to say), so that no page of another site can post a form to
// it; it answers with the new state, or 400 and {"error": text}.
#pragma once

#include <memory>
#include <string>

#include "satsim/simulator.h"

namespace satsim {

// "PORT", "127.0.0.1:PORT" or "localhost:PORT" (PORT 0 picks a free one).
// Any other host is refused: the endpoint has no authentication.
bool parse_control_address(const std::string& text, int& port, std::string& error);

class ControlServer {
 public:
  explicit ControlServer(Simulator& sim);
  ~ControlServer();  // stops serving
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free one), alone (a port another
  // program listens on is refused), and serves on a thread of its own.
  // False with the reason.
  bool start(int port, std::string& error);
  int port() const;  // the port it listens on
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace satsim
