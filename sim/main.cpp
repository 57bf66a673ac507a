// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-sim: a simulated SAT device on a pseudo-terminal.
//
// Prints the port name to put in "sattervo.ini" (DEVICE:PORT, e.g. pts/3) as
// the first line on standard output (and every later one as a further
// line), then serves until SIGINT or SIGTERM. A trace of every request and
// reply goes to standard error. `satlink-sim ctl ...` drives a running
// simulator through its control address.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "satsim/control.h"
#include "satsim/simulator.h"

namespace {

const char kDescription[] =
    "A simulated SAT CF-e device on the master side of a pseudo-terminal. The first line on standard output\n"
    "is the port to name in sattervo.ini, for example\n"
    "    [DEVICE]\n"
    "    PORT = pts/3\n"
    "It serves until SIGINT or SIGTERM; every request and reply is traced on standard error.";

const char kFaults[] =
    "Faults (--fault), applied to every request:\n"
    "  none            the reply at once\n"
    "  delay           a pause of --delay-ms (1000), then the reply\n"
    "  silence         no reply at all\n"
    "  other-type      an ACK-type frame, a pause of --delay-ms (1500), then the reply\n"
    "  bad-checksum    the reply with a wrong checksum, a pause of --delay-ms (1500), the reply\n"
    "  other-session   the reply for another session number, then the reply\n"
    "  short-header    7 bytes of a header, then silence\n"
    "  long-length     a header declaring 64 bytes more than follow\n"
    "  busy            the command's busy code (xx098)\n"
    "  hang-up         close the pseudo-terminal instead of replying\n"
    "  chatter         32 bytes of garbage every --interval-ms (100) for --delay-ms (20000), then the reply\n"
    "  other-sessions  another session's reply every --interval-ms (2000) for --delay-ms (20000), then the reply\n"
    "  split-reply     the reply in four pieces with pauses of --delay-ms (50)\n"
    "  late-reply      the reply after --delay-ms (default: 1 s after the library's default timeout of the\n"
    "                  command, e.g. 4 s for ConsultarSAT)\n"
    "After a hang-up a new pseudo-terminal is opened a second later and its port name printed as a further\n"
    "line on standard output.";

int bad(const std::string& what) {
  std::fprintf(stderr, "satlink-sim: %s (see --help)\n", what.c_str());
  return 2;
}

bool digits(const std::string& v, std::size_t n) {
  return v.size() == n && v.find_first_not_of("0123456789") == std::string::npos;
}

void trace(const std::string& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
               line.c_str());
}

// ---- satlink-sim ctl ---------------------------------------------------------

struct Ctl {
  std::string control;
  std::string fault;
  int next = 0, delay_ms = 0, interval_ms = 0;
  std::string command;
  std::string move, at;
  bool reset = false;
};

// "+90", "-2h", "31m", "1d": seconds.
bool clock_move(const std::string& text, long long& seconds) {
  std::size_t i = 0;
  int sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  std::size_t digits_at = i;
  long long v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000000LL)
    v = v * 10 + (text[i++] - '0');
  if (i == digits_at) return false;
  long long unit = 1;
  if (i < text.size()) {
    switch (text[i++]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return false;
    }
  }
  if (i != text.size()) return false;
  seconds = sign * v * unit;
  return true;
}

std::string summary(const nlohmann::json& s) {
  const auto& f = s["fault"];
  std::string fault = f["name"].get<std::string>();
  if (fault != "none") {
    if (f["next"].get<int>() > 0) fault += ", next " + std::to_string(f["next"].get<int>());
    if (!f["command"].get<std::string>().empty()) fault += ", only " + f["command"].get<std::string>();
  }
  return std::string("port ") + (s["plugged"].get<bool>() ? "/dev/" + s["port"].get<std::string>() : "(unplugged)") +
         "; fault " + fault + "; clock " + s["clock"]["now"].get<std::string>() + " (offset " +
         std::to_string(s["clock"]["offset"].get<long long>()) + " s); " +
         (s["device"]["blocked"].get<bool>() ? "blocked" : "not blocked");
}

// Exit codes: 0 done, 1 refused by the simulator, 2 usage, 3 no simulator.
int run_ctl(const Ctl& c, const std::string& action) {
  int port = 0;
  std::string error;
  if (c.control.empty()) {
    std::fprintf(stderr, "satlink-sim ctl: --control ADDR (or SATLINK_SIM_CONTROL) names the simulator\n");
    return 2;
  }
  if (!satsim::parse_control_address(c.control, port, error) || port == 0) {
    std::fprintf(stderr, "satlink-sim ctl: %s\n", error.empty() ? "port 0 names no simulator" : error.c_str());
    return 2;
  }
  nlohmann::json body = nlohmann::json::object();
  std::string path;
  if (action == "state") {
    path = "/api/state";
  } else if (action == "fault") {
    path = "/api/fault";
    body = {{"fault", c.fault}, {"next", c.next}, {"delay_ms", c.delay_ms}, {"interval_ms", c.interval_ms}};
    if (!c.command.empty()) body["command"] = c.command;
  } else if (action == "clear") {
    path = "/api/fault/clear";
  } else if (action == "clock") {
    path = "/api/clock";
    long long seconds = 0;
    if (c.reset) {
      body = {{"reset", true}};
    } else if (!c.at.empty()) {
      body = {{"at", c.at}};
    } else if (clock_move(c.move, seconds)) {
      body = {{"add", seconds}};
    } else {
      std::fprintf(stderr, "satlink-sim ctl clock: +N or -N seconds (with s, m, h or d), --at TIME or --reset\n");
      return 2;
    }
  } else {
    path = "/api/" + action;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(3);
  client.set_read_timeout(10);
  auto res = path == "/api/state" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  if (!res) {
    std::fprintf(stderr, "satlink-sim ctl: no simulator answers on 127.0.0.1:%d (%s)\n", port,
                 httplib::to_string(res.error()).c_str());
    return 3;
  }
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) {
    std::fprintf(stderr, "satlink-sim ctl: not a simulator on 127.0.0.1:%d (HTTP %d)\n", port, res->status);
    return 3;
  }
  if (res->status != 200) {
    std::fprintf(stderr, "satlink-sim ctl: %s\n", reply.value("error", std::string("refused")).c_str());
    return 1;
  }
  if (action == "state") std::printf("%s\n", reply.dump(2).c_str());
  else std::printf("%s\n", summary(reply).c_str());
  return 0;
}

void add_ctl(CLI::App& app, Ctl& c) {
  CLI::App* ctl = app.add_subcommand("ctl", "drive a running simulator through its control address");
  ctl->add_option("--control", c.control, "control address of the simulator (default: SATLINK_SIM_CONTROL)")
      ->envname("SATLINK_SIM_CONTROL");
  ctl->require_subcommand(1, 1);
  ctl->add_subcommand("state", "print the simulator's state as JSON");
  CLI::App* fault = ctl->add_subcommand("fault", "set a fault (for all requests, the next N, or one command)");
  fault->add_option("name", c.fault, "fault name (see satlink-sim --help)")
      ->required()
      ->check([](const std::string& v) { return satsim::parse_fault(v) ? std::string() : "unknown fault '" + v + "'"; });
  fault->add_option("--next", c.next, "only the next N requests")->check(CLI::Range(0, 1000000000));
  fault->add_option("--command", c.command, "only requests of this command");
  fault->add_option("--delay-ms", c.delay_ms, "the fault's pause or duration in ms")->check(CLI::Range(0, 1000000000));
  fault->add_option("--interval-ms", c.interval_ms, "how often it repeats, in ms")->check(CLI::Range(0, 1000000000));
  ctl->add_subcommand("clear", "clear the fault");
  CLI::App* clock = ctl->add_subcommand("clock", "move the device's clock: +31m, -- -2h, --at TIME, --reset");
  clock->add_option("move", c.move, "+N or -N seconds, or with s, m, h or d (a negative one after --)");
  clock->add_option("--at", c.at, "set it to a local time, \"YYYY-MM-DD HH:MM:SS\"");
  clock->add_flag("--reset", c.reset, "back to the system's clock");
  ctl->add_subcommand("block", "block the device (as BloquearSAT)");
  ctl->add_subcommand("unblock", "unblock the device");
  ctl->add_subcommand("unplug", "close the pseudo-terminal, as if the cable was pulled");
  ctl->add_subcommand("replug", "open a new pseudo-terminal behind the same link");
}

std::mutex g_out_mu;

}  // namespace

int main(int argc, char** argv) {
  satsim::Simulator sim;
  std::string fault_text = "none", code = "12345678", cnpj = "61099008000141", emergency = "12345678",
              serial = "900004019";
  int delay_ms = 0, interval_ms = 0, hang_after = 0, uf = 35;
  long long seed = -1;
  bool activated = false, blocked = false, require_association = false, share = false, quiet = false,
       verbose = false;

  CLI::App app(kDescription, "satlink-sim");
  app.footer(kFaults);
  app.get_formatter()->column_width(28);
  app.add_flag("--activated", activated, "start activated (otherwise AtivarSAT activates it)")->group("Device state");
  app.add_option("--code", code, "activation code of --activated (default 12345678)")
      ->check([](const std::string& v) { return v.empty() ? std::string("needs a code") : std::string(); })
      ->group("Device state");
  app.add_option("--cnpj", cnpj, "taxpayer CNPJ of --activated (default 61099008000141)")
      ->check([](const std::string& v) { return digits(v, 14) ? std::string() : std::string("needs 14 digits"); })
      ->group("Device state");
  app.add_option("--uf", uf, "cUF of --activated (default 35)")->check(CLI::Range(0, 1000000000))->group("Device state");
  app.add_option("--emergency-code", emergency, "code for TrocarCodigoDeAtivacao option 2 (default 12345678)")
      ->group("Device state");
  app.add_option("--serial", serial, "serial number of the unit, 9 digits (default 900004019)")
      ->check([](const std::string& v) { return digits(v, 9) ? std::string() : std::string("needs 9 digits"); })
      ->group("Device state");
  app.add_flag("--blocked", blocked, "start blocked by the taxpayer")->group("Device state");
  app.add_flag("--require-association", require_association, "refuse sales (06003) until AssociarAssinatura")
      ->group("Device state");
  app.add_option("--seed", seed, "seed of the random codes in access keys (default: a fresh one per run)")
      ->check(CLI::Range(0LL, 1000000000LL))
      ->group("Device state");
  app.add_option("--fault", fault_text, "fault applied to every request (list below)")
      ->check([](const std::string& v) {
        return satsim::parse_fault(v) ? std::string() : "unknown fault '" + v + "'";
      })
      ->group("Faults");
  app.add_option("--delay-ms", delay_ms, "the fault's pause or duration in ms (0: its default)")
      ->check(CLI::Range(0, 1000000000))
      ->group("Faults");
  app.add_option("--interval-ms", interval_ms, "how often chatter and other-sessions repeat, in ms (0: default)")
      ->check(CLI::Range(0, 1000000000))
      ->group("Faults");
  app.add_option("--hang-up-after", hang_after,
                 "close the pseudo-terminal when the Nth request arrives instead of answering it (counted anew on "
                 "every new pseudo-terminal)")
      ->check(CLI::Range(1, 1000000000))
      ->group("Faults");
  app.add_flag("--share-exclusive", share,
               "keep the exclusive mode that the library sets on the port from outliving its close, so that an AC "
               "without root can open the port again (on by itself without root)")
      ->group("Line");
  std::string state_path, link_path, ini_path, control, documents;
  app.add_option("--state", state_path,
                 "keep the device's state in this SQLite file (continued on restart; the device options above apply "
                 "only to a new file)")
      ->group("Host");
  app.add_option("--link", link_path, "a symbolic link at PATH to the current pseudo-terminal (removed at exit)")
      ->group("Host");
  app.add_option("--ini", ini_path,
                 "keep the PORT line of this settings file (the AC's sattervo.ini) naming the current "
                 "pseudo-terminal")
      ->group("Host");
  app.add_option("--control", control, "serve the status page and `satlink-sim ctl` on 127.0.0.1:PORT")
      ->group("Host");
  app.add_option("--documents", documents, "write every issued CF-e to DIR/<access key>.xml")->group("Host");
  app.add_flag("--quiet", quiet, "no trace on standard error")->group("Line");
  app.add_flag("-v,--verbose", verbose, "trace request and reply texts whole (a sale's XML, every reply field)")
      ->group("Line");
  Ctl ctl;
  add_ctl(app, ctl);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    return bad(what);
  }
  if (CLI::App* c = app.get_subcommand("ctl"); c->parsed()) {
    for (CLI::App* action : c->get_subcommands()) return run_ctl(ctl, action->get_name());
    return bad("ctl needs an action");
  }
  int control_port = -1;
  if (!control.empty()) {
    std::string error;
    if (!satsim::parse_control_address(control, control_port, error)) return bad(error);
  }
  const satsim::Fault fault = *satsim::parse_fault(fault_text);

  // Without root the library's second open of the port would fail (EBUSY).
  sim.set_share_exclusive(share || geteuid() != 0);
  {
    std::lock_guard lock(sim.state_mutex());
    satsim::DeviceState& s = sim.state();
    s.random.seed(seed >= 0 ? static_cast<uint32_t>(seed) : std::random_device{}());
    s.blocked = blocked;
    s.require_association = require_association;
    s.emergency_code = emergency;
    s.serial = serial;
    if (activated) {
      s.activated = true;
      s.activation_code = code;
      s.cnpj = cnpj;
      s.uf = uf;
    }
  }
  sim.set_request_limit(16);  // nothing here reads them back
  sim.set_fault(fault, delay_ms, interval_ms);
  sim.hang_up_after(hang_after);
  if (!quiet) sim.set_trace(trace);
  sim.set_trace_whole(verbose);

  std::string error;
  if (!state_path.empty() && !sim.use_state_file(state_path, error)) {
    std::fprintf(stderr, "satlink-sim: %s\n", error.c_str());
    return 1;
  }
  if (!documents.empty() && !sim.set_documents_dir(documents, error)) {
    std::fprintf(stderr, "satlink-sim: --documents: %s\n", error.c_str());
    return 1;
  }
  if (!link_path.empty() && !sim.set_link(link_path, error)) {
    std::fprintf(stderr, "satlink-sim: --link: %s\n", error.c_str());
    return 1;
  }
  // Every new line: its name on standard output, in the settings file.
  bool ini_ok = true;
  sim.on_line([&](const std::string& port) {
    // The settings first: whoever reads the name finds them up to date.
    std::lock_guard lock(g_out_mu);
    std::string why;
    if (!ini_path.empty() && !satsim::write_ini_port(ini_path, port, why)) {
      std::fprintf(stderr, "satlink-sim: --ini: %s\n", why.c_str());
      ini_ok = false;
    }
    std::printf("%s\n", port.c_str());
    std::fflush(stdout);
  });

  // The serving threads inherit this mask, so the signals reach sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!sim.start()) {
    std::fprintf(stderr, "satlink-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  if (!ini_ok) {
    sim.stop();
    return 1;
  }
  satsim::ControlServer server(sim);
  if (control_port >= 0) {
    if (!server.start(control_port, error)) {
      std::fprintf(stderr, "satlink-sim: --control: %s\n", error.c_str());
      sim.stop();
      return 1;
    }
    if (!quiet) trace("controle em http://127.0.0.1:" + std::to_string(server.port()) + "/");
  }
  if (!quiet) trace("satlink-sim pronto em /dev/" + sim.port_name() + " (falha: " +
                    std::string(satsim::fault_name(fault)) + ")");

  const timespec tick{0, 100 * 1000 * 1000};
  int status = 0;
  for (;;) {
    siginfo_t info{};
    int sig = sigtimedwait(&stop_signals, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sim.hung_up()) {
      const timespec pause{1, 0};
      nanosleep(&pause, nullptr);
      if (!sim.reopen()) {
        std::fprintf(stderr, "satlink-sim: cannot open a new pseudo-terminal\n");
        status = 1;
        break;
      }
      sim.hang_up_after(hang_after);
      if (!quiet) trace("nova linha em /dev/" + sim.port_name());
    }
  }
  server.stop();
  sim.stop();
  return status;
}
