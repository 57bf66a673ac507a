#include "support/rig.h"

#include <gtest/gtest.h>

#include <regex>

#include "satlink.h"

namespace testsupport {

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  if (!sim_.start()) {
    ADD_FAILURE() << "the simulated device could not open a pseudo-terminal";
    return;
  }
  write_ini(options_);
  if (options_.load) {
    DLLloadConfig();
    loaded_ = true;
  }
}

Rig::~Rig() {
  if (loaded_) DLLFree();
  sim_.stop();
}

void Rig::write_ini(const RigOptions& o) const {
  std::map<std::string, std::string> sections;
  sections["DEBUG"] = std::string("LOG_ENABLE = ") + (o.log ? "1" : "0") + "\nLOG_LEVEL = " +
                      std::to_string(o.log_level) + "\nLOG_FILE = " + log_path() + "\n";
  sections["DEVICE"] = "PORT = " + (o.port.empty() ? sim_.port_name() : o.port) + "\nKEEP_OPEN = " + (o.keep_open ? "1" : "0") + "\n";
  for (const auto& [section, line] : o.extra) sections[section] += line + "\n";
  std::string text;
  for (const auto& [section, body] : sections) text += "[" + section + "]\n" + body;
  write_file(dir_.file("sattervo.ini"), text);
}

std::string without_timestamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2}\.\d{6}\|)");
  return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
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
