// SPDX-License-Identifier: LGPL-2.1-or-later
// What the bench prints: the heading, a row per case, the per-case details
// and the goals met or missed.
#pragma once

#include <string>

#include "cases.h"

namespace bench {

// The run's heading and the column titles.
void print_heading(const std::string& arch, const char* build, const Env& env);
void print_row(const BenchCase& bc, const CaseResult& r);
// A case that could not finish, and why when it said.
void print_unfinished(const BenchCase& bc, const CaseResult& r);
// The frames, counts and failures of each case that ran. False when a case
// shows a fault: a wrong reply, or no good exchange on one side.
bool print_details(const CaseResult (&results)[kCaseCount]);
// The goals the lean command path is to meet, for the cases that ran with
// figures on both sides.
void print_goals(CaseResult (&results)[kCaseCount]);
void usage();

}  // namespace bench
