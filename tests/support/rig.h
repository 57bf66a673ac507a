// SPDX-License-Identifier: LGPL-2.1-or-later
// The library loaded against a simulated device: a scratch working directory
// with its "sattervo.ini", a simulator on a pseudo-terminal named in the
// fixed port mode, and the diagnostic log in a file to read back.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "satsim/simulator.h"
#include "support/scratch.h"

namespace testsupport {

struct RigOptions {
  bool keep_open = false;  // true costs the one-second drain at load
  int log_level = 1;
  std::string port;  // DEVICE:PORT; empty names the simulator's port
  bool log = true;
  // Extra "key = value" lines per section, e.g. {"TIMEOUT", "ConsultarSAT = 5"}.
  std::vector<std::pair<std::string, std::string>> extra;
  bool load = true;  // call DLLloadConfig in the constructor
};

class Rig {
 public:
  explicit Rig(RigOptions options = {});
  ~Rig();  // DLLFree, then the simulator stops
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  satsim::Simulator& sim() { return sim_; }
  const ScratchDir& dir() const { return dir_; }
  std::string log_path() const { return dir_.file("sat.log"); }
  // Log lines without their timestamp ("tag|text"), in order.
  std::vector<std::string> log_lines() const;
  // True when some line, timestamp dropped, equals `line`.
  bool logged(const std::string& line) const;
  void clear_log() const;
  // Rewrites the settings file with the rig's options and these extras.
  void write_ini(const RigOptions& options) const;
  const RigOptions& options() const { return options_; }

 private:
  ScratchDir dir_;
  satsim::Simulator sim_;
  RigOptions options_;
  bool loaded_ = false;
};

// True when `text` begins with a log timestamp, "YYYY/MM/DD-hh:mm:ss.uuuuuu"
// (26 characters), with a month, hour, minute and second in range.
bool starts_with_timestamp(const std::string& text);
inline constexpr std::size_t kTimestampLength = 26;

// "2026/12/22-15:01:02.123456|LIB|text" -> "LIB|text"; lines that do not
// begin with a timestamp and "|" come back unchanged.
std::string without_timestamp(const std::string& line);

}  // namespace testsupport
