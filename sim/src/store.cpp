// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "system_error.h"

namespace satsim {

namespace {

// "SATS" in the file header marks a state file of this simulator; the schema
// version follows in user_version.
constexpr int kApplicationId = 0x53415453;
// verify() refuses a file whose user_version is any other number, so raising this shuts out
// existing files unless open() learns to convert them. The seq column of replies was added without
// raising it.
constexpr int kSchemaVersion = 1;

// open() runs this once, for a file it creates. UNIQUE on documents.key is what lets save() use ON
// CONFLICT(key), and the integer id records insertion order, by which load() rebuilds the lists.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE documents(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, key TEXT NOT NULL UNIQUE,"
    " number INTEGER NOT NULL, xml TEXT NOT NULL, timestamp TEXT NOT NULL, issued_at INTEGER NOT NULL,"
    " total TEXT NOT NULL, cpf_cnpj TEXT NOT NULL, qr_signature TEXT NOT NULL, cancelled INTEGER NOT NULL);"
    "CREATE TABLE log(seq INTEGER PRIMARY KEY, line TEXT NOT NULL);"
    "CREATE TABLE replies(session INTEGER PRIMARY KEY, text TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0);";

// Keys a file written before they existed does not have: the state keeps its
// default for them.
constexpr std::string_view kLaterKeys[] = {"condition", "ie", "regime"};

// One prepared statement, finalized on every way out.
class Statement {
 public:
  // When the prepare fails, st_ is null and ok() reports it; finalizing a null statement does
  // nothing, so the destructor needs no test.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { sqlite3_finalize(st_); }
  // A copy would hold the same sqlite3_stmt and finalize it a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may be
    // bound.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, long long v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(st_); }
  // Runs a statement that returns no rows, then makes it ready for the next
  // bindings.
  bool run() {
    int rc = sqlite3_step(st_);
    // The result is kept first, since it decides the return value. SQLite refuses new bindings on
    // a statement that has been stepped and not reset, so save() could not reuse one statement for
    // many rows without this.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rc == SQLITE_DONE;
  }
  std::string text(int col) const {
    // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that
    // same UTF-8 form. A NULL column reads as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  long long integer(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// `verifier(code, stored)` gives what the file keeps of a code.
using Verifier = std::function<std::string(const std::string& code, const std::string& stored)>;

// The one list of what the meta table holds. save() writes these pairs, and apply_meta() calls it
// on a default state to learn which keys a file must have. A new field therefore needs an entry
// here, a read in apply_meta(), and a place in kLaterKeys if existing files are still to load.
// Neither code is stored as such: each goes through `verifier` first.
std::map<std::string, std::string> meta_of(const DeviceState& s, const Verifier& verifier) {
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  const NetworkSettings& n = s.network;
  return {
      {"serial", s.serial},
      {"emergency_code_verifier", verifier(s.emergency_code, s.emergency_code_verifier)},
      {"software_version", s.software_version},
      {"layout_version", s.layout_version},
      {"activated", b(s.activated)},
      {"awaiting_certificate", b(s.awaiting_certificate)},
      {"activation_code_verifier", verifier(s.activation_code, s.activation_code_verifier)},
      {"cnpj", s.cnpj},
      {"ie", s.ie},
      {"regime", s.regime},
      {"uf", std::to_string(s.uf)},
      {"activated_at", s.activated_at},
      {"blocked", b(s.blocked)},
      {"condition", std::string(condition_name(s.condition))},
      {"ac_cnpjs", s.ac_cnpjs},
      {"ac_signature", s.ac_signature},
      {"require_association", b(s.require_association)},
      {"network.interface_type", n.interface_type},
      {"network.lan_type", n.lan_type},
      {"network.ip", n.ip},
      {"network.mask", n.mask},
      {"network.gateway", n.gateway},
      {"network.dns1", n.dns1},
      {"network.dns2", n.dns2},
      {"network.xml", n.xml},
      {"last_number", std::to_string(s.last_number)},
      {"test_number", std::to_string(s.test_number)},
      {"last_fiscal_reply", s.last_fiscal_reply},
      {"clock_offset", std::to_string(s.clock_offset)},
      {"log_total", std::to_string(s.log_total)},
  };
}

// Accepts the text only if strtoll consumes it whole: "12" gives 12, while "12x" stops at the x
// and fails. Empty text is refused beforehand because strtoll would stop at its terminator and
// look successful. errno is cleared first, as strtoll sets it on overflow but does not reset it on
// success.
bool to_int(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Fills the state from the meta table; false names the first bad value.
bool apply_meta(const std::map<std::string, std::string>& m, DeviceState& s, std::string& bad) {
  // Only the keys matter here, so a default state and a verifier that returns nothing are enough.
  const auto want = meta_of(DeviceState{}, [](const std::string&, const std::string&) { return std::string(); });
  for (const auto& [key, ignored] : want)
    if (!m.count(key) && std::find(std::begin(kLaterKeys), std::end(kLaterKeys), key) == std::end(kLaterKeys)) {
      bad = key + " ausente";
      return false;
    }
  // The loop above has proved the required keys present, so at() finds them. The later keys lack
  // that guarantee and are looked up before use.
  auto text = [&](const char* key, std::string& field) { field = m.at(key); };
  auto flag = [&](const char* key, bool& field) {
    const std::string& v = m.at(key);
    // The comma expression records the key and yields false in one return. Text other than "0" or
    // "1" counts as damage, not as true.
    if (v != "0" && v != "1") return bad = key, false;
    field = v == "1";
    return true;
  };
  auto number = [&](const char* key, auto& field) {
    long long v = 0;
    if (!to_int(m.at(key), v)) return bad = key, false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    return true;
  };
  text("serial", s.serial);
  // The codes are not in the file: only what checks them.
  s.emergency_code.clear();
  s.activation_code.clear();
  text("emergency_code_verifier", s.emergency_code_verifier);
  text("activation_code_verifier", s.activation_code_verifier);
  text("software_version", s.software_version);
  text("layout_version", s.layout_version);
  text("cnpj", s.cnpj);
  if (m.count("ie")) text("ie", s.ie);
  if (m.count("regime")) text("regime", s.regime);
  text("activated_at", s.activated_at);
  text("ac_cnpjs", s.ac_cnpjs);
  text("ac_signature", s.ac_signature);
  text("network.interface_type", s.network.interface_type);
  text("network.lan_type", s.network.lan_type);
  text("network.ip", s.network.ip);
  text("network.mask", s.network.mask);
  text("network.gateway", s.network.gateway);
  text("network.dns1", s.network.dns1);
  text("network.dns2", s.network.dns2);
  text("network.xml", s.network.xml);
  text("last_fiscal_reply", s.last_fiscal_reply);
  // An absent condition keeps the default of DeviceState; one that is present but not recognised
  // fails the load.
  if (auto c = m.find("condition"); c != m.end()) {
    auto parsed = parse_condition(c->second);
    if (!parsed) return bad = "condition", false;
    s.condition = *parsed;
  }
  // The chain stops at the first failure, so `bad` keeps that key. By then `s` is partly filled,
  // which is why load() passes a scratch state and not the caller's.
  return flag("activated", s.activated) && flag("awaiting_certificate", s.awaiting_certificate) &&
         flag("blocked", s.blocked) && flag("require_association", s.require_association) && number("uf", s.uf) &&
         number("last_number", s.last_number) && number("test_number", s.test_number) &&
         number("clock_offset", s.clock_offset) && number("log_total", s.log_total);
}

// SQLite leaves the handle null when it has no memory for the connection, so there is no message
// to ask it for.
std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "memória esgotada"; }

// The database header itself says whose file it is (the application id at
// offset 68), read before SQLite opens the file for writing: another
// program's database is refused without SQLite touching it, not even to
// roll back a journal it left.
bool ours_by_header(const std::string& path, std::string& why) {
  // An SQLite database starts with a header of 100 bytes; a shorter file fails the length test
  // below. Empty files do not get here, since open() treats them as new.
  unsigned char header[100] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = satlink::system_error_text(errno);
    return false;
  }
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  // The 16 bytes compared are the 15 visible characters and the terminating zero, which is part of
  // the SQLite signature.
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) {
    why = "não é um arquivo de estado do satlink-sim (nem um banco SQLite)";
    return false;
  }
  // SQLite stores the id big-endian: bytes 53 41 54 53 (hex) become 0x53415453. The casts keep the
  // shifts unsigned, so a high first byte cannot overflow an int.
  const uint32_t id = static_cast<uint32_t>(header[68]) << 24 | static_cast<uint32_t>(header[69]) << 16 |
                      static_cast<uint32_t>(header[70]) << 8 | header[71];
  if (id != static_cast<uint32_t>(kApplicationId)) {
    why = "não é um arquivo de estado do satlink-sim (um banco SQLite de outro programa)";
    return false;
  }
  return true;
}

// Checks that the open file is a state file of this simulator. The
// connection may write: a simulator killed in the middle of a request left
// a journal that the first read rolls back.
bool verify(sqlite3* db, std::string& why) {
  // Runs a statement for its first row and gives the first column as text. When there is no row,
  // `why` is already filled in, so callers just return false.
  auto single = [&](const char* sql, std::string& out) {
    Statement st(db, sql);
    if (!st.ok()) {
      why = sqlite_error(db);
      return false;
    }
    int r = st.step();
    if (r != SQLITE_ROW) {
      why = r == SQLITE_DONE ? std::string("sem resposta") : sqlite_error(db);
      return false;
    }
    out = st.text(0);
    return true;
  };
  std::string id, version, check;
  if (!single("PRAGMA application_id", id)) return false;
  if (id != std::to_string(kApplicationId)) {
    why = "não é um arquivo de estado do satlink-sim (um banco SQLite de outro programa)";
    return false;
  }
  if (!single("PRAGMA user_version", version)) return false;
  if (version != std::to_string(kSchemaVersion)) {
    why = "versão desconhecida de arquivo de estado: " + version;
    return false;
  }
  // A sound file answers with the single row "ok"; otherwise the first row describes the first
  // problem, and that row goes into the message.
  if (!single("PRAGMA quick_check", check)) return false;
  if (check != "ok") {
    why = "arquivo danificado (" + check + ")";
    return false;
  }
  // A missing table already fails when the statement is prepared; unreadable content fails at the
  // step. The count itself is not used.
  for (const char* table : {"meta", "documents", "log", "replies"}) {
    Statement st(db, (std::string("SELECT count(*) FROM ") + table).c_str());
    if (!st.ok() || st.step() != SQLITE_ROW) {
      why = std::string("tabela ") + table + " ausente ou ilegível";
      return false;
    }
  }
  return true;
}

}  // namespace

// Closing a null handle does nothing, so a store abandoned early in open() can be destroyed too.
// sqlite3_close refuses while statements are alive; here they are all local to the functions that
// use them.
StateStore::~StateStore() { sqlite3_close(db_); }

// Runs one or more statements separated by semicolons, stopping at the first that fails. A
// transaction begun in the same text may then still be open, which is why save() rolls back
// itself.
bool StateStore::exec(const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  // The message belongs to SQLite: it is copied into `error` before being freed. Freeing a null
  // pointer is allowed.
  error = msg ? msg : sqlite_error(db_);
  sqlite3_free(msg);
  return false;
}

// The order matters: file type and header are checked before SQLite sees the file, its contents
// before the lock is taken, and the column or schema is written only under that lock. Each early
// return destroys the store, which closes the connection.
std::unique_ptr<StateStore> StateStore::open(const std::string& path, bool& created, std::string& error) {
  struct stat st {};
  // Any failure of stat counts as missing. If the path is there after all or cannot be reached,
  // the exclusive creation below fails and reports the system's reason.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    error = path + ": não é um arquivo comum";
    return nullptr;
  }
  // An existing file of zero bytes is also filled with the schema, but keeps the permissions it
  // already has.
  created = !exists || st.st_size == 0;
  std::string why;
  if (!created && !ours_by_header(path, why)) {
    error = path + ": recusado, deixado como está: " + why;
    return nullptr;
  }
  if (!exists) {
    // The state holds the unit's codes: readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = path + ": " + satlink::system_error_text(errno);
      return nullptr;
    }
    ::close(fd);
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<StateStore> store(new StateStore);
  store->path_ = path;
  // Without SQLITE_OPEN_CREATE, SQLite does not make the file itself; it was created above with
  // its restricted mode. Even a failed open can leave a handle, which the destructor closes.
  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = path + ": " + sqlite_error(store->db_);
    return nullptr;
  }
  if (!created && !verify(store->db_, why)) {
    error = path + ": recusado, deixado como está: " + why;
    return nullptr;
  }
  // One simulator per file: the lock is taken by the first write and kept.
  if (!store->exec("PRAGMA locking_mode=EXCLUSIVE", why) || !store->exec("BEGIN IMMEDIATE; COMMIT", why)) {
    error = path + ": em uso por outro simulador? " + why;
    return nullptr;
  }
  // A file of before the replies kept their order gains the column; a
  // simulator of then still reads it (the column has a default).
  if (!created && !Statement(store->db_, "SELECT seq FROM replies LIMIT 0").ok() &&
      !store->exec("ALTER TABLE replies ADD COLUMN seq INTEGER NOT NULL DEFAULT 0", why)) {
    error = path + ": " + why;
    return nullptr;
  }
  // Tables, application id and version are committed in one transaction, so a file does not end up
  // marked as a state file without its tables.
  if (created) {
    std::string sql = "BEGIN;" + std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                      ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (!store->exec(sql.c_str(), why)) {
      error = path + ": " + why;
      return nullptr;
    }
  }
  return store;
}

// Everything is read into local objects and handed over at the end, so a failed load changes
// neither the caller's state nor the record of what the file holds.
bool StateStore::load(DeviceState& s, std::string& error) {
  std::map<std::string, std::string> meta;
  {
    Statement st(db_, "SELECT key, value FROM meta");
    while (st.ok() && st.step() == SQLITE_ROW) meta[st.text(0)] = st.text(1);
  }
  // save() writes the whole set of keys in the same transaction as the rest, so an empty table
  // means no save was committed. The members stay empty too, and the first save writes everything.
  if (meta.empty()) return true;  // created, never saved: the state stays as it is
  DeviceState loaded;
  std::string bad;
  if (!apply_meta(meta, loaded, bad)) {
    error = path_ + ": valor ilegível no estado: " + bad;
    return false;
  }
  std::map<std::string, bool> documents;
  {
    // The order of id is the order of insertion, so each of the two lists comes back in the order
    // it was saved.
    Statement st(db_,
                 "SELECT kind, key, number, xml, timestamp, issued_at, total, cpf_cnpj, qr_signature, cancelled"
                 " FROM documents ORDER BY id");
    while (st.ok() && st.step() == SQLITE_ROW) {
      Document d;
      d.key = st.text(1);
      d.number = static_cast<int>(st.integer(2));
      d.xml = st.text(3);
      d.timestamp = st.text(4);
      d.issued_at = static_cast<std::time_t>(st.integer(5));
      d.total = st.text(6);
      d.cpf_cnpj = st.text(7);
      d.qr_signature = st.text(8);
      d.cancelled = st.integer(9) != 0;
      // Must come before the push_back, which moves the key out of `d`.
      documents[d.key] = d.cancelled;
      (st.text(0) == "sale" ? loaded.sales : loaded.cancellations).push_back(std::move(d));
    }
  }
  {
    Statement st(db_, "SELECT line FROM log ORDER BY seq");
    while (st.ok() && st.step() == SQLITE_ROW) loaded.log.push_back(st.text(0));
  }
  {
    // Oldest first; a file of before the order was kept has seq 0 throughout.
    Statement st(db_, "SELECT session, text, seq FROM replies ORDER BY seq, session");
    while (st.ok() && st.step() == SQLITE_ROW)
      loaded.replies.restore(static_cast<int>(st.integer(0)), st.text(1), static_cast<std::uint64_t>(st.integer(2)));
  }
  // Copied while `loaded` still owns the replies; it is moved into the caller's state below.
  std::map<int, ReplyStore::Entry> replies = loaded.replies.entries();
  // Keep what only this run knows.
  loaded.clock = std::move(s.clock);
  loaded.random = s.random;
  loaded.issued = std::move(s.issued);
  s = std::move(loaded);
  meta_ = std::move(meta);
  documents_ = std::move(documents);
  replies_ = std::move(replies);
  // Read from `s`, as `loaded` has been moved from by now.
  log_total_ = s.log_total;
  return true;
}

// Builds what the file should hold, compares it with what the last load or save left there, and
// writes the differences in one transaction. The members that mirror the file change only after
// COMMIT, so a failed save leaves its differences to be found again by the next one.
bool StateStore::save(const DeviceState& s, std::string& error) {
  const auto meta = meta_of(s, [this](const std::string& code, const std::string& stored) {
    // After a load the codes are empty and only their verifiers are known; passing the stored one
    // through keeps it from being overwritten.
    if (code.empty()) return stored;
    auto known = verifiers_.find(code);
    // A code seen before gets the same verifier back, so an unchanged code does not show up as a
    // difference.
    if (known == verifiers_.end()) known = verifiers_.emplace(code, code_verifier(code)).first;
    return known->second;
  });
  std::map<std::string, bool> documents;
  for (const auto* list : {&s.sales, &s.cancellations})
    for (const auto& d : *list) documents[d.key] = d.cancelled;
  // Documents are compared by key and cancelled flag, and the log by its total alone: an edit to
  // another field of a saved document, or to a log line in place, would not be noticed.
  const bool same = meta == meta_ && documents == documents_ && s.log_total == log_total_ &&
                    s.replies.entries() == replies_;
  if (same) return true;

  // The error text is taken before ROLLBACK, which would replace the connection's last message.
  // The outcome of the rollback itself is dropped, so the caller sees the original cause.
  auto fail = [&](const char* what) {
    error = path_ + ": " + what + ": " + sqlite_error(db_);
    std::string ignored;
    exec("ROLLBACK", ignored);
    return false;
  };
  // Returns directly, not through fail(): no transaction has begun, so there is nothing to roll
  // back.
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  {
    Statement put(db_, "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    for (const auto& [k, v] : meta) {
      auto old = meta_.find(k);
      if (old != meta_.end() && old->second == v) continue;
      if (!put.bind(1, k).bind(2, v).run()) return fail("meta");
    }
  }
  if (documents != documents_) {
    // On a known key only `cancelled` changes. The row keeps its id and so its place in the order
    // load() reads; INSERT OR REPLACE would give it a new one.
    Statement add(db_,
                  "INSERT INTO documents(kind, key, number, xml, timestamp, issued_at, total, cpf_cnpj, qr_signature,"
                  " cancelled) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                  " ON CONFLICT(key) DO UPDATE SET cancelled = ?10");
    for (const auto* list : {&s.sales, &s.cancellations})
      for (const auto& d : *list) {
        auto old = documents_.find(d.key);
        if (old != documents_.end() && old->second == d.cancelled) continue;
        add.bind(1, std::string(list == &s.sales ? "sale" : "cancellation"))
            .bind(2, d.key)
            .bind(3, static_cast<long long>(d.number))
            .bind(4, d.xml)
            .bind(5, d.timestamp)
            .bind(6, static_cast<long long>(d.issued_at))
            .bind(7, d.total)
            .bind(8, d.cpf_cnpj)
            .bind(9, d.qr_signature)
            .bind(10, static_cast<long long>(d.cancelled));
        if (!add.run()) return fail("documents");
      }
    Statement drop(db_, "DELETE FROM documents WHERE key = ?1");
    for (const auto& [key, ignored] : documents_)
      if (!documents.count(key) && !drop.bind(1, key).run()) return fail("documents");
  }
  if (s.log_total != log_total_) {
    const std::uint64_t first = s.log_total - s.log.size();  // number of log[0]
    Statement add(db_, "INSERT OR REPLACE INTO log(seq, line) VALUES(?1, ?2)");
    for (std::size_t i = 0; i < s.log.size(); ++i) {
      const std::uint64_t seq = first + i;
      if (seq < log_total_) continue;
      if (!add.bind(1, static_cast<long long>(seq)).bind(2, s.log[i]).run()) return fail("log");
    }
    Statement trim(db_, "DELETE FROM log WHERE seq < ?1");
    if (!trim.bind(1, static_cast<long long>(first)).run()) return fail("log");
  }
  // An entry is rewritten when its text or its seq differs, since load() orders the replies by
  // seq. Sessions the state no longer holds are deleted afterwards.
  if (s.replies.entries() != replies_) {
    Statement put(db_,
                  "INSERT INTO replies(session, text, seq) VALUES(?1, ?2, ?3)"
                  " ON CONFLICT(session) DO UPDATE SET text = ?2, seq = ?3");
    for (const auto& [session, entry] : s.replies.entries()) {
      auto old = replies_.find(session);
      if (old != replies_.end() && old->second == entry) continue;
      if (!put.bind(1, static_cast<long long>(session))
               .bind(2, entry.text)
               .bind(3, static_cast<long long>(entry.seq))
               .run())
        return fail("replies");
    }
    Statement drop(db_, "DELETE FROM replies WHERE session = ?1");
    for (const auto& [session, ignored] : replies_)
      if (!s.replies.find(session) && !drop.bind(1, static_cast<long long>(session)).run()) return fail("replies");
  }
  // A COMMIT that fails can leave the transaction open, so it goes through fail() to be rolled
  // back; otherwise the next BEGIN would be refused.
  if (!exec("COMMIT", error)) return fail("commit");
  meta_ = meta;
  documents_ = std::move(documents);
  log_total_ = s.log_total;
  replies_ = s.replies.entries();
  return true;
}

}  // namespace satsim
