// SPDX-License-Identifier: LGPL-2.1-or-later
// The cases the bench measures, and how one runs: its exchanges on both
// sides, in a process of its own so that its memory figures start from a
// freshly loaded library.
#pragma once

#include <cstddef>

#include "runners.h"

namespace bench {

enum class Kind { Query, Status, Sale, Logs, Threads };

struct BenchCase {
  const char* name;
  Kind kind;
  int keep_open;
  std::size_t sale_bytes;
  int divisor;  // the case runs count / divisor commands (at least 2)
};

inline constexpr BenchCase kCases[] = {
    {"ConsultarSAT keep-open 1", Kind::Query, 1, 0, 1},
    {"ConsultarSAT keep-open 0", Kind::Query, 0, 0, 1},
    {"ConsultarStatusOperacional", Kind::Status, 1, 0, 1},
    {"EnviarDadosVenda 1 KiB", Kind::Sale, 1, 1024, 5},
    {"EnviarDadosVenda 100 KiB", Kind::Sale, 1, 100 * 1024, 25},
    {"EnviarDadosVenda 1 MiB", Kind::Sale, 1, 1024 * 1024 - 8 * 1024, 100},
    {"ExtrairLogs 1 MiB", Kind::Logs, 1, 0, 100},
    {"8 threads ConsultarSAT", Kind::Threads, 1, 0, 1},
};
inline constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];
// The places in kCases that the goals name.
inline constexpr int kQueryKeptOpen = 0, kQueryReopened = 1, kStatusQuery = 2, kFirstSale = 3, kLogs = 6,
                     kThreadedQuery = 7;

// Plain data: a child process sends it to the parent through a pipe.
struct CaseResult {
  int ok = 0;  // the case ran to the end
  int floor_n = 0, sat_n = 0;
  double floor_med = 0, floor_p10 = 0, floor_p90 = 0;  // µs per exchange
  double sat_med = 0, sat_p10 = 0, sat_p90 = 0;
  double floor_cpu = 0, sat_cpu = 0;    // µs per command
  double floor_rate = 0, sat_rate = 0;  // commands per second, back to back
  long load_kib = 0;                    // resident memory the load took
  long growth_kib = 0;                  // from after the load to after the commands
  int floor_fail = 0, sat_fail = 0, sat_wrong = 0, sat_overwritten = 0;
  long request_frame = 0, reply_frame = 0;  // bytes on the line, one exchange
  long decoded = 0;                         // bytes of the last decoded payload (sale document, log)
  char detail[160] = {};
};

// Runs the case in this process: the floor's half of the exchanges, then
// satlink's, then the floor's other half.
CaseResult run_case(const BenchCase& bc, const Env& env);

// Runs a case in a child process and brings its result back.
bool run_isolated(const BenchCase& bc, const Env& env, CaseResult& out);

}  // namespace bench
