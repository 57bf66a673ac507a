// SPDX-License-Identifier: LGPL-2.1-or-later
// The command line: global options, one subcommand per row of the table,
// CLI11's labels and messages in Portuguese.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "cli_errors.h"
#include "commands.h"

namespace tool {

// Builds the parser into `app`; the chosen values land in `options` and
// `args`.
void build_cli(CLI::App& app, Options& options, Args& args);

// CLI11's complaint about the command line, in Portuguese.
using satlink::cli::parse_problem;

// The version line of -V.
std::string version_text();

}  // namespace tool
