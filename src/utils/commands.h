// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's view of the command catalogue: a command's facts by its
// exported function (at compile time) or by the request name a context
// carries (at run time).
#pragma once

#include <cstring>
#include <string_view>

#include "satlink_catalogue.h"

namespace satlink {

// The catalogue's entry for an exported function. A name the catalogue
// does not hold does not compile: the lookup runs past the table.
consteval const satlink_command& catalogue_command(std::string_view function) {
  std::size_t i = 0;
  while (i < SATLINK_COMMAND_COUNT && std::string_view(satlink_commands[i].function) != function) ++i;
  return satlink_commands[i];
}

// A command's place in the catalogue, by its exported function (a name the
// catalogue does not hold does not compile) or by its entry.
consteval std::size_t command_index(std::string_view function) {
  return static_cast<std::size_t>(&catalogue_command(function) - satlink_commands);
}
constexpr std::size_t command_index(const satlink_command& command) {
  return static_cast<std::size_t>(&command - satlink_commands);
}

// The entry whose request name is `request`, or nullptr: a context filled
// by an application may name a command the catalogue does not know.
inline const satlink_command* command_by_request(const char* request) {
  for (const satlink_command& c : satlink_commands) {
    if (std::strcmp(c.request, request) == 0) return &c;
  }
  return nullptr;
}

// A reply that carries the detail code CCCC after EEEEE (a sale's, a
// cancellation's).
constexpr bool reply_has_detail_code(const satlink_command& c) {
  for (std::size_t i = 0; i < c.reply_field_count; ++i) {
    if (std::string_view(c.reply_fields[i].name) == "CCCC") return true;
  }
  return false;
}

}  // namespace satlink
