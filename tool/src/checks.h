// SPDX-License-Identifier: LGPL-2.1-or-later
// `satlink portas` and `satlink diagnostico`: what discovery sees, and why
// a till does not reach its unit.
#pragma once

#include <string>
#include <vector>

#include "run.h"
#include "settings.h"

namespace tool {

// A link of the discovery folder.
struct ByIdLink {
  std::string name;    // e.g. usb-Tervo_orvak-lume_0001-if00
  std::string target;  // as the link reads, e.g. ../../ttyACM0
  std::string node;    // the path it leads to, e.g. /dev/ttyACM0 (empty when dangling)
  bool model = false;  // has the model word: automatic selection takes it
  bool maker = false;  // has the maker word too: the port map lists it
};

struct Discovery {
  bool folder_exists = false;
  std::vector<ByIdLink> links;  // sorted by name, as discovery takes them
  std::string auto_port;        // what AUTO would open (ttyACMn), empty when nothing
  std::string auto_link;        // the link it comes from
};

Discovery discover();

int run_portas(const Options& options, const SettingsFile& settings, Output& out);
int run_diagnostico(const Options& options, const SettingsFile& settings, Output& out);

}  // namespace tool
