// SPDX-License-Identifier: LGPL-2.1-or-later
// The extrato of an issued CF-e from the tool: `satlink extrato` and the
// printing of a sale just issued (`satlink venda --imprimir`), through the
// satlink-extrato library.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tool {

class Output;

struct ExtratoArgs {
  std::string file;        // the CF-e or CFeCanc
  std::string formato;     // escpos, pdf, png, texto; empty: escpos to a printer, texto otherwise
  int largura = 80;        // paper, mm
  std::string impressora;  // destination; empty: standard output
  std::string venda;       // a cancellation's sale
  bool sem_venda = false;  // a cancellation's extrato without its sale's QR code
  std::string uf = "SP";
  bool resumido = false;
  bool raster = false;
  bool anonimo = false;
  std::string imprimir;  // venda --imprimir
  // --central CONNINFO --chave KEY: the CF-e from the chain's central record.
  std::string central, central_password_file, chave;
};

// The options of `satlink extrato`.
void add_extrato_options(CLI::App& command, ExtratoArgs& a);
// The options `satlink venda` gains.
void add_venda_print_options(CLI::App& venda, ExtratoArgs& a);

// satlink extrato: 0 printed, 2 bad input (nothing printed), 3 the printer failed.
int run_extrato(const ExtratoArgs& a, bool json, Output& out);

// Before a sale goes: BadInput when --imprimir names a destination that
// cannot take the extrato now (no such device, a folder that cannot be
// written, a host name that does not resolve, a CUPS queue that is missing
// or refuses jobs).
void check_print_destination(const ExtratoArgs& a);
// After the sale was issued: prints its extrato. A failure is shown on
// standard error, also with -q, and in the JSON object, beside the sale's
// outcome: kNotPrinted; kAccepted when it was printed.
int print_issued(const ExtratoArgs& a, const std::string& cfe_xml, Output& out);

// The file of the sale a cancellation cancels (CFe<key>.xml, as venda
// saves it), searched in `folders` in order; empty when none has it.
std::string find_sale(const std::string& key, const std::vector<std::string>& folders);

}  // namespace tool
