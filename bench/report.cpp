// SPDX-License-Identifier: LGPL-2.1-or-later
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Formats the bench's results as fixed-width text on standard output; only the usage text goes to
// standard error. Times arrive in microseconds and are turned into milliseconds for display, while
// the goals are judged on the unrounded figures. print_goals alters the results it is given: it
// clears ok for a case with no good exchange on one side. print_details skips cases whose ok is
// clear, so it has to run before print_goals, or it would miss just the cases that should make it
// return false.
std::string ms(double us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", us / 1000.0);
  return b;
}

}  // namespace

void print_heading(const std::string& arch, const char* build, const Env& env) {
  // Zeroed first, so that the heading shows a load of 0.00 if getloadavg supplies nothing.
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("satlink bench: %s, %s build, count %d, device satlink-sim on /dev/%s, load %.2f, %ld CPUs\n",
              arch.c_str(), build, env.count, env.port.c_str(), load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "floor: the same frames written and read with the line's pauses (1 ms before each chunk of at\n"
      "most 512 bytes and before each read) by a client that does nothing else; where the reply\n"
      "stops for a while it waits for the rest.\n"
      "Wall times per command; CPU in µs per command (getrusage); RSS in KiB: growth from after the\n"
      "load to after the commands, and what the load took. Threads: commands per second.\n"
      "keep-open 0 has the floor of the exchange on a port held open: its goal gives 1 ms for\n"
      "opening and configuring the port.\n"
      "Settings files are written once, at the start; satlink runs begin when they are %d s old,\n"
      "as a till's is.\n\n",
      kSettingsAgeS);
  std::printf("%-30s %12s %12s %9s %9s %7s %9s %9s %9s %9s\n", "case", "floor med", "satlink med", "p10", "p90",
              "ratio", "CPU µs", "floor CPU", "RSS +KiB", "load KiB");
}

void print_row(const BenchCase& bc, const CaseResult& r) {
  // The ratio is turned round for threads, because a higher rate is better while a higher time is
  // worse. Above 1 thus means satlink is slower in both kinds of row: 200/s for the floor against
  // 160/s gives 1.250. A rate has no percentiles here, hence the dashes.
  if (bc.kind == Kind::Threads) {
    std::printf("%-30s %9.0f/s %9.0f/s %9s %9s %7.3f %9.0f %9.0f %9ld %9ld\n", bc.name, r.floor_rate, r.sat_rate, "-",
                "-", r.sat_rate > 0 ? r.floor_rate / r.sat_rate : 0.0, r.sat_cpu, r.floor_cpu, r.growth_kib,
                r.load_kib);
  } else {
    // Nine characters and " ms" fill the 12 of the heading's two median columns. A floor median of
    // 0 prints a ratio of 0 instead of dividing by it.
    std::printf("%-30s %9s ms %9s ms %9s %9s %7.3f %9.0f %9.0f %9ld %9ld\n", bc.name, ms(r.floor_med).c_str(),
                ms(r.sat_med).c_str(), ms(r.sat_p10).c_str(), ms(r.sat_p90).c_str(),
                r.floor_med > 0 ? r.sat_med / r.floor_med : 0.0, r.sat_cpu, r.floor_cpu, r.growth_kib, r.load_kib);
  }
  // Shows each row as soon as its case is done, even when the output goes to a pipe or a file and
  // is buffered in blocks.
  std::fflush(stdout);
}

void print_unfinished(const BenchCase& bc, const CaseResult& r) {
  std::printf("%-30s did not run to the end%s%s\n", bc.name, r.detail[0] ? ": " : "", r.detail);
}

bool print_details(const CaseResult (&results)[kCaseCount]) {
  bool sound = true;
  std::printf("\nper case: frames on the line (one exchange), commands measured, failures\n");
  for (int c = 0; c < kCaseCount; ++c) {
    const CaseResult& r = results[c];
    // A case that is not ok has no bearing on the returned verdict.
    if (!r.ok) continue;
    std::printf("  %-28s request %8ld B, reply %8ld B; floor %d ok %d failed, satlink %d ok %d failed", kCases[c].name,
                r.request_frame, r.reply_frame, r.floor_n, r.floor_fail, r.sat_n, r.sat_fail);
    if (r.sat_wrong) std::printf(", %d WRONG replies", r.sat_wrong);
    // Replies replaced by another thread's command are reported but, unlike wrong ones, do not
    // make the run unsound.
    if (r.sat_overwritten) std::printf(", %d replies changed by another thread's command", r.sat_overwritten);
    if (r.decoded) std::printf(", decoded %ld B", r.decoded);
    if (r.detail[0]) std::printf("; %s", r.detail);
    std::printf("\n");
    // Failed exchanges are figures (a device under load may pause inside
    // a reply); a wrong reply, or a case with no good exchange on either
    // side, is a fault.
    if (r.sat_wrong || r.floor_n == 0 || r.sat_n == 0) sound = false;
  }
  return sound;
}

void print_goals(CaseResult (&results)[kCaseCount]) {
  auto goal = [](const std::string& what, const std::string& figure, bool met) {
    std::printf("  %-54s %-24s %s\n", what.c_str(), figure.c_str(), met ? "met" : "MISSED");
  };
  // A goal needs figures on both sides.
  for (int c = 0; c < kCaseCount; ++c) {
    CaseResult& r = results[c];
    if (r.ok && (r.floor_n == 0 || r.sat_n == 0)) {
      std::printf("  %-54s no exchange succeeded on one side\n", kCases[c].name);
      // Takes the case out of the goals below, which are each guarded by ok, so the medians they
      // divide by come from at least one good exchange.
      r.ok = 0;
    }
  }
  // The format must hold exactly one floating-point conversion, as v is the only argument passed;
  // text beyond 63 characters is cut.
  auto fmt = [](const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return std::string(b);
  };
  const CaseResult& q1 = results[kQueryKeptOpen];
  const CaseResult& q0 = results[kQueryReopened];
  const CaseResult& st = results[kStatusQuery];
  // This goal compares rates, so the tolerance multiplies satlink's side: 200/s against a floor of
  // 205/s is met, since 200 * 1.05 = 210.
  const CaseResult& th = results[kThreadedQuery];
  std::printf("\ngoals (medians)\n");
  // With a floor median of 10000 us, 10400 us shows 1.040 and is met, and 10600 us is missed.
  if (q1.ok)
    goal("ConsultarSAT keep-open 1 <= 1.05 x floor", fmt("%.3f x floor", q1.sat_med / q1.floor_med),
         q1.sat_med <= 1.05 * q1.floor_med);
  // Medians are in microseconds, so the 1 ms allowance is 1000: a floor of 10000 us lets satlink
  // take up to 11000 us.
  if (q0.ok)
    goal("ConsultarSAT keep-open 0 <= floor + 1 ms", fmt("floor + %.3f ms", (q0.sat_med - q0.floor_med) / 1000.0),
         q0.sat_med <= q0.floor_med + 1000.0);
  // Beside it, what the floor's own client spent on the same exchanges:
  // the kernel's share of the pauses and the line, which no client avoids.
  auto cpu_figure = [&](const CaseResult& r) { return fmt("%.0f us", r.sat_cpu) + fmt(" (floor %.0f)", r.floor_cpu); };
  if (q1.ok) goal("CPU <= 100 us per command: ConsultarSAT", cpu_figure(q1), q1.sat_cpu <= 100);
  if (st.ok) goal("CPU <= 100 us per command: ConsultarStatusOperacional", cpu_figure(st), st.sat_cpu <= 100);
  if (q1.ok)
    goal("RSS after load + " + std::to_string(q1.sat_n) + " ConsultarSAT <= load + 1 MiB",
         fmt("+%.0f KiB", static_cast<double>(q1.growth_kib)), q1.growth_kib <= 1024);
  // Relies on the cases from kFirstSale to kLogs standing next to each other, and on results and
  // kCases sharing one index. A case placed between them is held to this goal too.
  for (int c = kFirstSale; c <= kLogs; ++c) {
    const CaseResult& r = results[c];
    if (r.ok)
      goal(std::string(kCases[c].name) + " <= 1.1 x floor", fmt("%.3f x floor", r.sat_med / r.floor_med),
           r.sat_med <= 1.1 * r.floor_med);
  }
  // Back to back as the floor, within the tolerance of a single command.
  if (th.ok)
    goal("8 threads: the floor's commands per second (1/1.05)",
         fmt("%.3f of the floor's", th.floor_rate > 0 ? th.sat_rate / th.floor_rate : 0.0),
         th.sat_rate * 1.05 >= th.floor_rate);
}

void usage() {
  std::fputs(
      "usage: satlink-bench --sim PATH [--count N] [--arch NAME] [--case TEXT]\n"
      "                    [--sim-option OPT]...\n"
      "  --sim PATH   the satlink-sim executable to play the device\n"
      "  --count N    commands per small case (default 1000); sales, logs and\n"
      "               the threads take fewer in proportion, at least 2 each\n"
      "  --arch NAME  label printed in the heading (default: from the build)\n"
      "  --case TEXT  only the cases whose name contains TEXT (for profiling)\n"
      "  --sim-option OPT  one more option for the simulator (repeatable)\n",
      stderr);
}

}  // namespace bench
