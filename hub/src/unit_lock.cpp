// SPDX-License-Identifier: LGPL-2.1-or-later
#include "unit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "system_error.h"

namespace hub {

namespace {

namespace fs = std::filesystem;

// Turns a port name into a lock file name and holds an exclusive flock on that file until the
// UnitLock is destroyed. take() builds the name from unit_identity(), which looks for the port's
// device among the by-id links. By-id names and device paths go through safe_name(), which leaves
// no '/' to split the file name.
std::string safe_name(std::string s) {
  for (char& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  return s;
}

// The names under /dev/serial/by-id, sorted, with the device each names.
std::vector<std::pair<std::string, fs::path>> by_id() {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // With ec given, a missing directory yields an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
    fs::path target = fs::canonical(e.path(), ec);
    if (!ec) out.emplace_back(e.path().filename().string(), target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string unit_identity(const std::string& port) {
  std::error_code ec;
  if (port == "AUTO") {
    // The device the library's discovery picks: the unit's by-id name.
    for (const auto& [name, target] : by_id())
      if (name.find("orvak-lume") != std::string::npos) return safe_name(name);
    return "auto";
  }
  // An absolute port replaces "/dev" in the join; resolving links lets aliases of one device
  // compare equal below.
  fs::path dev = fs::canonical(fs::path("/dev") / port, ec);
  if (ec) dev = fs::path("/dev") / port;
  for (const auto& [name, target] : by_id())
    if (target == dev) return safe_name(name);
  std::string text = dev.string();
  // "/dev/pts/3" becomes "pts/3", then "pts_3".
  if (text.rfind("/dev/", 0) == 0) text = text.substr(5);
  return safe_name(text);
}

UnitLock::~UnitLock() {
  if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor; the file stays for the next hub
}

bool UnitLock::take(const std::string& port, const std::string& state_dir, const std::string& holder,
                    std::string& error) {
  const std::string name = "satlink-hub." + unit_identity(port) + ".lock";
  int fd = -1;
  std::string path;
  for (const std::string& dir : {std::string("/run/lock"), state_dir}) {
    if (dir.empty()) continue;
    path = dir + "/" + name;
    // flock belongs to the open file description, so a descriptor inherited across exec could keep
    // the lock alive after this process closes its own.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) break;
  }
  if (fd < 0) {
    error = "não foi possível criar a trava da unidade " + path + ": " + satlink::system_error_text(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread and close may overwrite errno.
    int err = errno;
    std::string other;
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) other.assign(buf, static_cast<std::size_t>(n));
    while (!other.empty() && (other.back() == '\n' || other.back() == '\0')) other.pop_back();
    for (char& c : other)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    close(fd);
    if (err == EWOULDBLOCK)
      error = "outro satlink-hub já usa a unidade " + port + " (trava " + path +
              (other.empty() ? std::string(")") : "): " + other);
    else error = "não foi possível travar " + path + ": " + satlink::system_error_text(err);
    return false;
  }
  // Written only once the lock is held, so a refused hub leaves the holder's text intact.
  std::string text = holder + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
  }
  // Stored only on success; the failure paths leave the members untouched.
  fd_ = fd;
  path_ = path;
  return true;
}

}  // namespace hub
