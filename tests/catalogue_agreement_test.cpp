// SPDX-License-Identifier: LGPL-2.1-or-later
// The command catalogue (include/satlink_catalogue.h) against every other
// holder of the same facts: the library's commands and settings, the link's
// choice of reply, the tool's timeout table, and the simulator, which keeps
// its own device facts as an independent peer. A copy that drifts fails here.
#include <gtest/gtest.h>
#include <satlink_catalogue.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commusb/context.h"
#include "satlink.h"
#include "satsim/simulator.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "utils/settings.h"

#include "tool/src/settings.h"

using namespace satlink;
using satsim::Step;
using testsupport::Rig;

namespace {

std::span<const satlink_command> commands() { return satlink_commands; }

std::string prefix(const satlink_command& c) { return c.code_prefix; }

bool has_field(const satlink_command& c, std::string_view name) {
  for (std::size_t i = 0; i < c.reply_field_count; ++i)
    if (c.reply_fields[i].name == name) return true;
  return false;
}

std::string text(const satsim::Bytes& b) { return std::string(b.begin(), b.end()); }

std::size_t field_count(std::string_view s) {
  return 1 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '|'));
}

TEST(CatalogueAgreement, EntriesAreWellFormedAndDistinct) {
  std::set<std::string> names, prefixes;
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    EXPECT_TRUE(names.insert(c.function).second);
    if (std::string_view(c.request) != c.function) {
      EXPECT_TRUE(names.insert(c.request).second);
    }
    const std::string p = prefix(c);
    EXPECT_TRUE(p.size() == 2 && isdigit(p[0]) && isdigit(p[1])) << p;
    EXPECT_TRUE(prefixes.insert(p).second) << p;
    EXPECT_EQ(c.timeout_key, "TIMEOUT:" + std::string(c.function));
    EXPECT_GT(c.default_timeout, 0);
    EXPECT_EQ(c.argument_count == 0, c.arguments == nullptr);
    ASSERT_GE(c.reply_field_count, 5u);
    EXPECT_STREQ(c.reply_fields[0].name, "numeroSessao");
    EXPECT_STREQ(c.reply_fields[1].name, "EEEEE");
    for (std::size_t i = 0; i < c.reply_field_count; ++i) EXPECT_NE(c.reply_fields[i].label[0], '\0');
  }
}

// ---- The library --------------------------------------------------------

// A plain value for each argument a command takes: 999 for an int (the
// session ConsultarNumeroSessao asks about), a short text for the others.
template <class T>
T plain();
template <>
int plain<int>() {
  return 999;
}
template <>
const char* plain<const char*>() {
  return "<x/>";
}
template <class... Args>
std::function<char*()> call_of(char* (*function)(int, Args...)) {
  return [function] { return function(77, plain<Args>()...); };
}

// Each exported command, called with session 77 and plain arguments, by the
// build's list of the catalogue's functions.
const std::map<std::string, std::function<char*()>>& calls() {
  static const std::map<std::string, std::function<char*()>> table = {
#define SATLINK_CATALOGUE_FUNCTION(f) {#f, call_of(&f)},
#include "satlink_catalogue_functions.h"
#undef SATLINK_CATALOGUE_FUNCTION
  };
  return table;
}

// The name sent, the default timeout, the number of request fields, and
// which reply the link takes: a reply of another session (999, with a
// sale's code) comes before the command's own refusal.
TEST(CatalogueAgreement, LibrarySendsTheNameWaitsTheTimeoutAndTakesTheReplyItSays) {
  ASSERT_EQ(calls().size(), SATLINK_COMMAND_COUNT);
  Rig rig;
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    const auto call = calls().find(c.function);
    ASSERT_NE(call, calls().end()) << "no call for this command";
    const std::string other = "000999|06000|0000|outra sessão||";
    const std::string own = "000077|" + prefix(c) + "099|recusado||";
    rig.sim().clear_requests();
    rig.sim().script({Step::text(other), Step::text(own)});
    const char* reply = call->second();
    ASSERT_NE(reply, nullptr);
    // Session 999 is the one ConsultarNumeroSessao asks about.
    EXPECT_EQ(reply, c.session_rule == SATLINK_SESSION_OWN ? own : other);
    EXPECT_STREQ(command_context.command, c.request);
    EXPECT_EQ(command_context.timeout, c.default_timeout);

    const auto requests = rig.sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string sent = text(requests[0].payload);
    const std::string head = "000077|" + std::string(c.request);
    EXPECT_EQ(sent.substr(0, head.size() + 1), head + (c.argument_count ? "|" : ""));
    if (std::string_view(c.function) != "EnviarDadosVenda") {  // its sale travels compressed
      EXPECT_EQ(field_count(sent), 2 + c.argument_count) << sent;
    }
  }
}

// Defaults, keys and the floor: without a file every timeout is the
// catalogue's default; each key of the catalogue sets its own field; a value
// below the default gives the default.
TEST(CatalogueAgreement, LibrarySettingsTakeEveryTimeoutDefaultAndKeyFromIt) {
  ASSERT_EQ(std::size(settings.timeouts), SATLINK_COMMAND_COUNT);
  settings = SettingsRecord{};
  set_default_conf();
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(timeout_of(c), c.default_timeout);
  }

  testsupport::ScratchDir dir;
  for (const bool lower : {false, true}) {
    SCOPED_TRACE(lower ? "below the defaults" : "above the defaults");
    std::string ini = "[TIMEOUT]\n";
    int i = 0;
    // Each value distinct, so a key that sets another command's field shows.
    for (const auto& c : commands()) {
      const std::string key = std::string(c.timeout_key).substr(std::string("TIMEOUT:").size());
      ini += key + " = " + std::to_string(lower ? 1 : c.default_timeout + 100 + i++) + "\n";
    }
    testsupport::write_file(dir.file("t.ini"), ini);
    ASSERT_EQ(parse_ini_file(dir.file("t.ini").c_str(), 0), 0);
    i = 0;
    for (const auto& c : commands()) {
      SCOPED_TRACE(c.function);
      EXPECT_EQ(timeout_of(c), lower ? c.default_timeout : c.default_timeout + 100 + i++);
    }
  }
}

// A manual page as the build wrote it, its tables filled in.
std::string page(const std::string& relative) {
  std::ifstream in(std::string(SATLINK_PAGES_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The settings' manual lists each key with its default.
TEST(CatalogueAgreement, SettingsManualListsEveryTimeoutKeyWithItsDefault) {
  const std::string man = page("doc/sattervo.ini.5.scd");
  ASSERT_FALSE(man.empty());
  for (const auto& c : commands()) {
    const std::string key = std::string(c.timeout_key).substr(std::string("TIMEOUT:").size());
    const std::string row = "|  *" + key + "*\n:- " + std::to_string(c.default_timeout) + "\n";
    EXPECT_NE(man.find(row), std::string::npos) << "sattervo.ini(5) lacks the row (TIMEOUT table):\n" << row;
  }
}

// satlink(7)'s replies table: a row per catalogue command, with its success
// code and the fields its own replies add, and no row of another name.
TEST(CatalogueAgreement, LibraryManualListsEveryCommandsReply) {
  const std::string man = page("doc/satlink.7.scd");
  const auto start = man.find("[[ *command*");
  ASSERT_NE(start, std::string::npos) << "satlink(7) has no reply table";
  std::map<std::string, std::string> rows;  // function -> the row's cells
  std::istringstream table(man.substr(start, man.find("\n\n", start) - start + 1));
  std::string function;
  for (std::string line; std::getline(table, line);) {
    if (line.rfind("|  *", 0) == 0) {
      function = line.substr(4, line.size() - 5);
      EXPECT_TRUE(rows.emplace(function, "").second) << "two rows for " << function;
    } else if (line.rfind(":- ", 0) == 0 && !function.empty()) {
      rows[function] += line.substr(3) + "\n";
    }
  }
  static const std::set<std::string_view> common = {"numeroSessao", "EEEEE", "CCCC",
                                                    "mensagem",     "cod",   "mensagemSEFAZ"};
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    const auto row = rows.find(c.function);
    ASSERT_NE(row, rows.end()) << "satlink(7) has no reply row";
    if (c.session_rule != SATLINK_SESSION_OWN) {
      EXPECT_NE(row->second.find("the stored reply"), std::string::npos) << row->second;
      continue;
    }
    EXPECT_EQ(row->second.rfind(prefix(c) + "000", 0), 0u) << row->second;
    for (std::size_t i = 0; i < c.reply_field_count; ++i) {
      const std::string field = std::string("*") + c.reply_fields[i].name + "*";
      EXPECT_EQ(row->second.find(field) != std::string::npos, !common.count(c.reply_fields[i].name))
          << field << " in " << row->second;
    }
  }
  for (const auto& [name, cells] : rows)
    EXPECT_TRUE(std::any_of(commands().begin(), commands().end(), [&](const auto& c) { return name == c.function; }))
        << "satlink(7) has a reply row for " << name << ", no catalogue command";
}

// ---- The tool -----------------------------------------------------------

TEST(CatalogueAgreement, ToolShowsTheSameTimeoutKeysAndDefaults) {
  std::map<std::string, int> tool, catalogue;
  for (const auto& [name, seconds] : tool::timeout_defaults()) EXPECT_TRUE(tool.emplace(name, seconds).second) << name;
  for (const auto& c : commands())
    catalogue.emplace(std::string(c.timeout_key).substr(std::string("TIMEOUT:").size()), c.default_timeout);
  EXPECT_EQ(tool, catalogue);
}

// ---- The simulator --------------------------------------------------------
// The simulator keeps its device facts apart, as a real unit would: these
// are read through its public interface only.

satsim::Request request(const std::string& command, std::size_t fields) {
  satsim::Request r;
  r.fields = {"000077", command};
  while (r.fields.size() < fields) r.fields.push_back("1");
  return r;
}

TEST(CatalogueAgreement, SimulatorCodesAndLayoutHeadsAreTheCatalogues) {
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    // The busy reply: the command's prefix, and CCCC where its layout has it.
    const std::string busy = satsim::busy_reply(request(c.request, 2));
    const std::string head = "000077|" + prefix(c) + "098|";
    EXPECT_EQ(busy.substr(0, head.size()), head) << busy;
    EXPECT_EQ(busy.compare(head.size(), 5, "0000|") == 0, has_field(c, "CCCC")) << busy;
  }
}

// A request one field short of the catalogue's arguments is refused as
// incomplete (xx099); one with them all is taken. A sale's document travels
// compressed beside the fields, so it counts one field less.
TEST(CatalogueAgreement, SimulatorWantsTheCataloguesArguments) {
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    const bool sale = std::string_view(c.request) == "EnviarDadosVenda";
    const std::size_t fields = 2 + c.argument_count - (sale ? 1 : 0);
    const std::string incomplete = "000077|" + prefix(c) + "099|";
    if (fields > 2) {
      satsim::DeviceState state;
      const auto short_reply = satsim::answer(state, request(c.request, fields - 1)).text;
      EXPECT_EQ(short_reply.substr(0, incomplete.size()), incomplete) << short_reply;
    }
    satsim::DeviceState state;
    const auto reply = satsim::answer(state, request(c.request, fields)).text;
    EXPECT_EQ(reply.substr(0, 10), "000077|" + prefix(c) + "0") << reply;
    EXPECT_EQ(reply.find("parâmetros incompletos"), std::string::npos) << reply;
  }
}

// What a unit that is active and knows the code answers, where it says done
// (xx000), has the catalogue's reply fields. Refusals may have fewer.
TEST(CatalogueAgreement, SimulatorRepliesHaveTheCataloguesFields) {
  std::set<std::string> checked;
  for (const auto& c : commands()) {
    if (c.session_rule != SATLINK_SESSION_OWN) continue;  // they return another command's reply
    SCOPED_TRACE(c.function);
    satsim::DeviceState state;
    state.activated = true;
    state.activation_code = "12345678";
    state.blocked = std::string_view(c.function) == "DesbloquearSAT";
    satsim::Request r = request(c.request, 2);
    for (std::size_t i = 0; i < c.argument_count; ++i) {
      switch (c.arguments[i].kind) {
        case SATLINK_ARG_CODE:
          r.fields.push_back("12345678");
          break;
        case SATLINK_ARG_INT:
          r.fields.push_back("1");
          break;
        case SATLINK_ARG_TEXT:
        case SATLINK_ARG_XML:
          r.fields.push_back("x");
          break;
      }
    }
    const std::string reply = satsim::answer(state, r).text;
    if (reply.compare(7, 5, prefix(c) + "000") != 0) continue;
    checked.insert(c.function);
    EXPECT_EQ(field_count(reply), c.reply_field_count) << reply.substr(0, 200);
  }
  // Those whose layouts are their own, at least, were answered as done.
  for (const char* name :
       {"ConsultarSAT", "ConsultarStatusOperacional", "ExtrairLogs", "BloquearSAT", "DesbloquearSAT"})
    EXPECT_TRUE(checked.count(name)) << name << " was not answered as done";
}

// A free text or XML document last may hold "|": the simulator keeps it one
// field. Codes and numbers never do.
TEST(CatalogueAgreement, SimulatorKeepsALastTextArgumentWhole) {
  for (const auto& c : commands()) {
    if (c.argument_count == 0 || std::string_view(c.request) == "EnviarDadosVenda") continue;
    SCOPED_TRACE(c.function);
    std::string payload = "000077|" + std::string(c.request);
    for (std::size_t i = 0; i + 1 < c.argument_count; ++i) payload += "|1";
    payload += "|a|b";
    const auto r = satsim::parse_request(satsim::request_frame(payload, 0));
    const auto last = c.arguments[c.argument_count - 1].kind;
    const bool whole = last == SATLINK_ARG_TEXT || last == SATLINK_ARG_XML;
    EXPECT_EQ(r.fields.size(), 2 + c.argument_count + (whole ? 0 : 1));
    EXPECT_EQ(r.fields.back(), whole ? "a|b" : "b");
  }
}

// A late reply comes a second after the library's default timeout, which
// the simulator keeps in a table of its own.
TEST(CatalogueAgreement, SimulatorLateReplyFollowsTheDefaultTimeouts) {
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.function);
    const auto script = satsim::fault_script(satsim::Fault::LateReply, request(c.request, 2), "reply");
    ASSERT_FALSE(script.empty());
    ASSERT_EQ(script[0].kind, Step::Kind::Pause);
    EXPECT_EQ(script[0].ms, c.default_timeout * 1000 + 1000);
  }
}

// The simulator's own copy of the library's default timeouts has every
// command of the catalogue and of the simulator's model: a command missing
// from it has no late reply by default.
TEST(CatalogueAgreement, SimulatorKeepsTheLibraryTimeoutOfEveryCommand) {
  for (const auto& c : commands()) {
    EXPECT_EQ(satsim::library_timeout_s(c.request), c.default_timeout)
        << "sim/src/faults.cpp, kLibraryTimeouts wants {\"" << c.request << "\", " << c.default_timeout << "},";
  }
  for (const auto name : satsim::command_names())
    EXPECT_TRUE(satsim::library_timeout_s(name)) << "sim/src/faults.cpp, kLibraryTimeouts has no " << name;
  EXPECT_FALSE(satsim::library_timeout_s("ComandoQueNaoExiste"));
}

}  // namespace
