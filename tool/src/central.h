// SPDX-License-Identifier: LGPL-2.1-or-later
// The chain's central record from the tool: the CF-e of any shop for
// `satlink extrato --central`, and a shop's month for `satlink exportar`,
// read with a read-only role.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tool {

class Output;

// The central record's connection: a libpq string without the password,
// and the owner-only file that holds it.
struct CentralArgs {
  std::string conninfo;
  std::string password_file;
};

// A CF-e (sale or cancellation) by its access key, with or without the
// "CFe" in front; for a cancellation `sale` gets the sale it cancels when
// the record has it. BadInput when there is no such document.
std::string central_document(const CentralArgs& c, const std::string& key, std::string* sale);

// satlink exportar: the options and the run.
void args_exportar(CLI::App& sub);
int run_exportar(bool json, Output& out);

}  // namespace tool
