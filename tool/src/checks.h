// SPDX-License-Identifier: LGPL-2.1-or-later
// `satlink portas` and `satlink diagnostico`: what discovery sees, and why
// a till does not reach its unit.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "output.h"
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

// A process other than this one that has a port open.
struct Holder {
  int pid;
  std::string name;
};
// Processes other than this one with the node open, from /proc/*/fd;
// `incomplete` when some could not be looked at.
std::vector<Holder> port_holders(const std::string& node, bool& incomplete);

// Whether a process holds a lock (flock) on the node, as the library does
// while it has the port open: `locked` says so, and the holder is returned
// when /proc/locks names it. The probe's own lock, when it gets one, is
// released at once.
std::optional<Holder> lock_holder(const std::string& node, bool& locked);

// Whether a link of the discovery folder leads to the node.
bool listed_by_id(const std::string& node);

// A terminal device: what the kernel files under the tty class, or a
// pseudo-terminal. Told by the node alone, so that nothing is opened on a
// device that is not one.
bool is_terminal_node(const struct stat& st);

int run_portas(const Options& options, const SettingsFile& settings, Output& out);
int run_diagnostico(const Options& options, const SettingsFile& settings, Output& out);

}  // namespace tool
