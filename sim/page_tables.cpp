// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-sim(1)'s lists, from the simulator's own tables: its faults and
// the rules it checks in a sale or a cancellation.
#include <string>

#include "page_tables.h"
#include "satsim/device.h"
#include "satsim/simulator.h"

namespace {

std::string rules() {
  std::string out;
  for (const auto& r : satsim::rule_catalogue())
    out += (out.empty() ? "" : "\n\n") +
           ("*" + std::string(r.code) + "* " + std::string(r.text) + "\n\t" + std::string(r.when));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return satlink::page_tables::expand(argc, argv, {{"faults", satsim::fault_manual}, {"rules", rules}});
}
