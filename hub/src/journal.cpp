// SPDX-License-Identifier: LGPL-2.1-or-later
#include "journal.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "system_error.h"

namespace hub {

namespace {

// Records each call in a SQLite journal, so that sales and cancellations left open by a crash can
// be found again, and hands out the session numbers they use. A call normally enters through
// begin(), which reserves a number and commits a pending row, and leaves through finish(), which
// stores its outcome; record() writes a finished row in one go. open() must succeed first: it
// prepares the tables, ties the database to an identity file beside it and notes which files were
// opened. Before a call is written, file_intact() checks that those files are still in place, and
// once they are not, such writes are refused. Public methods take mu_, while helpers such as
// next_session() and commit_entry() rely on the caller holding it.
const char* const kStates[] = {"pendente", "respondida",   "resolvida", "nao_recebida",
                               "falha",    "interrompida", "a_conferir"};
// The position of a text in kStates is the numeric value of its State, in both state_name() and
// parse_state(). The texts are also what the database stores and what the queries spell out, so
// reordering or renaming one changes the meaning of existing rows.
constexpr int kStateCount = 7;
// Spliced into SQL right after "IN". The same pair of names is written out again in is_fiscal()
// and in several queries below, so a change here has to be made there too.
constexpr const char* kFiscal = "('EnviarDadosVenda', 'CancelarUltimaVenda')";

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // The result of the prepare is not looked at: on failure s_ stays null and step() answers
  // SQLITE_ERROR, so callers only need to test what step() returns.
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
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as
    // std::string(state_name(state)) may be bound although it is gone before step() runs.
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
  // A NULL column reads as an empty string. The text is fetched before its byte count because the
  // fetch may convert the value, and the count must describe the converted form. Columns count
  // from 0, while bind() counts from 1.
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

State parse_state(const std::string& s) {
  for (int i = 0; i < kStateCount; ++i)
    if (s == kStates[i]) return static_cast<State>(i);
  // A text outside kStates reads as Pending instead of failing.
  return State::Pending;
}

// read_entry() picks these up by position, so the order here and the column numbers there must
// change together.
constexpr const char* kEntryColumns =
    "id, time_ms, till, function, session, state, code, reply, error, duration_ms, chave, idem, idem_digest";

Entry read_entry(const Stmt& s) {
  Entry e;
  e.id = s.integer(0);
  e.time_ms = s.integer(1);
  e.till = static_cast<int>(s.integer(2));
  e.function = s.text(3);
  // Rows written by record() have a NULL session, shown as -1 because 0 is a number next_session()
  // can hand out.
  e.session = s.null(4) ? -1 : static_cast<int>(s.integer(4));
  e.state = parse_state(s.text(5));
  e.code = s.text(6);
  e.reply = s.text(7);
  e.error = s.text(8);
  e.duration_ms = s.integer(9);
  e.key = s.text(10);
  e.idem_key = s.text(11);
  e.idem_digest = s.text(12);
  return e;
}

// Local midnight of today, in ms since the epoch.
int64_t midnight_ms() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // A negative tm_isdst lets mktime work out whether daylight saving applied at midnight, which
  // may differ from the present moment on the day of a change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::string local_stamp(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The identity file beside the journal: "ID CREATED_MS".
bool read_identity_file(const std::string& path, std::string& id, int64_t& created) {
  std::ifstream in(path);
  if (!in) return false;
  in >> id >> created;
  // An ID alone is enough: when the creation time is missing, created keeps the 0 its caller gave
  // it and the identity still counts as known.
  return !id.empty();
}

// Writes a temporary file, forces it to disk and only then renames it over the old one, so a crash
// midway leaves the previous identity readable and not a half-written one.
bool write_identity_file(const std::string& path, const std::string& id, int64_t created, std::string& error) {
  std::string temp = path + ".novo";
  FILE* f = std::fopen(temp.c_str(), "w");
  bool ok = f && std::fprintf(f, "%s %lld\n", id.c_str(), static_cast<long long>(created)) > 0 && std::fflush(f) == 0 &&
            fsync(fileno(f)) == 0;
  // fclose stands first in the expression so that the file is closed even when an earlier step
  // failed; its own failure counts too.
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is built before std::remove, which could overwrite errno.
    error = "não foi possível gravar a identidade do journal em " + path + ": " + satlink::system_error_text(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::string random_id() {
  std::random_device rd;
  char buf[33];
  // Each round writes 8 hex digits and a terminator that the next round overwrites. The last
  // starts at offset 24 and ends at 32, which fills the 33 bytes exactly.
  for (int i = 0; i < 4; ++i) std::snprintf(buf + 8 * i, 9, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

}  // namespace

// Folds each byte in with an xor and a multiplication that wraps at 64 bits, giving 16 hex digits.
// It tells texts apart but is no cryptographic hash, and changing a constant would make digests
// already stored stop matching new ones.
std::string request_digest(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

const char* state_name(State s) { return kStates[static_cast<int>(s)]; }

// Returns the ninth field of a reply whose second field is 06000 or 07000, and an empty string for
// any other code or for a reply with fewer than nine fields. For example "1|06000|a|b|c|d|e|f|K|x"
// gives "K".
std::string key_of(const std::string& reply) {
  // numeroSessao|EEEEE|CCCC|mensagem|cod|mensagemSEFAZ|arquivo|timeStamp|chave|...
  std::vector<std::string> f;
  std::size_t from = 0;
  while (f.size() < 9) {
    auto bar = reply.find('|', from);
    f.push_back(reply.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    // The last field has no bar after it; it has already been stored, so a reply that ends right
    // at the ninth field still yields its key.
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  if (f.size() < 9 || (f[1] != "06000" && f[1] != "07000")) return {};
  return f[8];
}

bool is_fiscal(const std::string& function) {
  return function == "EnviarDadosVenda" || function == "CancelarUltimaVenda";
}

Journal::~Journal() {
  // Closing comes before the WAL is moved, since SQLite still has the file open until then.
  if (db_) sqlite3_close(db_);
  // The WAL of a journal no longer at its path would be read into whatever
  // file is there now at the next start: it is set aside, kept for a person.
  struct stat st {};
  std::string wal = path_ + "-wal";
  // The WAL is moved only if the file at that path is still the one recorded in open(), by device
  // and inode. A WAL that belongs to a replacement journal is left where it is.
  if (lost_ && wal_id_.ino != 0 && stat(wal.c_str(), &st) == 0 &&
      static_cast<unsigned long long>(st.st_dev) == wal_id_.dev && st.st_ino == wal_id_.ino) {
    std::string aside = wal + ".perdido-" + std::to_string(now_ms());
    if (std::rename(wal.c_str(), aside.c_str()) == 0) {
      std::remove((path_ + "-shm").c_str());
      std::fprintf(stderr, "satlink-hub: o WAL do journal perdido foi guardado em %s\n", aside.c_str());
    }
  }
}

bool Journal::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens or creates the journal and brings its tables up to date. Without fresh it refuses to start
// when the identity file names a journal that is absent, empty or a different one; with fresh it
// accepts what is there and rewrites the identity file. On failure it returns false with the
// reason in error.
bool Journal::open(const std::string& path, std::string& error, bool fresh) {
  std::lock_guard lock(mu_);
  path_ = path;
  const std::string id_path = path + ".id";
  std::string known_id;
  int64_t known_created = 0;
  bool known = read_identity_file(id_path, known_id, known_created);
  struct stat before {};
  // An empty file counts as absent: SQLite would open it without complaint as a new database, and
  // the loss of the old one would go unnoticed.
  bool present = stat(path.c_str(), &before) == 0 && before.st_size > 0;
  if (known && !present && !fresh) {
    error = "o journal " + path + " não existe ou está vazio, mas " + id_path + " diz que o journal " + known_id +
            ", criado em " + local_stamp(known_created) +
            ", existia: restaure-o, ou inicie com --journal-novo para começar um journal novo (as sessões e vendas "
            "registradas nele não serão conhecidas)";
    return false;
  }
  // This has to happen before sqlite3_open_v2, which would otherwise find the old WAL under the
  // name it expects.
  if (!present && fresh) {
    // What a lost journal left beside it belongs to it, not to the new one:
    // set aside, not read into the new journal.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string old = path + suffix;
      if (access(old.c_str(), F_OK) == 0)
        std::rename(old.c_str(), (old + ".perdido-" + std::to_string(now_ms())).c_str());
    }
    // st_size is also 0 when stat failed, because before starts zeroed, so access() confirms that
    // there is an empty file to remove.
    if (before.st_size == 0 && access(path.c_str(), F_OK) == 0) std::remove(path.c_str());
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite normally returns a handle even when opening fails, and the message is read from it;
    // db_ is null only when it could not allocate one.
    error = "não foi possível abrir o journal " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "sem memória");
    return false;
  }
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
  // FULL: a committed sale survives a power cut too, not only a crash.
  bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
            exec(
                "CREATE TABLE IF NOT EXISTS journal ("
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
            exec(
                "CREATE TABLE IF NOT EXISTS sessions ("
                " range INTEGER PRIMARY KEY,"  // the till whose range it is
                " next INTEGER NOT NULL)");    // offset of the next number in it
  // Columns a journal of an earlier version lacks: the access key of issued
  // documents (a looked-up reply is checked against it) and each till's
  // last failed call.
  auto has_column = [&](const char* table, const char* column) {
    Stmt q(db_, (std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?").c_str());
    q.bind(1, std::string(column));
    return q.step() == SQLITE_ROW;
  };
  // Adding the column leaves it empty in the old rows, so the keys are derived once from the
  // stored replies. They are collected first and the SELECT is finalized before the updates begin,
  // so no row is changed under an open read of the same table.
  if (ok && !has_column("journal", "chave")) {
    ok = exec("ALTER TABLE journal ADD COLUMN chave TEXT NOT NULL DEFAULT ''");
    std::vector<std::pair<int64_t, std::string>> keys;
    {
      Stmt q(db_, "SELECT id, reply FROM journal WHERE code IN ('06000', '07000')");
      while (ok && q.step() == SQLITE_ROW) keys.emplace_back(q.integer(0), key_of(q.text(1)));
    }
    for (const auto& [id, key] : keys) {
      Stmt up(db_, "UPDATE journal SET chave = ? WHERE id = ?");
      up.bind(1, key).bind(2, id);
      ok = ok && up.step() == SQLITE_DONE;
    }
  }
  if (ok && !has_column("tills", "last_error"))
    ok = exec("ALTER TABLE tills ADD COLUMN last_error INTEGER NOT NULL DEFAULT 0");
  ok = ok && exec("CREATE INDEX IF NOT EXISTS journal_key ON journal (chave) WHERE chave != ''");
  // The client's Idempotency-Key of each entry, and a digest of its fields.
  if (ok && !has_column("journal", "idem"))
    ok = exec("ALTER TABLE journal ADD COLUMN idem TEXT NOT NULL DEFAULT ''") &&
         exec("ALTER TABLE journal ADD COLUMN idem_digest TEXT NOT NULL DEFAULT ''");
  // Must follow the ALTER above, because the index names a column that an older table gains only
  // there. Entries without an Idempotency-Key are left out of it.
  ok = ok && exec("CREATE INDEX IF NOT EXISTS journal_idem ON journal (till, idem) WHERE idem != ''");
  ok = ok && exec("CREATE TABLE IF NOT EXISTS identidade (id TEXT NOT NULL, criado_ms INTEGER NOT NULL)");
  if (!ok) {
    error = "não foi possível preparar o journal " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  std::string id;
  int64_t created = 0;
  {
    Stmt q(db_, "SELECT id, criado_ms FROM identidade LIMIT 1");
    if (q.step() == SQLITE_ROW) {
      id = q.text(0);
      created = q.integer(1);
    }
  }
  // A new database, or one from before the table existed, gets its identity here, and the row is
  // stored before the file beside it is written.
  if (id.empty()) {
    id = random_id();
    created = now_ms();
    Stmt ins(db_, "INSERT INTO identidade (id, criado_ms) VALUES (?, ?)");
    ins.bind(1, id).bind(2, created);
    if (ins.step() != SQLITE_DONE) {
      error = "não foi possível gravar a identidade do journal " + path + ": " + sqlite3_errmsg(db_);
      return false;
    }
  }
  // Both files exist but disagree. Unless fresh was given, this stops the hub from going on with a
  // database swapped in while it was not running.
  if (known && known_id != id && !fresh) {
    error = "o journal " + path + " (" + id + ", criado em " + local_stamp(created) + ") não é o que " + id_path +
            " registra (" + known_id + ", criado em " + local_stamp(known_created) +
            "): foi substituído? Restaure o journal, ou inicie com --journal-novo para aceitar este";
    return false;
  }
  // Writes the file on the first start, or when fresh accepted another journal; if the IDs already
  // agree it is left untouched.
  if ((!known || known_id != id) && !write_identity_file(id_path, id, created, error)) return false;
  identity_ = id + " " + std::to_string(created);
  // The files as opened: each write first checks they are still these.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) db_id_ = {static_cast<unsigned long long>(st.st_dev), st.st_ino};
  // Looked at only after the statements above have written in WAL mode. If there is no WAL yet,
  // wal_id_ keeps its earlier value and file_intact() skips the WAL checks while its inode is 0.
  if (stat((path + "-wal").c_str(), &st) == 0) {
    wal_id_ = {static_cast<unsigned long long>(st.st_dev), st.st_ino};
    wal_size_ = static_cast<int64_t>(st.st_size);
  }
  return true;
}

// Compares the files now at the journal's paths with those noted in open(). An open descriptor
// keeps working after its file is deleted or replaced, so SQLite itself could go on committing
// sales to a file nobody will find again. The first mismatch sets lost_, which nothing here
// clears, so every later call fails at once.
bool Journal::file_intact() {
  if (lost_) return false;
  // Without an inode from open() there is nothing to compare with, and the write is let through.
  if (path_.empty() || db_id_.ino == 0) return true;
  std::string cause;
  struct stat st {};
  const std::string wal = path_ + "-wal";
  if (stat(path_.c_str(), &st) != 0) {
    cause = "o arquivo do journal " + path_ + " foi apagado";
  } else if (static_cast<unsigned long long>(st.st_dev) != db_id_.dev || st.st_ino != db_id_.ino) {
    cause = "o arquivo do journal " + path_ + " foi substituído por outro";
  } else if (st.st_size == 0) {
    cause = "o arquivo do journal " + path_ + " foi truncado";
  } else if (wal_id_.ino != 0) {
    // After a checkpoint SQLite normally reuses the WAL from its start without shortening it, so a
    // size below the last one seen means that something else cut the file. Otherwise the new size
    // becomes the mark for the next check.
    if (stat(wal.c_str(), &st) != 0) cause = "o arquivo " + wal + " do journal foi apagado";
    else if (static_cast<unsigned long long>(st.st_dev) != wal_id_.dev || st.st_ino != wal_id_.ino)
      cause = "o arquivo " + wal + " do journal foi substituído por outro";
    else if (static_cast<int64_t>(st.st_size) < wal_size_) cause = "o arquivo " + wal + " do journal foi truncado";
    else wal_size_ = static_cast<int64_t>(st.st_size);
  }
  if (cause.empty()) return true;
  lost_ = JournalFault{cause, now_ms(), true};
  // Nothing more goes to the files at that path: at close, no checkpoint
  // into a file that is not the journal, and no removal of its WAL.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::fprintf(stderr,
               "satlink-hub: ERRO: %s: vendas e cancelamentos recusados até o hub ser reiniciado com o journal "
               "restaurado (ou com --journal-novo)\n",
               cause.c_str());
  std::fflush(stderr);
  return false;
}

// Keeps the time of the first failure in an unbroken run while the text follows the latest one. A
// single successful write clears both, unlike a lost file.
void Journal::note_write(bool ok) {
  if (ok) {
    write_failed_ms_ = 0;
    write_failed_.clear();
    return;
  }
  if (write_failed_ms_ == 0) write_failed_ms_ = now_ms();
  write_failed_ = std::string("o journal não pôde ser gravado: ") + sqlite3_errmsg(db_);
}

std::optional<JournalFault> Journal::fault() {
  std::lock_guard lock(mu_);
  // A lost file outranks a failed write, since only the latter can clear by itself.
  if (lost_) return lost_;
  if (write_failed_ms_ != 0) return JournalFault{write_failed_, write_failed_ms_, false};
  return std::nullopt;
}

void Journal::set_sync(bool full) {
  if (full == sync_full_) return;
  if (exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) sync_full_ = full;
}

void Journal::set_last_till(int last_till) {
  std::lock_guard lock(mu_);
  // Splits the session numbers evenly among tills 0 to last_till, rounding down. With last_till 9
  // there are ten ranges, each a tenth of kSessionNumbers, and range 3 starts at 3 * width_.
  width_ = kSessionNumbers / (std::clamp(last_till, 0, kTills - 1) + 1);
}

// Picks a number from the till's range, searching from offset and wrapping round, and sets offset
// to the place found so that begin() can store the one after it. It returns -1 when no number may
// be used. It only reads: the transaction begin() holds keeps the choice valid until the row is
// inserted.
int Journal::next_session(int range, bool fiscal, int& offset) {
  const int base = range * width_;
  // Numbers in use: a sale or cancellation pending or for a person to
  // settle (its number is the only way to learn its outcome from the unit);
  // for a new sale or cancellation also any other still journalled.
  std::string used =
      std::string("SELECT DISTINCT session FROM journal WHERE session BETWEEN ? AND ? AND function IN ") + kFiscal +
      (fiscal ? "" : " AND state IN ('pendente', 'a_conferir')");
  if (!fiscal) {
    // A query only avoids the numbers of unsettled sales: with none at all
    // (the usual case) its number is the next one, with no scan.
    Stmt open(db_, (std::string("SELECT 1 FROM journal WHERE state IN ('pendente', 'a_conferir') AND function IN ") +
                    kFiscal + " LIMIT 1")
                       .c_str());
    if (open.step() != SQLITE_ROW) return base + offset % width_;
  }
  constexpr int kWindow = 64;
  // Looks at up to 64 numbers per query and cuts each window at the end of the range, so that one
  // BETWEEN never has to wrap. With a width of 1000 and offset 990, the first window is 990 to 999
  // and the second 0 to 63. looked counts the numbers tried and ends the search after one full
  // round.
  for (int looked = 0; looked < width_;) {
    int from = (offset + looked) % width_;
    int to = std::min(width_ - 1, from + kWindow - 1);
    std::set<int> taken;
    Stmt q(db_, used.c_str());
    q.bind(1, base + from).bind(2, base + to);
    while (q.step() == SQLITE_ROW) taken.insert(static_cast<int>(q.integer(0)));
    for (int o = from; o <= to && looked < width_; ++o, ++looked) {
      if (!taken.count(base + o)) {
        offset = o;
        return base + o;
      }
    }
  }
  // For a query this means every number in the range belongs to an unsettled sale or cancellation,
  // and taking one would endanger the only way to learn its outcome.
  if (!fiscal) return -1;
  // Every number of the range has a sale or cancellation in the journal: the
  // one used longest ago, never one still pending. A look-up of it accepts
  // the unit's reply only when that proves to be the new entry's.
  Stmt lru(db_, (std::string("SELECT session FROM journal WHERE session BETWEEN ? AND ? AND function IN ") + kFiscal +
                 " GROUP BY session HAVING SUM(state IN ('pendente', 'a_conferir')) = 0 ORDER BY MAX(id) LIMIT 1")
                    .c_str());
  lru.bind(1, base).bind(2, base + width_ - 1);
  // No row means that each number has at least one unsettled entry, so the new sale is refused
  // rather than given a number in doubt.
  if (lru.step() != SQLITE_ROW) return -1;
  int session = static_cast<int>(lru.integer(0));
  offset = session - base;
  std::fprintf(stderr,
               "satlink-hub: todos os números de sessão da faixa %06d a %06d têm vendas no journal; reusado o "
               "%06d, o mais antigo (menos caixas em --ultimo-caixa dariam faixas maiores)\n",
               base, base + width_ - 1, session);
  return session;
}

// Reserves a session number and commits a pending row in one transaction, so the entry is on
// record before the caller has its id. It returns the id, or -1 when nothing was committed, in
// which case session must not be used.
int64_t Journal::begin(int till, const std::string& function, int& session, const std::string& idem_key,
                       const std::string& idem_digest) {
  std::lock_guard lock(mu_);
  // Calls without a till number draw from range 0, shared with till 0; the row itself keeps the
  // negative till.
  int range = till < 0 ? 0 : till;
  // Refuses a till above the configured last one, whose range would begin past the final session
  // number.
  if (range * width_ >= kSessionNumbers) return -1;
  if (!file_intact()) return -1;
  // A query that changes nothing needs no full sync: only sales and
  // cancellations must survive a power cut.
  set_sync(is_fiscal(function));
  // IMMEDIATE takes the write lock before the counter is read, so no other connection can change
  // the counter or the journal between the choice of a number and its insertion.
  if (!exec("BEGIN IMMEDIATE")) {
    note_write(false);
    return -1;
  }
  int next;
  {
    Stmt q(db_, "SELECT next FROM sessions WHERE range = ?");
    q.bind(1, range);
    if (q.step() == SQLITE_ROW) {
      // The stored offset may come from a run with wider ranges. If 1500 was saved and width_ is
      // now 1000, the search starts at 500.
      next = static_cast<int>(q.integer(0) % width_);
    } else {
      // A fresh journal starts each range at a random place, so that
      // replacing the journal does not hand out the numbers of the last
      // days again.
      std::random_device rd;
      next = static_cast<int>(rd() % static_cast<unsigned>(width_));
    }
  }
  session = next_session(range, is_fiscal(function), next);
  if (session < 0) {
    exec("ROLLBACK");
    return -1;
  }
  Stmt up(db_,
          "INSERT INTO sessions (range, next) VALUES (?, ?) ON CONFLICT(range) DO UPDATE SET next = excluded.next");
  // next is now the offset actually chosen, so the following call starts one past it, and at 0
  // after the last number of the range.
  up.bind(1, range).bind(2, (next + 1) % width_);
  Stmt ins(db_,
           "INSERT INTO journal (time_ms, till, function, session, state, idem, idem_digest) "
           "VALUES (?, ?, ?, ?, 'pendente', ?, ?)");
  ins.bind(1, now_ms()).bind(2, till).bind(3, function).bind(4, session).bind(5, idem_key).bind(6, idem_digest);
  // The order matters: commit_entry() reads the last inserted rowid, and the sessions insert can
  // set it as well, so the journal insert must run last.
  if (up.step() != SQLITE_DONE || ins.step() != SQLITE_DONE) {
    exec("ROLLBACK");
    note_write(false);
    return -1;
  }
  int64_t id = commit_entry(till);
  note_write(id >= 0);
  return id;
}

// Finds the newest entry of this till with the given key. An empty key is turned away first,
// because entries without one store an empty string and would all match.
std::optional<Entry> Journal::by_idem(int till, const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  Stmt q(db_,
         (std::string("SELECT ") + kEntryColumns + " FROM journal WHERE till = ? AND idem = ? ORDER BY id DESC LIMIT 1")
             .c_str());
  q.bind(1, till).bind(2, key);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

// Tells whether another entry already holds this access key; except leaves out the entry being
// examined, which may carry the key itself.
std::optional<int64_t> Journal::entry_with_key(const std::string& key, int64_t except) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id FROM journal WHERE chave = ? AND id != ? LIMIT 1");
  q.bind(1, key).bind(2, except);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return q.integer(0);
}

std::optional<Entry> Journal::in_review(int session) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string("SELECT ") + kEntryColumns +
               " FROM journal WHERE session = ? AND state = 'a_conferir' ORDER BY id DESC LIMIT 1")
                  .c_str());
  q.bind(1, session);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

std::optional<Entry> Journal::by_id(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, (std::string("SELECT ") + kEntryColumns + " FROM journal WHERE id = ?").c_str());
  q.bind(1, id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return read_entry(q);
}

// Journals a call already decided, with no session number, so it never goes through the pending
// state and finish() is not needed for it.
int64_t Journal::record(int till, const std::string& function, State state, const std::string& code,
                        int64_t duration_ms) {
  std::lock_guard lock(mu_);
  Stmt ins(db_,
           "INSERT INTO journal (time_ms, till, function, session, state, code, duration_ms) "
           "VALUES (?, ?, ?, NULL, ?, ?, ?)");
  ins.bind(1, now_ms())
      .bind(2, till)
      .bind(3, function)
      .bind(4, std::string(state_name(state)))
      .bind(5, code)
      .bind(6, duration_ms);
  if (!file_intact()) return -1;
  set_sync(is_fiscal(function));
  if (!exec("BEGIN IMMEDIATE")) return -1;
  if (ins.step() != SQLITE_DONE) {
    exec("ROLLBACK");
    return -1;
  }
  return commit_entry(till);
}

int64_t Journal::commit_entry(int till) {
  // Read before the tills statement, which is an insert too and would replace the last rowid with
  // the till's number.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  bool ok = true;
  // Entries without a till number stay in the journal but get no row in tills.
  if (till >= 0) {
    Stmt up(db_, "INSERT INTO tills (till, last) VALUES (?, ?) ON CONFLICT(till) DO UPDATE SET last = excluded.last");
    up.bind(1, till).bind(2, id);
    ok = up.step() == SQLITE_DONE;
  }
  if (!ok || !exec("COMMIT")) {
    // A COMMIT that fails may leave the transaction open, and the next BEGIN would then be
    // refused.
    exec("ROLLBACK");
    return -1;
  }
  return id;
}

// Stores the outcome of an entry made by begin(). False means that it was not saved, so the row
// keeps its previous state, and a sale still pending turns up again in pending_fiscal().
bool Journal::finish(int64_t id, State state, const std::string& code, const std::string& reply,
                     const std::string& error, int64_t duration_ms) {
  std::lock_guard lock(mu_);
  // Only a reply the entry owns names its key: one kept for a person to
  // settle may be another sale's.
  std::string key = state == State::Review ? std::string() : key_of(reply);
  if (!file_intact()) return false;
  {
    Stmt fn(db_, "SELECT function FROM journal WHERE id = ?");
    fn.bind(1, id);
    // When the function cannot be read, the entry is treated like a sale and synced in full.
    set_sync(fn.step() != SQLITE_ROW || is_fiscal(fn.text(0)));
  }
  Stmt up(db_, "UPDATE journal SET state = ?, code = ?, reply = ?, error = ?, duration_ms = ?, chave = ? WHERE id = ?");
  up.bind(1, std::string(state_name(state)))
      .bind(2, code)
      .bind(3, reply)
      .bind(4, error)
      .bind(5, duration_ms)
      .bind(6, key)
      .bind(7, id);
  if (up.step() != SQLITE_DONE) {
    note_write(false);
    return false;
  }
  note_write(true);
  // The till's last error points at this entry instead of copying its text. It serves only the
  // summary in tills(), so its failure does not change the result.
  if (!error.empty()) {
    Stmt te(db_, "UPDATE tills SET last_error = ? WHERE till = (SELECT till FROM journal WHERE id = ?)");
    te.bind(1, id).bind(2, id);
    te.step();
  }
  return true;
}

// Sales and cancellations with no known outcome, oldest first. Those in review are not among them.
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

// Closes what a previous run left pending, except sales and cancellations, which stay for
// pending_fiscal(). It makes no distinction by age, so a query still running would be marked as
// well.
void Journal::close_interrupted() {
  std::lock_guard lock(mu_);
  exec(
      "UPDATE journal SET state = 'interrompida' WHERE state = 'pendente' AND function NOT IN "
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

// Numbers are reused, so the newest entry counts. One with no reply yet is passed over, and an
// older entry with the same number may be returned.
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

// Builds one summary per till from three queries: the last call and last error, today's totals,
// and the unsettled sales. The first decides which tills appear, and the other two fill in their
// rows through the index in at.
std::vector<TillSummary> Journal::tills() {
  std::lock_guard lock(mu_);
  // The inner join drops a till whose last entry is no longer in the journal, while the left join
  // keeps one without an error: its last_error of 0 matches no entry and the error columns come
  // back NULL.
  Stmt q(db_,
         "SELECT j.till, j.time_ms, j.function, j.code, j.state, e.error, e.time_ms FROM tills t "
         "JOIN journal j ON j.id = t.last LEFT JOIN journal e ON e.id = t.last_error ORDER BY t.till");
  std::vector<TillSummary> out;
  std::map<int, std::size_t> at;
  while (q.step() == SQLITE_ROW) {
    TillSummary t;
    t.till = static_cast<int>(q.integer(0));
    t.time_ms = q.integer(1);
    t.function = q.text(2);
    t.code = q.text(3);
    t.state = q.text(4);
    t.last_error = q.text(5);
    t.last_error_ms = q.null(6) ? 0 : q.integer(6);
    at[t.till] = out.size();
    out.push_back(std::move(t));
  }
  // A comparison is 1 or 0 in SQLite, so each SUM counts the matching rows. Only issued documents
  // count, by their success codes, from local midnight on.
  Stmt today(db_,
             "SELECT till, SUM(function = 'EnviarDadosVenda' AND code = '06000'), "
             "SUM(function = 'CancelarUltimaVenda' AND code = '07000') FROM journal WHERE time_ms >= ? "
             "AND till >= 0 GROUP BY till");
  today.bind(1, midnight_ms());
  while (today.step() == SQLITE_ROW) {
    auto it = at.find(static_cast<int>(today.integer(0)));
    if (it == at.end()) continue;
    out[it->second].sales_today = static_cast<int>(today.integer(1));
    out[it->second].cancellations_today = static_cast<int>(today.integer(2));
  }
  Stmt open(db_, (std::string("SELECT till, COUNT(*) FROM journal WHERE state IN ('pendente', 'a_conferir') AND "
                              "function IN ") +
                  kFiscal + " GROUP BY till")
                     .c_str());
  while (open.step() == SQLITE_ROW) {
    auto it = at.find(static_cast<int>(open.integer(0)));
    if (it != at.end()) out[it->second].pending = static_cast<int>(open.integer(1));
  }
  return out;
}

// Counts pending entries of every function, queries included, but not those in review; the pending
// figure in tills() is the other way round on both points.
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

// Deletes entries older than the given number of days and returns how many went, or -1 on failure.
// Unsettled ones stay whatever their age, since their session numbers must remain reserved; the
// numbers of deleted sales become free for next_session().
int Journal::prune(int days) {
  std::lock_guard lock(mu_);
  Stmt del(db_, "DELETE FROM journal WHERE time_ms < ? AND state NOT IN ('pendente', 'a_conferir')");
  // Widened before multiplying: 30 days are 2,592,000,000 ms, already more than a 32-bit int can
  // hold.
  del.bind(1, now_ms() - static_cast<int64_t>(days) * 86400 * 1000);
  if (del.step() != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

}  // namespace hub
