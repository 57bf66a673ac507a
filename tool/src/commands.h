// SPDX-License-Identifier: LGPL-2.1-or-later
// The subcommands as one table: each row names the subcommand, its help and
// example, its arguments, the library function it calls (with the request
// it builds) and how its reply is shown. Adding a subcommand is a row here
// (commands.cpp) and, when the generic runner does not fit, a handler of
// its own in a file of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "device.h"
#include "extrato.h"
#include "output.h"
#include "settings.h"

namespace tool {

// What the subcommands take from the command line.
struct Args {
  std::string file, key, cnpjs, signature, output, cnpj, number;
  int uf = 0;
  int kind = 1;
  bool emergency = false;
  // cancelar --chave: the cancellation built from the key and the AC's facts.
  std::string build_key, ac_cnpj, ac_signature_file;
  bool show_only = false;
  std::string topic;  // help SUBCOMMAND
  std::string text;   // the input document, once read and checked
  std::string fresh;  // trocar-codigo: the new code, once read
  std::string emergency_code;
  std::string current_code;
  ExtratoArgs extrato;  // satlink extrato, venda --imprimir
};

struct Command;

// Everything a handler works with.
struct Context {
  const Options& options;
  const SettingsFile& settings;
  Args& args;
  Output& out;
  const Command& command;
  CLI::App& app;
};

// How a command's reply is shown.
enum class Shows {
  Reply,     // code, message and fields
  Document,  // as Reply, and the CF-e the reply carries saved next to its input
  Fiscal,    // a sale or cancellation: its outcome settled with the device when unknown
};

struct Command {
  const char* name;
  const char* help;
  const char* example;  // shown in its --help
  void (*arguments)(CLI::App& sub, Args& args, Options& options);
  const char* function;  // the library function ("" for the tool's own)
  bool needs_code;
  bool confirm;  // asks on a terminal first (-y skips)
  Shows shows;
  // Checks the inputs before anything else (BadInput), may be null.
  void (*check)(Context& c);
  // The library call and the hub's fields, given the activation code.
  Request (*request)(Context& c, const std::string& code);
  // A handler of its own in place of the generic runner, may be null.
  int (*run)(Context& c);
};

const std::vector<Command>& commands();

// The generic runner: checks, the code, confirmation, the port, the call,
// the reply shown as the row says.
int run_command(Context& c);

// Handlers of their own.
int run_fiscal(Context& c);      // fiscal.cpp: venda, cancelar
int run_logs(Context& c);        // commands.cpp
int run_activation(Context& c);  // commands.cpp

// The code of a command, read as the options say.
std::string activation_code(const Options& o, bool confirm_new = false);

// Saves the CF-e a reply carries into `dir`, named by its access key. When
// it cannot be saved, it goes to standard output (or into the JSON object)
// with a warning; the exit code stays the device's.
void keep_document(Output& out, const std::string& dir, const std::string& function, const Outcome& o);

// The folder a command's document goes to: next to the input, else the
// current one. `must_write`: BadInput when it cannot be written (checked
// before a sale or cancellation is sent).
std::string output_folder(const std::string& input, bool must_write);

}  // namespace tool
