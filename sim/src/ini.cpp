// SPDX-License-Identifier: LGPL-2.1-or-later
// The PORT line of the application's settings file, kept naming the
// simulator's current pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "satsim/simulator.h"
#include "system_error.h"

namespace satsim {

namespace {

// The result also loses a trailing '\r', so the lines of a CRLF file compare like the others. The
// casts keep isspace off negative values, which are undefined for accented bytes where char is
// signed.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "[name]" (with anything after a ';' or '#') gives the section's name.
bool section_of(const std::string& line, std::string& name) {
  std::string t = trim(line);
  if (t.empty() || t[0] != '[') return false;
  auto close = t.find(']');
  if (close == std::string::npos) return false;
  // The search starts at the front, so "[Device] ; x" gives "device"; the name is lowered here
  // because the caller compares it with a lower-case literal.
  name = lower(trim(t.substr(1, close - 1)));
  return true;
}

// A "key = value" line whose key, without regard to case, is `key`.
bool is_key(const std::string& line, const std::string& key) {
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string k = trim(line.substr(0, eq));
  // A commented-out ";PORT = x" has the key ";PORT" and is turned away by its first character.
  // `key` must come in lower case, since the line's own key is the side that is lowered.
  return !k.empty() && k[0] != ';' && k[0] != '#' && lower(k) == key;
}

}  // namespace

// Reads the whole file into lines, changes or adds one PORT line, and puts the result in place by
// renaming a temporary file beside it. A failure before the rename leaves the old file as it was.
bool write_ini_port(const std::string& path, const std::string& port, std::string& error) {
  std::vector<std::string> lines;
  bool ends_with_newline = true;
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = path + ": " + satlink::system_error_text(errno);
      return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // Splitting drops the line ends, so whether the last line had one is kept here and restored
    // when the lines are joined.
    ends_with_newline = text.empty() || text.back() == '\n';
    std::size_t from = 0;
    while (from < text.size()) {
      auto nl = text.find('\n', from);
      lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      from = nl == std::string::npos ? text.size() : nl + 1;
    }
  }
  // The value after "=" is replaced, what precedes it (indentation, the
  // key's spelling, the spaces) stays.
  std::string section;
  bool done = false;
  // One past the last non-blank line of the section, so an added PORT lands before the blank lines
  // that part it from the next section; -1 means no [DEVICE] was seen.
  std::ptrdiff_t device_end = -1;  // where a missing PORT line goes
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (section_of(lines[i], name)) {
      section = name;
      if (section == "device") device_end = static_cast<std::ptrdiff_t>(i) + 1;
      continue;
    }
    if (section != "device") continue;
    if (!trim(lines[i]).empty()) device_end = static_cast<std::ptrdiff_t>(i) + 1;
    if (!done && is_key(lines[i], "port")) {
      std::string& l = lines[i];
      auto eq = l.find('=');
      std::string cr = !l.empty() && l.back() == '\r' ? "\r" : "";
      std::size_t value_at = eq + 1;
      while (value_at < l.size() && (l[value_at] == ' ' || l[value_at] == '\t')) ++value_at;
      // "  Port = COM3" keeps its first nine characters and gets the new port. With nothing but
      // blanks after the '=', "PORT=" becomes "PORT= " and the port.
      l = l.substr(0, value_at == l.size() ? eq + 1 : value_at) + (value_at == l.size() ? " " : "") + port + cr;
      done = true;
    }
  }
  if (!done) {
    if (device_end >= 0) {
      lines.insert(lines.begin() + device_end, "PORT = " + port);
    } else {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
      lines.push_back("[DEVICE]");
      lines.push_back("PORT = " + port);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (ends_with_newline) out += '\n';
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!(f << out) || !f.flush()) {
      error = tmp + ": " + satlink::system_error_text(errno);
      unlink(tmp.c_str());
      return false;
    }
  }
  // Done before the rename, so the file takes the old one's permission bits before it appears
  // under its name; the mask drops the file type from st_mode.
  if (exists) chmod(tmp.c_str(), st.st_mode & 07777);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    error = path + ": " + satlink::system_error_text(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace satsim
