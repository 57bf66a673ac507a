// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's insides, shared by the files that make it up: the line and
// serve loop (line.cpp), request dispatch (dispatch.cpp), host features
// (host.cpp) and the public face (simulator.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "satsim/simulator.h"
#include "store.h"

namespace satsim {

using Clock = std::chrono::steady_clock;

// Fault::StallInput's pause: its "ms", or the catalogue's default.
int stall_input_ms(int delay_ms);

struct Simulator::Impl {
  // Guarded by `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  std::size_t request_limit = 0;  // 0: keep them all
  std::deque<Script> scripts;
  FaultRule rule;
  std::deque<Exchange> exchanges;
  bool trace_whole = false;
  bool reveal_codes = false;
  int hang_countdown = 0;
  std::size_t discarded = 0;
  bool hung = false;
  bool line_open = false;  // between start and stop
  std::string slave_path;
  std::chrono::milliseconds frame_timeout{200};
  std::function<void(const std::string&)> trace;
  bool share_exclusive = false;
  bool reserve_numbers = true;
  std::string link;  // --link: made for every new line
  std::function<void(const std::string&)> line_callback;
  std::string last_reply;  // the payload the device sent last, for Fault::RepeatPrevious
  std::vector<std::unique_ptr<PathLock>> locks;

  std::mutex life_mu;      // start, stop, unplug and replug, one at a time
  bool unplugged = false;  // guarded by `mu`
  // Slave sides of lines that are gone, kept open so that their numbers are
  // not handed to another program while this one runs. Guarded by `mu`.
  std::vector<int> retired;

  std::mutex state_mu;
  DeviceState state;
  // Guarded by `state_mu`.
  std::unique_ptr<StateStore> store;
  std::string documents_dir;
  std::vector<Document> unwritten;  // issued, waiting for their state to be committed
  // Commits the state and then writes the documents it issued; with
  // `state_mu` held.
  void commit();
  void write_document(const Document& d);  // with `state_mu` held
  bool start_line();
  void stop_line(bool retire);
  void make_link();
  void remove_link();
  // The line: used by the serving thread only while it runs.
  int master = -1;
  int slave = -1;  // kept open only in the shared-exclusive mode
  int wake[2] = {-1, -1};
  int watch = -1;  // inotify on the slave's node: its opens and closes
  std::thread thread;
  std::atomic<bool> stopping{false};

  bool open_line();
  void close_line();
  // Keeps the slave side of the line that is closing open, when numbers are
  // reserved; before the master closes.
  void retire_line();
  void serve();
  void line_event();
  bool wait_for_slave();  // false when stopping
  bool handle(const Bytes& frame);
  // Fault::StallInput: how long to stop reading for a request of `command`
  // that has begun to arrive (0: not at all).
  int stall_for(const std::string& command) const;
  bool run(const Script& script, const Request& r, const std::function<const ModelReply&()>& model);
  void write_frame(const Bytes& f);
  bool sleep_ms(int ms);  // false when stopping
  void hang_up();
  std::chrono::milliseconds current_frame_timeout() const {
    std::lock_guard lock(mu);
    return frame_timeout;
  }
  bool whole_trace() const {
    std::lock_guard lock(mu);
    return trace_whole;
  }
  void discard(std::size_t n) {
    std::lock_guard lock(mu);
    discarded += n;
  }
  void say(const std::string& line) {
    std::function<void(const std::string&)> t;
    {
      std::lock_guard lock(mu);
      t = trace;
    }
    if (t) t(line);
  }
};

}  // namespace satsim
