// SPDX-License-Identifier: LGPL-2.1-or-later
// How long a 500-item sale takes to render to ESC/POS and to PDF (goals:
// 20 ms and 200 ms). Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/fixture.h"
#include "satlink_extrato.h"

// Builds one 500-item sale and renders it `runs` times in each of four formats, timing just the
// render call and not the release of its buffer. The timings of a format are sorted to print its
// median, minimum and maximum. A run count from the command line is raised to at least 1; without
// one it is 20. A render that fails prints the library's error text and ends that format's loop.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  fixture::SaleShape shape;
  shape.items = 500;
  const std::string xml = fixture::sale(shape);
  struct Case {
    const char* name;
    int format;
    double goal_ms;
  };
  for (const Case c : {Case{"ESC/POS", SATLINK_EXTRATO_ESCPOS, 20}, Case{"PDF", SATLINK_EXTRATO_PDF, 200},
                       Case{"PNG", SATLINK_EXTRATO_PNG, 0}, Case{"texto", SATLINK_EXTRATO_TEXT, 0}}) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      unsigned char* out = nullptr;
      std::size_t len = 0;
      auto t0 = std::chrono::steady_clock::now();
      int rc = satlink_extrato_render(xml.data(), xml.size(), nullptr, 0, nullptr, c.format, &out, &len);
      auto t1 = std::chrono::steady_clock::now();
      if (rc != SATLINK_EXTRATO_OK) {
        std::printf("%s: falhou: %s\n", c.name, satlink_extrato_last_error());
        break;
      }
      bytes = len;
      satlink_extrato_free(out);
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    std::printf("venda de 500 itens -> %-8s mediana %7.2f ms  mínimo %7.2f ms  máximo %7.2f ms  (%zu bytes, %d vezes)",
                c.name, ms[ms.size() / 2], ms.front(), ms.back(), bytes, runs);
    // A goal of 0 marks a format that has none, so PNG and text print no target.
    if (c.goal_ms > 0) std::printf("  meta %.0f ms", c.goal_ms);
    std::printf("\n");
  }
  return 0;
}
