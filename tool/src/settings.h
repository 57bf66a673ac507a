// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's settings file as the library judges it: where it is, what
// it says, what takes effect; and the private copy through which the tool's
// options (--porta, --timeout, -v) reach the library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

inline constexpr const char* kSettingsFile = "sattervo.ini";
inline constexpr const char* kSettingsVariable = "SATLINK_CONFIG";

struct Timeout {
  std::string command;
  int seconds;  // in effect: the file's value, never below the default
  int minimum;  // the default, also the smallest value the library takes
};

// The settings file as the library judges it (satlink_settings_report):
// the tool restates none of the library's rules.
struct SettingsFile {
  std::string path;               // the file the library reads
  bool from_variable = false;     // named by SATLINK_CONFIG
  bool variable_ignored = false;  // SATLINK_CONFIG set, but not taken (privileged process)
  bool exists = false;            // there is something at the path
  bool loaded = false;            // the library takes it
  std::string reason;             // the library's reason, when it does not take it
  std::string error;              // = rejected (kept for the callers' messages)
  std::string rejected;           // why the library refuses an existing file; empty when it takes it
  // Every key with a value, "section:key" in lower case, in the file's order.
  std::vector<std::pair<std::string, std::string>> entries;

  // What the library works with, with or without the file.
  bool log_enable = false;
  int log_level = 0;
  std::string log_file = "stdout";
  std::string port = "AUTO";
  bool keep_open = false;
  std::vector<Timeout> timeouts;

  std::vector<std::string> unknown_keys() const;
};

SettingsFile read_settings();

// Names of the device commands, in the order of their TIMEOUT keys.
const std::vector<std::pair<std::string, int>>& timeout_defaults();

// A settings file of the tool's own: the user's file (when the library can
// read it) followed by the overriding keys, readable by this user only and
// removed when the object goes. SATLINK_CONFIG names it for the library.
class PrivateSettings {
 public:
  PrivateSettings() = default;
  ~PrivateSettings();
  PrivateSettings(const PrivateSettings&) = delete;
  PrivateSettings& operator=(const PrivateSettings&) = delete;

  // overrides: section -> key -> value. False with `error` set on failure.
  bool write(const SettingsFile& base, const std::map<std::string, std::map<std::string, std::string>>& overrides,
             std::string& error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tool
