// SPDX-License-Identifier: LGPL-2.1-or-later
// Test helpers: a scratch working directory per test (the library reads
// "sattervo.ini" from the working directory) and small file utilities.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Creates a fresh directory under /tmp, makes it the working directory
// (unless `enter` is false), and on destruction goes back and removes it.
// `mode` 0755 lets a program run as another user in.
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = true, unsigned mode = 0700);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);  // empty when missing
std::vector<std::string> read_lines(const std::string& path);
bool is_root();

}  // namespace testsupport
