// satlink-sim: a simulated SAT device on a pseudo-terminal.
//
// Prints the port name to put in "sattervo.ini" (DEVICE:PORT, e.g. pts/3) as
// the first line on standard output, then serves until SIGINT or SIGTERM.
// A trace of every request and reply goes to standard error.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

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
  app.add_flag("--quiet", quiet, "no trace on standard error")->group("Line");
  app.add_flag("-v,--verbose", verbose, "trace request and reply texts whole (a sale's XML, every reply field)")
      ->group("Line");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    return bad(what);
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

  // The serving thread inherits this mask, so the signals reach sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!sim.start()) {
    std::fprintf(stderr, "satlink-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", sim.port_name().c_str());
  std::fflush(stdout);
  if (!quiet) trace("satlink-sim pronto em /dev/" + sim.port_name() + " (falha: " +
                    std::string(satsim::fault_name(fault)) + ")");

  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    siginfo_t info{};
    int sig = sigtimedwait(&stop_signals, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sim.hung_up()) {
      const timespec pause{1, 0};
      nanosleep(&pause, nullptr);
      if (!sim.reopen()) {
        std::fprintf(stderr, "satlink-sim: cannot open a new pseudo-terminal\n");
        return 1;
      }
      sim.hang_up_after(hang_after);
      std::printf("%s\n", sim.port_name().c_str());
      std::fflush(stdout);
      if (!quiet) trace("nova linha em /dev/" + sim.port_name());
    }
  }
  sim.stop();
  return 0;
}
