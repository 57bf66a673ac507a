// SPDX-License-Identifier: LGPL-2.1-or-later
#include "poller.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "metrics.h"
#include "replies.h"
#include "unit.h"

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;

// Wall clock, for times that are compared with the unit's state or exported as Unix time.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Set by any call that changes what ConsultarStatusOperacional reports.
std::atomic<bool> g_changed{false};
// When such a call last ended (steady clock, ms), so a burst of sales
// costs one question after it, not one per sale.
std::atomic<int64_t> g_changed_at{0};
std::atomic<double> g_last_cfe{0};
// When a call on the unit last got no reply at all (the library's failure),
// and when one last got a reply (wall clock, ms): a till's failed call
// shows the unit down at once, not at the poller's next question.
std::atomic<int64_t> g_failed_at{0};
std::atomic<int64_t> g_answered_at{0};

// Used for the settling delay, so that a change of the system's clock neither stretches nor skips
// it. Not comparable with now_ms.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// All but the queries may change what the unit reports, so that a command
// added later counts as one that does.
bool changes_state(std::string_view f) {
  return !(f == "ConsultarSAT" || f == "ConsultarStatusOperacional" || f == "ConsultarNumeroSessao" ||
           f == "ConsultarUltimaSessaoFiscal" || f == "ExtrairLogs");
}

// A quiet second after the last changing call before asking, so that the
// question does not land between a till's sale and its next one.
constexpr int64_t kSettleMs = 1000;
// A unit that did not answer is asked again sooner than the interval.
constexpr std::chrono::seconds kRetryAfterFailure{30};

// The caller has already checked the length and that the characters are digits; from_chars needs
// no terminator.
int digits(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  std::from_chars(s.data() + from, s.data() + from + n, v);
  return v;
}

}  // namespace

std::optional<int64_t> parse_local_time(std::string_view t) {
  if (t.size() != 14 && t.size() != 8) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::tm tm{};
  tm.tm_year = digits(t, 0, 4) - 1900;
  tm.tm_mon = digits(t, 4, 2) - 1;
  tm.tm_mday = digits(t, 6, 2);
  if (t.size() == 14) {
    tm.tm_hour = digits(t, 8, 2);
    tm.tm_min = digits(t, 10, 2);
    tm.tm_sec = digits(t, 12, 2);
  }
  // Checked here because mktime would normalise instead of failing: month 13 would turn into
  // January of the next year. Second 60 allows for a leap second.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  // Lets mktime work out from the zone's rules whether summer time applied on that date.
  tm.tm_isdst = -1;
  // mktime reads the time zone into static state; glibc locks it inside,
  // out of the thread checker's sight, so the hub takes a lock of its own.
  static std::mutex zone;
  std::unique_lock lock(zone);
  std::time_t v = std::mktime(&tm);
  lock.unlock();
  if (v == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Splits the text into a number and a unit: "512 MB" gives 512 and "MB", so 536870912 bytes. An
// unknown unit gives no value rather than a wrong size.
std::optional<double> parse_memory(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ',')) ++i;
  if (i == 0) return std::nullopt;
  std::string num(s.substr(0, i));
  // A decimal comma is read as a point, so "1,5 GB" is 1.5 times 1024 cubed. With two separators,
  // as in "1.024.000", from_chars stops early and the end check refuses the text.
  for (char& c : num)
    if (c == ',') c = '.';
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  std::string unit;
  for (char c : s.substr(i))
    if (c != ' ') unit += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 0;
  if (unit.empty() || unit == "B" || unit == "BYTES") scale = 1;
  else if (unit == "KB" || unit == "KBYTES" || unit == "K") scale = 1024;
  else if (unit == "MB" || unit == "MBYTES" || unit == "M") scale = 1024.0 * 1024;
  else if (unit == "GB" || unit == "GBYTES" || unit == "G") scale = 1024.0 * 1024 * 1024;
  else return std::nullopt;
  return v * scale;
}

UnitStatus parse_status(const std::string& text, int64_t at_ms) {
  namespace r = satlink::replies;
  UnitStatus s;
  s.time_ms = at_ms;
  s.reply = text;
  r::Reply reply = r::parse_reply("ConsultarStatusOperacional", text);
  // Even then the text and its arrival time are kept; latest and update_metrics rely on that time.
  if (!reply.is_reply || reply.code != 10000) return s;
  s.answered = true;
  auto get = [&](std::string_view name) { return std::string(reply.get(name).value_or("")); };
  s.serial = get("NSERIE");
  s.software_version = get("VER_SB");
  s.layout_version = get("VER_LAYOUT");
  std::string state = get("ESTADO_OPERACAO");
  // Anything but a single digit leaves -1, and the gauge is then not set.
  if (state.size() == 1 && state[0] >= '0' && state[0] <= '9') s.state = state[0] - '0';
  // A certificate is good through its last day.
  if (auto d = parse_local_time(get("CERT_VENCIMENTO"))) s.certificate_expiry = *d + 86400;
  s.last_transmission = parse_local_time(get("DH_CFE"));
  s.last_contact = parse_local_time(get("DH_ULTIMA"));
  s.memory_used = parse_memory(get("MT_USADA"));
  s.memory_total = parse_memory(get("MT_TOTAL"));
  // The unit writes whole seconds, so the hub's time is cut to whole seconds too: 12:00:05 on the
  // unit against 12:00:03.900 here gives 2, not 1.1.
  if (auto unit_now = parse_local_time(get("DH_ATUAL")))
    s.clock_offset = static_cast<double>(*unit_now) - std::floor(static_cast<double>(at_ms) / 1000.0);
  return s;
}

void Poller::note_call(std::string_view function, const std::string& reply) {
  (satlink::replies::parse_reply(function, reply).is_reply ? g_answered_at : g_failed_at) = now_ms();
  if (!changes_state(function)) return;
  g_changed_at = steady_ms();
  g_changed = true;
  note_issued(function, reply);
}

void Poller::note_issued(std::string_view function, const std::string& reply) {
  namespace r = satlink::replies;
  if (function != "EnviarDadosVenda" && function != "CancelarUltimaVenda") return;
  r::Reply parsed = r::parse_reply(function, reply);
  // A refused sale, or one without a readable timeStamp, leaves the previous time in place.
  if (parsed.is_reply && r::accepted(function, parsed.code))
    if (auto stamp = parse_local_time(parsed.get("timeStamp").value_or(""))) g_last_cfe = static_cast<double>(*stamp);
}

Poller::Poller(Unit& unit, std::chrono::seconds every) : unit_(unit), every_(every) {}

Poller::~Poller() { stop(); }

void Poller::start() {
  thread_ = std::thread([this] { run(); });
}

void Poller::stop() {
  {
    // Set under the mutex so that the wait in run cannot miss it between its test and its sleep.
    // If a question is on the unit, the join lasts until submit returns.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Poller::wanted() { wanted_ = true; }

UnitStatus Poller::latest() {
  UnitState st = unit_.state();
  return parse_status(st.reply, st.time_ms);
}

void Poller::update_metrics() {
  Registry& m = metrics();
  UnitStatus s = latest();
  bool failed;
  {
    // A later answer to someone else's question counts as the unit being back.
    std::lock_guard lock(mu_);
    failed = last_failed_ && last_poll_ms_ >= s.time_ms;
  }
  failed = failed || g_failed_at.load() > std::max(g_answered_at.load(), s.time_ms);
  m.set("satlink_unit_up", {}, s.answered && !failed ? 1 : 0);
  if (g_last_cfe > 0) m.set("satlink_unit_last_cfe_timestamp_seconds", {}, g_last_cfe);
  if (!s.answered) return;
  double now = static_cast<double>(now_ms()) / 1000.0;
  m.set("satlink_unit_status_timestamp_seconds", {}, static_cast<double>(s.time_ms) / 1000.0);
  if (s.state >= 0) m.set("satlink_unit_operation_state", {}, s.state);
  if (s.certificate_expiry)
    m.set("satlink_unit_certificate_expiry_seconds", {}, std::floor(static_cast<double>(*s.certificate_expiry) - now));
  if (s.memory_used) m.set("satlink_unit_memory_used_bytes", {}, *s.memory_used);
  if (s.memory_total) m.set("satlink_unit_memory_total_bytes", {}, *s.memory_total);
  if (s.last_transmission)
    m.set("satlink_unit_last_transmission_timestamp_seconds", {}, static_cast<double>(*s.last_transmission));
  if (s.last_contact)
    m.set("satlink_unit_last_sefaz_contact_timestamp_seconds", {}, static_cast<double>(*s.last_contact));
  if (s.clock_offset) m.set("satlink_unit_clock_offset_seconds", {}, *s.clock_offset);
  m.clear("satlink_unit_info");
  m.set("satlink_unit_info",
        {{"serial", s.serial}, {"software_version", s.software_version}, {"layout_version", s.layout_version}}, 1);
}

void Poller::run() {
  const Function* status = find_function("consultarstatusoperacional");
  // Held throughout the loop except while waiting and during submit; it guards stopping_,
  // last_failed_ and last_poll_ms_.
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_ || !wanted_ || !unit_.ready()) continue;
    int64_t now = now_ms();
    UnitState st = unit_.state();
    // A status that a till asked for counts as well and puts off the poller's own question.
    int64_t last = std::max(st.time_ms, last_poll_ms_);
    // The smaller of the two, so a failure never lengthens the wait: 300 seconds become 30, while
    // 10 stay 10.
    auto wait = last_failed_ ? std::min<std::chrono::seconds>(every_, kRetryAfterFailure) : every_;
    bool due = now - last >= std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    bool changed = g_changed && steady_ms() - g_changed_at >= kSettleMs;
    if (!due && !changed) continue;
    // Only while no till waits and nothing is on the unit.
    if (unit_.queue_depth() > 0 || CallWatch::in_flight() > 0) continue;
    // Cleared before asking: a changing call that ends while the question is under way sets it
    // again and gets a question of its own.
    g_changed = false;
    last_poll_ms_ = now;
    // Released so that update_metrics and stop need not wait for the unit to get the mutex.
    lock.unlock();
    Unit::Result r = unit_.submit(*status, kHubTill, {});
    bool ok = r.outcome == Unit::Outcome::Done && reply_code(r.reply) == "10000";
    lock.lock();
    last_failed_ = !ok;
  }
}

}  // namespace hub
