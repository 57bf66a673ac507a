// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes a test document to standard output: make_fixture sale [ITEMS] | cancel
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.h"

int main(int argc, char** argv) {
  fixture::SaleShape s;
  if (argc > 2) s.items = std::atoi(argv[2]);
  const bool cancel = argc > 1 && std::strcmp(argv[1], "cancel") == 0;
  const std::string xml = cancel ? fixture::cancellation(s) : fixture::sale(s);
  std::fwrite(xml.data(), 1, xml.size(), stdout);
  return 0;
}
