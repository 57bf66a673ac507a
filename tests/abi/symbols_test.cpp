// SPDX-License-Identifier: LGPL-2.1-or-later
// The shipped library's dynamic interface: exactly the expected names, all
// unmangled, and nothing of the internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

const std::set<std::string> kExpected = {
    // library management
    "DLLloadConfig",
    "DLLFree",
    "VersaoLib",
    // SAT commands
    "ConsultarSAT",
    "AtivarSAT",
    "TesteFimAFim",
    "ConsultarStatusOperacional",
    "ConfigurarInterfaceDeRede",
    "ConsultarNumeroSessao",
    "AssociarAssinatura",
    "AtualizarSoftwareSAT",
    "BloquearSAT",
    "DesbloquearSAT",
    "TrocarCodigoDeAtivacao",
    "ComunicarCertificadoICPBRASIL",
    "EnviarDadosVenda",
    "CancelarUltimaVenda",
    "ExtrairLogs",
    "ConsultarUltimaSessaoFiscal",
    // decoded payloads
    "Base64ToAscii",
    "lastbase64EncData",
    // port selection
    "GetMapaPortasSAT",
    "GetPortaSAT",
    "SetPortaSAT",
    "CloseSerial",
    // session numbers
    "GeraNumeroSessao",
    // cause of a failed command
    "satlink_last_error",
    "satlink_settings_report",
    // device link
    "sendto_serial",
    "set_comm",
    "init_comm",
    "find_comm",
    "close_comm",
    "purge_comm",
    "list_comm",
    "encode",
    "decode_header",
    "decode_payload",
    // serial line
    "open_serial",
    "read_serial_block",
    "write_serial_block",
    "recv_bus",
    "purge_serial",
    "close_serial",
    "find_serial",
    "list_serial",
    // settings and log
    "logger",
    "GetTimeStamp",
    "_get_proc_time",
    "parse_ini_file",
    "set_default_conf",
    "reload_ini_file",
    // base64
    "decode_base64",
    "isbase64",
    "value",
};

// Defined dynamic symbols of the library, as the linker sees them.
std::set<std::string> exported_symbols() {
  std::set<std::string> names;
  const std::string cmd = std::string("nm -D --defined-only --format=posix '") + SATLINK_SO + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    std::string name = l.substr(0, l.find(' '));
    // nm marks versioned names with "@"; the library has no version nodes.
    names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(ExportedSymbols, AreExactlyTheExpectedNames) {
  const auto names = exported_symbols();
  ASSERT_FALSE(names.empty()) << "nm found no dynamic symbols in " << SATLINK_SO;
  for (const auto& n : kExpected) EXPECT_TRUE(names.count(n)) << "not exported: " << n;
  for (const auto& n : names) {
    EXPECT_TRUE(kExpected.count(n)) << "exported but not part of the interface: " << n;
    EXPECT_NE(n.rfind("_Z", 0), 0u) << "mangled C++ name exported: " << n;
  }
}

TEST(ExportedSymbols, ResolveAtRunTimeAndPrivatesDoNot) {
  void* lib = dlopen(SATLINK_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& n : kExpected) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
  for (const char* n : {"send_data", "recv_data", "can_open", "mutex", "buffer", "config", "command_mutex",
                        "command_context", "settings", "rx_frame", "comm_config"})
    EXPECT_EQ(dlsym(lib, n), nullptr) << "private routine visible: " << n;
  using Version = char* (*)();
  auto version = reinterpret_cast<Version>(dlsym(lib, "VersaoLib"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "TERVO LIB SAT Versão: 4.4.0 gerada em 28/11/2017");
  dlclose(lib);
}

}  // namespace
