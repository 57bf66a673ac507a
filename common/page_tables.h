// SPDX-License-Identifier: LGPL-2.1-or-later
// Manual pages whose tables come from the code's own lists: a page's source
// names a table as @@name@@ (alone on its line for rows, or within a
// sentence), and the build writes the page with each name replaced by the
// text its program makes. A name no table answers stops the build, so a
// page cannot ship with a hole in it.
//
//   PROGRAM SOURCE.scd OUTPUT.scd
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace satlink::page_tables {

using Tables = std::map<std::string, std::function<std::string()>>;

inline int expand(int argc, char** argv, const Tables& tables) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE.scd OUTPUT.scd\n", argc > 0 ? argv[0] : "page_tables");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  std::stringstream read;
  read << in.rdbuf();
  const std::string page = read.str();
  std::string out;
  std::size_t at = 0;
  for (std::size_t open; (open = page.find("@@", at)) != std::string::npos;) {
    const std::size_t close = page.find("@@", open + 2);
    if (close == std::string::npos) break;
    const std::string name = page.substr(open + 2, close - open - 2);
    const auto table = tables.find(name);
    if (table == tables.end()) {
      std::fprintf(stderr, "%s: no table is named @@%s@@\n", argv[1], name.c_str());
      return 1;
    }
    out += page.substr(at, open - at) + table->second();
    at = close + 2;
  }
  out += page.substr(at);
  std::ofstream write(argv[2], std::ios::trunc);
  write << out;
  write.flush();
  if (!write) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace satlink::page_tables
