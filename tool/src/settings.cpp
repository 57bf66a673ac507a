// SPDX-License-Identifier: LGPL-2.1-or-later
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <iniparser/iniparser.h>

#include "satlink_catalogue.h"
#include "system_error.h"

namespace tool {
namespace {

std::string parser_complaint;

int capture(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  parser_complaint += line;
  return 0;
}

// The parser's complaint in one line: "syntax error in F (N):\n-> TEXT"
// becomes "erro de sintaxe na linha N: TEXT".
std::string one_line(std::string text) {
  const std::string marker = "syntax error in ";
  if (const auto at = text.find(marker); at != std::string::npos) {
    const auto open = text.rfind(" (", text.find("):", at));
    const auto close = text.find("):", at);
    const auto arrow = text.find("-> ", at);
    if (open != std::string::npos && close != std::string::npos && arrow != std::string::npos && open < close) {
      std::string line_text = text.substr(arrow + 3);
      while (!line_text.empty() && (line_text.back() == '\n' || line_text.back() == '\r')) line_text.pop_back();
      return "erro de sintaxe na linha " + text.substr(open + 2, close - open - 2) + ": " + line_text;
    }
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The library reads a settings file only when it is a regular file of at
// most 1 MiB, of text: a FIFO would block it, a device or a huge file would
// hold a till up. The same reasons, in words, for the tool.
constexpr off_t kMaxSettingsBytes = 1024 * 1024;

std::string settings_problem(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "é uma pasta, não um arquivo";
  if (S_ISFIFO(st.st_mode)) return "é um FIFO (pipe nomeado), não um arquivo comum";
  if (S_ISSOCK(st.st_mode)) return "é um socket, não um arquivo comum";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "é um dispositivo, não um arquivo comum";
  if (!S_ISREG(st.st_mode)) return "não é um arquivo comum";
  if (st.st_size > kMaxSettingsBytes)
    return "tem " + std::to_string(static_cast<long long>(st.st_size)) + " bytes; o limite é 1 MiB (1048576 bytes)";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("não pode ser lido: ") + satlink::system_error_text(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return std::string("não pode ser lido: ") + satlink::system_error_text(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxSettingsBytes)) break;
  }
  close(fd);
  if (text.size() > static_cast<std::size_t>(kMaxSettingsBytes)) return "passa de 1 MiB (1048576 bytes)";
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    return "tem um byte nulo (na posição " + std::to_string(nul) + "): não é um arquivo de texto";
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    if (i - start >= static_cast<std::size_t>(kMaxSettingsBytes))
      return "a linha " + std::to_string(line) + " tem 1 MiB ou mais";
    ++line;
    start = i + 1;
  }
  return "";
}

}  // namespace

const std::vector<std::pair<std::string, int>>& timeout_defaults() {
  // The catalogue's keys read "TIMEOUT:<function>"; the tool shows the part
  // after the section.
  static const std::vector<std::pair<std::string, int>> list = [] {
    std::vector<std::pair<std::string, int>> l;
    for (const satlink_command& c : satlink_commands) {
      const std::string key = c.timeout_key;
      l.emplace_back(key.substr(key.find(':') + 1), c.default_timeout);
    }
    return l;
  }();
  return list;
}

std::vector<std::string> SettingsFile::unknown_keys() const {
  std::vector<std::string> known = {"debug:log_enable", "debug:log_level", "debug:log_file", "device:port",
                                    "device:keep_open"};
  for (const auto& [command, seconds] : timeout_defaults()) known.push_back(lower("timeout:" + command));
  std::vector<std::string> unknown;
  for (const auto& [key, value] : entries)
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  return unknown;
}

SettingsFile read_settings() {
  SettingsFile s;
  const char* named = std::getenv(kSettingsVariable);
  s.from_variable = named && *named;
  s.path = s.from_variable ? named : kSettingsFile;
  struct stat st {};
  s.exists = stat(s.path.c_str(), &st) == 0;

  dictionary* d = nullptr;
  if (s.exists) s.rejected = settings_problem(s.path, st);
  if (s.exists && !s.rejected.empty()) {
    s.error = s.rejected;
  } else if (s.exists) {
    parser_complaint.clear();
    iniparser_set_error_callback(capture);
    d = iniparser_load(s.path.c_str());
    iniparser_set_error_callback(nullptr);
    s.error = one_line(parser_complaint);
    if (!d && s.error.empty()) s.error = satlink::system_error_text(errno);
  }
  s.loaded = d != nullptr;

  for (const auto& [command, seconds] : timeout_defaults()) s.timeouts.push_back({command, seconds, seconds});
  if (!d) return s;  // the built-in defaults: no log, AUTO, port closed between commands

  // The parser keeps its entries in the order of the file; sections are
  // entries without a value.
  for (int i = 0; i < d->n; ++i)
    if (d->key[i] && d->val[i]) s.entries.emplace_back(d->key[i], d->val[i]);

  s.log_enable = iniparser_getboolean(d, "DEBUG:LOG_ENABLE", 0) != 0;
  s.log_file = iniparser_getstring(d, "DEBUG:LOG_FILE", "");
  s.log_level = iniparser_getint(d, "DEBUG:LOG_LEVEL", 1);
  s.port = iniparser_getstring(d, "DEVICE:PORT", "AUTO");
  s.keep_open = iniparser_getboolean(d, "DEVICE:KEEP_OPEN", 1) != 0;
  for (auto& t : s.timeouts)
    t.seconds = std::max(t.minimum, iniparser_getint(d, ("TIMEOUT:" + t.command).c_str(), t.minimum));
  iniparser_freedict(d);
  return s;
}

PrivateSettings::~PrivateSettings() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool PrivateSettings::write(const SettingsFile& base,
                            const std::map<std::string, std::map<std::string, std::string>>& overrides,
                            std::string& error) {
  std::string text;
  if (base.loaded) {
    std::ifstream in(base.path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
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
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);  // mode 0600
  if (fd < 0) {
    error = "não foi possível criar o arquivo de configuração temporário em " + pattern + ": " +
            satlink::system_error_text(errno);
    return false;
  }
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
