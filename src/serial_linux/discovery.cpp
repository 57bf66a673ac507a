// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding the device's port through the links the system keeps in
// /dev/serial/by-id, one per USB serial interface, named after the device
// and pointing at its terminal (e.g. usb-Tervo_orvak-lume_0001-if00 ->
// ../../ttyACM0).
//
// The directory is read here rather than through a shell pipeline over
// `ls -l`: the results are the same for every link the system creates, but
// nothing from outside (the caller's PATH, locale or ls settings, a link name
// holding a line feed or "ttyACM") can change which port is chosen. Links
// are taken in byte order of their names, as `ls` sorts them in the C locale.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serial_linux/serial.h"

namespace satlink::serial {
namespace {

char port_list[kPortListSize];

struct ByIdLink {
  std::string name;
  std::string target;
};

// The system's link names and targets are printable; a control character
// can only come from a forged link, which is not a device.
bool printable(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool contains_nocase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool has_model_word(const ByIdLink& link) { return link.name.find(kModelWord) != std::string::npos; }

// The symbolic links of the directory, sorted by name; hidden names are
// left out, as a plain listing leaves them out. Empty when the directory is
// missing or cannot be read.
std::vector<ByIdLink> by_id_links() {
  std::vector<ByIdLink> links;
  const int dir_fd = open(kByIdDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return links;
  // Closed on every way out, a failed allocation included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dir_fd), closedir);
  if (!dir) {
    close(dir_fd);
    return links;
  }
  while (const dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dir_fd, name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    ByIdLink link{name, std::string(target, static_cast<std::size_t>(n))};
    if (!printable(link.name) || !printable(link.target)) continue;
    links.push_back(std::move(link));
  }
  std::sort(links.begin(), links.end(), [](const ByIdLink& a, const ByIdLink& b) { return a.name < b.name; });
  return links;
}

}  // namespace
}  // namespace satlink::serial

using namespace satlink::serial;

// The listing is the one place the library allocates through the standard
// library, and the one file built with exceptions: running out of memory
// there means no device found, never an exception into the caller.
namespace {
std::vector<ByIdLink> links_or_none() noexcept {
  try {
    return by_id_links();
  } catch (...) {
    return {};
  }
}
}  // namespace

extern "C" int find_serial(char* name_area) {
  if (name_area == nullptr) return -1;
  const auto links = links_or_none();
  // With several devices the one whose link name sorts last is taken.
  const auto last = std::find_if(links.rbegin(), links.rend(), has_model_word);
  if (last == links.rend()) return -1;

  const std::string& target = last->target;
  const std::size_t start = target.find(kPortWord);
  if (start == std::string::npos) return -1;
  std::size_t end = start + std::strlen(kPortWord);
  while (end < target.size() && std::isdigit(static_cast<unsigned char>(target[end]))) ++end;
  const std::size_t length = end - start;
  if (length >= kFoundNameSize) return -1;  // would overrun the caller's area

  std::memcpy(name_area, target.data() + start, length);
  name_area[length] = '\0';
  return 0;
}

extern "C" char* list_serial(void) {
  std::memset(port_list, 0, sizeof port_list);
  std::size_t used = 0;     // characters in port_list, separators included
  std::size_t printed = 0;  // the same list one name per line, as it is bounded
  for (const auto& link : links_or_none()) {
    if (!has_model_word(link) || !contains_nocase(link.name, kMakerWord)) continue;
    // The device name is the target from its last "tty" on, e.g. ttyACM0.
    const std::size_t at = link.target.rfind("tty");
    if (at == std::string::npos) continue;  // not a terminal: no port
    const std::string_view port = std::string_view(link.target).substr(at);
    if (port.find(';') != std::string_view::npos) continue;  // would split the list
    // Only the first kDiscoveryOutput bytes of the listing are examined, and
    // only whole lines of them.
    if (printed + port.size() + 1 > kDiscoveryOutput) break;
    printed += port.size() + 1;
    std::memcpy(port_list + used, port.data(), port.size());
    used += port.size();
    port_list[used++] = ';';
  }
  if (used > 0) port_list[used - 1] = '\0';  // no separator after the last name
  return port_list;
}
