// SPDX-License-Identifier: LGPL-2.1-or-later
// Talking to the library: the queue that gives the functions tills call
// (functions.h) the unit one at a time, in arrival order (each caller makes
// its own call when its turn comes); a thread of the unit's own does the
// upkeep between calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "functions.h"
#include "journal.h"

namespace hub {

// How far the unit's clock may be behind the hub's when a looked-up sale is
// matched to its journal entry: a reply dated earlier than the entry, by
// more than this, is not taken for that entry's.
constexpr int kClockSlackSeconds = 300;

// The reply code of a reply text: its second field when that is five
// digits, else empty (the library's error texts have none).
std::string reply_code(std::string_view reply);

struct UnitState {
  std::string reply;  // ConsultarStatusOperacional's last reply, empty before any
  int64_t time_ms = 0;
  // Whether the last call reached the unit and got its reply; when not, what
  // the library said of it and since when.
  bool responding = true;
  std::string error;
  int64_t error_ms = 0;
};

// Who asks, beyond the till: the request's Idempotency-Key (with a digest
// of its fields) and whether it carries the administrator's token.
struct UnitCaller {
  std::string idem_key, idem_digest;
  bool admin = false;
};

class Unit {
 public:
  struct Options {
    std::string port;  // for the library's settings
    std::string code;
    std::string code_file;
    std::size_t queue_limit = 32;
    std::chrono::seconds wait{60};
    std::chrono::seconds status_every{300};
    int keep_days = 90;
    int last_till = kTills - 1;
  };

  enum class Outcome {
    Done,
    NotFound,
    NotReceived,
    QueueFull,
    Expired,
    NoJournal,
    Review,
    InFlight,     // the same request (same Idempotency-Key) is still under way: 409
    Unsettled,    // the till's previous sale or cancellation is under way or its outcome unknown: 409
    KeyMismatch,  // the Idempotency-Key was used by the till for another request: 422
    NotOwnSale,   // a cancellation of a sale that is not the till's last: needs the administrator
    Stopping,     // the hub is stopping: 503
  };
  struct Result {
    Outcome outcome = Outcome::Done;
    std::string function;  // standard name
    std::string reply;
    int session = -1;
    int64_t duration_ms = 0;
    std::string why;        // what a refusal names (a journal fault, the sale in the way)
    bool repeated = false;  // the reply is an earlier request's, given again for its Idempotency-Key
  };
  using Caller = UnitCaller;

  Unit(Journal& journal, Options options);
  ~Unit();

  // Prepares the library's settings and starts the worker, which first
  // resolves what a previous run left pending.
  bool start(std::string& error);
  void stop();

  // Runs one call for a till: waits for its turn (at most the wait
  // setting), then for the unit.
  Result submit(const Function& fn, int till, Args args, Caller caller = {});
  // The till's last sale or cancellation, as the journal has it; a pending
  // one is looked up on the unit first. Runs in turn with the calls.
  Result last_fiscal(int till);

  UnitState state();
  int last_till() const { return opt_.last_till; }
  // A reply of a sale or cancellation the journal could not yet record, by
  // its session number: it answers for the journal until written.
  std::optional<Entry> unwritten(int session);
  // Requests waiting for their turn (for the metrics).
  std::size_t queue_depth();
  // The page was looked at: keep the unit's state fresh.
  void watched();
  // True once the start-up work (pending entries) is done.
  bool ready();
  // Since when the hub has been stopping (ms since the epoch), 0 while not.
  int64_t stopping_since();

 private:
  struct Job;
  struct Call;
  void run();
  void execute(Job& job);
  void resolve_pending();
  bool resolve(const Entry& e);
  void refresh_state();
  Call library_call(const std::function<std::string(int)>& call, const std::string& function, int till,
                    const Caller& caller = {});
  void record(int64_t id, Entry e);
  void write_unwritten();
  Result enqueue(std::shared_ptr<Job> job);
  // The journal's entry with what a reply not yet written says, when any.
  std::optional<Entry> overlay(std::optional<Entry> e);
  // Checks of a sale or cancellation on its turn: its key's earlier outcome,
  // the till's previous one settled, a cancellation of the till's own sale.
  // False when `r` is the answer already.
  bool admit(Job& job, Result& r);

  Journal& journal_;
  Options opt_;
  std::string workdir_;
  std::mutex mu_;
  std::condition_variable cv_;         // the unit was freed, or its first in line left
  std::condition_variable upkeep_cv_;  // the worker must stop
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  bool ready_ = false;
  bool busy_ = false;  // a call or the upkeep is on the unit
  UnitState state_;
  std::map<int64_t, Entry> unwritten_;  // by entry id
  // Tills with a sale or cancellation queued or on the unit: its key and digest.
  std::map<int, std::pair<std::string, std::string>> fiscal_in_flight_;
  int64_t stopping_ms_ = 0;
  std::chrono::steady_clock::time_point watched_at_{};
  std::chrono::steady_clock::time_point state_at_{};
  std::thread worker_;
};

}  // namespace hub
