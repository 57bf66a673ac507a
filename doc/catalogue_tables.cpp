// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's manual pages' tables, from the command catalogue: the
// settings' timeout keys with their defaults, and each command's replies.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "page_tables.h"
#include "satlink_catalogue.h"

namespace {

std::string join_rows(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& row : rows) out += (out.empty() ? "" : "\n") + row;
  return out;
}

// Shortest wait first; equal ones in the catalogue's order.
std::string timeouts() {
  std::vector<const satlink_command*> commands;
  for (const satlink_command& c : satlink_commands) commands.push_back(&c);
  std::stable_sort(commands.begin(), commands.end(),
                   [](const auto* a, const auto* b) { return a->default_timeout < b->default_timeout; });
  std::vector<std::string> rows;
  for (const satlink_command* c : commands) {
    const std::string key = std::string(c->timeout_key).substr(std::string_view("TIMEOUT:").size());
    rows.push_back("|  *" + key + "*\n:- " + std::to_string(c->default_timeout));
  }
  return join_rows(rows);
}

// A command's success codes and the fields after mensagemSEFAZ, or what a
// query of a stored reply returns.
std::string replies() {
  static const std::set<std::string_view> common = {"numeroSessao", "EEEEE", "CCCC",
                                                    "mensagem",     "cod",   "mensagemSEFAZ"};
  std::vector<std::string> rows;
  for (const satlink_command& c : satlink_commands) {
    const std::string prefix = c.code_prefix;
    std::string codes = prefix + "000", fields;
    if (c.also_accepted >= 0)
      codes += ", " + prefix + (c.also_accepted < 10 ? "00" : "0") + std::to_string(c.also_accepted);
    switch (c.session_rule) {
      case SATLINK_SESSION_OWN_OR_QUERIED:
        codes = "that reply's";
        fields = "the stored reply of the session asked about, whole";
        break;
      case SATLINK_SESSION_OWN_OR_FISCAL:
        codes = "that reply's";
        fields = "the stored reply of the last sale or cancellation, whole";
        break;
      case SATLINK_SESSION_OWN:
        for (std::size_t i = 0; i < c.reply_field_count; ++i) {
          if (common.count(c.reply_fields[i].name)) continue;
          fields += (fields.empty() ? "*" : ", *") + std::string(c.reply_fields[i].name) + "*";
        }
        if (fields.empty()) fields = "none";
        break;
    }
    rows.push_back("|  *" + std::string(c.function) + "*\n:- " + codes + "\n:- " + fields);
  }
  return join_rows(rows);
}

}  // namespace

int main(int argc, char** argv) {
  return satlink::page_tables::expand(argc, argv, {{"timeouts", timeouts}, {"replies", replies}});
}
