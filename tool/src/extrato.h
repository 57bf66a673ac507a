// SPDX-License-Identifier: LGPL-2.1-or-later
// The extrato of an issued CF-e from the tool: `satlink extrato` and the
// printing of a sale just issued (`satlink venda --imprimir`), through the
// satlink-extrato library.
#pragma once

#include <string>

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

// Before a sale goes: BadInput when --imprimir names no destination that
// can be.
void check_print_destination(const ExtratoArgs& a);
// After the sale was issued: prints its extrato. A failure is shown beside
// the sale's outcome and never changes it.
void print_issued(const ExtratoArgs& a, const std::string& cfe_xml, Output& out);

}  // namespace tool
