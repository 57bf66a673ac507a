// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/settings.h"

#include <iniparser/iniparser.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "utils/log.h"
#include "utils/scoped_lock.h"

namespace satlink {

SettingsRecord config;
pthread_mutex_t log_settings_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct TimeoutKey {
  const char* key;
  TimeoutField field;
  int32_t smallest;  // also the default: a timeout can be lengthened, never shortened
};

// In field order.
constexpr TimeoutKey kTimeouts[] = {
    {"TIMEOUT:EnviarDadosVenda", &SettingsRecord::timeout_EnviarDadosVenda, 25},
    {"TIMEOUT:TrocarCodigoDeAtivacao", &SettingsRecord::timeout_TrocarCodigoDeAtivacao, 20},
    {"TIMEOUT:AtivarSAT", &SettingsRecord::timeout_AtivarSAT, 300},
    {"TIMEOUT:CancelarUltimaVenda", &SettingsRecord::timeout_CancelarUltimaVenda, 8},
    {"TIMEOUT:ConsultarSAT", &SettingsRecord::timeout_ConsultarSAT, 3},
    {"TIMEOUT:TesteFimAFim", &SettingsRecord::timeout_TesteFimAFim, 20},
    {"TIMEOUT:ConsultarStatusOperacional", &SettingsRecord::timeout_ConsultarStatusOperacional, 10},
    {"TIMEOUT:ConsultarNumeroSessao", &SettingsRecord::timeout_ConsultarNumeroSessao, 20},
    {"TIMEOUT:ConfigurarInterfaceDeRede", &SettingsRecord::timeout_ConfigurarInterfaceDeRede, 35},
    {"TIMEOUT:AssociarAssinatura", &SettingsRecord::timeout_AssociarAssinatura, 20},
    {"TIMEOUT:AtualizarSoftwareSAT", &SettingsRecord::timeout_AtualizarSoftwareSAT, 1800},
    {"TIMEOUT:ExtrairLogs", &SettingsRecord::timeout_ExtrairLogs, 40},
    {"TIMEOUT:BloquearSAT", &SettingsRecord::timeout_BloquearSAT, 300},
    {"TIMEOUT:DesbloquearSAT", &SettingsRecord::timeout_DesbloquearSAT, 300},
    {"TIMEOUT:ComunicarCertificadoICPBRASIL", &SettingsRecord::timeout_ComunicarCertificadoICPBRASIL, 300},
    // Asked like ConsultarNumeroSessao, so waited for as long.
    {"TIMEOUT:ConsultarUltimaSessaoFiscal", &SettingsRecord::timeout_ConsultarUltimaSessaoFiscal, 20},
};

// Texts longer than their field are cut; the field always ends with a zero.
template <std::size_t N>
void copy_setting(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

// The parser's own messages ("cannot open", "syntax error") go to the log
// when it is on, as one line, and never to the application's standard error.
int parser_message(const char* fmt, ...) {
  if (!log::on()) return 0;
  char text[1200];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  std::size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' ')) text[--len] = '\0';
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') *p = ' ';
  }
  log::line(kTagLib, "%s\n", text);
  return n;
}

// Loads the file with the parser's messages routed as above; the parser's
// default (standard error) is put back for the application's own use of it.
dictionary* load_quietly(const char* path) {
  iniparser_set_error_callback(parser_message);
  dictionary* d = iniparser_load(path);
  iniparser_set_error_callback(nullptr);
  return d;
}

// What the last good read of a file set, kept so that a re-read of the same
// unchanged file sets the same values again without opening and parsing it
// (the open and the parse were most of a small command's own work).
//
// "Unchanged" is the file's identity (device and inode, whatever path led to
// it) and its size, mode and times as stat gives them. A change always moves
// the change time forward, but only by the file system's clock step (a few
// ms, two seconds on some), so a file that changed that recently could change
// again and still look the same: such a file is read again every time until
// it has been still for kSettledSeconds. A file that was rejected is never
// remembered: it is read (and its message logged) each time. Nor is one on a
// file system that is not known to be local.
class ReadMemory {
 public:
  bool recall(const struct stat64& st) {
    ScopedLock lock(mutex_);
    if (!known_ || !same_file(st)) return false;
    {
      ScopedLock log_lock(log_settings_mutex);
      config.log_enable = log_enable_;
      config.log_level = log_level_;
      std::memcpy(config.log_file, log_file_, std::strlen(log_file_) + 1);
    }
    for (std::size_t i = 0; i < std::size(kTimeouts); ++i) config.*kTimeouts[i].field = timeouts_[i];
    return true;
  }

  // After a good read of the file at `path` whose stat before the read was
  // `st`.
  void remember(const char* path, const struct stat64& st) {
    const bool trusted = settled(st) && local_file_system(path);
    ScopedLock lock(mutex_);
    known_ = trusted;
    if (!known_) return;
    st_ = st;
    {
      ScopedLock log_lock(log_settings_mutex);
      log_enable_ = config.log_enable;
      log_level_ = config.log_level;
      std::memcpy(log_file_, config.log_file, sizeof log_file_);
    }
    for (std::size_t i = 0; i < std::size(kTimeouts); ++i) timeouts_[i] = config.*kTimeouts[i].field;
  }

  void forget() {
    ScopedLock lock(mutex_);
    known_ = false;
  }

  // In the child of a fork: the lock starts free, and nothing read in the
  // parent is trusted.
  void after_fork() {
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(&mutex_, &fresh, sizeof fresh);
    known_ = false;
  }

 private:
  static constexpr time_t kSettledSeconds = 3;

  static bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  static bool settled(const struct stat64& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) <= now.tv_sec - kSettledSeconds;
  }
  // Only where stat itself sees every change at once. A network file
  // system's client may answer stat from attributes it cached for up to a
  // minute, while an open asks the server: a file there is parsed every time.
  static bool local_file_system(const char* path) {
    struct statfs64 fs {};
    if (statfs64(path, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0xF2F52010:  // f2fs
      case 0x01021994:  // tmpfs
      case 0x858458F6:  // ramfs
      case 0x794C7630:  // overlayfs
      case 0x4D44:      // vfat, msdos
      case 0x2011BAB0:  // exfat
      case 0x3153464A:  // jfs
      case 0x52654973:  // reiserfs
      case 0x2FC12FC1:  // zfs
      case 0xCA451A4E:  // bcachefs
      case 0x73717368:  // squashfs
      case 0x9660:      // iso9660
        return true;
      default:
        return false;
    }
  }
  bool same_file(const struct stat64& st) const {
    return st.st_dev == st_.st_dev && st.st_ino == st_.st_ino && st.st_size == st_.st_size &&
           st.st_mode == st_.st_mode && same_time(st.st_mtim, st_.st_mtim) && same_time(st.st_ctim, st_.st_ctim);
  }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  bool known_ = false;
  struct stat64 st_ {};
  int32_t log_enable_ = 0;
  int32_t log_level_ = 0;
  char log_file_[kLogFileSize] = {};
  int32_t timeouts_[std::size(kTimeouts)] = {};
};

ReadMemory read_memory;

}  // namespace

namespace {
char chosen_file[4096] = "sattervo.ini";
}  // namespace

void choose_settings_file() {
  const char* named = std::getenv(kConfigVariable);
  if (named == nullptr || named[0] == '\0') named = kIniFileName;
  // A name too long for any path names no file: it reads as a missing one.
  if (std::snprintf(chosen_file, sizeof chosen_file, "%s", named) >= static_cast<int>(sizeof chosen_file)) {
    chosen_file[0] = '\0';
  }
}

const char* settings_file() { return chosen_file; }

void settings_after_fork_in_child() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  std::memcpy(&log_settings_mutex, &fresh, sizeof fresh);
  read_memory.after_fork();
}

bool port_mode_auto() { return std::strncmp(config.port, "AUTO", 4) == 0; }
bool port_mode_api() { return std::strncmp(config.port, "API", 3) == 0; }

}  // namespace satlink

using satlink::config;

extern "C" void set_default_conf(void) {
  // file_found, log_level and keep_open are deliberately left alone: a load
  // without a file after one with a file keeps the earlier level and
  // keep-open values.
  {
    satlink::ScopedLock lock(satlink::log_settings_mutex);
    config.log_enable = 0;
    satlink::copy_setting(config.log_file, "stdout");
  }
  satlink::copy_setting(config.port, "AUTO");
  for (const auto& t : satlink::kTimeouts) config.*t.field = t.smallest;
}

namespace satlink {
namespace {

int parse(const char* path, char flag, bool* unchanged) {
  struct stat64 st {};
  const bool found = path != nullptr && stat64(path, &st) == 0;
  // The first read also sets the port and lists the keys: always done whole.
  if (flag != 0 && found && read_memory.recall(st)) {
    *unchanged = true;
    return 0;
  }

  dictionary* d = load_quietly(path);
  if (d == nullptr) {
    read_memory.forget();
    return -1;
  }

  const int enable = iniparser_getboolean(d, "DEBUG:LOG_ENABLE", 0);
  const char* file = iniparser_getstring(d, "DEBUG:LOG_FILE", "");
  const int level = iniparser_getint(d, "DEBUG:LOG_LEVEL", 1);
  {
    ScopedLock lock(log_settings_mutex);
    config.log_enable = enable;
    copy_setting(config.log_file, file);
    config.log_level = level;
  }
  if (flag == 0) {
    copy_setting(config.port, iniparser_getstring(d, "DEVICE:PORT", "AUTO"));
    config.keep_open = iniparser_getboolean(d, "DEVICE:KEEP_OPEN", 1);
    if (!port_mode_auto() && !port_mode_api()) {
      // The log lines of this load come before the port is opened: they
      // must not reach it through a standard stream either.
      char path[kPortSettingSize + 8];
      std::snprintf(path, sizeof path, "%s%s", config.port[0] == '/' ? "" : "/dev/", config.port);
      log::watch_port_path(path);
    }
  }
  for (const auto& t : kTimeouts) {
    config.*t.field = std::max(iniparser_getint(d, t.key, t.smallest), t.smallest);
  }

  if (flag == 0 && log::on()) {
    // Every key that has a value, in the order the file first gives them;
    // section entries carry no value.
    for (ssize_t i = 0; i < d->size; ++i) {
      if (d->key[i] == nullptr || d->val[i] == nullptr) continue;
      log::untagged("%s=[%s]\n", d->key[i], d->val[i]);
    }
  }
  iniparser_freedict(d);
  if (found) {
    read_memory.remember(path, st);
  } else {
    read_memory.forget();
  }
  return 0;
}

}  // namespace

int reload_settings(const char* path, bool* unchanged) {
  *unchanged = false;
  if (config.file_found != 1) return 0;
  return parse(path, 1, unchanged);
}

}  // namespace satlink

extern "C" int parse_ini_file(const char* path, char flag) {
  bool unchanged = false;
  return satlink::parse(path, flag, &unchanged);
}

extern "C" int reload_ini_file(const char* path) {
  bool unchanged = false;
  return satlink::reload_settings(path, &unchanged);
}
