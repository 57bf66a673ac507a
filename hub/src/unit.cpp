// SPDX-License-Identifier: LGPL-2.1-or-later
#include "unit.h"

#include "central.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "metrics.h"
#include "poller.h"
#include "replies.h"
#include "satlink.h"
#include "settings.h"
#include "system_error.h"

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;

std::string text(const char* reply) { return reply ? std::string(reply) : std::string(); }

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string field(std::string_view reply, std::size_t n) {
  auto f = satlink::replies::split_fields(reply);
  return n >= 1 && n <= f.size() ? f[n - 1] : std::string();
}

}  // namespace

std::string reply_code(std::string_view reply) {
  std::string code = field(reply, 2);
  if (code.size() != 5 || code.find_first_not_of("0123456789") != std::string::npos) return {};
  return code;
}

struct Unit::Job {
  const Function* fn = nullptr;  // null: the till's last fiscal reply
  int till = 0;
  Args args;
  Caller caller;
  Result result;
};

Unit::Unit(Journal& journal, Options options) : journal_(journal), opt_(std::move(options)) {}

Unit::~Unit() { stop(); }

bool Unit::start(std::string& error) {
  // The library reads its settings before every command from the file that
  // SATLINK_CONFIG names: the hub gives it a private file of its own.
  const char* base = std::getenv("RUNTIME_DIRECTORY");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  // Named with the process id, so that a later run can tell a folder left
  // by a killed hub from one of a hub still running.
  remove_stale_workdirs(base);
  std::string templ = std::string(base) + "/satlink-hub." + std::to_string(getpid()) + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    error = "não foi possível criar o diretório de trabalho em " + std::string(base) + ": " +
            satlink::system_error_text(errno);
    return false;
  }
  workdir_ = buf.data();
  {
    std::ofstream ini(workdir_ + "/sattervo.ini");
    ini << "[DEBUG]\nLOG_ENABLE = 0\n\n[DEVICE]\nPORT = " << opt_.port << "\nKEEP_OPEN = 1\n";
    if (!ini) {
      error = "não foi possível gravar as configurações da biblioteca em " + workdir_;
      return false;
    }
  }
  // Set before the worker starts, so no thread reads the environment meanwhile.
  if (setenv("SATLINK_CONFIG", (workdir_ + "/sattervo.ini").c_str(), 1) != 0) {
    error = std::string("não foi possível indicar as configurações da biblioteca: ") +
            satlink::system_error_text(errno);
    return false;
  }
  worker_ = std::thread([this] { run(); });
  return true;
}

void Unit::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
    if (stopping_ms_ == 0) stopping_ms_ = now_ms();
    cv_.notify_all();
    upkeep_cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (!workdir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
    workdir_.clear();
  }
}

int64_t Unit::stopping_since() {
  std::lock_guard lock(mu_);
  return stopping_ms_;
}

bool Unit::ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

std::size_t Unit::queue_depth() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

UnitState Unit::state() {
  std::lock_guard lock(mu_);
  return state_;
}

void Unit::watched() {
  std::lock_guard lock(mu_);
  watched_at_ = Clock::now();
}

Unit::Result Unit::submit(const Function& fn, int till, Args args, Caller caller) {
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->till = till;
  job->args = std::move(args);
  job->caller = std::move(caller);
  if (!is_fiscal(std::string(fn.standard))) return enqueue(job);
  // One sale or cancellation per till at a time: a second one while the first
  // waits or runs is the till's retry (or a fault), and must not reach the
  // unit, which would issue a second CF-e.
  {
    std::lock_guard lock(mu_);
    if (auto it = fiscal_in_flight_.find(till); it != fiscal_in_flight_.end()) {
      Result r;
      r.function = std::string(fn.standard);
      const std::string& key = job->caller.idem_key;
      if (!key.empty() && it->second.first == key)
        r.outcome = it->second.second == job->caller.idem_digest ? Outcome::InFlight : Outcome::KeyMismatch;
      else r.outcome = Outcome::Unsettled;
      return r;
    }
    fiscal_in_flight_[till] = {job->caller.idem_key, job->caller.idem_digest};
  }
  struct Leave {
    Unit& u;
    int till;
    ~Leave() {
      std::lock_guard g(u.mu_);
      u.fiscal_in_flight_.erase(till);
    }
  } leave{*this, till};
  return enqueue(job);
}

std::optional<Entry> Unit::overlay(std::optional<Entry> e) {
  if (!e) return e;
  std::lock_guard lock(mu_);
  if (auto it = unwritten_.find(e->id); it != unwritten_.end()) {
    Entry kept = it->second;
    kept.time_ms = e->time_ms;
    kept.idem_key = e->idem_key;
    kept.idem_digest = e->idem_digest;
    return kept;
  }
  return e;
}

namespace {

std::string without_prefix(std::string key) {
  if (key.rfind("CFe", 0) == 0) key.erase(0, 3);
  return key;
}

}  // namespace

bool Unit::admit(Job& job, Result& r) {
  const std::string& key = job.caller.idem_key;
  if (!key.empty()) {
    if (auto e = overlay(journal_.by_idem(job.till, key))) {
      r.session = e->session;
      if (e->idem_digest != job.caller.idem_digest) {
        r.outcome = Outcome::KeyMismatch;
        return false;
      }
      if (e->state == State::Pending) {
        resolve(*e);
        e = overlay(journal_.by_id(e->id));
      }
      r.repeated = true;
      if (!e || e->state == State::Pending) {
        r.outcome = Outcome::InFlight;
      } else if (e->state == State::Review) {
        r.outcome = Outcome::Review;
      } else if (e->state == State::NotReceived) {
        r.outcome = Outcome::NotReceived;
      } else {
        r.outcome = Outcome::Done;
        r.reply = e->reply;
      }
      return false;
    }
  }
  auto last = overlay(journal_.last_fiscal(job.till));
  if (last && last->state == State::Pending) {
    resolve(*last);
    last = overlay(journal_.last_fiscal(job.till));
  }
  if (last && (last->state == State::Pending || last->state == State::Review)) {
    r.outcome = Outcome::Unsettled;
    r.session = last->session;
    r.why = last->state == State::Review ? "review" : "pending";
    return false;
  }
  if (r.function == "CancelarUltimaVenda" && !job.caller.admin) {
    // A till cancels only the sale it issued last: any other key would let
    // one till (or any host, without identities) undo another's sale.
    auto it = job.args.find("chave_cfe");
    std::string wanted = it == job.args.end() ? std::string() : without_prefix(it->second);
    bool own = last && last->function == "EnviarDadosVenda" && last->code == "06000" && !last->key.empty() &&
               without_prefix(last->key) == wanted;
    if (!own) {
      r.outcome = Outcome::NotOwnSale;
      return false;
    }
  }
  return true;
}

Unit::Result Unit::last_fiscal(int till) {
  auto job = std::make_shared<Job>();
  job->till = till;
  return enqueue(job);
}

Unit::Result Unit::enqueue(std::shared_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    count_refused(job->fn ? std::string(job->fn->standard) : "ConsultarUltimaSessaoFiscal", "stopping");
    Result r;
    r.outcome = Outcome::Stopping;
    return r;
  }
  if (queue_.size() >= opt_.queue_limit) {
    count_refused(job->fn ? std::string(job->fn->standard) : "ConsultarUltimaSessaoFiscal", "queue_full");
    Result r;
    r.outcome = Outcome::QueueFull;
    return r;
  }
  queue_.push_back(job);
  // Its turn: first in line, the unit free and the start-up work done. The
  // caller's thread makes the call itself, so that no other thread has to
  // be woken on the way to the unit and back.
  bool turn = cv_.wait_for(lock, opt_.wait, [&] { return stopping_ || (ready_ && !busy_ && queue_.front() == job); });
  if (!turn || stopping_) {
    // Still waiting in the queue: it leaves without reaching the unit.
    std::erase(queue_, job);
    cv_.notify_all();  // the next in line may be first now
    count_refused(job->fn ? std::string(job->fn->standard) : "ConsultarUltimaSessaoFiscal",
                  stopping_ ? "stopping" : "queue_timeout");
    Result r;
    r.outcome = stopping_ ? Outcome::Stopping : Outcome::Expired;
    return r;
  }
  queue_.pop_front();
  busy_ = true;
  lock.unlock();
  // The unit is given back however the call ends (an exception reaches the
  // HTTP layer, which answers 500).
  struct Release {
    Unit& u;
    ~Release() {
      std::lock_guard g(u.mu_);
      u.busy_ = false;
      u.cv_.notify_all();
    }
  } release{*this};
  // Once on the unit it runs to its end: the library's own timeout bounds it.
  write_unwritten();
  execute(*job);
  return job->result;
}

struct Unit::Call {
  std::string reply, code;
  int64_t id = -1;  // the journal entry, -1 when it could not be written
  int session = -1;
  int64_t duration_ms = 0;
};

namespace {

// Causes that say the unit itself is not answering, as opposed to a call
// the library refused before sending it.
bool unit_fault(int cause) {
  switch (cause) {
    case SATLINK_E_OPEN:
    case SATLINK_E_WRITE:
    case SATLINK_E_HANGUP:
    case SATLINK_E_NO_ANSWER:
    case SATLINK_E_GARBLED:
    case SATLINK_E_OTHER_SESSIONS:
    case SATLINK_E_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// "AAAAMMDDhhmmss" in local time, as the unit dates its documents.
std::optional<int64_t> unit_time(const std::string& stamp) {
  if (stamp.size() != 14 || stamp.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(6, 2));
  tm.tm_hour = std::stoi(stamp.substr(8, 2));
  tm.tm_min = std::stoi(stamp.substr(10, 2));
  tm.tm_sec = std::stoi(stamp.substr(12, 2));
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

Unit::Call Unit::library_call(const std::function<std::string(int)>& call, const std::string& function, int till,
                              const Caller& caller) {
  Call c;
  auto t0 = Clock::now();
  c.id = journal_.begin(till, function, c.session, caller.idem_key, caller.idem_digest);
  if (c.id < 0) {
    count_refused(function, "journal");
    return c;
  }
  // Metrics: the call's result, cause and duration; the poller's cue.
  CallWatch watch(function);
  c.reply = call(c.session);
  watch.done(c.reply);
  Poller::note_call(function, c.reply);
  c.duration_ms = ms_since(t0);
  c.code = reply_code(c.reply);
  const char* cause_text = nullptr;
  int sent = 0;
  int cause = satlink_last_error(&cause_text, &sent);
  std::string cause_s = cause_text ? cause_text : "";
  bool fiscal = is_fiscal(function);

  Entry e;
  e.id = c.id;
  e.till = till;
  e.function = function;
  e.session = c.session;
  e.code = c.code;
  e.duration_ms = c.duration_ms;
  if (!c.code.empty()) {
    e.state = State::Answered;
    if (fiscal) e.reply = c.reply;
  } else {
    e.error = cause_s.empty() ? c.reply : c.reply + " (" + cause_s + ")";
    // A sale whose request reached the line may have been issued: it stays
    // pending until the unit says. One never sent was not.
    if (fiscal) e.state = sent ? State::Pending : State::NotReceived;
    else e.state = State::Failed;
  }
  {
    std::lock_guard lock(mu_);
    if (!c.code.empty()) {
      state_.responding = true;
      state_.error.clear();
    } else if (unit_fault(cause)) {
      if (state_.responding) state_.error_ms = now_ms();
      state_.responding = false;
      state_.error = cause_s.empty() ? c.reply : cause_s;
    }
  }
  record(c.id, std::move(e));
  return c;
}

void Unit::record(int64_t id, Entry e) {
  if (journal_.finish(id, e.state, e.code, e.reply, e.error, e.duration_ms)) {
    central_wake();
    return;
  }
  std::fprintf(stderr, "satlink-hub: o journal não registrou a resposta da sessão %06d; guardada até poder\n",
               e.session);
  // What the unit answered is the outcome: it is kept, and given in place of
  // the journal's, until the journal takes it.
  if (is_fiscal(e.function)) {
    e.key = e.state == State::Review ? std::string() : key_of(e.reply);
    e.time_ms = now_ms();
    std::lock_guard lock(mu_);
    unwritten_[id] = std::move(e);
  }
}

void Unit::write_unwritten() {
  std::map<int64_t, Entry> todo;
  {
    std::lock_guard lock(mu_);
    if (unwritten_.empty()) return;
    todo = unwritten_;
  }
  for (const auto& [id, e] : todo) {
    if (!journal_.finish(id, e.state, e.code, e.reply, e.error, e.duration_ms)) return;
    std::fprintf(stderr, "satlink-hub: resposta da sessão %06d registrada no journal\n", e.session);
    std::lock_guard lock(mu_);
    unwritten_.erase(id);
  }
}

std::optional<Entry> Unit::unwritten(int session) {
  std::lock_guard lock(mu_);
  std::optional<Entry> found;
  for (const auto& [id, e] : unwritten_)
    if (e.session == session) found = e;
  return found;
}

void Unit::execute(Job& job) {
  Result& r = job.result;
  auto t0 = Clock::now();
  if (!job.fn) {
    r.function = "ConsultarUltimaSessaoFiscal";
    auto e = overlay(journal_.last_fiscal(job.till));
    if (e && e->state == State::Pending) {
      resolve(*e);
      e = overlay(journal_.last_fiscal(job.till));
    }
    if (!e) {
      r.outcome = Outcome::NotFound;
    } else if (e->state == State::Pending) {
      r.outcome = Outcome::Expired;
      r.session = e->session;
    } else if (e->state == State::NotReceived) {
      // Never an older reply in its place: the till would take it for this one.
      r.outcome = Outcome::NotReceived;
      r.session = e->session;
    } else if (e->state == State::Review) {
      r.outcome = Outcome::Review;
      r.session = e->session;
    } else {
      r.reply = e->reply;
      r.session = e->session;
    }
    r.duration_ms = ms_since(t0);
    journal_.record(job.till, r.function, r.outcome == Outcome::Done ? State::Answered : State::Failed,
                    reply_code(r.reply), r.duration_ms);
    return;
  }
  r.function = std::string(job.fn->standard);
  const Function& fn = *job.fn;
  if (is_fiscal(r.function) && !admit(job, r)) {
    r.duration_ms = ms_since(t0);
    return;
  }
  std::string code = opt_.code;
  Call c = library_call([&](int s) { return fn.call(s, code, job.args); }, r.function, job.till, job.caller);
  r.session = c.session;
  r.duration_ms = c.duration_ms;
  if (c.id < 0) {
    r.outcome = Outcome::NoJournal;
    if (auto f = journal_.fault()) r.why = f->cause;
    return;
  }
  r.reply = c.reply;
  if (r.function == "TrocarCodigoDeAtivacao" && c.code == "18000") {
    opt_.code = job.args.at(kNewCode);
    std::string error;
    if (!write_code_file(opt_.code_file, opt_.code, error))
      std::fprintf(stderr, "satlink-hub: código de ativação trocado na unidade, mas %s\n", error.c_str());
  }
  if (r.function == "ConsultarStatusOperacional" && c.code == "10000") {
    std::lock_guard lock(mu_);
    state_.reply = r.reply;
    state_.time_ms = now_ms();
    state_at_ = Clock::now();
  }
}

bool Unit::resolve(const Entry& e) {
  std::string code = opt_.code;
  Call c = library_call([&](int s) { return text(ConsultarNumeroSessao(s, code.c_str(), e.session)); },
                        "ConsultarNumeroSessao", kHubTill);
  const std::string& reply = c.reply;
  const std::string& rc = c.code;
  int replayed = -1;
  std::string first = field(reply, 1);
  std::from_chars(first.data(), first.data() + first.size(), replayed);
  std::string prefix = e.function == "EnviarDadosVenda" ? "06" : "07";
  auto settle = [&](State st, const std::string& stored, const char* why) {
    Entry done = e;
    done.state = st;
    done.code = st == State::NotReceived ? std::string() : rc;
    done.reply = stored;
    record(e.id, done);
    std::fprintf(stderr, "satlink-hub: caixa %03d %s sessao %06d: %s\n", e.till, e.function.c_str(), e.session, why);
  };
  if (replayed == e.session && rc.rfind(prefix, 0) == 0) {
    // A document the unit issued is this entry's only when nothing says it is
    // an older one under the same number: its key is not another entry's,
    // and it is not dated before this entry was made.
    std::string key = key_of(reply);
    if (!key.empty()) {
      bool elsewhere = journal_.entry_with_key(key, e.id).has_value();
      if (!elsewhere) {
        std::lock_guard lock(mu_);
        for (const auto& [id, u] : unwritten_)
          if (id != e.id && u.key == key) elsewhere = true;
      }
      if (elsewhere) {
        settle(State::NotReceived, "",
               "a unidade guarda para esse número a resposta de outra venda já registrada; "
               "esta não chegou à unidade");
        return true;
      }
      auto issued = unit_time(field(reply, 8));
      if (!issued || *issued < e.time_ms / 1000 - kClockSlackSeconds) {
        settle(State::Review, reply,
               "a resposta da unidade para esse número é anterior ao pedido: fica a_conferir "
               "por um responsável");
        return true;
      }
    }
    settle(State::Resolved, reply, ("resolvida pela unidade: " + rc).c_str());
    return true;
  }
  if (rc == "11003") {
    settle(State::NotReceived, "", "a unidade não recebeu essa sessão");
    return true;
  }
  std::fprintf(stderr, "satlink-hub: caixa %03d %s sessao %06d continua pendente (%s)\n", e.till, e.function.c_str(),
               e.session, rc.empty() ? reply.c_str() : rc.c_str());
  return false;
}

void Unit::resolve_pending() {
  for (const Entry& e : journal_.pending_fiscal()) {
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      kept = unwritten_.count(e.id) > 0;
    }
    if (!kept) resolve(e);
  }
}

void Unit::refresh_state() {
  std::string code = opt_.code;
  Call c = library_call([&](int s) { return text(ConsultarStatusOperacional(s, code.c_str())); },
                        "ConsultarStatusOperacional", kHubTill);
  std::lock_guard lock(mu_);
  state_at_ = Clock::now();
  if (!c.code.empty()) {
    state_.reply = c.reply;
    state_.time_ms = now_ms();
  }
}

void Unit::run() {
  DLLloadConfig();
  journal_.close_interrupted();
  resolve_pending();
  refresh_state();
  std::unique_lock lock(mu_);
  ready_ = true;
  cv_.notify_all();
  auto last_maintenance = Clock::now();
  auto last_prune = Clock::time_point{};
  for (;;) {
    upkeep_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_) break;
    // Idle: upkeep between calls, never ahead of a waiting till. The
    // callers make their own calls; the unit is taken here only when free.
    if (busy_ || !queue_.empty()) continue;
    auto now = Clock::now();
    bool unwritten = !unwritten_.empty();
    bool due = now - last_maintenance >= std::chrono::seconds(60);
    if (!unwritten && !due) continue;
    busy_ = true;
    bool watched = watched_at_ != Clock::time_point{} && now - watched_at_ < 2 * opt_.status_every;
    // A unit that did not answer is asked again at the next upkeep.
    bool answered = reply_code(state_.reply) == "10000" && state_.responding;
    bool stale = !answered || now - state_at_ >= opt_.status_every;
    lock.unlock();
    if (unwritten) write_unwritten();
    if (due) {
      last_maintenance = now;
      resolve_pending();
      if (watched && stale) refresh_state();
      if (now - last_prune >= std::chrono::hours(1) || last_prune == Clock::time_point{}) {
        last_prune = now;
        int gone = journal_.prune(opt_.keep_days);
        if (gone > 0) std::fprintf(stderr, "satlink-hub: %d entradas antigas removidas do journal\n", gone);
      }
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  // Calls still waiting never reach the unit: they see stopping_ and are
  // answered at once. The one on the unit runs to its end first.
  cv_.wait(lock, [&] { return !busy_; });
  busy_ = true;  // nothing reaches the library after this
  lock.unlock();
  write_unwritten();
  DLLFree();
}

}  // namespace hub
