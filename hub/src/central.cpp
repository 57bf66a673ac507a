// SPDX-License-Identifier: LGPL-2.1-or-later
#include "central.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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
  explicit Result(PGresult* p) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool ok() const {
    auto s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
};

// The error of the last command, on one line.
std::string pg_error(PGconn* c) {
  // PQconnectdbParams returns null only when it cannot allocate the connection, hence the fallback
  // text.
  std::string e = c ? PQerrorMessage(c) : "sem memória";
  for (char& ch : e)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e;
}

// Parameters match the array in insert() by position. The conflict rule makes resending harmless:
// a pending row may receive its outcome once, a settled row is left alone, and a late pending copy
// never overwrites an outcome. Time, till, function and session keep the values of the first
// insert. $5 is in milliseconds; dividing by 1000.0 keeps the fraction.
constexpr const char* kInsertEntry =
    "INSERT INTO entries (shop, unit_serial, journal, entry_id, time, till, function, session, state, code, reply, "
    "error, duration_ms) VALUES ($1, $2, $3, $4, to_timestamp($5::bigint / 1000.0), $6, $7, $8, $9, $10, $11, $12, "
    "$13) ON CONFLICT (shop, unit_serial, journal, entry_id) DO UPDATE SET state = excluded.state, code = "
    "excluded.code, reply = excluded.reply, error = excluded.error, duration_ms = excluded.duration_ms, updated_at = "
    "clock_timestamp() WHERE entries.state = 'pendente' AND excluded.state <> 'pendente'";

// Parameters match the array in ship_status() by position. Only $3 is in milliseconds; the other
// times go to to_timestamp as seconds, and a NULL stays NULL. A reading sent again, for instance
// after a restart, is ignored.
constexpr const char* kInsertStatus =
    "INSERT INTO unit_status (shop, unit_serial, time, operation_state, certificate_expiry, memory_used_bytes, "
    "memory_total_bytes, last_transmission, last_sefaz_contact, software_version, layout_version, "
    "clock_offset_seconds, reply) VALUES ($1, $2, to_timestamp($3::bigint / 1000.0), $4, to_timestamp($5), $6, $7, "
    "to_timestamp($8), to_timestamp($9), $10, $11, $12, $13) ON CONFLICT DO NOTHING";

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

// Apart from the setup in start(), the shipping thread does the work here. mu guards stopping and
// cancel, which stop() touches from another thread; up and last are atomic because
// update_metrics() reads them. status_shipped_ms and complained belong to the shipping thread
// alone and need no lock.
struct Central::Impl {
  Options opt;
  Poller& poller;
  Local local;
  std::string journal_id;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  PGcancel* cancel = nullptr;  // of the open connection, for stop()
  std::atomic<bool> up{false};
  std::atomic<int64_t> last{0};
  int64_t status_shipped_ms = 0;
  std::thread thread;

  Impl(Options o, Poller& p) : opt(std::move(o)), poller(p) {}

  // Sleeps for at most d and returns false once stopping is set. The predicate is checked under
  // mu, so a stop() that comes just before the wait is not missed.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  PGconn* connect() {
    // The two arrays pair up by index and end at the first null key. With no password configured,
    // its key is that null, so libpq looks for one in its usual places.
    const char* keys[] = {"dbname",
                          "application_name",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "options",
                          opt.password.empty() ? nullptr : "password",
                          nullptr};
    // A statement the database does not finish in time is given up and
    // tried again: a slow database delays the record, never a till.
    const char* values[] = {opt.url.c_str(),      "satlink-hub", "5", "1", "30", "-c statement_timeout=30000",
                            opt.password.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a full connection string. Settings listed after it
    // override the same ones in the address.
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
      fail("não foi possível conectar: " + pg_error(c));
      PQfinish(c);
      return nullptr;
    }
    // cancel is not set yet at this point, so PQfinish alone is enough and disconnect() is not
    // needed.
    if (!apply_schema(c) || !prepare(c)) {
      PQfinish(c);
      return nullptr;
    }
    // From here on stop() can interrupt a statement on this connection.
    std::lock_guard lock(mu);
    cancel = PQgetCancel(c);
    return c;
  }

  // The cancel handle is freed under mu so that stop() cannot be using it at that moment. Clearing
  // c makes run() connect again in its next round.
  void disconnect(PGconn*& c) {
    {
      std::lock_guard lock(mu);
      if (cancel) PQfreeCancel(cancel);
      cancel = nullptr;
    }
    PQfinish(c);
    c = nullptr;
  }

  // Brings the central schema up to date in one transaction, so a failing version also undoes
  // those applied before it. The text before the first marker runs on every connection and must
  // therefore be repeatable; it also has to provide schema_version, which is queried right after
  // it.
  bool apply_schema(PGconn* c) {
    const std::string sql = kCentralSql;
    const std::string mark = "\n-- version: ";
    Result begin(PQexec(c, "BEGIN"));
    // Hubs connecting at the same time take turns here, so that two don't apply the same version.
    // The lock ends with the transaction, on COMMIT or ROLLBACK.
    Result lock(PQexec(c, "SELECT pg_advisory_xact_lock(hashtext('satlink-hub central schema'))"));
    std::size_t first = sql.find(mark);
    Result head(PQexec(c, sql.substr(0, first).c_str()));
    Result current(PQexec(c, "SELECT coalesce(max(version), 0) FROM schema_version"));
    if (!begin.ok() || !lock.ok() || !head.ok() || !current.ok()) {
      fail("não foi possível ler a versão do esquema: " + pg_error(c));
      Result rollback(PQexec(c, "ROLLBACK"));
      return false;
    }
    int have = std::atoi(PQgetvalue(current.r, 0, 0));
    for (std::size_t at = first; at != std::string::npos;) {
      // Searching from at + 1 skips the current marker. With versions 1, 2 and 3 in the text and 2
      // in the database, the first two parts are passed over and only the third runs.
      std::size_t next = sql.find(mark, at + 1);
      int version = std::atoi(sql.c_str() + at + mark.size());
      if (version > have) {
        std::string part = sql.substr(at, next == std::string::npos ? std::string::npos : next - at);
        // The version is recorded along with its changes, so the next connection skips this part.
        // The leading newline keeps the INSERT from being swallowed by a comment on the last line.
        part += "\nINSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
        Result r(PQexec(c, part.c_str()));
        if (!r.ok()) {
          fail("não foi possível aplicar a versão " + std::to_string(version) + " do esquema: " + pg_error(c));
          Result rollback(PQexec(c, "ROLLBACK"));
          return false;
        }
        std::fprintf(stderr, "satlink-hub: central: esquema atualizado para a versão %d\n", version);
      }
      at = next;
    }
    // A database with a newer schema is reported but still used.
    if (have > central_schema_version())
      std::fprintf(stderr, "satlink-hub: central: o banco tem o esquema versão %d, mais novo que o deste hub (%d)\n",
                   have, central_schema_version());
    Result commit(PQexec(c, "COMMIT"));
    if (!commit.ok()) {
      fail("não foi possível aplicar o esquema: " + pg_error(c));
      return false;
    }
    return true;
  }

  // Prepared statements live only as long as their connection, so this runs again after each
  // reconnect.
  bool prepare(PGconn* c) {
    Result a(PQprepare(c, "entry", kInsertEntry, 0, nullptr));
    Result b(PQprepare(c, "status", kInsertStatus, 0, nullptr));
    if (!a.ok() || !b.ok()) {
      fail("não foi possível preparar os comandos: " + pg_error(c));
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

  bool insert(PGconn* c, const Row& e, const std::string& serial) {
    // These strings must outlive the call, since v holds only pointers into them.
    std::string id = std::to_string(e.id), time = std::to_string(e.time_ms), till = std::to_string(e.till),
                session = e.session ? std::to_string(*e.session) : "", duration = std::to_string(e.duration_ms),
                reply = utf8(e.reply), error = utf8(e.error), function = utf8(e.function);
    const char* v[] = {opt.shop.c_str(), serial.c_str(), journal_id.c_str(), id.c_str(),
                       time.c_str(),     till.c_str(),   function.c_str(),   e.session ? session.c_str() : nullptr,
                       e.state.c_str(),  e.code.c_str(), reply.c_str(),      error.c_str(),
                       duration.c_str()};
    // Null type, length and format arrays mean that the parameters are sent as NUL-terminated
    // text. A null pointer, used for a missing session, is sent as SQL NULL.
    Result r(PQexecPrepared(c, "entry", 13, v, nullptr, nullptr, 0));
    if (!r.ok()) fail("não foi possível gravar a entrada " + id + ": " + pg_error(c));
    return r.ok();
  }

  bool transaction(PGconn* c, const char* what) {
    Result r(PQexec(c, what));
    if (!r.ok()) fail(std::string("falhou ") + what + ": " + pg_error(c));
    return r.ok();
  }

  // One round: settled entries, then new ones. false: the connection is
  // to be dropped and tried again later.
  bool ship(PGconn* c, const std::string& serial, bool& more) {
    more = false;
    // Settled entries are read before new ones. An entry read as pending below is noted in
    // central_pending, and a later round picks up its outcome here.
    auto settled = local.settled();
    int64_t from = last.load();
    std::vector<Row> rows = local.after(from, kBatch);
    if (settled.empty() && rows.empty()) return true;
    if (!transaction(c, "BEGIN")) return false;
    std::vector<int64_t> settled_ids, pending;
    for (const auto& [row, shipped_serial] : settled) {
      // Uses the serial the entry was first shipped under, not the current one. After a change of
      // unit, the current serial would form a different key and leave the old row pending.
      if (!insert(c, row, shipped_serial)) return false;
      settled_ids.push_back(row.id);
    }
    for (const Row& r : rows) {
      if (!insert(c, r, serial)) return false;
      if (r.state == "pendente") pending.push_back(r.id);
    }
    if (!transaction(c, "COMMIT")) return false;
    // With only settled entries in the round, the position stays where it was.
    int64_t reached = rows.empty() ? from : rows.back().id;
    // Once the central database has them; a crash before this line ships
    // them again, and the central side keeps one row.
    if (!local.shipped(reached, pending, serial, settled_ids)) {
      std::fprintf(stderr, "satlink-hub: central: não foi possível anotar a posição no journal\n");
      // The connection is fine, so the round counts as successful. last has not moved, so the same
      // rows are sent again after the idle wait.
      return true;
    }
    last = reached;
    metrics().add("satlink_central_shipped_entries_total", {}, static_cast<double>(rows.size() + settled.size()));
    // A full batch suggests that more is waiting, so run() skips the idle wait. A backlog of 450
    // goes out as 200, 200 and 50, and only the last round leaves this false.
    more = static_cast<int>(rows.size()) == kBatch;
    return true;
  }

  bool ship_status(PGconn* c, const UnitStatus& s) {
    // Skips a status without an answer and one no newer than the last sent, so the frequent rounds
    // don't repeat a reading.
    if (!s.answered || s.time_ms <= status_shipped_ms) return true;
    auto opt_time = [](const std::optional<int64_t>& t) { return t ? std::to_string(*t) : std::string(); };
    auto opt_num = [](const std::optional<double>& d) {
      char b[40] = "";
      // 17 significant digits are enough to carry a double through text without loss.
      if (d) std::snprintf(b, sizeof b, "%.17g", *d);
      return std::string(b);
    };
    std::string time = std::to_string(s.time_ms), state = s.state >= 0 ? std::to_string(s.state) : "",
                cert = opt_time(s.certificate_expiry), used = opt_num(s.memory_used), total = opt_num(s.memory_total),
                tx = opt_time(s.last_transmission), contact = opt_time(s.last_contact),
                offset = opt_num(s.clock_offset), reply = utf8(s.reply), sw = utf8(s.software_version),
                layout = utf8(s.layout_version);
    // Absent values were turned into empty strings above; they go out as SQL NULL because an empty
    // string is not a valid number or time.
    auto v_or_null = [](const std::string& x) { return x.empty() ? nullptr : x.c_str(); };
    const char* v[] = {opt.shop.c_str(), s.serial.c_str(),  time.c_str(),  v_or_null(state),   v_or_null(cert),
                       v_or_null(used),  v_or_null(total),  v_or_null(tx), v_or_null(contact), sw.c_str(),
                       layout.c_str(),   v_or_null(offset), reply.c_str()};
    Result r(PQexecPrepared(c, "status", 13, v, nullptr, nullptr, 0));
    if (!r.ok()) {
      fail("não foi possível gravar o estado da unidade: " + pg_error(c));
      return false;
    }
    status_shipped_ms = s.time_ms;
    metrics().add("satlink_central_shipped_status_total", {});
    return true;
  }

  // Body of the shipping thread. Connects on demand, sends one round at a time and leaves when
  // stopping is set, either at the top of the loop or during a wait.
  void run() {
    PGconn* c = nullptr;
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
      // Written only when it changes. Without a fresh answer from the unit, the serial stored
      // earlier is used, so shipping can go on.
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
      if (!c) c = connect();
      bool more = false;
      // The short-circuit matters: the status is sent only over a connection whose entries went
      // through, and any failure leads to the same cleanup.
      bool ok = c && ship(c, serial, more) && ship_status(c, status);
      if (!ok) {
        if (c) {
          // ship() returns on an error with its transaction still open. If none is open, ROLLBACK
          // only produces a warning.
          Result rollback(PQexec(c, "ROLLBACK"));
          disconnect(c);
        }
        if (!wait(retry)) break;
        // Consecutive failures wait 1, 2, 4, 8 and then 10 seconds; one successful round resets
        // this to 1.
        retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
        continue;
      }
      // Announces a recovery only if a failure has been reported, so a normal start prints
      // nothing.
      if (!up.exchange(true) && complained) std::fprintf(stderr, "satlink-hub: central: conectado de novo\n");
      retry = kFirstRetry;
      if (!more && !wait(kIdle)) break;
    }
    if (c) disconnect(c);
  }
};

Central::Central(Options options, Poller& poller) : impl_(std::make_unique<Impl>(std::move(options), poller)) {}

Central::~Central() { stop(); }

bool Central::start(std::string& error) {
  if (!impl_->local.open(impl_->opt.journal, error)) return false;
  impl_->journal_id = impl_->local.get("journal");
  // An empty value, as on the first run, gives 0, so shipping begins with the oldest entry in the
  // journal. These fields are set before the thread exists and need no lock.
  impl_->last = std::atoll(impl_->local.get("last").c_str());
  impl_->poller.wanted();
  impl_->thread = std::thread([this] { impl_->run(); });
  return true;
}

void Central::stop() {
  {
    // stopping is set before the cancel, so the thread sees its statement fail, cleans up and then
    // leaves at the next wait instead of retrying. Holding mu keeps disconnect() from freeing the
    // handle during PQcancel.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // A statement stuck on a slow database is cut short.
    if (impl_->cancel) {
      char buf[256];
      PQcancel(impl_->cancel, buf, sizeof buf);
    }
  }
  impl_->cv.notify_all();
  // joinable() lets stop() be called before start(), or again from the destructor.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Central::update_metrics() {
  auto [count, oldest] = impl_->local.backlog(impl_->last.load());
  Registry& m = metrics();
  m.set("satlink_central_up", {}, impl_->up ? 1 : 0);
  m.set("satlink_central_backlog_entries", {}, static_cast<double>(count));
  // Age of the oldest unshipped entry: one written 1500 ms ago gives 1.5. It is held at 0 if the
  // clock was set back, and is 0 when nothing is waiting.
  m.set("satlink_central_lag_seconds", {}, count > 0 ? std::max<double>(0, (now_ms() - oldest) / 1000.0) : 0);
}

}  // namespace hub
