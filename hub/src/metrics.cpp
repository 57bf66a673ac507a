// SPDX-License-Identifier: LGPL-2.1-or-later
#include "metrics.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "replies.h"
#include "satlink.h"

namespace hub {

namespace {

// Metric samples are kept in memory by family and written out as Prometheus text on request. A
// family has to be described first; add, set and observe then turn their labels into a rendered
// string and use it as the sample's key, under one mutex shared with render. metrics() builds the
// shared registry with its families on first use. CallWatch brackets a call on the unit: its
// constructor takes the start time and raises a shared in-flight count, and done() lowers that
// count, classifies the reply and records the result. count_refused feeds the same counter for
// requests that got no such call.
int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Uses the system clock because the result is published as Unix time. That clock can jump when it
// is set, so durations use mono_ns() instead.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prometheus reads Go's float syntax: integers without an exponent, the
// rest with enough digits to come back exact.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  // Whole values below 1e15 print plainly, so 120 gives 120. Larger ones go to the loop, where
  // 1e15 gives 1e+15.
  if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    for (int digits = 6; digits <= 17; ++digits) {
      // Tries the shortest form first and stops once the text reads back as the same double: 0.1
      // passes at 6 digits, while 0.1 + 0.2 needs all 17.
      std::snprintf(buf, sizeof buf, "%.*g", digits, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  return buf;
}

// Help text stands unquoted on its line, so double quotes stay as they are. A raw newline would
// end the line early and leave the rest to be read as a sample.
std::string escape_help(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Adds one label to a rendered set ("{a="x"}" + le -> "{a="x",le="0.5"}").
std::string with_label(const std::string& rendered, const std::string& name, const std::string& value) {
  // The value goes in without escaping, so it must need none; render() passes only formatted
  // bounds and +Inf.
  std::string extra = name + "=\"" + value + "\"";
  if (rendered.empty()) return "{" + extra + "}";
  return rendered.substr(0, rendered.size() - 1) + "," + extra + "}";
}

// Shared by all CallWatch objects; each adds one when built and takes it away once, in done() or
// in the destructor.
std::atomic<int> g_in_flight{0};

// Seconds; a sale on a real unit takes a few, a timeout up to minutes.
const std::vector<double> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

}  // namespace

// Labels keep the order given, and the result is the sample's key. The same labels in another
// order make a second series, so callers must keep one order per metric.
std::string render_labels(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first;
    out += "=\"";
    for (char c : labels[i].second) {
      // Unescaped, a quote would close the value and a newline would end the sample line. The
      // backslash is escaped so that it cannot be taken for the start of an escape.
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    out += '"';
  }
  return out + "}";
}

void Registry::describe(const std::string& name, Type type, const std::string& help, std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  // The first declaration of a name wins; a later one is ignored together with its type, help and
  // buckets.
  if (find(name)) return;
  families_.push_back(Family{name, help, type, std::move(buckets), {}, {}});
}

// Callers must hold mu_ and use the pointer only until they release it, because a later describe()
// can move the families when the vector grows.
Registry::Family* Registry::find(const std::string& name) {
  for (Family& f : families_)
    if (f.name == name) return &f;
  return nullptr;
}

void Registry::add(const std::string& name, const Labels& labels, double delta) {
  // Rendered before the lock is taken, so that building the string does not hold up other threads.
  std::string key = render_labels(labels);
  std::lock_guard lock(mu_);
  // A key not seen before starts from 0, so a first add of 1 leaves 1.
  if (Family* f = find(name)) f->values[key] += delta;
}

void Registry::set(const std::string& name, const Labels& labels, double value) {
  std::string key = render_labels(labels);
  std::lock_guard lock(mu_);
  if (Family* f = find(name)) f->values[key] = value;
}

void Registry::observe(const std::string& name, const Labels& labels, double value) {
  std::string key = render_labels(labels);
  std::lock_guard lock(mu_);
  Family* f = find(name);
  // An observation needs the family's bounds, so one for another type is dropped just like one for
  // an undeclared name.
  if (!f || f->type != Type::Histogram) return;
  Histogram& h = f->histograms[key];
  // A new series gets one slot per bound plus one for values above the last: the 11 duration
  // bounds make 12 slots.
  if (h.counts.empty()) h.counts.assign(f->buckets.size() + 1, 0);
  // Finds the first bound that is not below the value, so a bound includes its own value, as
  // Prometheus' "le" requires. With the duration bounds, 0.1 goes to slot 1, 0.3 to slot 3 (bound
  // 0.5) and 200 to slot 11, past the last bound.
  std::size_t i = 0;
  while (i < f->buckets.size() && value > f->buckets[i]) ++i;
  ++h.counts[i];
  ++h.count;
  h.sum += value;
}

void Registry::clear(const std::string& name) {
  std::lock_guard lock(mu_);
  if (Family* f = find(name)) {
    // The family stays declared, so later samples are accepted; until one comes, render() leaves
    // the family out.
    f->values.clear();
    f->histograms.clear();
  }
}

double Registry::value(const std::string& name, const Labels& labels) {
  std::string key = render_labels(labels);
  std::lock_guard lock(mu_);
  Family* f = find(name);
  if (!f) return 0;
  // Uses find rather than operator[], which would create the sample and make render() show it.
  // Histogram observations are stored apart and read as 0 here.
  auto it = f->values.find(key);
  return it == f->values.end() ? 0 : it->second;
}

void Registry::set_common_label(const std::string& name, const std::string& value) {
  std::string r = render_labels({{name, value}});
  std::lock_guard lock(mu_);
  // Strips the braces, so {a="x"} is kept as a="x", ready to be joined with a sample's own labels.
  // One label is passed above, so both braces are there.
  common_ = r.substr(1, r.size() - 2);
}

std::string Registry::render() {
  std::lock_guard lock(mu_);
  std::string out;
  // Puts the common label in front of a sample's own. With a="x" as the common one, an empty set
  // becomes {a="x"} and {b="y"} becomes {a="x",b="y"}.
  auto labels_of = [&](const std::string& rendered) {
    if (common_.empty()) return rendered;
    return rendered.empty() ? "{" + common_ + "}" : "{" + common_ + "," + rendered.substr(1);
  };
  for (const Family& f : families_) {
    if (f.values.empty() && f.histograms.empty()) continue;
    // The 0.0.4 format has no info type: an info metric is a gauge of 1
    // named *_info, as the client libraries write it.
    const char* type = f.type == Type::Counter ? "counter" : f.type == Type::Histogram ? "histogram" : "gauge";
    out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + f.name + " " + type + "\n";
    for (const auto& [own, v] : f.values) out += f.name + labels_of(own) + " " + number(v) + "\n";
    for (const auto& [own, h] : f.histograms) {
      const std::string labels = labels_of(own);
      uint64_t running = 0;
      for (std::size_t i = 0; i < f.buckets.size(); ++i) {
        // The slots hold separate counts, but the format wants cumulative ones: slots of 2, 0 and
        // 3 come out as 2, 2 and 5.
        running += h.counts[i];
        out += f.name + "_bucket" + with_label(labels, "le", number(f.buckets[i])) + " " + std::to_string(running) +
               "\n";
      }
      // Takes the total count because the loop stops at the last finite bound and leaves out the
      // slot for values above it.
      out += f.name + "_bucket" + with_label(labels, "le", "+Inf") + " " + std::to_string(h.count) + "\n";
      out += f.name + "_sum" + labels + " " + number(h.sum) + "\n";
      out += f.name + "_count" + labels + " " + std::to_string(h.count) + "\n";
    }
  }
  return out;
}

Registry& metrics() {
  // Built once even when several threads arrive together, and not deleted, so code that runs
  // during shutdown can still use it. The order of the calls below is the order of the output.
  static Registry* r = [] {
    auto* m = new Registry;
    using T = Registry::Type;
    m->describe("satlink_hub_calls_total", T::Counter,
                "Calls made on the unit, by function and result (success, refusal, failure) and cause: the unit's "
                "code for a refusal, the library's cause for a failure, the hub's reason for a request that never "
                "reached the unit.");
    m->describe("satlink_hub_call_duration_seconds", T::Histogram, "Duration of the calls made on the unit.",
                kDurationBuckets);
    m->describe("satlink_hub_queue_depth", T::Gauge, "Requests waiting for the unit.");
    m->describe("satlink_hub_calls_in_flight", T::Gauge, "Calls on the unit right now (0 or 1).");
    m->describe("satlink_hub_journal_pending_entries", T::Gauge,
                "Journal entries whose outcome the unit has not told yet (state pendente).");
    m->describe("satlink_hub_journal_bytes", T::Gauge, "Size of the journal's files (database and write-ahead log).");
    m->describe("satlink_hub_journal_lost", T::Gauge,
                "1 while the journal's file is not the one the hub opened (deleted, replaced, truncated): sales "
                "and cancellations are refused.");
    m->describe("satlink_hub_refusing_sales", T::Gauge,
                "1 for each reason sales are being refused right now (journal, unit, stopping), else 0.");
    m->describe("satlink_hub_http_responses_total", T::Counter, "HTTP responses sent, by status code.");
    m->describe("satlink_hub_connections_refused_total", T::Counter,
                "Connections refused before a request was read, by reason (not_allowed, per_address, reserved, "
                "total).");
    m->describe("satlink_hub_last_success_timestamp_seconds", T::Gauge,
                "When the last call that the unit accepted ended (Unix time).");
    m->describe("satlink_unit_up", T::Gauge,
                "1 when the unit's last ConsultarStatusOperacional was answered with 10000, else 0.");
    m->describe("satlink_unit_status_timestamp_seconds", T::Gauge,
                "When the unit last answered ConsultarStatusOperacional (Unix time).");
    m->describe("satlink_unit_operation_state", T::Gauge,
                "ESTADO_OPERACAO: 0 unlocked, 1 locked by the tax authority, 2 locked by the taxpayer, 3 locked "
                "by the unit itself, 4 locked for deactivation.");
    m->describe("satlink_unit_certificate_expiry_seconds", T::Gauge,
                "Seconds from now until the unit's certificate expires (CERT_VENCIMENTO); negative once expired.");
    m->describe("satlink_unit_memory_used_bytes", T::Gauge, "Working memory in use on the unit (MT_USADA).");
    m->describe("satlink_unit_memory_total_bytes", T::Gauge, "The unit's working memory (MT_TOTAL).");
    m->describe("satlink_unit_last_transmission_timestamp_seconds", T::Gauge,
                "Last transmission of CF-e to the tax authority (DH_CFE), Unix time.");
    m->describe("satlink_unit_last_sefaz_contact_timestamp_seconds", T::Gauge,
                "Last communication with the tax authority (DH_ULTIMA), Unix time.");
    m->describe("satlink_unit_last_cfe_timestamp_seconds", T::Gauge,
                "When the last CF-e (sale or cancellation) was issued through this hub, as its journal has it (the "
                "reply's timeStamp), Unix time.");
    m->describe("satlink_unit_clock_offset_seconds", T::Gauge,
                "The unit's clock (DH_ATUAL) minus the hub's at the reply; positive when the unit is ahead.");
    m->describe("satlink_unit_info", T::Info,
                "The unit's serial number and its software (VER_SB) and layout (VER_LAYOUT) versions.");
    m->describe("satlink_central_up", T::Gauge, "1 while the central database takes the entries, else 0.");
    m->describe("satlink_central_backlog_entries", T::Gauge,
                "Journal entries not yet shipped to the central database.");
    m->describe("satlink_central_shipped_entries_total", T::Counter,
                "Journal entries (and updates of pending ones) written to the central database.");
    m->describe("satlink_central_shipped_status_total", T::Counter,
                "Status snapshots written to the central database.");
    m->describe("satlink_central_errors_total", T::Counter, "Failed attempts to reach or write the central database.");
    m->describe("satlink_central_lag_seconds", T::Gauge,
                "Age of the oldest entry not yet shipped; 0 when nothing waits.");
    return m;
  }();
  return *r;
}

// Returns views of string literals, which stay valid for the whole run. Codes outside the list
// share one name, which keeps the label's values to a fixed set.
std::string_view cause_name(int cause) {
  switch (cause) {
    case SATLINK_OK:
      return "none";
    case SATLINK_E_ARGUMENT:
      return "argument";
    case SATLINK_E_TOO_LONG:
      return "too_long";
    case SATLINK_E_NO_MEMORY:
      return "no_memory";
    case SATLINK_E_OPEN:
      return "open";
    case SATLINK_E_WRITE:
      return "write";
    case SATLINK_E_HANGUP:
      return "hangup";
    case SATLINK_E_NO_ANSWER:
      return "no_answer";
    case SATLINK_E_GARBLED:
      return "garbled";
    case SATLINK_E_OTHER_SESSIONS:
      return "other_sessions";
    case SATLINK_E_PROTOCOL:
      return "protocol";
    case SATLINK_E_REPLY_MEMORY:
      return "reply_memory";
    case SATLINK_E_REPLY_DECODE:
      return "reply_decode";
    default:
      return "unknown";
  }
}

// The clock starts at construction, so the object should be created right before the call it
// measures.
CallWatch::CallWatch(std::string function) : function_(std::move(function)), start_ns_(mono_ns()) { ++g_in_flight; }

CallWatch::~CallWatch() {
  // When done() was not reached, for example because an exception left the scope, only the
  // in-flight count is put right; the call is neither counted nor timed.
  if (!finished_) --g_in_flight;
}

int CallWatch::in_flight() { return g_in_flight.load(); }

void CallWatch::done(const std::string& reply) {
  if (finished_) return;
  // Set before the work below, so that an exception there does not make the destructor lower the
  // count a second time.
  finished_ = true;
  --g_in_flight;
  // Read before the reply is parsed, so that parsing does not add to the duration.
  double seconds = static_cast<double>(mono_ns() - start_ns_) / 1e9;
  namespace r = satlink::replies;
  r::Reply parsed = r::parse_reply(function_, reply);
  std::string result, cause;
  if (parsed.is_reply && parsed.code >= 0) {
    char code[16];
    // Pads to five digits, so 6000 becomes 06000 in the label.
    std::snprintf(code, sizeof code, "%05d", parsed.code);
    result = r::accepted(function_, parsed.code) ? "success" : "refusal";
    // On success the label is present but empty, so the three results share one set of label
    // names.
    cause = result == "success" ? "" : code;
  } else {
    result = "failure";
    // No usable code came back, so the library's own cause fills the label; it reads "none" if the
    // library reports SATLINK_OK.
    cause = std::string(cause_name(satlink_last_error(nullptr, nullptr)));
  }
  Registry& m = metrics();
  m.add("satlink_hub_calls_total", {{"function", function_}, {"result", result}, {"cause", cause}});
  m.observe("satlink_hub_call_duration_seconds", {{"function", function_}}, seconds);
  if (result == "success") m.set("satlink_hub_last_success_timestamp_seconds", {}, wall_seconds());
}

void count_refused(const std::string& function, const std::string& cause) {
  // Uses the same label names and order as CallWatch::done(), so both feed the same series. No
  // duration is observed, since no call was timed.
  metrics().add("satlink_hub_calls_total", {{"function", function}, {"result", "failure"}, {"cause", cause}});
}

}  // namespace hub
