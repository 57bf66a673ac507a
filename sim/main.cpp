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

#include "satsim/simulator.h"

namespace {

const char kUsage[] =
    "usage: satlink-sim [options]\n"
    "\n"
    "A simulated SAT CF-e device on the master side of a pseudo-terminal. The\n"
    "first line on standard output is the port to name in sattervo.ini, for\n"
    "example\n"
    "    [DEVICE]\n"
    "    PORT = pts/3\n"
    "It serves until SIGINT or SIGTERM; every request and reply is traced on\n"
    "standard error.\n"
    "\n"
    "Device state:\n"
    "  --activated            start activated (otherwise AtivarSAT activates it)\n"
    "  --code=CODE            activation code of --activated (default 12345678)\n"
    "  --cnpj=CNPJ            taxpayer CNPJ of --activated (default 61099008000141)\n"
    "  --uf=N                 cUF of --activated (default 35)\n"
    "  --emergency-code=CODE  code for TrocarCodigoDeAtivacao option 2 (default 12345678)\n"
    "  --serial=NNNNNNNNN     serial number of the unit (default 900004019)\n"
    "  --blocked              start blocked by the taxpayer\n"
    "  --require-association  refuse sales (06003) until AssociarAssinatura\n"
    "  --seed=N               seed of the random codes in access keys (default: a\n"
    "                         fresh one per run)\n"
    "\n"
    "Faults, applied to every request:\n"
    "  --fault=NAME           none, delay, silence, other-type, bad-checksum,\n"
    "                         other-session, short-header, long-length, busy,\n"
    "                         hang-up\n"
    "      delay          pause, then the reply\n"
    "      silence        no reply at all\n"
    "      other-type     an ACK-type frame, a pause, then the reply\n"
    "      bad-checksum   the reply with a wrong checksum, a pause, the reply\n"
    "      other-session  the reply for another session number, then the reply\n"
    "      short-header   7 bytes of a header, then silence\n"
    "      long-length    a header declaring 64 bytes more than follow\n"
    "      busy           the command's busy code (xx098)\n"
    "      hang-up        close the pseudo-terminal instead of replying\n"
    "  --delay-ms=N           pause of delay (default 1000); pause after the\n"
    "                         dropped frame of other-type and bad-checksum\n"
    "                         (default 1500, longer than the library's drain)\n"
    "  --hang-up-after=N      close the pseudo-terminal when the Nth request\n"
    "                         arrives instead of answering it (counted anew\n"
    "                         on every new pseudo-terminal)\n"
    "After a hang-up a new pseudo-terminal is opened a second later and its\n"
    "port name printed as a further line on standard output.\n"
    "\n"
    "Line:\n"
    "  --share-exclusive      keep the exclusive mode that the library sets on the\n"
    "                         port from outliving its close, so that an AC without\n"
    "                         root can open the port again (on by itself when the\n"
    "                         simulator runs without root)\n"
    "  --quiet                no trace on standard error\n"
    "  --help                 this text\n";

bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

bool number(const std::string& s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 1000000000) return false;
  out = static_cast<int>(v);
  return true;
}

int bad(const std::string& what) {
  std::fprintf(stderr, "satlink-sim: %s (see --help)\n", what.c_str());
  return 2;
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
  satsim::Fault fault = satsim::Fault::None;
  int delay_ms = 0, hang_after = 0, uf = 35;
  bool activated = false, quiet = false;
  std::string code = "12345678", cnpj = "61099008000141";
  // Without root the library's second open of the port would fail (EBUSY).
  if (geteuid() != 0) sim.set_share_exclusive(true);
  {
    std::lock_guard lock(sim.state_mutex());
    satsim::DeviceState& s = sim.state();
    s.random.seed(std::random_device{}());
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      std::string v;
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (arg == "--activated") {
        activated = true;
      } else if (arg == "--blocked") {
        s.blocked = true;
      } else if (arg == "--require-association") {
        s.require_association = true;
      } else if (arg == "--share-exclusive") {
        sim.set_share_exclusive(true);
      } else if (arg == "--quiet") {
        quiet = true;
      } else if (option(arg, "--code", v)) {
        if (v.empty()) return bad("--code needs a code");
        code = v;
      } else if (option(arg, "--cnpj", v)) {
        if (v.size() != 14 || v.find_first_not_of("0123456789") != std::string::npos)
          return bad("--cnpj needs 14 digits");
        cnpj = v;
      } else if (option(arg, "--uf", v)) {
        if (!number(v, uf)) return bad("--uf needs a number");
      } else if (option(arg, "--emergency-code", v)) {
        s.emergency_code = v;
      } else if (option(arg, "--serial", v)) {
        if (v.size() != 9 || v.find_first_not_of("0123456789") != std::string::npos)
          return bad("--serial needs 9 digits");
        s.serial = v;
      } else if (option(arg, "--seed", v)) {
        int seed = 0;
        if (!number(v, seed)) return bad("--seed needs a number");
        s.random.seed(static_cast<uint32_t>(seed));
      } else if (option(arg, "--fault", v)) {
        auto f = satsim::parse_fault(v);
        if (!f) return bad("unknown fault '" + v + "'");
        fault = *f;
      } else if (option(arg, "--delay-ms", v)) {
        if (!number(v, delay_ms)) return bad("--delay-ms needs a number of milliseconds");
      } else if (option(arg, "--hang-up-after", v)) {
        if (!number(v, hang_after) || hang_after == 0) return bad("--hang-up-after needs a positive number");
      } else {
        return bad("unknown option '" + std::string(arg) + "'");
      }
    }
    if (activated) {
      s.activated = true;
      s.activation_code = code;
      s.cnpj = cnpj;
      s.uf = uf;
    }
  }
  sim.set_request_limit(16);  // nothing here reads them back
  sim.set_fault(fault, delay_ms);
  sim.hang_up_after(hang_after);
  if (!quiet) sim.set_trace(trace);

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
