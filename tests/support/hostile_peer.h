// SPDX-License-Identifier: LGPL-2.1-or-later
// A device that misbehaves on purpose, on the master side of a
// pseudo-terminal: it answers each request with whatever a test makes it
// send, when the test wants it sent, and can keep talking while the library
// waits (chatter, floods, late replies, replies in pieces).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "satsim/simulator.h"

namespace testsupport {

class HostilePeer {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on a thread of its own for each request, so that it may go on
  // sending after the library has given up and sent its next request.
  using Behaviour = std::function<void(const satsim::Request&, HostilePeer&)>;

  HostilePeer();
  ~HostilePeer();  // stops every behaviour at its next pause, then closes
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool ok() const { return master_ >= 0; }
  std::string port_name() const { return port_; }  // "pts/N", relative to /dev/

  // The behaviour for the next request; behaviours queue up in order, and a
  // request that finds none gets no answer.
  void then(Behaviour b);

  // For behaviours. send() writes the bytes at once, in one piece.
  void send(const satsim::Bytes& bytes);
  // Sends `bytes` cut at `cuts` (offsets, ascending), pausing `pause_ms`
  // between the pieces.
  void send_in_pieces(const satsim::Bytes& bytes, const std::vector<std::size_t>& cuts, int pause_ms);
  // Sends `bytes` every `every_ms` until `for_ms` have passed since the call.
  void repeat(const satsim::Bytes& bytes, int every_ms, int for_ms);
  // False when the peer is stopping.
  bool sleep_ms(int ms);

  std::vector<satsim::Request> requests() const;
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until every behaviour started so far has finished.
  void wait_idle();

 private:
  void read_loop();

  int master_ = -1;
  int wake_[2] = {-1, -1};
  std::string port_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<satsim::Request> requests_;
  std::vector<Behaviour> queued_;
  std::vector<std::thread> running_;
  int busy_ = 0;
  std::mutex write_mu_;
};

// Bytes that never form a frame: no byte is a known frame type.
satsim::Bytes garbage(std::size_t n);

}  // namespace testsupport
