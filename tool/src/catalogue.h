// SPDX-License-Identifier: LGPL-2.1-or-later
// The device commands' facts, from the library's catalogue.
#pragma once

#include <cstddef>
#include <string_view>

#include "satlink_catalogue.h"

namespace tool {

// A device command's function, as the catalogue names it; a name the
// catalogue does not hold does not compile (the lookup runs past the table).
consteval const char* device_function(std::string_view name) {
  std::size_t i = 0;
  while (i < SATLINK_COMMAND_COUNT && std::string_view(satlink_commands[i].function) != name) ++i;
  return satlink_commands[i].function;
}

}  // namespace tool
