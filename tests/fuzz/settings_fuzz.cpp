// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings file on any contents, read as a load and as a re-read
// would: the reader never fails other than by refusing the file, a refused
// file changes no setting, a file that holds a NUL byte or a line too long
// for the parser is always refused, and every setting it takes stays in its
// bounds (timeouts never below their smallest values, texts terminated).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "utils/log.h"
#include "utils/settings.h"

using satlink::settings;
using satlink::SettingsRecord;

namespace {

std::string dir;   // the run's own directory; the settings file lives there
std::string file;  // its path

// The smallest value of each timeout, in the catalogue's order (AtivarSAT,
// ComunicarCertificadoICPBRASIL, EnviarDadosVenda, ...).
constexpr int32_t kSmallest[] = {300, 300, 25, 8, 3, 20, 10, 20, 35, 20, 1800, 40, 300, 300, 20, 20};

bool holds_nul_or_long_line(const uint8_t* data, std::size_t size) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) return true;
    line = data[i] == '\n' ? 0 : line + 1;
    if (line > 1022) return true;
  }
  return false;
}

void check_bounds() {
  static_assert(sizeof kSmallest / sizeof kSmallest[0] == SATLINK_COMMAND_COUNT);
  for (std::size_t i = 0; i < sizeof kSmallest / sizeof kSmallest[0]; ++i)
    FUZZ_CHECK(settings.timeouts[i] >= kSmallest[i]);
  FUZZ_CHECK(memchr(satlink::log::settings.log_file, '\0', sizeof satlink::log::settings.log_file) != nullptr);
  FUZZ_CHECK(memchr(settings.port, '\0', sizeof settings.port) != nullptr);
}

// The run's directory goes when the run ends, with the logs written in it.
void remove_dir() {
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        unlink((dir + "/" + e->d_name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

// The log the file names is written only inside the run's directory: any
// other file a fuzzed LOG_FILE names is refused here, before the library
// can create it. The parser's own reads go through as they are.
extern "C" FILE* fopen(const char* path, const char* mode) {
  using Real = FILE* (*)(const char*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fopen"));
  const bool reading = mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
  // Inside the directory itself: its name followed by '/', and no way out.
  const std::string inside = dir + "/";
  if (!reading &&
      (dir.empty() || std::strncmp(path, inside.c_str(), inside.size()) != 0 || std::strstr(path, "/..") != nullptr)) {
    errno = EACCES;
    return nullptr;
  }
  return real(path, mode);
}

// The library opens its log with open(2): the same rule for it. A read
// goes through.
extern "C" int open(const char* path, int flags, ...) {
  using Real = int (*)(const char*, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  const std::string inside = dir + "/";
  if (writing &&
      (dir.empty() || std::strncmp(path, inside.c_str(), inside.size()) != 0 || std::strstr(path, "/..") != nullptr)) {
    errno = EACCES;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/satlink-settings-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fuzzsupport::broken("mkdtemp");
  dir = tmpl;
  file = dir + "/sattervo.ini";
  std::atexit(remove_dir);
  // No system log for the loads of this run.
  satlink::log::syslog_socket = "/nonexistent/satlink-fuzz-log";
  // Lines bound for standard output go nowhere.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzzsupport::broken("freopen");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fuzzsupport::broken("open");
    for (std::size_t done = 0; done < size;) {
      const ssize_t w = write(fd, data + done, size - done);
      if (w <= 0) fuzzsupport::broken("write");
      done += static_cast<std::size_t>(w);
    }
    close(fd);
  }
  const bool refused_for_sure = holds_nul_or_long_line(data, size);

  // A load: from the defaults, with the log off, as DLLloadConfig starts.
  set_default_conf();
  satlink::log::settings.log_level = 0;
  // Lines bound for standard error would only slow the run; they are sent
  // to /dev/null while the library runs, and standard error comes back for
  // the fuzzer's own reports.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, STDERR_FILENO);
  const SettingsRecord before_load = settings;
  const satlink::log::Settings log_before_load = satlink::log::settings;
  const int loaded = parse_ini_file(file.c_str(), 0);
  const SettingsRecord after_load = settings;
  const satlink::log::Settings log_after_load = satlink::log::settings;

  // A re-read of the same file, after a re-read made with other settings.
  settings.file_found = 1;
  settings.timeouts[satlink::command_index("ConsultarSAT")] = 77;
  const SettingsRecord before_reread = settings;
  const satlink::log::Settings log_before_reread = satlink::log::settings;
  const int reread = reload_ini_file(file.c_str());
  const SettingsRecord after_reread = settings;
  const satlink::log::Settings log_after_reread = satlink::log::settings;
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(null_fd);

  FUZZ_CHECK(loaded == 0 || loaded == -1);
  FUZZ_CHECK(reread == loaded);
  if (refused_for_sure) FUZZ_CHECK(loaded == -1);
  if (loaded == -1) {
    FUZZ_CHECK(std::memcmp(&before_load, &after_load, sizeof before_load) == 0);
    FUZZ_CHECK(std::memcmp(&before_reread, &after_reread, sizeof before_reread) == 0);
    FUZZ_CHECK(std::memcmp(&log_before_load, &log_after_load, sizeof log_before_load) == 0);
    FUZZ_CHECK(std::memcmp(&log_before_reread, &log_after_reread, sizeof log_before_reread) == 0);
  } else {
    settings = after_load;
    satlink::log::settings = log_after_load;
    check_bounds();
    settings = after_reread;
    satlink::log::settings = log_after_reread;
    check_bounds();
    // The re-read takes every setting but the port's anew.
    FUZZ_CHECK(after_reread.timeouts[satlink::command_index("ConsultarSAT")] ==
               after_load.timeouts[satlink::command_index("ConsultarSAT")]);
    FUZZ_CHECK(log_after_reread.log_level == log_after_load.log_level);
    FUZZ_CHECK(std::strcmp(log_after_reread.log_file, log_after_load.log_file) == 0);
  }
  return 0;
}
