// SPDX-License-Identifier: LGPL-2.1-or-later
// The command line: global options, one subcommand per row of the table,
// CLI11's labels and messages in Portuguese.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace tool {

// Builds the parser into `app`; the chosen values land in `options` and
// `args`.
void build_cli(CLI::App& app, Options& options, Args& args);

// CLI11's complaint about the command line, in Portuguese.
std::string parse_problem(const CLI::App& app, const CLI::Error& e);

// The version line of -V.
std::string version_text();

}  // namespace tool
