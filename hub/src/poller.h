// SPDX-License-Identifier: LGPL-2.1-or-later
// Watching the unit for the metrics and the central record: its state from
// ConsultarStatusOperacional, asked while the unit is idle, every interval
// and soon after a call that changes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace hub {

class Unit;

// ConsultarStatusOperacional's reply as numbers. Times are Unix seconds;
// the unit writes its dates in local time.
struct UnitStatus {
  bool answered = false;  // code 10000
  int64_t time_ms = 0;    // when the reply came, ms since the epoch
  std::string reply;
  std::string serial, software_version, layout_version;
  int state = -1;  // ESTADO_OPERACAO, -1 when missing
  std::optional<int64_t> certificate_expiry, last_transmission, last_contact;
  std::optional<double> memory_used, memory_total;  // bytes
  std::optional<double> clock_offset;               // seconds, unit minus hub
};

// Reads a reply that arrived at `at_ms`. A text that is not a reply, or a
// refusal, gives answered = false and no fields.
UnitStatus parse_status(const std::string& reply, int64_t at_ms);

// "4 GB", "512 MB", "12 KB", "1048576": bytes (multiples of 1024).
std::optional<double> parse_memory(std::string_view text);
// AAAAMMDDHHMMSS or AAAAMMDD in the hub's local time: Unix seconds.
std::optional<int64_t> parse_local_time(std::string_view text);

class Poller {
 public:
  Poller(Unit& unit, std::chrono::seconds every);
  ~Poller();
  void start();
  void stop();

  // Someone watches (a scrape, the central shipper): from now on the state
  // is kept fresh. A hub nobody watches does not ask its unit.
  void wanted();
  // The latest state the hub has of the unit, from whichever call asked.
  UnitStatus latest();
  // Sets the unit's gauges from the latest state.
  void update_metrics();

  // Every call on the unit ends here (from the call's own thread): a call
  // that changes the unit's state makes the poller ask soon.
  static void note_call(std::string_view function, const std::string& reply);
  // The reply of an issued sale or cancellation, for the last CF-e's time
  // (also the journal's latest at start).
  static void note_issued(std::string_view function, const std::string& reply);

 private:
  void run();
  Unit& unit_;
  std::chrono::seconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> wanted_{false};
  bool last_failed_ = false;
  int64_t last_poll_ms_ = 0;  // the poller's own last attempt
  std::thread thread_;
};

}  // namespace hub
