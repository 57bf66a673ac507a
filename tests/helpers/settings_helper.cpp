// SPDX-License-Identifier: LGPL-2.1-or-later
// Loads the library and prints the port and log destination its settings
// ended with ("PORT|LOG_FILE"), for the test of a privileged program.
#include <cstdio>

#include "satlink.h"
#include "utils/log.h"
#include "utils/settings.h"

int main() {
  DLLloadConfig();
  std::printf("%s|%s\n", satlink::settings.port, satlink::log::settings.log_file);
  return 0;
}
