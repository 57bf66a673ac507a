// SPDX-License-Identifier: LGPL-2.1-or-later
#include "central.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "metrics.h"
#include "poller.h"
#include "settings.h"

namespace hub {

// Copies the hub's local SQLite journal to a central PostgreSQL database from one background
// thread. start() opens the journal and launches the thread; each round sends entries whose
// outcome has become known, then new ones, then the latest unit status. The position is noted
// locally only after the central commit, so a failure in between repeats rows instead of losing
// them, and the central conflict rules absorb the repeats. A failed round drops the connection and
// retries with growing waits. stop() wakes the thread, cancels a running statement and joins.
extern const char kCentralSql[];

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds since the epoch, because the result is compared with the time_ms values
// stored in the journal; a monotonic clock would have a different origin.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Entries per central transaction: enough to drain a backlog quickly,
// few enough that one transaction stays short.
constexpr int kBatch = 200;
// How often the journal is looked at when everything has shipped.
constexpr auto kIdle = std::chrono::milliseconds(250);
// Waits after a failure: doubling from the first to the last.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(10);

// Reply texts come from the unit: bytes that are not UTF-8 (a unit that
// writes Latin-1) are taken as Latin-1, so that the central database,
// which holds UTF-8, takes the entry instead of refusing it forever.
std::string utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte, and sends it to the Latin-1 branch.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    // 0xc0 and 0xc1 could only start a two-byte form of an ASCII character, which UTF-8 forbids.
    if (ok && n == 2) ok = c >= 0xc2;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      // Latin-1 codes equal Unicode code points, so two bytes are enough. For example, 0xe9
      // followed by a space looks like a three-byte lead, fails the continuation test and becomes
      // 0xc3 0xa9. Only this one byte is consumed; the next is examined afresh.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
      ++i;
    }
  }
  return out;
}

// A journal entry as read for shipping. session stays optional so that a NULL in the journal
// reaches the central database as NULL and not as session 0.
struct Row {
  int64_t id = 0, time_ms = 0, duration_ms = 0;
  int till = 0;
  std::optional<int> session;
  std::string function, state, code, reply, error;
};

// The shipper's own connection to the journal's database.
class Local {
 public:
  ~Local() {
    if (db_) sqlite3_close(db_);
  }
  bool open(const std::string& path, std::string& error) {
    // Without SQLITE_OPEN_CREATE a missing journal is an error, not a new empty file. FULLMUTEX
    // serializes calls on the connection, which update_metrics() uses while the shipping thread is
    // running. Even after a failed open SQLite may leave a handle, which supplies the message here
    // and is closed by the destructor.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      error = "não foi possível abrir o journal " + path +
              " para o envio central: " + (db_ ? sqlite3_errmsg(db_) : "sem memória");
      return false;
    }
    // The journal has other writers, so a locked database is waited for up to 5 seconds before a
    // statement fails.
    sqlite3_busy_timeout(db_, 5000);
    // Only the shipper's own tables are written: the position reached, the
    // journal's identity and serial, and the entries shipped while pending.
    if (!exec("CREATE TABLE IF NOT EXISTS central_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)") ||
        !exec("CREATE TABLE IF NOT EXISTS central_pending (id INTEGER PRIMARY KEY, serial TEXT NOT NULL)")) {
      error = std::string("não foi possível preparar o envio central no journal: ") + sqlite3_errmsg(db_);
      return false;
    }
    // The identity is created once and then kept: 32 hex digits that form part of the central key.
    // Entry ids that start over in a new journal file therefore don't collide with rows from an
    // earlier one.
    if (get("journal").empty()) {
      std::random_device rd;
      char id[40];
      std::snprintf(id, sizeof id, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
      put("journal", id);
    }
    return true;
  }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Returns an empty string both for a missing key and for a failed read, so callers treat empty
  // as "not set".
  std::string get(const std::string& key) {
    sqlite3_stmt* s = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM central_state WHERE key = ?", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return v;
  }
  bool put(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = nullptr;
    bool ok = sqlite3_prepare_v2(db_,
                                 "INSERT INTO central_state (key, value) VALUES (?, ?) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                 -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    return ok;
  }
  // Entries after `after`, in journal order.
  std::vector<Row> after(int64_t after, int limit) {
    return rows(
        "SELECT id, time_ms, till, function, session, state, code, reply, error, duration_ms FROM journal "
        "WHERE id > ? ORDER BY id LIMIT ?",
        after, limit);
  }
  // Entries shipped while pending whose outcome is now known, with the
  // serial they were shipped under.
  std::vector<std::pair<Row, std::string>> settled() {
    // The inner join leaves out entries that are gone from the journal; shipped() deletes their
    // leftover central_pending rows.
    std::vector<std::pair<Row, std::string>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT j.id, j.time_ms, j.till, j.function, j.session, j.state, j.code, j.reply, "
                           "j.error, j.duration_ms, p.serial FROM central_pending p JOIN journal j ON j.id = p.id "
                           "WHERE j.state != 'pendente' ORDER BY j.id",
                           -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(read(s), text(s, 10));
    sqlite3_finalize(s);
    return out;
  }
  // Notes what the central database now holds, in one transaction: the
  // position, the entries still pending there, the ones no longer pending.
  bool shipped(int64_t last, const std::vector<int64_t>& pending, const std::string& serial,
               const std::vector<int64_t>& settled_ids) {
    // IMMEDIATE takes the write lock at the start, so a busy journal shows up here, before
    // anything has been changed.
    if (!exec("BEGIN IMMEDIATE")) return false;
    bool ok = put("last", std::to_string(last));
    for (int64_t id : pending)
      ok = ok && bind_exec("INSERT OR REPLACE INTO central_pending (id, serial) VALUES (?, ?)", id, serial);
    for (int64_t id : settled_ids) ok = ok && bind_exec("DELETE FROM central_pending WHERE id = ?", id, {});
    // Pending entries pruned from the journal will never settle.
    ok = ok && exec("DELETE FROM central_pending WHERE id NOT IN (SELECT id FROM journal)");
    if (!ok || !exec("COMMIT")) {
      // Also needed when COMMIT itself fails, since the transaction may still be open and would
      // make the next BEGIN fail.
      exec("ROLLBACK");
      return false;
    }
    return true;
  }
  // Entries not shipped yet and the time of the oldest.
  std::pair<int64_t, int64_t> backlog(int64_t last) {
    // With nothing left to ship, count is 0 and min() is NULL, which reads as 0; the time means
    // something only when the count is positive.
    sqlite3_stmt* s = nullptr;
    std::pair<int64_t, int64_t> out{0, 0};
    if (sqlite3_prepare_v2(db_, "SELECT count(*), min(time_ms) FROM journal WHERE id > ?", -1, &s, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(s, 1, last);
      if (sqlite3_step(s) == SQLITE_ROW) out = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  // A NULL column becomes an empty string. The text is fetched before its length because
  // sqlite3_column_bytes reports the size of the representation last converted to.
  static std::string text(sqlite3_stmt* s, int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
  }
  // Reads columns 0 to 9 by position, so both SELECTs that feed it must keep this order; settled()
  // adds the serial after them as column 10.
  static Row read(sqlite3_stmt* s) {
    Row r;
    r.id = sqlite3_column_int64(s, 0);
    r.time_ms = sqlite3_column_int64(s, 1);
    r.till = sqlite3_column_int(s, 2);
    r.function = text(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) r.session = sqlite3_column_int(s, 4);
    r.state = text(s, 5);
    r.code = text(s, 6);
    r.reply = text(s, 7);
    r.error = text(s, 8);
    r.duration_ms = sqlite3_column_int64(s, 9);
    return r;
  }
  std::vector<Row> rows(const char* sql, int64_t a, int b) {
    std::vector<Row> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, a);
      sqlite3_bind_int(s, 2, b);
      while (sqlite3_step(s) == SQLITE_ROW) out.push_back(read(s));
    }
    sqlite3_finalize(s);
    return out;
  }
  bool bind_exec(const char* sql, int64_t id, const std::string& v) {
    sqlite3_stmt* s = nullptr;
    bool ok = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(s, 1, id);
      // Lets the one-parameter DELETE and the two-parameter INSERT share this helper; binding
      // index 2 on the DELETE would be out of range.
      if (sqlite3_bind_parameter_count(s) > 1) sqlite3_bind_text(s, 2, v.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    return ok;
  }
  sqlite3* db_ = nullptr;
};

// Results of libpq that clear themselves.
struct Result {
  PGresult* r;
  explicit Result(PGresult* p = nullptr) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& o) noexcept : r(o.r) { o.r = nullptr; }
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      PQclear(r);
      r = o.r;
      o.r = nullptr;
    }
    return *this;
  }
  bool ok() const {
    auto s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  }
  std::string sqlstate() const {
    const char* v = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return v ? v : "";
  }
  std::string value(int row = 0, int col = 0) const {
    return r && row < PQntuples(r) && col < PQnfields(r) && !PQgetisnull(r, row, col) ? PQgetvalue(r, row, col) : "";
  }
};

// The error of the last command, on one line.
std::string one_line(std::string e) {
  for (char& ch : e)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e;
}
std::string pg_error(PGconn* c) { return c ? one_line(PQerrorMessage(c)) : "sem memória"; }

// The database ends a statement after this; the hub gives up on it a
// little later, for a database that cannot even do that (frozen, its host
// gone without a reset).
constexpr int kStatementTimeoutMs = 10000;
constexpr int64_t kDeadlineMs = kStatementTimeoutMs + 5000;
// How often an idle shipper makes sure its connection still works.
constexpr int64_t kPingEveryMs = 5000;

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Notices (a table that already exists, ...) are the database's talk with
// itself: not for the hub's log. Warnings are kept, on one line.
void on_notice(void*, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev || std::strcmp(sev, "WARNING") != 0) return;
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::fprintf(stderr, "satlink-hub: central: aviso do banco: %s\n", one_line(msg ? msg : "").c_str());
}

// A connection whose every command has a deadline: a frozen database or a
// dead link costs the shipper a few seconds, never its thread.
class Pg {
 public:
  ~Pg() { close(); }
  // Connects with the hub's settings; false with the reason.
  bool open(const std::string& url, const std::string& password, std::string& error) {
    const std::string options = "-c statement_timeout=" + std::to_string(kStatementTimeoutMs) +
                                " -c client_min_messages=warning";
    const char* keys[] = {"dbname",
                          "application_name",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          password.empty() ? nullptr : "password",
                          nullptr};
    const char* values[] = {url.c_str(),     "satlink-hub",    "5",    "1", "10", "5", "3", "15000",
                            options.c_str(), password.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      error = "não foi possível conectar: " + pg_error(conn_);
      close();
      return false;
    }
    PQsetNoticeReceiver(conn_, on_notice, nullptr);
    PQsetnonblocking(conn_, 1);
    return true;
  }
  void close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  PGconn* conn() const { return conn_; }
  std::string error() const { return timed_out_ ? timeout_text() : pg_error(conn_); }
  bool timed_out() const { return timed_out_; }
  static std::string timeout_text() { return "o banco não respondeu em " + std::to_string(kDeadlineMs / 1000) + " s"; }
  // When the command in flight was sent; 0 when none.
  int64_t busy_since() const { return busy_since_.load(); }
  // Set: commands in flight are given up (the hub is stopping).
  void abort_on(const std::atomic<bool>* flag) { abort_ = flag; }

  Result exec(const std::string& sql) {
    if (!conn_ || !PQsendQuery(conn_, sql.c_str())) return Result();
    return await();
  }
  Result exec_prepared(const char* name, int n, const char* const* values) {
    if (!conn_ || !PQsendQueryPrepared(conn_, name, n, values, nullptr, nullptr, 0)) return Result();
    return await();
  }
  Result prepare(const char* name, const char* sql) {
    if (!conn_ || !PQsendPrepare(conn_, name, sql, 0, nullptr)) return Result();
    return await();
  }

 private:
  // The first failed result of what was sent, else the last one.
  Result await() {
    timed_out_ = false;
    int64_t start = mono_ms();
    busy_since_ = start;
    Result kept;
    bool failed = false;
    for (;;) {
      int flush = PQflush(conn_);
      if (flush < 0) break;
      if (flush == 0 && !PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        Result got(r);
        if (!failed) {
          failed = !got.ok();
          kept = std::move(got);
        }
        continue;
      }
      int64_t left = start + kDeadlineMs - mono_ms();
      if (left <= 0) {
        timed_out_ = true;
        break;
      }
      pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flush == 1 ? POLLOUT : 0)), 0};
      if (abort_ && abort_->load()) break;
      // In short slices, so that a stopping hub need not wait the deadline.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 250)));
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn_)) break;
    }
    busy_since_ = 0;
    if (timed_out_ || PQstatus(conn_) != CONNECTION_OK) {
      if (kept.ok()) kept = Result();
    }
    return kept;
  }
  PGconn* conn_ = nullptr;
  bool timed_out_ = false;
  std::atomic<int64_t> busy_since_{0};
  const std::atomic<bool>* abort_ = nullptr;
};

// Statements a shop's hub runs: a new entry is inserted once; an entry
// shipped while pending is settled once its outcome is known. A settled
// row is never written again (the database refuses it to a shop's role).
constexpr const char* kInsertEntry =
    "WITH ins AS (INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, session, "
    "state, code, reply, error, duration_ms) VALUES ($1, $2, $3, $4, to_timestamp($5::bigint / 1000.0), $6::date, "
    "$7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT (shop, unit_serial, journal, entry_id, time) DO NOTHING "
    "RETURNING 1) "
    "UPDATE entries SET state = $10, code = $11, reply = $12, error = $13, duration_ms = $14, updated_at = "
    "clock_timestamp() WHERE shop = $1 AND unit_serial = $2 AND journal = $3 AND entry_id = $4 AND time = "
    "to_timestamp($5::bigint / 1000.0) AND state = 'pendente' AND $10 <> 'pendente' AND NOT EXISTS (SELECT 1 FROM "
    "ins)";

// What the database refused goes here, as text, with the reason.
constexpr const char* kQuarantine =
    "INSERT INTO quarantine (shop, unit_serial, journal, entry_id, time, day, till, function, session, state, code, "
    "reply, error, duration_ms, refusal) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";

// Parameters match the array in ship_status() by position. Only $3 is in milliseconds; the other
// times go to to_timestamp as seconds, and a NULL stays NULL. A reading sent again, for instance
// after a restart, is ignored.
constexpr const char* kInsertStatus =
    "INSERT INTO unit_status (shop, unit_serial, time, operation_state, certificate_expiry, memory_used_bytes, "
    "memory_total_bytes, last_transmission, last_sefaz_contact, software_version, layout_version, "
    "clock_offset_seconds, reply) VALUES ($1, $2, to_timestamp($3::bigint / 1000.0), $4, to_timestamp($5), $6, $7, "
    "to_timestamp($8), to_timestamp($9), $10, $11, $12, $13) ON CONFLICT DO NOTHING";

constexpr const char* kLastStatus =
    "INSERT INTO unit_last (shop, unit_serial, time, operation_state, certificate_expiry, memory_used_bytes, "
    "memory_total_bytes, last_transmission, last_sefaz_contact, software_version, layout_version, "
    "clock_offset_seconds, reply) VALUES ($1, $2, to_timestamp($3::bigint / 1000.0), $4, to_timestamp($5), $6, $7, "
    "to_timestamp($8), to_timestamp($9), $10, $11, $12, $13) ON CONFLICT (shop, unit_serial) DO UPDATE SET "
    "time = excluded.time, operation_state = excluded.operation_state, certificate_expiry = "
    "excluded.certificate_expiry, memory_used_bytes = excluded.memory_used_bytes, memory_total_bytes = "
    "excluded.memory_total_bytes, last_transmission = excluded.last_transmission, last_sefaz_contact = "
    "excluded.last_sefaz_contact, software_version = excluded.software_version, layout_version = "
    "excluded.layout_version, clock_offset_seconds = excluded.clock_offset_seconds, reply = excluded.reply, "
    "received_at = clock_timestamp()";

// A refusal of the row itself (a constraint, a value, a month without
// partition, a row too large), not of the connection or the role: such a
// row would be refused for ever, so it is set aside.
bool row_refused(const std::string& sqlstate) {
  return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0 || sqlstate.rfind("54", 0) == 0;
}

// The shop's own date of a time: the hub runs in the shop's time zone.
std::string local_day(int64_t time_ms) {
  time_t t = static_cast<time_t>(time_ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

// Applies the schema that ships with this hub, under an advisory lock in
// one transaction; false with the reason. `applied`: the version reached.
bool apply_schema(Pg& pg, int& applied, std::string& error) {
  const std::string sql = kCentralSql;
  const std::string mark = "\n-- version: ";
  std::size_t first = sql.find(mark);
  Result begin(pg.exec("BEGIN; SELECT pg_advisory_xact_lock(hashtext('satlink-hub central schema'))"));
  Result head(begin.ok() ? pg.exec(sql.substr(0, first)) : Result());
  Result current(head.ok() ? pg.exec("SELECT coalesce(max(version), 0) FROM schema_version") : Result());
  if (!current.ok()) {
    error = "não foi possível ler a versão do esquema: " + pg.error();
    Result rollback(pg.exec("ROLLBACK"));
    return false;
  }
  int have = std::atoi(current.value().c_str());
  applied = have;
  for (std::size_t at = first; at != std::string::npos;) {
    std::size_t next = sql.find(mark, at + 1);
    int version = std::atoi(sql.c_str() + at + mark.size());
    if (version > have) {
      std::string part = sql.substr(at, next == std::string::npos ? std::string::npos : next - at);
      part += "\nINSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
      Result r(pg.exec(part));
      if (!r.ok()) {
        error = "não foi possível aplicar a versão " + std::to_string(version) + " do esquema: " + pg.error();
        Result rollback(pg.exec("ROLLBACK"));
        return false;
      }
      applied = version;
    }
    at = next;
  }
  // The months ahead, at every migration: a chain that forgot its cron job
  // gets them at its next upgrade at least.
  Result months(applied >= 2 ? pg.exec("SELECT satlink_create_partitions()") : pg.exec("SELECT 0"));
  Result commit(months.ok() ? pg.exec("COMMIT") : Result());
  if (!commit.ok()) {
    error = "não foi possível aplicar o esquema: " + pg.error();
    Result rollback(pg.exec("ROLLBACK"));
    return false;
  }
  return true;
}

// The "newer schema" warning, once per process.
std::atomic<bool> g_told_newer{false};

void describe_metrics() {
  using T = Registry::Type;
  Registry& m = metrics();
  m.describe("satlink_central_disabled", T::Gauge,
             "1 when the central record's settings (address, password file) keep the hub from shipping.");
  m.describe("satlink_central_quarantined_entries_total", T::Counter,
             "Entries the central database refused, put in its quarantine table with the reason.");
  m.describe("satlink_central_skipped_entries_total", T::Counter,
             "Entries the central database refused even in quarantine: skipped, with an error line.");
}

}  // namespace

bool central_supported() { return true; }

const char* central_schema() { return kCentralSql; }

// Finds the highest number among the "-- version: N" marker lines in the schema text, the same
// markers apply_schema() uses to split it. atoi stops at the first character that is not a digit.
// Without markers the result is 0.
int central_schema_version() {
  int version = 0;
  const char* p = kCentralSql;
  while ((p = std::strstr(p, "\n-- version: ")) != nullptr) {
    p += std::strlen("\n-- version: ");
    version = std::max(version, std::atoi(p));
  }
  return version;
}

std::optional<std::string> read_password_file(const std::string& path, std::string& error) {
  return read_secret_file(path, "da senha central", error);
}

bool check_central_url(const std::string& url, std::string& error) {
  char* err = nullptr;
  // Letting libpq parse the address finds a password however it was written: in the user part of a
  // URI, as a query parameter or as a keyword pair. An empty password does not count.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    // libpq's message names the part it could not read, never a password.
    error = std::string("--central: endereço inválido: ") + (err ? err : "sem memória");
    while (!error.empty() && error.back() == '\n') error.pop_back();
    PQfreemem(err);
    return false;
  }
  bool has_password = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has_password = true;
  PQconninfoFree(opts);
  if (has_password) {
    error =
        "--central não deve conter a senha: ponha-a num arquivo legível só pelo dono e indique-o com "
        "--central-senha-arquivo";
    return false;
  }
  return true;
}

void central_disabled(const std::string& why) {
  describe_metrics();
  Registry& m = metrics();
  m.set("satlink_central_disabled", {}, 1);
  m.set("satlink_central_up", {}, 0);
  m.add("satlink_central_errors_total", {});
  std::fprintf(stderr, "satlink-hub: central: envio desativado, o hub segue atendendo os caixas: %s\n", why.c_str());
}

int central_command(int argc, char** argv) {
  // Why the command line was refused, in the words of the hub's options,
  // then how it is used.
  auto usage = [](const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "satlink-hub: central: %s\n", why.c_str());
    std::fprintf(stderr,
                 "uso: satlink-hub central migrar --central CONNINFO [--central-senha-arquivo ARQUIVO]\n"
                 "  aplica o esquema do registro central (papel dono do banco) e cria as partições dos próximos "
                 "meses\n");
    return 2;
  };
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) return usage(""), 0;
  if (argc < 2) return usage("falta o SUBCOMANDO");
  if (std::strcmp(argv[1], "migrar") != 0) return usage(std::string("subcomando desconhecido: ") + argv[1]);
  std::string url, password_file;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (a.find('=') != std::string::npos) out = a.substr(a.find('=') + 1);
      else if (i + 1 < argc) out = argv[++i];
      else return false;
      return true;
    };
    if (a == "--central" || a.rfind("--central=", 0) == 0) {
      if (!value(url)) return usage("falta o valor de --central");
    } else if (a == "--central-senha-arquivo" || a.rfind("--central-senha-arquivo=", 0) == 0) {
      if (!value(password_file)) return usage("falta o valor de --central-senha-arquivo");
    } else if (a == "-h" || a == "--help") {
      return usage(""), 0;
    } else {
      return usage("argumento não esperado: " + a);
    }
  }
  if (url.empty()) return usage("falta --central");
  std::string error;
  std::string password;
  if (!check_central_url(url, error)) {
    std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
    return 2;
  }
  if (!password_file.empty()) {
    auto pw = read_password_file(password_file, error);
    if (!pw) {
      std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
      return 1;
    }
    password = *pw;
  }
  Pg pg;
  int version = 0;
  if (!pg.open(url, password, error) || !apply_schema(pg, version, error)) {
    std::fprintf(stderr, "satlink-hub: central: %s\n", error.c_str());
    return 1;
  }
  std::printf("satlink-hub: central: esquema na versão %d\n", version);
  if (version > central_schema_version())
    std::printf("satlink-hub: central: o banco tem o esquema versão %d, mais novo que o deste hub (%d)\n", version,
                central_schema_version());
  return 0;
}

struct Central::Impl {
  Options opt;
  Poller& poller;
  Local local;
  std::string journal_id;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> aborting{false};  // stop(): cut short what is in flight
  std::atomic<bool> up{false};
  std::atomic<int64_t> last{0};
  int64_t status_shipped_ms = 0;
  int64_t checked_ms = 0;  // last time the connection was known to work
  std::thread thread;
  Pg pg;

  Impl(Options o, Poller& p) : opt(std::move(o)), poller(p) { pg.abort_on(&aborting); }

  bool woken = false;  // central_wake(): something new in the journal
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping || woken; });
    woken = false;
    return !stopping;
  }
  // Failures wait their whole time: a burst of sales must not hammer a
  // database that is away.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  bool connect() {
    std::string error;
    if (!pg.open(opt.url, opt.password, error)) {
      fail(error);
      return false;
    }
    int version = 0;
    if (opt.migrate && !apply_schema(pg, version, error)) {
      fail(error);
      pg.close();
      return false;
    }
    if (!check_schema() || !prepare()) {
      pg.close();
      return false;
    }
    return true;
  }

  // An everyday hub changes no schema: it ships only into the one it was
  // built for (or a newer one), and only as the shop its role is.
  bool check_schema() {
    Result v(pg.exec("SELECT coalesce(max(version), 0) FROM schema_version"));
    if (!v.ok()) {
      fail(v.sqlstate() == "42P01"
               ? std::string("o banco não tem o esquema do registro central: rode satlink-hub central migrar com o "
                             "papel dono")
               : "não foi possível ler a versão do esquema: " + pg.error());
      return false;
    }
    int have = std::atoi(v.value().c_str());
    if (have < central_schema_version()) {
      fail("o banco tem o esquema versão " + std::to_string(have) + " e este hub precisa da " +
           std::to_string(central_schema_version()) + ": rode satlink-hub central migrar com o papel dono");
      return false;
    }
    if (have > central_schema_version() && !g_told_newer.exchange(true))
      std::fprintf(stderr, "satlink-hub: central: o banco tem o esquema versão %d, mais novo que o deste hub (%d)\n",
                   have, central_schema_version());
    // The owner (a one-role set-up) ships as any shop; any other role only
    // as the shop it is registered for.
    Result who(pg.exec(
        "SELECT coalesce(satlink_shop(), ''), pg_has_role(current_user, (SELECT relowner FROM pg_class WHERE oid = "
        "'entries'::regclass), 'MEMBER'), current_user"));
    if (!who.ok()) {
      fail("não foi possível saber a loja do papel: " + pg.error());
      return false;
    }
    if (who.value(0, 1) != "t" && who.value(0, 0) != opt.shop) {
      fail(who.value(0, 0).empty()
               ? "o papel " + who.value(0, 2) + " não está registrado como loja (satlink_add_shop)"
               : "o papel " + who.value(0, 2) + " é da loja " + who.value(0, 0) + ", não de " + opt.shop);
      return false;
    }
    return true;
  }

  void disconnect() { pg.close(); }

  bool prepare() {
    Result a(pg.prepare("entry", kInsertEntry));
    Result b(a.ok() ? pg.prepare("status", kInsertStatus) : Result());
    Result c(b.ok() ? pg.prepare("last", kLastStatus) : Result());
    Result d(c.ok() ? pg.prepare("quarantine", kQuarantine) : Result());
    if (!d.ok()) {
      fail("não foi possível preparar os comandos: " + pg.error());
      return false;
    }
    return true;
  }

  // One line when the central database goes away, one when it is back:
  // not one per retry.
  void fail(const std::string& why) {
    metrics().add("satlink_central_errors_total", {});
    // Prints when the connection had been up, or at the first failure ever. Retries after that
    // find up false and complained true and only add to the error counter, until run() sets up
    // again.
    if (up.exchange(false) || !complained) std::fprintf(stderr, "satlink-hub: central: %s\n", why.c_str());
    complained = true;
  }
  bool complained = false;

  struct Values {
    std::string id, time, day, till, session, duration, reply, error, function;
    std::vector<const char*> v;
  };
  Values values(const Row& e, const std::string& serial) {
    Values x{std::to_string(e.id),
             std::to_string(e.time_ms),
             local_day(e.time_ms),
             std::to_string(e.till),
             e.session ? std::to_string(*e.session) : "",
             std::to_string(e.duration_ms),
             utf8(e.reply),
             utf8(e.error),
             utf8(e.function),
             {}};
    x.v = {opt.shop.c_str(), serial.c_str(),     journal_id.c_str(),
           x.id.c_str(),     x.time.c_str(),     x.day.c_str(),
           x.till.c_str(),   x.function.c_str(), e.session ? x.session.c_str() : nullptr,
           e.state.c_str(),  e.code.c_str(),     x.reply.c_str(),
           x.error.c_str(),  x.duration.c_str()};
    return x;
  }

  enum class Put { Ok, Refused, Failed };
  // Writes one entry. `careful`: inside a savepoint, so that a refused row
  // goes to quarantine (or is skipped) and the transaction goes on.
  Put insert(const Row& e, const std::string& serial, bool careful) {
    Values x = values(e, serial);
    if (careful) {
      Result sp(pg.exec("SAVEPOINT row"));
      if (!sp.ok()) return fail("falhou SAVEPOINT: " + pg.error()), Put::Failed;
    }
    Result r(pg.exec_prepared("entry", 14, x.v.data()));
    if (r.ok()) {
      if (careful) Result release(pg.exec("RELEASE SAVEPOINT row"));
      return Put::Ok;
    }
    std::string state = r.sqlstate();
    if (!row_refused(state) || pg.timed_out()) {
      fail("não foi possível gravar a entrada " + x.id + ": " + pg.error());
      return Put::Failed;
    }
    if (!careful) return Put::Refused;
    std::string refusal = pg.error();
    Result back(pg.exec("ROLLBACK TO SAVEPOINT row"));
    if (!back.ok()) return fail("falhou ROLLBACK TO SAVEPOINT: " + pg.error()), Put::Failed;
    std::vector<const char*> q = x.v;
    q.push_back(refusal.c_str());
    Result qr(pg.exec_prepared("quarantine", 15, q.data()));
    if (qr.ok()) {
      metrics().add("satlink_central_quarantined_entries_total", {});
      std::fprintf(stderr, "satlink-hub: central: a entrada %s foi recusada pelo banco e ficou em quarentena: %s\n",
                   x.id.c_str(), refusal.c_str());
      Result release(pg.exec("RELEASE SAVEPOINT row"));
      return Put::Ok;
    }
    if (!row_refused(qr.sqlstate()) && qr.sqlstate() != "42501") {
      fail("não foi possível gravar a quarentena: " + pg.error());
      return Put::Failed;
    }
    std::string why = pg.error();
    Result back2(pg.exec("ROLLBACK TO SAVEPOINT row"));
    if (!back2.ok()) return fail("falhou ROLLBACK TO SAVEPOINT: " + pg.error()), Put::Failed;
    metrics().add("satlink_central_skipped_entries_total", {});
    std::fprintf(stderr,
                 "satlink-hub: central: ERRO: a entrada %s foi recusada pelo banco (%s) e também pela quarentena "
                 "(%s): pulada; ela segue no journal\n",
                 x.id.c_str(), refusal.c_str(), why.c_str());
    return Put::Ok;
  }

  bool transaction(const char* what) {
    Result r(pg.exec(what));
    if (!r.ok()) fail(std::string("falhou ") + what + ": " + pg.error());
    return r.ok();
  }

  // One round: settled entries, then new ones. false: the connection is
  // to be dropped and tried again later.
  bool ship(bool& more) {
    more = false;
    const std::string serial = local.get("serial");
    auto settled = local.settled();
    int64_t from = last.load();
    std::vector<Row> rows = local.after(from, kBatch);
    if (settled.empty() && rows.empty()) return true;
    // The fast way first; a batch with a refused row again, row by row.
    bool careful = false;
    for (;;) {
      if (!transaction("BEGIN")) return false;
      bool refused = false;
      std::vector<int64_t> settled_ids, pending;
      for (const auto& [row, shipped_serial] : settled) {
        Put p = insert(row, shipped_serial, careful);
        if (p == Put::Failed) return false;
        if (p == Put::Refused) {
          refused = true;
          break;
        }
        settled_ids.push_back(row.id);
      }
      for (std::size_t i = 0; !refused && i < rows.size(); ++i) {
        Put p = insert(rows[i], serial, careful);
        if (p == Put::Failed) return false;
        if (p == Put::Refused) refused = true;
        else if (rows[i].state == "pendente") pending.push_back(rows[i].id);
      }
      if (refused) {
        if (!transaction("ROLLBACK")) return false;
        careful = true;
        continue;
      }
      if (!transaction("COMMIT")) return false;
      int64_t reached = rows.empty() ? from : rows.back().id;
      // Once the central database has them; a crash before this line ships
      // them again, and the central side keeps one row.
      if (!local.shipped(reached, pending, serial, settled_ids)) {
        std::fprintf(stderr, "satlink-hub: central: não foi possível anotar a posição no journal\n");
        return true;
      }
      last = reached;
      checked_ms = mono_ms();
      metrics().add("satlink_central_shipped_entries_total", {}, static_cast<double>(rows.size() + settled.size()));
      more = static_cast<int>(rows.size()) == kBatch;
      return true;
    }
  }

  bool ship_status(const UnitStatus& s) {
    if (!s.answered || s.time_ms <= status_shipped_ms) return true;
    auto opt_time = [](const std::optional<int64_t>& t) { return t ? std::to_string(*t) : std::string(); };
    auto opt_num = [](const std::optional<double>& d) {
      char b[40] = "";
      if (d) std::snprintf(b, sizeof b, "%.17g", *d);
      return std::string(b);
    };
    std::string time = std::to_string(s.time_ms), state = s.state >= 0 ? std::to_string(s.state) : "",
                cert = opt_time(s.certificate_expiry), used = opt_num(s.memory_used), total = opt_num(s.memory_total),
                tx = opt_time(s.last_transmission), contact = opt_time(s.last_contact),
                offset = opt_num(s.clock_offset), reply = utf8(s.reply), sw = utf8(s.software_version),
                layout = utf8(s.layout_version);
    auto v_or_null = [](const std::string& x) { return x.empty() ? nullptr : x.c_str(); };
    const char* v[] = {opt.shop.c_str(), s.serial.c_str(),  time.c_str(),  v_or_null(state),   v_or_null(cert),
                       v_or_null(used),  v_or_null(total),  v_or_null(tx), v_or_null(contact), sw.c_str(),
                       layout.c_str(),   v_or_null(offset), reply.c_str()};
    Result r(pg.exec("BEGIN"));
    Result a(r.ok() ? pg.exec_prepared("status", 13, v) : Result());
    Result b(a.ok() ? pg.exec_prepared("last", 13, v) : Result());
    Result c(b.ok() ? pg.exec("COMMIT") : Result());
    if (!c.ok()) {
      // A status the database refuses would be refused for ever: it is
      // left out (the entries matter, the next status comes soon).
      const std::string code = !a.ok() ? a.sqlstate() : b.sqlstate();
      if ((!a.ok() || !b.ok()) && row_refused(code) && !pg.timed_out()) {
        std::fprintf(stderr, "satlink-hub: central: o banco recusou o estado da unidade, deixado de fora: %s\n",
                     pg.error().c_str());
        Result rollback(pg.exec("ROLLBACK"));
        if (!rollback.ok()) return fail("falhou ROLLBACK: " + pg.error()), false;
        status_shipped_ms = s.time_ms;
        return true;
      }
      fail("não foi possível gravar o estado da unidade: " + pg.error());
      return false;
    }
    status_shipped_ms = s.time_ms;
    checked_ms = mono_ms();
    metrics().add("satlink_central_shipped_status_total", {});
    return true;
  }

  // An idle connection is tried now and then: a database that went away
  // while nothing was to ship shows as down all the same.
  bool ping() {
    if (mono_ms() - checked_ms < kPingEveryMs) return true;
    Result r(pg.exec("SELECT 1"));
    if (!r.ok()) {
      fail("a conexão não responde: " + pg.error());
      return false;
    }
    checked_ms = mono_ms();
    return true;
  }

  void run() {
    bool connected = false;
    auto retry = std::chrono::milliseconds(kFirstRetry);
    bool told_serial = false;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      // Entries are tagged with the unit's serial number: the latest the
      // hub has seen, kept in the journal for a start with the unit away.
      UnitStatus status = poller.latest();
      std::string serial = local.get("serial");
      if (status.answered && !status.serial.empty() && status.serial != serial) {
        serial = status.serial;
        local.put("serial", serial);
      }
      if (serial.empty()) {
        if (!told_serial)
          std::fprintf(stderr, "satlink-hub: central: aguardando o número de série da unidade para enviar\n");
        told_serial = true;
        if (!wait(std::chrono::seconds(1))) break;
        continue;
      }
      if (!connected) {
        connected = connect();
        if (connected) checked_ms = mono_ms();
      }
      bool more = false;
      bool ok = connected && ship(more) && ship_status(status) && ping();
      if (!ok) {
        if (connected) {
          if (!pg.timed_out() && PQstatus(pg.conn()) == CONNECTION_OK) Result rollback(pg.exec("ROLLBACK"));
          disconnect();
          connected = false;
        }
        if (!pause(retry)) break;
        retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
        continue;
      }
      if (!up.exchange(true) && complained) std::fprintf(stderr, "satlink-hub: central: conectado de novo\n");
      retry = kFirstRetry;
      if (!more && !wait(kIdle)) break;
    }
    if (connected) disconnect();
  }
};

namespace {
std::mutex g_wake_mu;
Central::Impl* g_active = nullptr;  // the running shipper, for central_wake()
}  // namespace

void central_wake() {
  std::lock_guard lock(g_wake_mu);
  if (!g_active) return;
  {
    std::lock_guard inner(g_active->mu);
    g_active->woken = true;
  }
  g_active->cv.notify_all();
}

Central::Central(Options options, Poller& poller) : impl_(std::make_unique<Impl>(std::move(options), poller)) {
  describe_metrics();
}

Central::~Central() { stop(); }

bool Central::start(std::string& error) {
  if (!impl_->local.open(impl_->opt.journal, error)) return false;
  impl_->journal_id = impl_->local.get("journal");
  impl_->last = std::atoll(impl_->local.get("last").c_str());
  impl_->poller.wanted();
  impl_->thread = std::thread([this] { impl_->run(); });
  std::lock_guard lock(g_wake_mu);
  g_active = impl_.get();
  return true;
}

void Central::stop() {
  {
    std::lock_guard lock(g_wake_mu);
    if (g_active == impl_.get()) g_active = nullptr;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // A statement stuck on a slow database is cut short (the connection
    // goes with it; the entries ship again at the next start).
    impl_->aborting = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Central::update_metrics() {
  auto [count, oldest] = impl_->local.backlog(impl_->last.load());
  Registry& m = metrics();
  // A statement that hangs past the database's own timeout means a database
  // that does not work, whatever the last round said.
  int64_t busy = impl_->pg.busy_since();
  bool stuck = busy != 0 && mono_ms() - busy > kStatementTimeoutMs;
  m.set("satlink_central_up", {}, impl_->up && !stuck ? 1 : 0);
  m.set("satlink_central_backlog_entries", {}, static_cast<double>(count));
  m.set("satlink_central_lag_seconds", {}, count > 0 ? std::max<double>(0, (now_ms() - oldest) / 1000.0) : 0);
}

}  // namespace hub
