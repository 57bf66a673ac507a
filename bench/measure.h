// SPDX-License-Identifier: LGPL-2.1-or-later
// What the bench measures with: the monotonic clock, the process's CPU time
// and resident memory, and the spread of a set of timings.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

int64_t now_us();  // CLOCK_MONOTONIC
double cpu_us();   // user + system time of the process so far (getrusage)
long rss_kib();    // resident memory now (/proc/self/statm)

struct Stats {
  double med = 0, p10 = 0, p90 = 0;
};
// Median and nearest-rank 10th and 90th percentiles; all 0 for no values.
Stats stats(std::vector<double> v);

}  // namespace bench
