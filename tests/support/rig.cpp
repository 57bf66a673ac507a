// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/rig.h"

#include <gtest/gtest.h>

#include <cctype>

#include "satlink.h"

namespace testsupport {

// Runs the library against a simulated device and reads back what it logged. Construction starts
// the simulator first, since the settings file names its port, then writes that file and loads the
// library, which needs it in place. Destruction frees the library while the simulated device is
// still running.
Rig::Rig(RigOptions options) : options_(std::move(options)) {
  if (!sim_.start()) {
    ADD_FAILURE() << "the simulated device could not open a pseudo-terminal";
    return;
  }
  write_ini(options_);
  if (options_.load) {
    DLLloadConfig();
    // Set only after this object's own load, so a test that passes load = false calls
    // DLLloadConfig and DLLFree itself.
    loaded_ = true;
  }
}

Rig::~Rig() {
  if (loaded_) DLLFree();
  sim_.stop();
}

void Rig::write_ini(const RigOptions& o) const {
  std::map<std::string, std::string> sections;
  sections["DEBUG"] = std::string("LOG_ENABLE = ") + (o.log ? "1" : "0") +
                      "\nLOG_LEVEL = " + std::to_string(o.log_level) + "\nLOG_FILE = " + log_path() + "\n";
  sections["DEVICE"] = "PORT = " + (o.port.empty() ? sim_.port_name() : o.port) +
                       "\nKEEP_OPEN = " + (o.keep_open ? "1" : "0") + "\n";
  // An extra for DEBUG or DEVICE lands after the built-in lines; any other section name, such as
  // TIMEOUT, is created here.
  for (const auto& [section, line] : o.extra) sections[section] += line + "\n";
  std::string text;
  for (const auto& [section, body] : sections) text += "[" + section + "]\n" + body;
  write_file(dir_.file("sattervo.ini"), text);
}

bool starts_with_timestamp(const std::string& text) {
  static const char shape[] = "dddd/dd/dd-dd:dd:dd.dddddd";
  if (text.size() < kTimestampLength) return false;
  for (std::size_t i = 0; i < kTimestampLength; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  // The shape check above has proved both characters are digits, so stoi cannot throw.
  auto number = [&](std::size_t at) { return std::stoi(text.substr(at, 2)); };
  return number(5) >= 1 && number(5) <= 12 && number(8) >= 1 && number(8) <= 31 && number(11) <= 23 &&
         number(14) <= 59 && number(17) <= 60;
}

std::string without_timestamp(const std::string& line) {
  // The size test comes before the index: a bare 26-character timestamp has no separator to look
  // at.
  if (!starts_with_timestamp(line) || line.size() == kTimestampLength || line[kTimestampLength] != '|') return line;
  return line.substr(kTimestampLength + 1);
}

std::vector<std::string> Rig::log_lines() const {
  std::vector<std::string> out;
  for (const auto& l : read_lines(log_path())) out.push_back(without_timestamp(l));
  return out;
}

bool Rig::logged(const std::string& line) const {
  for (const auto& l : log_lines())
    if (l == line) return true;
  return false;
}

void Rig::clear_log() const { write_file(log_path(), ""); }

}  // namespace testsupport
