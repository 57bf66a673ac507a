// SPDX-License-Identifier: LGPL-2.1-or-later
// The journal: every call the hub made for a till, in SQLite (WAL), and
// the session number ranges of the tills.
//
// A sale or cancellation is entered as pending before it goes to the unit
// and completed with the unit's reply before the till gets its answer; a
// crash in between leaves it pending, and the hub asks the unit for that
// session at its next start.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace hub {

// Session numbers: six digits split evenly among the tills the shop uses,
// 0 to the highest (999 at most, by default), so with the default till t owns
// t*1000 to t*1000+999. Each till walks its range in turn, and a sale or a
// cancellation never gets a number that an entry still pending holds, nor
// one of an earlier sale or cancellation still in the journal while the
// range has another: the unit answers a look-up of a number with the last
// reply it gave to it.
constexpr int kTills = 1000;
constexpr int kSessionNumbers = 1000000;
constexpr int kSessionsPerTill = kSessionNumbers / kTills;
// The hub's own calls (the unit's state for the page, pending sales looked
// up after a crash) are journalled under this till and draw their numbers
// from the range of till 0.
constexpr int kHubTill = -1;

enum class State {
  Pending,      // sent (or about to be) and no reply yet
  Answered,     // the unit's reply arrived
  Resolved,     // learned afterwards from the unit (ConsultarNumeroSessao)
  NotReceived,  // the unit never had that session
  Failed,       // no reply: the library's error text (calls other than sales)
  Interrupted,  // the hub stopped before a reply (calls other than sales)
  Review,       // the unit gave a reply that may not be this entry's: for a person to settle
};
const char* state_name(State s);

struct Entry {
  int64_t id = 0;
  int64_t time_ms = 0;  // when the call began, ms since the epoch
  int till = 0;
  std::string function;  // the standard name
  int session = -1;      // -1: no unit session (answered by the hub itself)
  State state = State::Pending;
  std::string code;   // the reply code (EEEEE), empty when none
  std::string reply;  // whole reply text (sales and cancellations)
  std::string error;  // the library's error text, when the exchange failed
  int64_t duration_ms = 0;
  std::string key;  // the access key of an issued sale or cancellation
  // The client's Idempotency-Key and a digest of what it asked, when sent.
  std::string idem_key, idem_digest;
};

// A stable digest (FNV-1a, 64 bits, in hex) of a request's fields, to tell
// a repeat of a request from another one sent under the same key.
std::string request_digest(const std::string& text);

// What is wrong with the journal's file right now (deleted, replaced,
// truncated, or a write that failed), and since when.
struct JournalFault {
  std::string cause;
  int64_t since_ms = 0;
  bool lost = false;  // the file itself is gone or not the one opened
};

// The access key of an issued sale's or cancellation's reply (06000,
// 07000), empty for any other reply.
std::string key_of(const std::string& reply);

struct TillSummary {
  int till = 0;
  int64_t time_ms = 0;
  std::string function;
  std::string code;
  std::string state;
  int sales_today = 0, cancellations_today = 0, pending = 0;
  std::string last_error;  // the library's text and cause of the till's last failed call
  int64_t last_error_ms = 0;
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (or creates) the journal. Its identity (a random id and its
  // creation time) is kept in it and in a file beside it ("<path>.id"): a
  // missing or empty journal where that file says one existed is refused,
  // unless `fresh` (--journal-novo) says a new one is wanted.
  bool open(const std::string& path, std::string& error, bool fresh = false);
  // The identity, "id criado-em-ms".
  std::string identity() const { return identity_; }
  // The file's fault, when any: sales and cancellations are refused while
  // the file is not the one opened.
  std::optional<JournalFault> fault();
  // The highest till number the shop uses (0 to 999): the session numbers
  // are split among tills 0 to it.
  void set_last_till(int last_till);
  int range_width() const { return width_; }

  // Takes the till's next session number and enters the call as pending, in
  // one transaction; returns the entry id, or -1 when the journal cannot be
  // written.
  int64_t begin(int till, const std::string& function, int& session, const std::string& idem_key = {},
                const std::string& idem_digest = {});
  // The till's entry made under that Idempotency-Key, the latest.
  std::optional<Entry> by_idem(int till, const std::string& key);
  // The entry, other than `except`, of an issued sale or cancellation with
  // that access key.
  std::optional<int64_t> entry_with_key(const std::string& key, int64_t except);
  std::optional<Entry> by_id(int64_t id);
  // The latest entry of that session number left for a person to settle.
  std::optional<Entry> in_review(int session);
  // Enters a call that needs no session number (answered by the hub).
  int64_t record(int till, const std::string& function, State state, const std::string& code, int64_t duration_ms);
  bool finish(int64_t id, State state, const std::string& code, const std::string& reply, const std::string& error,
              int64_t duration_ms);

  // Sales and cancellations still pending, oldest first.
  std::vector<Entry> pending_fiscal();
  // Other calls left pending by a stop: marked Interrupted.
  void close_interrupted();
  std::optional<Entry> last_fiscal(int till);
  // The latest entry of that session number with a reply text.
  std::optional<Entry> by_session(int session);
  std::vector<Entry> recent(int n);
  std::vector<TillSummary> tills();
  int prune(int days);
  // Entries still pending (read only, for the metrics).
  int64_t pending_count();
  // The latest sale or cancellation the unit accepted, of any till (read
  // only, for the metrics).
  std::optional<Entry> last_issued();

 private:
  bool exec(const char* sql);
  // Before a write: whether the open file is still the one at the path (same
  // device and inode, not truncated); a change is noted once, as an error.
  bool file_intact();
  void note_write(bool ok);
  // Queries that change nothing are committed without a full sync.
  void set_sync(bool full);
  std::string path_;
  std::string identity_;
  struct FileId {
    unsigned long long dev = 0, ino = 0;
  };
  FileId db_id_, wal_id_;
  int64_t wal_size_ = 0;
  std::optional<JournalFault> lost_;
  int64_t write_failed_ms_ = 0;
  std::string write_failed_;
  bool sync_full_ = true;
  // Notes the entry just inserted as the till's last and commits: its id, or -1
  // after a rollback.
  int64_t commit_entry(int till);
  // The session number a new call of the till takes, -1 when none is free.
  int next_session(int range, bool fiscal, int& offset);
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  int width_ = kSessionsPerTill;
};

bool is_fiscal(const std::string& function);

}  // namespace hub
