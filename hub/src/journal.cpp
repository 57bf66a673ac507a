// SPDX-License-Identifier: LGPL-2.1-or-later
#include "journal.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace hub {

namespace {

const char* const kStates[] = {"pendente", "respondida", "resolvida", "nao_recebida", "falha", "interrompida"};

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  bool null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

State parse_state(const std::string& s) {
  for (int i = 0; i < 6; ++i)
    if (s == kStates[i]) return static_cast<State>(i);
  return State::Pending;
}

constexpr const char* kEntryColumns = "id, time_ms, till, function, session, state, code, reply, error, duration_ms";

Entry read_entry(const Stmt& s) {
  Entry e;
  e.id = s.integer(0);
  e.time_ms = s.integer(1);
  e.till = static_cast<int>(s.integer(2));
  e.function = s.text(3);
  e.session = s.null(4) ? -1 : static_cast<int>(s.integer(4));
  e.state = parse_state(s.text(5));
  e.code = s.text(6);
  e.reply = s.text(7);
  e.error = s.text(8);
  e.duration_ms = s.integer(9);
  return e;
}

}  // namespace

const char* state_name(State s) { return kStates[static_cast<int>(s)]; }

bool is_fiscal(const std::string& function) {
  return function == "EnviarDadosVenda" || function == "CancelarUltimaVenda";
}

Journal::~Journal() {
  if (db_) sqlite3_close(db_);
}

bool Journal::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Journal::open(const std::string& path, std::string& error) {
  std::lock_guard lock(mu_);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "não foi possível abrir o journal " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "sem memória");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // FULL: a committed sale survives a power cut too, not only a crash.
  bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
            exec("CREATE TABLE IF NOT EXISTS journal ("
                 " id INTEGER PRIMARY KEY,"
                 " time_ms INTEGER NOT NULL,"
                 " till INTEGER NOT NULL,"
                 " function TEXT NOT NULL,"
                 " session INTEGER,"
                 " state TEXT NOT NULL,"
                 " code TEXT NOT NULL DEFAULT '',"
                 " reply TEXT NOT NULL DEFAULT '',"
                 " error TEXT NOT NULL DEFAULT '',"
                 " duration_ms INTEGER NOT NULL DEFAULT 0)") &&
            exec("CREATE INDEX IF NOT EXISTS journal_till ON journal (till, id)") &&
            exec("CREATE INDEX IF NOT EXISTS journal_session ON journal (session, id)") &&
            exec("CREATE INDEX IF NOT EXISTS journal_time ON journal (time_ms)") &&
            exec("CREATE INDEX IF NOT EXISTS journal_state ON journal (state)") &&
            // The last entry of each till, so the status page need not
            // scan the whole journal.
            exec("CREATE TABLE IF NOT EXISTS tills (till INTEGER PRIMARY KEY, last INTEGER NOT NULL)") &&
            exec("CREATE TABLE IF NOT EXISTS sessions ("
                 " range INTEGER PRIMARY KEY,"  // the till whose range it is
                 " next INTEGER NOT NULL)");   // offset of the next number in it
  if (!ok) {
    error = "não foi possível preparar o journal " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

int64_t Journal::begin(int till, const std::string& function, int& session) {
  std::lock_guard lock(mu_);
  int range = till < 0 ? 0 : till;
  if (!exec("BEGIN IMMEDIATE")) return -1;
  int next;
  {
    Stmt q(db_, "SELECT next FROM sessions WHERE range = ?");
    q.bind(1, range);
    if (q.step() == SQLITE_ROW) {
      next = static_cast<int>(q.integer(0));
    } else {
      // A fresh journal starts each range at a random place, so that
      // replacing the journal does not hand out the numbers of the last
      // days again.
      std::random_device rd;
      next = static_cast<int>(rd() % kSessionsPerTill);
    }
  }
  session = range * kSessionsPerTill + next;
  Stmt up(db_, "INSERT INTO sessions (range, next) VALUES (?, ?) ON CONFLICT(range) DO UPDATE SET next = excluded.next");
  up.bind(1, range).bind(2, (next + 1) % kSessionsPerTill);
  Stmt ins(db_, "INSERT INTO journal (time_ms, till, function, session, state) VALUES (?, ?, ?, ?, 'pendente')");
  ins.bind(1, now_ms()).bind(2, till).bind(3, function).bind(4, session);
  if (up.step() != SQLITE_DONE || ins.step() != SQLITE_DONE) {
    exec("ROLLBACK");
    return -1;
  }
  return commit_entry(till);
}

int64_t Journal::record(int till, const std::string& function, State state, const std::string& code,
                        int64_t duration_ms) {
  std::lock_guard lock(mu_);
  Stmt ins(db_, "INSERT INTO journal (time_ms, till, function, session, state, code, duration_ms) "
                "VALUES (?, ?, ?, NULL, ?, ?, ?)");
  ins.bind(1, now_ms()).bind(2, till).bind(3, function).bind(4, std::string(state_name(state))).bind(5, code)
      .bind(6, duration_ms);
  if (!exec("BEGIN IMMEDIATE")) return -1;
  if (ins.step() != SQLITE_DONE) {
    exec("ROLLBACK");
    return -1;
  }
  return commit_entry(till);
}

int64_t Journal::commit_entry(int till) {
  const int64_t id = sqlite3_last_insert_rowid(db_);
  bool ok = true;
  if (till >= 0) {
    Stmt up(db_, "INSERT INTO tills (till, last) VALUES (?, ?) ON CONFLICT(till) DO UPDATE SET last = excluded.last");
    up.bind(1, till).bind(2, id);
    ok = up.step() == SQLITE_DONE;
  }
  if (!ok || !exec("COMMIT")) {
    exec("ROLLBACK");
    return -1;
  }
  return id;
}

bool Journal::finish(int64_t id, State state, const std::string& code, const std::string& reply,
                     const std::string& error, int64_t duration_ms) {
  std::lock_guard lock(mu_);
  Stmt up(db_, "UPDATE journal SET state = ?, code = ?, reply = ?, error = ?, duration_ms = ? WHERE id = ?");
  up.bind(1, std::string(state_name(state))).bind(2, code).bind(3, reply).bind(4, error).bind(5, duration_ms)
      .bind(6, id);
  return up.step() == SQLITE_DONE;
}

std::vector<Entry> Journal::pending_fiscal() {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM journal WHERE state = 'pendente' AND function IN ('EnviarDadosVenda', "
                    "'CancelarUltimaVenda') ORDER BY id";
  Stmt q(db_, sql.c_str());
  std::vector<Entry> out;
  while (q.step() == SQLITE_ROW) out.push_back(read_entry(q));
  return out;
}

void Journal::close_interrupted() {
  std::lock_guard lock(mu_);
  exec("UPDATE journal SET state = 'interrompida' WHERE state = 'pendente' AND function NOT IN "
       "('EnviarDadosVenda', 'CancelarUltimaVenda')");
}

std::optional<Entry> Journal::last_fiscal(int till) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM journal WHERE till = ? AND function IN ('EnviarDadosVenda', 'CancelarUltimaVenda') "
                    "ORDER BY id DESC LIMIT 1";
  Stmt q(db_, sql.c_str());
  q.bind(1, till);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

std::optional<Entry> Journal::by_session(int session) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM journal WHERE session = ? AND reply != '' ORDER BY id DESC LIMIT 1";
  Stmt q(db_, sql.c_str());
  q.bind(1, session);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

std::vector<Entry> Journal::recent(int n) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kEntryColumns + " FROM journal ORDER BY id DESC LIMIT ?";
  Stmt q(db_, sql.c_str());
  q.bind(1, n);
  std::vector<Entry> out;
  while (q.step() == SQLITE_ROW) {
    out.push_back(read_entry(q));
    out.back().reply.clear();  // the page shows codes, not whole documents
  }
  return out;
}

std::vector<TillSummary> Journal::tills() {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT j.till, j.time_ms, j.function, j.code, j.state FROM tills t JOIN journal j ON j.id = t.last "
              "ORDER BY t.till");
  std::vector<TillSummary> out;
  while (q.step() == SQLITE_ROW)
    out.push_back({static_cast<int>(q.integer(0)), q.integer(1), q.text(2), q.text(3), q.text(4)});
  return out;
}

int64_t Journal::pending_count() {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT count(*) FROM journal WHERE state = 'pendente'");
  return q.step() == SQLITE_ROW ? q.integer(0) : 0;
}

std::optional<Entry> Journal::last_issued() {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM journal WHERE (function = 'EnviarDadosVenda' AND code = '06000') OR "
                    "(function = 'CancelarUltimaVenda' AND code = '07000') ORDER BY id DESC LIMIT 1";
  Stmt q(db_, sql.c_str());
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

int Journal::prune(int days) {
  std::lock_guard lock(mu_);
  Stmt del(db_, "DELETE FROM journal WHERE time_ms < ? AND state != 'pendente'");
  del.bind(1, now_ms() - static_cast<int64_t>(days) * 86400 * 1000);
  if (del.step() != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

}  // namespace hub
