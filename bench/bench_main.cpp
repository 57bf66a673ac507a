// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-bench: what a command costs beyond its pauses.
//
// For each case, in one run: the pacing floor of the same exchange (the
// floor client writes the same frames with the line's pauses and reads the
// reply, nothing else), then satlink through its public header. Printed side
// by side: wall time median / p10 / p90, the ratio of the medians, CPU per
// command (getrusage) and resident memory growth from after the load to after
// the commands. Each case runs in a process of its own, so its memory figures
// start from a freshly loaded library.
//
// This file: options, the scratch directory, the simulator, and the run of
// every case. Measurement is in measure.*, the floor and satlink runners in
// runners.*, the cases in cases.*, what is printed in report.*.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cases.h"
#include "report.h"
#include "runners.h"
#include "support/process.h"

#ifndef SATLINK_BENCH_BUILD
#define SATLINK_BENCH_BUILD "unknown"
#endif

using namespace bench;

int main(int argc, char** argv) {
  std::vector<std::string> sim_options;
  std::string sim_path, only, arch = sizeof(void*) == 4 ? "i386" : "x86-64";
  Env env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) {
      sim_path = argv[++i];
    } else if (a == "--count" && i + 1 < argc) {
      env.count = std::atoi(argv[++i]);
    } else if (a == "--arch" && i + 1 < argc) {
      arch = argv[++i];
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--sim-option" && i + 1 < argc) {
      sim_options.push_back(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (sim_path.empty() || env.count < 1) {
    usage();
    return 2;
  }

  // The settings file goes into a scratch directory of the run.
  if (char* full = realpath(sim_path.c_str(), nullptr)) {
    sim_path = full;
    std::free(full);
  }
  char dir[] = "/tmp/satlink-bench.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    std::perror("satlink-bench: scratch directory");
    return 1;
  }

  int status = 0;
  {
    std::vector<std::string> sim_args = {"--activated", std::string("--code=") + kCode, "--quiet"};
    sim_args.insert(sim_args.end(), sim_options.begin(), sim_options.end());
    testsupport::SimProcess sim(sim_path, sim_args);
    if (!sim.ready()) {
      std::fprintf(stderr, "satlink-bench: %s did not start\n", sim_path.c_str());
      status = 1;
    } else {
      env.port = sim.port();
      write_settings_files(env.port);
      print_heading(arch, SATLINK_BENCH_BUILD, env);
      CaseResult results[kCaseCount];
      for (int c = 0; c < kCaseCount; ++c) {
        env.session_base = (c + 1) * 100000;
        if (!only.empty() && std::strstr(kCases[c].name, only.c_str()) == nullptr) continue;
        if (!run_isolated(kCases[c], env, results[c]) || !results[c].ok) {
          print_unfinished(kCases[c], results[c]);
          status = 1;
          continue;
        }
        print_row(kCases[c], results[c]);
      }
      if (!print_details(results)) status = 1;
      print_goals(results);
    }
  }
  for (int keep_open : {0, 1}) unlink(settings_name(keep_open));
  if (chdir("/") == 0) rmdir(dir);
  return status;
}
