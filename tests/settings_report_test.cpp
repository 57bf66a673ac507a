// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink_settings_report says what a load would make of the settings file:
// which file, whether it takes it and why not, and the values it takes. Each
// case is held against what a load then actually sets.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "satlink.h"
#include "satlink_catalogue.h"
#include "support/scratch.h"
#include "utils/log.h"
#include "utils/settings.h"

using satlink::settings;
using testsupport::ScratchDir;
using testsupport::write_file;

namespace {

struct Report {
  std::vector<std::pair<std::string, std::string>> lines;  // in order
  std::map<std::string, std::string> value;
  std::vector<std::pair<std::string, std::string>> entries;  // entry.KEY=VALUE
};

// Splits at each line's first "=", and undoes the escapes.
Report parse(const char* text) {
  Report r;
  std::string line;
  const auto unescape = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\n') {
      line += *p;
      continue;
    }
    const auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    const std::string key = unescape(line.substr(0, eq)), value = unescape(line.substr(eq + 1));
    r.lines.emplace_back(key, value);
    r.value[key] = value;
    if (key.rfind("entry.", 0) == 0) r.entries.emplace_back(key.substr(6), value);
    line.clear();
  }
  EXPECT_TRUE(line.empty()) << "the last line ends with a line feed";
  return r;
}

Report report() {
  const char* text = satlink_settings_report();
  EXPECT_NE(text, nullptr);
  return parse(text ? text : "");
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The settings a load takes (the settings part of DLLloadConfig).
void load() {
  set_default_conf();
  satlink::choose_settings_file();
  settings.file_found = parse_ini_file(satlink::settings_file(), 0) == -1 ? 0 : 1;
}

// The report's values are what the load set, key by key.
void expect_load_agrees(const Report& r) {
  load();
  EXPECT_EQ(r.value.at("port"), settings.port);
  EXPECT_EQ(r.value.at("keep_open"), std::to_string(settings.keep_open));
  EXPECT_EQ(r.value.at("log_enable"), std::to_string(satlink::log::settings.log_enable));
  EXPECT_EQ(r.value.at("log_level"), std::to_string(satlink::log::settings.log_level));
  EXPECT_EQ(r.value.at("log_file"), satlink::log::settings.log_file);
  for (const satlink_command& c : satlink_commands)
    EXPECT_EQ(r.value.at(c.timeout_key), std::to_string(satlink::timeout_of(c))) << c.timeout_key;
  EXPECT_EQ(settings.file_found, r.value.at("state") == "accepted" ? 1 : 0);
}

class SettingsReport : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("SATLINK_CONFIG"); }
  void TearDown() override { unsetenv("SATLINK_CONFIG"); }
  ScratchDir dir;
};

// The layout: every key, in the documented order, whatever the state.
TEST_F(SettingsReport, KeysComeInOneOrder) {
  std::vector<std::string> expected = {"format", "path", "source",    "variable_ignored", "privileged", "state",
                                       "reason", "port", "keep_open", "log_enable",       "log_level",  "log_file"};
  for (const satlink_command& c : satlink_commands) expected.push_back(c.timeout_key);
  expected.push_back("entries");
  for (const char* file : {"", "[DEVICE]\nPORT = /dev/ttyACM3\n", "[DEVICE\n"}) {
    SCOPED_TRACE(file);
    unlink("sattervo.ini");
    if (*file != '\0') write_file("sattervo.ini", file);
    const Report r = report();
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.lines)
      if (key.rfind("entry.", 0) != 0) keys.push_back(key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(r.value.at("format"), "1");
    EXPECT_EQ(r.value.at("privileged"), "0");
    EXPECT_EQ(r.value.at("variable_ignored"), "0");
  }
}

// No file: the defaults; a good file: its values, timeouts never below the
// catalogue's default, every key listed (known or not) in the file's order.
TEST_F(SettingsReport, NoFileAndAGoodFileGiveTheValuesTheLoadTakes) {
  Report none = report();
  EXPECT_EQ(none.value.at("path"), "sattervo.ini");
  EXPECT_EQ(none.value.at("source"), "current_folder");
  EXPECT_EQ(none.value.at("state"), "missing");
  EXPECT_EQ(none.value.at("reason"), "");
  EXPECT_EQ(none.value.at("port"), "AUTO");
  EXPECT_EQ(none.value.at("log_enable"), "0");
  EXPECT_EQ(none.value.at("log_file"), "stdout");
  EXPECT_EQ(none.value.at("keep_open"), "0") << "before any load, the record's zero";
  EXPECT_EQ(none.value.at("entries"), "0");
  for (const satlink_command& c : satlink_commands)
    EXPECT_EQ(none.value.at(c.timeout_key), std::to_string(c.default_timeout)) << c.timeout_key;
  expect_load_agrees(none);

  const satlink_command& first = satlink_commands[0];
  const satlink_command& last = satlink_commands[SATLINK_COMMAND_COUNT - 1];
  const std::string first_name = std::string(first.timeout_key).substr(8);  // after "TIMEOUT:"
  const std::string last_name = std::string(last.timeout_key).substr(8);
  write_file("sattervo.ini",
             "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\nLOG_FILE = \"diario.log\"\n"
             "[DEVICE]\nPORT = ttyACM7\nKEEP_OPEN = 0\nPROT = errado\n[TIMEOUT]\n" +
                 first_name + " = " + std::to_string(first.default_timeout + 40) + "\n" + last_name + " = 1\n");
  const Report good = report();
  EXPECT_EQ(good.value.at("state"), "accepted");
  EXPECT_EQ(good.value.at("reason"), "");
  EXPECT_EQ(good.value.at("port"), "ttyACM7");
  EXPECT_EQ(good.value.at("keep_open"), "0");
  EXPECT_EQ(good.value.at("log_enable"), "1");
  EXPECT_EQ(good.value.at("log_level"), "2");
  EXPECT_EQ(good.value.at("log_file"), "diario.log");
  EXPECT_EQ(good.value.at(first.timeout_key), std::to_string(first.default_timeout + 40));
  EXPECT_EQ(good.value.at(last.timeout_key), std::to_string(last.default_timeout)) << "never below the default";
  EXPECT_EQ(good.value.at("entries"), "8");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"debug:log_enable", "1"},
      {"debug:log_level", "2"},
      {"debug:log_file", "diario.log"},
      {"device:port", "ttyACM7"},
      {"device:keep_open", "0"},
      {"device:prot", "errado"},
      {"timeout:" + lower(first_name), std::to_string(first.default_timeout + 40)},
      {"timeout:" + lower(last_name), "1"},
  };
  EXPECT_EQ(good.entries, entries);
  expect_load_agrees(good);

  // Without a file after a load with one, the load keeps the level and the
  // keep-open value: so does the report.
  unlink("sattervo.ini");
  const Report after = report();
  EXPECT_EQ(after.value.at("log_level"), "2");
  EXPECT_EQ(after.value.at("keep_open"), "0");
  expect_load_agrees(after);
}

// A file the load refuses, for each of its reasons: the load's own words,
// the defaults, and nothing noted for the load (the report changes nothing).
TEST_F(SettingsReport, ARefusedFileSaysWhyInTheLoadsWords) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"Fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "é um FIFO (pipe nomeado)"},
      {"Directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "é um diretório"},
      {"Device", [](const std::string& p) { symlink("/dev/null", p.c_str()); }, "não é um arquivo comum"},
      {"OverOneMebibyte", [](const std::string& p) { write_file(p, std::string(1024 * 1024 + 1, '\n')); },
       "tem mais de 1 MiB (1048577 bytes)"},
      {"Binary", [](const std::string& p) { write_file(p, std::string("[DEBUG]\n\nA\0B\n", 13)); },
       "tem conteúdo binário (byte nulo na linha 3)"},
      // The parser's buffer: 1022 characters pass, 1023 do not.
      {"LongLine", [](const std::string& p) { write_file(p, "[DEBUG]\n;" + std::string(1022, 'x') + "\n"); },
       "tem uma linha longa demais (linha 2, mais de 1022 caracteres)"},
      {"SyntaxError", [](const std::string& p) { write_file(p, "[DEVICE]\nesta linha não é chave\n"); },
       "foi recusado pelo leitor de INI (iniparser: syntax error in sattervo.ini (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir own;
    c.make("sattervo.ini");
    const Report r = report();
    EXPECT_EQ(r.value.at("state"), "rejected");
    EXPECT_EQ(r.value.at("reason").rfind(c.reason, 0), 0u) << r.value.at("reason");
    EXPECT_EQ(r.value.at("port"), "AUTO");
    EXPECT_EQ(r.value.at("entries"), "0");
    EXPECT_TRUE(r.entries.empty());
    expect_load_agrees(r);
  }
  // The longest line the parser takes is taken.
  write_file("sattervo.ini", "[DEBUG]\n;" + std::string(1021, 'x') + "\n");
  EXPECT_EQ(report().value.at("state"), "accepted");
}

// Out of descriptors: refused with the reason, and the load is not told to
// come again (only a load notes that).
TEST_F(SettingsReport, TheLimitOfOpenFilesIsAReasonAndChangesNothing) {
  write_file("sattervo.ini", "[DEVICE]\nPORT = ttyACM1\n");
  satlink::take_fd_limit();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const int why = errno;
  const char* text = satlink_settings_report();
  const std::string copy = text ? text : "";
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(why, EMFILE);
  const Report r = parse(copy.c_str());
  EXPECT_EQ(r.value.at("state"), "rejected");
  EXPECT_EQ(r.value.at("reason"), "não pode ser aberto (limite de arquivos abertos atingido, EMFILE)");
  EXPECT_FALSE(satlink::take_fd_limit());
  EXPECT_EQ(report().value.at("state"), "accepted");
}

// SATLINK_CONFIG names the file; one too long for a path names none, as at
// a load. Escaped: a line feed in the name.
TEST_F(SettingsReport, SatlinkConfigChoosesTheFile) {
  write_file("sattervo.ini", "[DEVICE]\nPORT = ttyACM1\n");
  const std::string other = dir.file("outro\nnome.ini");
  write_file(other, "[DEVICE]\nPORT = ttyACM2\n");
  setenv("SATLINK_CONFIG", other.c_str(), 1);
  const char* text = satlink_settings_report();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\npath=" + dir.path() + "/outro\\nnome.ini\n"), std::string::npos) << text;
  const Report named = parse(text);
  EXPECT_EQ(named.value.at("path"), other);
  EXPECT_EQ(named.value.at("source"), "SATLINK_CONFIG");
  EXPECT_EQ(named.value.at("port"), "ttyACM2");
  expect_load_agrees(named);

  setenv("SATLINK_CONFIG", "", 1);
  const Report empty = report();
  EXPECT_EQ(empty.value.at("source"), "current_folder");
  EXPECT_EQ(empty.value.at("port"), "ttyACM1");

  setenv("SATLINK_CONFIG", std::string(5000, 'a').c_str(), 1);
  const Report too_long = report();
  EXPECT_EQ(too_long.value.at("path"), "");
  EXPECT_EQ(too_long.value.at("source"), "SATLINK_CONFIG");
  EXPECT_EQ(too_long.value.at("state"), "missing");
  EXPECT_NE(too_long.value.at("reason").find("longo demais"), std::string::npos);
  expect_load_agrees(too_long);
}

// The text is the calling thread's: another thread's report leaves it be.
TEST_F(SettingsReport, EachThreadKeepsItsOwnText) {
  write_file("sattervo.ini", "[DEVICE]\nPORT = ttyACM1\n");
  const char* mine = satlink_settings_report();
  ASSERT_NE(mine, nullptr);
  const std::string before = mine;
  const char* theirs = nullptr;
  std::thread other([&] {
    unlink("sattervo.ini");
    theirs = satlink_settings_report();
    EXPECT_NE(std::string(theirs).find("\nstate=missing\n"), std::string::npos);
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(before, mine);
}

}  // namespace
