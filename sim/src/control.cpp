// SPDX-License-Identifier: LGPL-2.1-or-later
#include "satsim/control.h"

#include <httplib.h>
#include <sys/socket.h>
#include <atomic>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "cfe.h"

namespace satsim {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
// 100 * 366 * 86400 is 3,162,240,000 seconds, more than a 32-bit int holds, so the LL suffix has
// to stay on the first factor.
constexpr long long kMaxClockMove = 100LL * 366 * 24 * 3600;  // a century either way

// Declared here because start() serves the page while its text stands at the end of the file. The
// extern is needed: without it this would be a definition lacking its initialiser.
extern const char kPage[];

// Uses localtime_r, not localtime, since requests may be handled on several threads at once. The
// result must fit the 64-byte buffer with its terminator, or strftime leaves the contents
// undefined; the two formats used in this file give 19 and 8 characters.
std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "YYYY-MM-DD HH:MM:SS" (or with a "T") in local time.
bool parse_local_time(const std::string& text, std::time_t& out) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0, tail = 0;
  // Exactly seven conversions means the text ended after the seconds. "2024-03-05T14:30:00" gives
  // 7 and passes; with a "Z" appended, tail is filled too, the count is 8 and the text is refused.
  // A date without a time stops short of 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &s, &tail) != 7 ||
      (sep != ' ' && sep != 'T') || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out whether daylight saving time applies on that date;
  // leaving 0 would shift summer times by the saving.
  tm.tm_isdst = -1;
  out = std::mktime(&tm);
  return out != static_cast<std::time_t>(-1);
}

// Builds the snapshot that answers both GET /api/state and a successful POST. The page's script
// reads these keys by name, so renaming one here means changing show() as well. Takes the state
// mutex itself, so a caller must not already hold it.
json state_json(Simulator& sim) {
  json j;
  j["port"] = sim.plugged() ? sim.port_name() : "";
  j["link"] = sim.link_path();
  j["plugged"] = sim.plugged();
  const FaultRule r = sim.fault_rule();
  j["fault"] = {{"name", std::string(fault_name(r.fault))},
                {"delay_ms", r.delay_ms},
                {"interval_ms", r.interval_ms},
                {"next", r.count},
                {"command", r.command}};
  {
    // One lock covers the clock and the device fields, so they describe the same moment, and keeps
    // the pointer from last_sale() usable while it is read. It ends with this block, before the
    // exchanges are fetched.
    std::lock_guard lock(sim.state_mutex());
    const DeviceState& s = sim.state();
    const std::time_t now = cfe::now(s);
    // When the state has a clock of its own set, the offset is reported as 0, whatever is stored
    // in clock_offset.
    j["clock"] = {{"offset", s.clock ? 0 : s.clock_offset}, {"now", local_time(now, "%Y-%m-%d %H:%M:%S")}};
    // Only whether an AC signature is present is reported, not the signature. last_sale starts as
    // null and stays so when there is no sale, which the page shows as "-".
    json d = {{"activated", s.activated},
              {"awaiting_certificate", s.awaiting_certificate},
              {"blocked", s.blocked},
              {"condition", std::string(condition_name(s.condition))},
              {"serial", s.serial},
              {"cnpj", s.cnpj},
              {"ie", s.ie},
              {"regime", s.regime},
              {"uf", s.uf},
              {"associated", !s.ac_signature.empty()},
              {"last_number", s.last_number},
              {"sales", s.sales.size()},
              {"cancellations", s.cancellations.size()},
              {"log_lines", s.log.size()},
              {"last_sale", nullptr}};
    if (const Document* last = s.last_sale()) {
      // The cancellation window is 30 minutes, 1800 seconds, measured on the simulated clock. A
      // sale issued 600 seconds ago has 1200 left; after 1801 seconds the result is -1 and is
      // reported as 0, as is the time for a cancelled sale. Moving the clock therefore changes
      // this figure.
      const long long left = 30 * 60 - static_cast<long long>(now - last->issued_at);
      d["last_sale"] = {{"key", last->key},
                        {"issued", last->timestamp},
                        {"total", last->total},
                        {"cancelled", last->cancelled},
                        {"cancellable_for_s", last->cancelled || left < 0 ? 0 : left}};
    }
    j["device"] = d;
  }
  json xs = json::array();
  for (const Exchange& x : sim.recent_exchanges())
    xs.push_back({{"at", local_time(x.at, "%H:%M:%S")},
                  {"session", x.session},
                  {"command", x.command},
                  {"fault", x.fault},
                  {"reply", x.reply}});
  j["exchanges"] = xs;
  // What can be chosen, as the catalogues describe it.
  json faults = json::array(), conditions = json::array();
  // The page fills its selection lists from these catalogues, so a new entry there appears in the
  // page without a change to the script.
  for (const auto& f : fault_catalogue())
    faults.push_back({{"name", std::string(f.name)},
                      {"description", std::string(f.description)},
                      {"default_ms", f.default_ms},
                      {"default_interval_ms", f.default_interval_ms}});
  for (const auto& c : condition_catalogue())
    conditions.push_back({{"name", std::string(c.name)}, {"description", std::string(c.description)}});
  j["faults"] = faults;
  j["conditions"] = conditions;
  return j;
}

// A JSON number that fits an int and is not negative, or the default.
bool count_field(const json& body, const char* key, int& out, std::string& error) {
  // Set first, so an absent or null field counts as 0 and a refused one leaves 0 behind too.
  out = 0;
  if (!body.contains(key) || body[key].is_null()) return true;
  // The type test has to come first: get() throws on a string or an object. A number written as
  // 5.0 is a float to the parser and is refused. The upper limit of 1000000000 fits a 32-bit int,
  // which makes the conversion below lossless.
  if (!body[key].is_number_integer() || body[key].get<long long>() < 0 || body[key].get<long long>() > 1000000000) {
    error = std::string(key) + ": um número inteiro de 0 a 1000000000";
    return false;
  }
  out = body[key].get<int>();
  return true;
}

}  // namespace

bool parse_control_address(const std::string& text, int& port, std::string& error) {
  std::string host, number = text;
  // Splits at the last colon, so in "::1:7000" the host is "::1", which the next check refuses.
  // With no colon the whole text is taken as the port.
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    number = text.substr(colon + 1);
  }
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") {
    error = "o endereço de controle tem de ser em 127.0.0.1 (não tem senha): " + text;
    return false;
  }
  char* end = nullptr;
  long v = number.empty() ? -1 : std::strtol(number.c_str(), &end, 10);
  // The empty test must stay ahead of *end, because strtol is not called for an empty number and
  // end is still null. "80x" fails since end stops at the "x", and a number too large for long
  // comes back as LONG_MAX, above 65535.
  if (number.empty() || *end != '\0' || v < 0 || v > 65535) {
    error = "não é um número de porta: " + number;
    return false;
  }
  port = static_cast<int>(v);
  return true;
}

// Holds the HTTP server and its thread out of the public header. The simulator is kept by
// reference and must outlive this object.
struct ControlServer::Impl {
  explicit Impl(Simulator& s) : sim(s) {}
  Simulator& sim;
  httplib::Server server;
  std::thread thread;
  // Set by the listening thread and read by stop() on another thread, hence atomic.
  std::atomic<bool> listened{false};  // the listening loop has ended
  // Written by start() when it binds; with a requested port of 0 it holds the one the system
  // chose.
  int port = 0;
};

ControlServer::ControlServer(Simulator& sim) : impl_(std::make_unique<Impl>(sim)) {}

// Destroying a std::thread that is still joinable terminates the program, so the thread has to be
// joined before the members go.
ControlServer::~ControlServer() { stop(); }

int ControlServer::port() const { return impl_->port; }

// Does nothing when start() was never called or failed, or after an earlier stop(), since no
// joinable thread exists then. It must not be called from a request handler: the join would wait
// for the loop, which waits for that handler.
void ControlServer::stop() {
  if (!impl_->thread.joinable()) return;
  // A stop before the listening thread entered its loop would be lost and
  // the join would wait for ever (a SIGTERM right after the ready line).
  while (!impl_->server.is_running() && !impl_->listened) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

// Call it once: the routes are added to the same server, and assigning a new thread over a running
// one terminates the program. It returns false with the error set when the port cannot be bound,
// and then no thread has been started.
bool ControlServer::start(int port, std::string& error) {
  Simulator& sim = impl_->sim;
  httplib::Server& srv = impl_->server;
  srv.set_payload_max_length(kMaxBody);

  // Captures nothing and is copied into the handlers, which outlive this function call.
  auto send_json = [](httplib::Response& res, const json& j, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // The replace handler turns invalid UTF-8 into a replacement character, where the default
    // would throw. Such bytes can arise here: the unknown-command message cuts the name at 64
    // bytes, possibly in the middle of an accented letter.
    res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  };
  // Every change goes through here: a JSON body or none at all.
  auto post = [&srv, &sim, send_json](const char* path, std::function<std::string(const json&)> act) {
    srv.Post(path, [&sim, send_json, act](const httplib::Request& req, httplib::Response& res) {
      const std::string type = req.get_header_value("Content-Type");
      // A prefix match, so "application/json; charset=utf-8" passes too. An HTML form cannot send
      // this type, so submitting one does not trigger a change.
      if (type.rfind("application/json", 0) != 0) {
        send_json(res, {{"error", "o corpo tem de ser JSON (Content-Type: application/json)"}}, 415);
        return;
      }
      // An empty body is read as {}, which lets routes without arguments be called with no body.
      // The last argument turns exceptions off: malformed text gives a discarded value, tested
      // next.
      json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        send_json(res, {{"error", "o corpo não é um objeto JSON"}}, 400);
        return;
      }
      std::string refused = act(body);
      if (!refused.empty()) {
        send_json(res, {{"error", refused}}, 400);
        return;
      }
      // Answering with the full state lets the page redraw at once, without waiting for its next
      // poll.
      send_json(res, state_json(sim));
    });
  };

  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  srv.Get("/api/state",
          [&sim, send_json](const httplib::Request&, httplib::Response& res) { send_json(res, state_json(sim)); });
  // Builds a complete new rule that replaces the current one; nothing is merged. Delays left out
  // become 0, not the defaults listed in the catalogue.
  post("/api/fault", [&sim](const json& b) -> std::string {
    if (!b.contains("fault") || !b["fault"].is_string()) return "fault: falta o nome da falha";
    auto f = parse_fault(b["fault"].get<std::string>());
    if (!f) {
      std::string names;
      for (const auto& row : fault_catalogue()) names += (names.empty() ? "" : ", ") + std::string(row.name);
      return "falha desconhecida '" + b["fault"].get<std::string>() + "'; as conhecidas: " + names;
    }
    FaultRule r;
    r.fault = *f;
    std::string why;
    if (!count_field(b, "delay_ms", r.delay_ms, why) || !count_field(b, "interval_ms", r.interval_ms, why) ||
        !count_field(b, "next", r.count, why))
      return why;
    if (b.contains("command") && !b["command"].is_null()) {
      std::string names;
      // The list of names for the message and the match are made in one pass. A command that is
      // not a string never matches, so the get() after the check runs only on a string.
      bool known = false;
      for (auto name : command_names()) {
        names += (names.empty() ? "" : ", ") + std::string(name);
        known = known || (b["command"].is_string() && b["command"].get<std::string>() == name);
      }
      if (!known)
        return "comando desconhecido '" +
               (b["command"].is_string() ? b["command"].get<std::string>().substr(0, 64) : "") +
               "'; os conhecidos: " + names;
      r.command = b["command"].get<std::string>();
    }
    // Reached only after all the checks, so a refused request leaves the previous rule in force.
    sim.set_fault_rule(r);
    return {};
  });
  post("/api/fault/clear", [&sim](const json&) -> std::string {
    // A default rule replaces the whole rule, including its delays, count and command filter.
    sim.set_fault_rule(FaultRule{});
    return {};
  });
  // The four forms are tried in the order reset, add, offset, at, and the first key present
  // decides; the others are ignored. For reset the key's presence is enough and its value is not
  // read.
  post("/api/clock", [&sim](const json& b) -> std::string {
    long long offset = 0;
    if (b.contains("reset")) {
      offset = 0;
    } else if (b.contains("add") || b.contains("offset")) {
      const json& v = b.contains("add") ? b["add"] : b["offset"];
      if (!v.is_number_integer() || v.get<long long>() < -kMaxClockMove || v.get<long long>() > kMaxClockMove)
        return "add e offset levam segundos inteiros, no máximo um século";
      std::lock_guard lock(sim.state_mutex());
      // add is relative to the stored offset and offset is absolute: with 300 stored, add 1860
      // gives 2160, while offset 1860 gives 1860. The sum is checked again because two moves
      // within the limit can exceed it together. The lock ends with this branch, before
      // update_state() is called.
      offset = (b.contains("add") ? sim.state().clock_offset : 0) + v.get<long long>();
      if (offset < -kMaxClockMove || offset > kMaxClockMove) return "o relógio se moveria mais de um século";
    } else if (b.contains("at")) {
      std::time_t at = 0;
      if (!b["at"].is_string() || !parse_local_time(b["at"].get<std::string>(), at))
        return "at: uma hora local como AAAA-MM-DD HH:MM:SS";
      // The wanted time is stored as a distance from the system clock: asking for 12:00:00 when
      // the system says 11:55:00 gives 300.
      offset = static_cast<long long>(at) - static_cast<long long>(std::time(nullptr));
    } else {
      return "clock: add, offset, at ou reset";
    }
    sim.update_state([offset](DeviceState& s) { s.clock_offset = offset; });
    return {};
  });
  // Blocking a device that is already blocked succeeds and changes nothing. The body's fields are
  // not looked at, though it must still be a JSON object or empty.
  post("/api/block", [&sim](const json&) -> std::string {
    sim.update_state([](DeviceState& s) { s.blocked = true; });
    return {};
  });
  post("/api/unblock", [&sim](const json&) -> std::string {
    sim.update_state([](DeviceState& s) { s.blocked = false; });
    return {};
  });
  post("/api/condition", [&sim](const json& b) -> std::string {
    // The request names the condition under "state", while the reply carries it as
    // device.condition. A missing or non-string value takes the same path as an unknown name, so c
    // holds a value whenever it is dereferenced below.
    auto c = b.contains("state") && b["state"].is_string() ? parse_condition(b["state"].get<std::string>())
                                                           : std::nullopt;
    if (!c) {
      std::string names;
      for (const auto& row : condition_catalogue()) names += (names.empty() ? "" : ", ") + std::string(row.name);
      return "estado desconhecido; os conhecidos: " + names;
    }
    sim.update_state([c](DeviceState& s) { s.condition = *c; });
    return {};
  });
  post("/api/unplug", [&sim](const json&) -> std::string { return sim.unplug() ? "" : "já desconectado"; });
  post("/api/replug", [&sim](const json&) -> std::string {
    if (sim.plugged()) return "já conectado";
    // Requests can overlap, so another one may have reconnected the port since the check above.
    // When replug() fails but the port is plugged by then, the wanted result is there and the
    // request succeeds.
    return sim.replug() || sim.plugged() ? "" : "nenhum novo pseudoterminal pôde ser aberto";
  });

  // The port is this simulator's alone: without SO_REUSEPORT a second one
  // cannot listen beside it. SO_REUSEADDR lets a restart bind at once.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  if (port == 0) {
    // Binding happens in the caller's thread, so a failure can be returned from start() and port()
    // is already right when it returns. Only the accept loop runs in the background.
    impl_->port = srv.bind_to_any_port("127.0.0.1");
    if (impl_->port < 0) {
      error = "não foi possível escutar em 127.0.0.1";
      return false;
    }
  } else {
    if (!srv.bind_to_port("127.0.0.1", port)) {
      error = "não foi possível escutar em 127.0.0.1:" + std::to_string(port) + " (em uso?)";
      return false;
    }
    impl_->port = port;
  }
  // The thread uses this object through this, so the object must stay in place until stop() has
  // joined. listened is set whatever the reason the loop ended, which is what stop() relies on.
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listened = true;
  });
  return true;
}

namespace {

// The raw string needs its PAGE delimiter, since the script contains )" in several places and a
// plain raw string would end there. The script polls /api/state once a second and redraws with the
// result; buttons post through call(), which shows the error text or the returned state. Values
// are inserted as textContent, so markup in them is displayed, not interpreted. The selection
// lists are filled only while empty, otherwise each poll would undo the user's choice. An empty or
// non-numeric count is sent as 0.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>satlink-sim</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .5em; }
section { border: 1px solid #ccc; border-radius: 6px; padding: .6em 1em; margin: 0 0 1em; }
h2 { font-size: 1em; margin: 0 0 .4em; }
table { border-collapse: collapse; font-size: .9em; }
td, th { border-bottom: 1px solid #eee; padding: .15em .6em; text-align: left; vertical-align: top; }
td.reply { font-family: monospace; word-break: break-all; }
button { margin: .15em .3em .15em 0; }
#message { color: #a00; min-height: 1.2em; }
.on { color: #070; font-weight: bold; } .off { color: #a00; font-weight: bold; }
</style>
</head>
<body>
<h1>satlink-sim</h1>
<p id="message"></p>
<section>
<h2>Linha</h2>
<p>Porta: <span id="port"></span> <span id="plugged"></span> <span id="link"></span></p>
<button id="unplug">Desconectar</button><button id="replug">Reconectar</button>
</section>
<section>
<h2>Equipamento</h2>
<table><tbody id="device"></tbody></table>
<p><button id="block">Bloquear</button><button id="unblock">Desbloquear</button></p>
</section>
<section>
<h2>Relógio</h2>
<p>Agora no SAT: <span id="now"></span> (deslocamento <span id="offset"></span> s)</p>
<button id="clock-5m">+5 min</button><button id="clock-31m">+31 min</button><button id="clock-1d">+1 dia</button>
<button id="clock-reset">Hora do sistema</button>
<input id="clock-at" placeholder="AAAA-MM-DD HH:MM:SS" size="20"><button id="clock-set">Acertar</button>
</section>
<section>
<h2>Falha</h2>
<p>Atual: <span id="fault"></span></p>
<select id="fault-name"></select>
ms <input id="fault-ms" type="number" min="0" value="0" size="7">
intervalo <input id="fault-interval" type="number" min="0" value="0" size="7">
próximas <input id="fault-next" type="number" min="0" value="0" size="4">
comando <input id="fault-command" size="24" placeholder="(todos)">
<button id="fault-set">Aplicar</button><button id="fault-clear">Limpar</button>
<table><tbody id="fault-list"></tbody></table>
</section>
<section>
<h2>Estado do equipamento</h2>
<p>Atual: <span id="condition"></span></p>
<select id="condition-name"></select><button id="condition-set">Aplicar</button>
<table><tbody id="condition-list"></tbody></table>
</section>
<section>
<h2>Últimas trocas</h2>
<table><thead><tr><th>hora</th><th>sessão</th><th>comando</th><th>falha</th><th>resposta</th></tr></thead>
<tbody id="exchanges"></tbody></table>
</section>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function show(s) {
  $("port").textContent = s.plugged ? "/dev/" + s.port : "(nenhuma)";
  $("plugged").textContent = s.plugged ? "conectado" : "desconectado";
  $("plugged").className = s.plugged ? "on" : "off";
  $("link").textContent = s.link ? "ligação " + s.link : "";
  const d = s.device, rows = [
    ["ativado", d.activated ? "sim" : "não"], ["bloqueado", d.blocked ? "sim" : "não"], ["estado", d.condition],
    ["aguarda certificado", d.awaiting_certificate ? "sim" : "não"], ["CNPJ", d.cnpj], ["cUF", d.uf],
    ["série", d.serial], ["AC vinculado", d.associated ? "sim" : "não"], ["último nCFe", d.last_number],
    ["vendas", d.sales], ["cancelamentos", d.cancellations], ["linhas de log", d.log_lines],
    ["última venda", d.last_sale ? d.last_sale.key + " (" + d.last_sale.total +
      (d.last_sale.cancelled ? ", cancelada)" : ", cancelável por " + d.last_sale.cancellable_for_s + " s)") : "-"]];
  const body = $("device");
  body.replaceChildren();
  for (const [k, v] of rows) { const tr = document.createElement("tr"); cell(tr, k); cell(tr, String(v)); body.appendChild(tr); }
  $("now").textContent = s.clock.now;
  $("offset").textContent = s.clock.offset;
  const f = s.fault;
  let text = f.name;
  if (f.name !== "none") {
    if (f.delay_ms) text += ", " + f.delay_ms + " ms";
    if (f.interval_ms) text += ", a cada " + f.interval_ms + " ms";
    text += f.next ? ", próximas " + f.next : ", todas";
    if (f.command) text += ", só " + f.command;
  }
  $("fault").textContent = text;
  $("condition").textContent = d.condition;
  // The choices come from the simulator's catalogues, filled once.
  for (const [select, list, items] of [["fault-name", "fault-list", s.faults],
                                       ["condition-name", "condition-list", s.conditions]]) {
    if ($(select).options.length) continue;
    for (const item of items) {
      const o = document.createElement("option");
      o.textContent = item.name;
      $(select).appendChild(o);
      const tr = document.createElement("tr");
      cell(tr, item.name); cell(tr, item.description);
      $(list).appendChild(tr);
    }
  }
  const xs = $("exchanges");
  xs.replaceChildren();
  for (const x of s.exchanges.slice().reverse()) {
    const tr = document.createElement("tr");
    cell(tr, x.at); cell(tr, x.session); cell(tr, x.command); cell(tr, x.fault); cell(tr, x.reply, "reply");
    xs.appendChild(tr);
  }
}
async function call(path, body) {
  try {
    const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                  body: JSON.stringify(body || {}) });
    const j = await r.json();
    if (!r.ok) { $("message").textContent = j.error || ("HTTP " + r.status); return; }
    $("message").textContent = "";
    show(j);
  } catch (e) { $("message").textContent = "sem contato com o simulador: " + e; }
}
async function refresh() {
  try {
    const r = await fetch("/api/state", { cache: "no-store" });
    show(await r.json());
  } catch (e) { $("message").textContent = "sem contato com o simulador: " + e; }
}
$("unplug").onclick = () => call("/api/unplug");
$("replug").onclick = () => call("/api/replug");
$("block").onclick = () => call("/api/block");
$("unblock").onclick = () => call("/api/unblock");
$("clock-5m").onclick = () => call("/api/clock", { add: 300 });
$("clock-31m").onclick = () => call("/api/clock", { add: 31 * 60 });
$("clock-1d").onclick = () => call("/api/clock", { add: 86400 });
$("clock-reset").onclick = () => call("/api/clock", { reset: true });
$("clock-set").onclick = () => call("/api/clock", { at: $("clock-at").value });
$("fault-clear").onclick = () => call("/api/fault/clear");
$("condition-set").onclick = () => call("/api/condition", { state: $("condition-name").value });
$("fault-set").onclick = () => {
  const n = (id) => parseInt($(id).value, 10) || 0;
  const body = { fault: $("fault-name").value, delay_ms: n("fault-ms"), interval_ms: n("fault-interval"),
                 next: n("fault-next") };
  if ($("fault-command").value.trim()) body.command = $("fault-command").value.trim();
  call("/api/fault", body);
};
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)PAGE";

}  // namespace

}  // namespace satsim
