// SPDX-License-Identifier: LGPL-2.1-or-later
#include "settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "satlink.h"
#include "satlink_catalogue.h"
#include "system_error.h"

namespace tool {
namespace {

// The parser's complaint as the library passes it on, "iniparser: syntax
// error in F (N): -> TEXT", reads "erro de sintaxe na linha N: TEXT".
std::string in_portuguese(std::string text) {
  // Text that does not have the expected shape is returned unchanged at each step, so no message
  // is lost. "iniparser: syntax error in /etc/x.ini (12): -> abc" becomes "erro de sintaxe na
  // linha 12: abc".
  const std::string marker = "iniparser: syntax error in ";
  const auto at = text.find(marker);
  if (at == std::string::npos) return text;
  const auto close = text.find("): -> ", at);
  if (close == std::string::npos) return text;
  // Searching backwards from the closing mark finds the line number's own parenthesis even when
  // the file path contains " (".
  const auto open = text.rfind(" (", close);
  if (open == std::string::npos || open < at) return text;
  // 6 is the length of "): -> ".
  std::string rest = text.substr(close + 6);
  // The library wraps the parser's words in "(...)".
  std::string tail;
  if (!rest.empty() && rest.back() == ')') {
    rest.pop_back();
    tail = ")";
  }
  return text.substr(0, at) + "erro de sintaxe na linha " + text.substr(open + 2, close - open - 2) + ": " + rest +
         tail;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A report line's key or value: "\\", "\n" and "\r" stand for themselves.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    // Stepping past the escaped character keeps it from being read again: two backslashes and an
    // "n" give one backslash and an "n", not a line break.
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// An absent key and a value that is not a number both give 0.
int number(const std::map<std::string, std::string>& value, const std::string& key) {
  const auto it = value.find(key);
  return it == value.end() ? 0 : std::atoi(it->second.c_str());
}

}  // namespace

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const std::vector<std::pair<std::string, int>>& timeout_defaults() {
  // The catalogue's keys read "TIMEOUT:<function>"; the tool shows the part
  // after the section.
  static const std::vector<std::pair<std::string, int>> list = [] {
    std::vector<std::pair<std::string, int>> l;
    for (const satlink_command& c : satlink_commands) {
      const std::string key = c.timeout_key;
      // A key without a colon is kept whole, since npos + 1 wraps to 0.
      l.emplace_back(key.substr(key.find(':') + 1), c.default_timeout);
    }
    return l;
  }();
  return list;
}

// The catalogue's keys are lowered before the comparison but those in entries are not, so this
// relies on the report giving entry keys in lower case.
std::vector<std::string> SettingsFile::unknown_keys() const {
  std::vector<std::string> known = {"debug:log_enable", "debug:log_level", "debug:log_file", "device:port",
                                    "device:keep_open"};
  for (const satlink_command& c : satlink_commands) known.push_back(lower(c.timeout_key));
  std::vector<std::string> unknown;
  for (const auto& [key, value] : entries)
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  return unknown;
}

SettingsFile read_settings() {
  // The library itself judges the file, as its next load would.
  SettingsFile s;
  const char* text = satlink_settings_report();
  // Without a report the file counts as existing but not loaded, which makes main warn, and every
  // timeout takes the catalogue's default.
  if (text == nullptr) {
    s.exists = true;
    s.error = s.rejected = "a biblioteca não pôde dizer o que faria com ele (memória esgotada)";
    for (const auto& [command, seconds] : timeout_defaults()) s.timeouts.push_back({command, seconds, seconds});
    return s;
  }
  std::map<std::string, std::string> value;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so a value may contain more of them. Line breaks inside a value
    // arrive escaped and do not split the line.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = unescape(line.substr(0, eq)), val = unescape(line.substr(eq + 1));
    // Entries from the file itself go into a list, which keeps their order and any repeats; the
    // other keys are the library's conclusions and are looked up by name below. 6 is the length of
    // "entry.".
    if (key.rfind("entry.", 0) == 0) {
      s.entries.emplace_back(key.substr(6), val);
    } else {
      value[key] = val;
    }
  }
  s.path = value["path"];
  s.from_variable = value["source"] == kSettingsVariable;
  s.variable_ignored = value["variable_ignored"] == "1";
  // The reference survives the later value[...] lookups, because inserting into a std::map does
  // not move its elements.
  const std::string& state = value["state"];
  s.exists = state != "missing";
  s.loaded = state == "accepted";
  s.reason = in_portuguese(value["reason"]);
  if (state == "rejected") s.error = s.rejected = s.reason;
  s.log_enable = number(value, "log_enable") != 0;
  s.log_level = number(value, "log_level");
  s.log_file = value["log_file"];
  s.port = value["port"];
  s.keep_open = number(value, "keep_open") != 0;
  for (const satlink_command& c : satlink_commands) {
    const std::string key = c.timeout_key;
    // Looked up by the full catalogue key, section included; a function the report does not
    // mention takes its default.
    const auto it = value.find(key);
    const int seconds = it == value.end() ? c.default_timeout : std::atoi(it->second.c_str());
    s.timeouts.push_back({key.substr(key.find(':') + 1), seconds, c.default_timeout});
  }
  return s;
}

// path_ is set only once the file has been created, so nothing is removed otherwise. The object
// must live until the library has read the file.
PrivateSettings::~PrivateSettings() {
  if (!path_.empty()) unlink(path_.c_str());
}

// Writes a temporary INI file made of the user's accepted settings followed by the overrides. The
// object remembers a single path, so call this once per object.
bool PrivateSettings::write(const SettingsFile& base,
                            const std::map<std::string, std::map<std::string, std::string>>& overrides,
                            std::string& error) {
  std::string text;
  // A file the library did not accept is not copied, so the overrides then stand on the library's
  // defaults.
  if (base.loaded) {
    std::ifstream in(base.path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    // Without the line break, the text added next would join the file's last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  // A key given again further down wins, so the tool's values come last.
  text += "; satlink: the options of this run\n";
  for (const auto& [section, keys] : overrides) {
    text += "[" + section + "]\n";
    for (const auto& [key, value] : keys) text += key + " = \"" + value + "\"\n";
  }

  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/satlink-XXXXXX.ini";
  // mkstemps replaces the XXXXXX in place, so it needs a writable buffer ending in a null; its 4
  // is the length of ".ini".
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);  // mode 0600
  if (fd < 0) {
    error = "não foi possível criar o arquivo de configuração temporário em " + pattern + ": " +
            satlink::system_error_text(errno);
    return false;
  }
  // Stored before the first write, so the destructor also removes a file whose writing failed.
  path_ = name.data();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("não foi possível gravar ") + path_ + ": " + satlink::system_error_text(errno);
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace tool
