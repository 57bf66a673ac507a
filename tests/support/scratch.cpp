// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

ScratchDir::ScratchDir(bool enter, unsigned mode) {
  // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/satlink-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  path_ = dir;
  // mkdtemp() creates the directory with 0700; an explicit chmod() sets the requested mode
  // whatever the umask is.
  if (chmod(dir, mode) != 0) std::abort();
  if (!enter) return;
  char cwd[4096];
  // previous_ is filled only when the directory is entered, and an empty value tells the
  // destructor not to change directory.
  if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (chdir(path_.c_str()) != 0) std::abort();
}

ScratchDir::~ScratchDir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the directory is removed anyway.
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // Newlines are dropped, a last line without one still counts, and a missing file gives an empty
  // vector.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool is_root() { return geteuid() == 0; }

}  // namespace testsupport
