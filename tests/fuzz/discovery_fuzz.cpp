// SPDX-License-Identifier: LGPL-2.1-or-later
// Device discovery over any contents of /dev/serial/by-id: links with any
// names and targets, files and directories beside them. The search and the
// port list read the real directory (a private /dev in a mount namespace of
// this process) and give what the links say, or nothing, and never more
// than their areas hold.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "serial_linux/serial.h"
#include "support/fake_dev.h"

namespace {

constexpr const char* kDir = "/dev/serial/by-id/";
constexpr std::size_t kMostEntries = 16;

testsupport::FakeDevTree* tree = nullptr;

struct Link {
  std::string name;
  std::string target;
};

// Without root, a user namespace of our own gives the rights the private
// /dev needs.
bool become_root_in_own_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  auto put = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  };
  put("/proc/self/setgroups", "deny");
  return put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool printable(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool contains_nocase(const std::string& text, const char* word) {
  std::string a = text, b = word;
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

// The port the search should report: of the links whose names carry the
// model word, the last by name; "ttyACM" and its digits from its target.
std::string expected_port(const std::vector<Link>& links) {
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    if (it->name.find("orvak-lume") == std::string::npos) continue;
    const std::size_t at = it->target.find("ttyACM");
    if (at == std::string::npos) return "";
    std::size_t end = at + 6;
    while (end < it->target.size() && std::isdigit(static_cast<unsigned char>(it->target[end]))) ++end;
    return end - at < satlink::serial::kFoundNameSize ? it->target.substr(at, end - at) : "";
  }
  return "";
}

// The list the listing should give: for links carrying both words, the
// target from its last "tty" on, ";" between them, as far as whole names
// fit 1024 bytes with a line feed each.
std::string expected_list(const std::vector<Link>& links) {
  std::string list;
  std::size_t printed = 0;
  for (const auto& l : links) {
    if (l.name.find("orvak-lume") == std::string::npos || !contains_nocase(l.name, "tervo")) continue;
    const std::size_t at = l.target.rfind("tty");
    if (at == std::string::npos) continue;
    const std::string port = l.target.substr(at);
    if (port.find(';') != std::string::npos) continue;
    if (printed + port.size() + 1 > 1024) break;
    printed += port.size() + 1;
    list += (list.empty() ? "" : ";") + port;
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (geteuid() != 0 && !become_root_in_own_namespace()) {
    std::fprintf(stderr, "discovery fuzzing needs root or user namespaces: skipped\n");
    std::exit(0);
  }
  tree = new testsupport::FakeDevTree;
  if (!tree->enter(true)) {
    std::fprintf(stderr, "discovery fuzzing skipped: %s\n", tree->error().c_str());
    std::exit(0);
  }
  return 0;
}

// Entries are separated by zero bytes. An entry is a kind byte, the name,
// "/" and the link's target; the kind byte modulo 4 is 0 or 1 for a link,
// 2 for a file, 3 for a directory (the seeds use L, F and C).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<Link> links;
  std::vector<std::pair<std::string, int>> made;  // name, kind: to remove afterwards
  std::size_t pos = 0;
  while (pos < input.size() && made.size() < kMostEntries) {
    std::size_t end = input.find('\0', pos);
    if (end == std::string::npos) end = input.size();
    const std::string entry = input.substr(pos, end - pos);
    pos = end + 1;
    if (entry.size() < 2) continue;
    const int kind = static_cast<unsigned char>(entry[0]) % 4;
    const std::size_t slash = entry.find('/', 1);
    const std::string name = entry.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string target = slash == std::string::npos ? "" : entry.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) continue;
    const std::string path = kDir + name;
    bool ok = false;
    if (kind <= 1) ok = !target.empty() && symlink(target.c_str(), path.c_str()) == 0;
    if (kind == 2) {
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      ok = fd >= 0;
      if (ok) close(fd);
    }
    if (kind == 3) ok = mkdir(path.c_str(), 0700) == 0;
    if (!ok) continue;
    made.emplace_back(name, kind);
    if (kind <= 1 && name[0] != '.' && printable(name) && printable(target) && target.size() < PATH_MAX)
      links.push_back({name, target});
  }
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.name < b.name; });

  // An area of exactly the size the link passes, so an overrun is caught.
  auto found = std::make_unique<char[]>(satlink::serial::kFoundNameSize);
  const std::string port = expected_port(links);
  const int r = find_serial(found.get());
  FUZZ_CHECK(r == (port.empty() ? -1 : 0));
  if (r == 0) FUZZ_CHECK(port == found.get());

  const char* list = list_serial();
  FUZZ_CHECK(strnlen(list, satlink::serial::kPortListSize) < satlink::serial::kPortListSize);
  FUZZ_CHECK(expected_list(links) == list);

  for (const auto& [name, kind] : made) {
    const std::string path = kDir + name;
    if (kind == 3 ? rmdir(path.c_str()) != 0 : unlink(path.c_str()) != 0) fuzzsupport::broken("clean up");
  }
  return 0;
}
