// SPDX-License-Identifier: LGPL-2.1-or-later
// The shipped library's dynamic interface: exactly the expected names (the
// catalogue's functions and the others), all unmangled, nothing of the
// internals, and a line of the package's symbols file for each.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "satlink_catalogue.h"

namespace {

// The interface besides the device commands, which are the catalogue's.
const char* const kOthers[] = {
    // library management
    "DLLloadConfig",
    "DLLFree",
    "VersaoLib",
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

const std::set<std::string> kExpected = [] {
  std::set<std::string> names(std::begin(kOthers), std::end(kOthers));
  for (const satlink_command& c : satlink_commands) names.insert(c.function);
  return names;
}();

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

// The version script takes its command functions from the catalogue at build
// time: the list it was given is exactly the catalogue's, in its order.
TEST(ExportedSymbols, BuildTakesEveryCatalogueFunction) {
  const std::vector<std::string> generated = {
#define SATLINK_CATALOGUE_FUNCTION(f) #f,
#include "satlink_catalogue_functions.h"
#undef SATLINK_CATALOGUE_FUNCTION
  };
  std::vector<std::string> catalogue;
  for (const satlink_command& c : satlink_commands) catalogue.push_back(c.function);
  EXPECT_EQ(generated, catalogue) << "src/CMakeLists.txt did not read every row of include/satlink_catalogue.h";
}

// "4.5.0" as {4, 5, 0}, to compare releases.
std::vector<int> version_parts(const std::string& version) {
  std::vector<int> parts;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(std::atoi(part.c_str()));
  return parts;
}

// The package's symbols file, as the build writes it (the catalogue's
// functions and src/satlink.symbols.in): one line " name@Base
// VERSION" per exported name, VERSION the release that first had it (never
// later than this one). A name without its line fails with the line to add.
TEST(ExportedSymbols, SymbolsFileHasALineForEachAndNoOther) {
  std::ifstream in(SATLINK_SYMBOLS_FILE);
  ASSERT_TRUE(in) << "cannot read " << SATLINK_SYMBOLS_FILE;
  std::map<std::string, std::string> listed;  // name -> version
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != ' ') continue;  // the header, comments, fields
    std::istringstream words(line);
    std::string symbol, version;
    words >> symbol >> version;
    const auto at = symbol.find("@Base");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(listed.emplace(symbol.substr(0, at), version).second) << "listed twice: " << line;
  }
  for (const auto& n : kExpected) {
    const auto it = listed.find(n);
    if (it == listed.end()) {
      ADD_FAILURE() << "src/satlink.symbols.in lacks the line \" " << n << "@Base " << SATLINK_VERSION << "\"";
      continue;
    }
    EXPECT_LE(version_parts(it->second), version_parts(SATLINK_VERSION))
        << n << "@Base " << it->second << " is later than this release, " << SATLINK_VERSION;
  }
  for (const auto& [n, version] : listed)
    EXPECT_TRUE(kExpected.count(n)) << "the symbols file lists " << n << ", which is not exported";
}

}  // namespace
