// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/settings.h"

#include <fcntl.h>
#include <iniparser/iniparser.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "utils/log.h"
#include "utils/scoped_lock.h"

namespace satlink {

SettingsRecord settings;

namespace {

// Texts longer than their field are cut; the field always ends with a zero.
template <std::size_t N>
void copy_setting(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

// The parser reads a copy of the file (below) under a name of its own; its
// messages name the file itself.
char parser_path[64] = "";
const char* shown_path = "";
// The parser's last message, as one line: a rejected file's reason.
char parser_said[600] = "";
// A report reads the file as a load does, but writes nothing to the log.
bool parser_logs = true;

// The parser's own messages ("cannot open", "syntax error") go to the log
// when it is on, as one line, and never to the application's standard error.
int parser_message(const char* fmt, ...) {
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
  char named[sizeof text];
  const char* copy = parser_path[0] != '\0' ? std::strstr(text, parser_path) : nullptr;
  if (copy != nullptr) {
    std::snprintf(named, sizeof named, "%.*s%s%s", static_cast<int>(copy - text), text, shown_path,
                  copy + std::strlen(parser_path));
  } else {
    std::snprintf(named, sizeof named, "%s", text);
  }
  const std::size_t kept = strnlen(named, sizeof parser_said - 1);
  std::memcpy(parser_said, named, kept);
  parser_said[kept] = '\0';
  if (parser_logs && log::on()) log::line(kTagLib, "%s\n", named);
  return n;
}

// Loads the file with the parser's messages routed as above; the parser's
// default (standard error) is put back for the application's own use of it.
dictionary* load_quietly(const char* path) {
  parser_said[0] = '\0';
  iniparser_set_error_callback(parser_message);
  dictionary* d = iniparser_load(path);
  iniparser_set_error_callback(nullptr);
  return d;
}

// A settings file is read only when it is a regular file of at most
// kLargestSettingsFile bytes, of text, with no line too long for the
// parser. It is opened without blocking and checked on the descriptor (so
// a FIFO, a device or a directory never holds a command), and read once
// into a snapshot that the parser then reads: the file cannot change
// between the check and the parse.
constexpr long long kLargestSettingsFile = 1024 * 1024;
// The parser's line buffer holds 1024 bytes: a line of 1023 characters or
// more it refuses as a whole.
constexpr std::size_t kLongestLine = 1022;

// Unparsed: a file that passed the checks and that the parser refused.
enum class FileCheck { Good, Missing, Rejected, Unparsed };

struct Snapshot {
  int fd = -1;  // Good: a memory file with the content, or -1 (read the path)
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (fd >= 0) close(fd);
  }
};

// Why the file at `path` is not to be read (in `reason`, Portuguese), or
// Good with its content in `snap`; Missing when there is no such file.
// *fd_limit tells that the process's limit of open files was met.
FileCheck check_settings_file(const char* path, Snapshot* snap, char* reason, std::size_t size, bool* fd_limit) {
  reason[0] = '\0';
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileCheck::Missing;
    if (errno == EMFILE || errno == ENFILE) {
      *fd_limit = true;
      std::snprintf(reason, size, "não pode ser aberto (limite de arquivos abertos atingido, %s)",
                    errno == EMFILE ? "EMFILE" : "ENFILE");
      return FileCheck::Rejected;
    }
    std::snprintf(reason, size, "não pode ser aberto (%s)", std::strerror(errno));
    return FileCheck::Rejected;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat64 st {};
  if (fstat64(fd, &st) != 0) {
    std::snprintf(reason, size, "não pode ser examinado (%s)", std::strerror(errno));
    return FileCheck::Rejected;
  }
  if (S_ISDIR(st.st_mode)) {
    std::snprintf(reason, size, "é um diretório");
    return FileCheck::Rejected;
  }
  if (S_ISFIFO(st.st_mode)) {
    std::snprintf(reason, size, "é um FIFO (pipe nomeado)");
    return FileCheck::Rejected;
  }
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(reason, size, "não é um arquivo comum");
    return FileCheck::Rejected;
  }
  // A program that runs with more privileges than its caller (setuid,
  // setgid, file capabilities) reads no settings that someone else could
  // have written: they name the files it writes its log to.
  if (getauxval(AT_SECURE) != 0) {
    const bool foreign = st.st_uid != geteuid() && st.st_uid != 0;
    if (foreign || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      std::snprintf(reason, size, "%s, num programa privilegiado",
                    foreign ? "pertence a outro usuário" : "pode ser alterado por outros usuários");
      return FileCheck::Rejected;
    }
  }
  if (st.st_size > kLargestSettingsFile) {
    std::snprintf(reason, size, "tem mais de 1 MiB (%lld bytes)", static_cast<long long>(st.st_size));
    return FileCheck::Rejected;
  }

  snap->fd = memfd_create("sattervo.ini", MFD_CLOEXEC);
  if (snap->fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Nor could the parser open it.
    *fd_limit = true;
    std::snprintf(reason, size, "não pode ser lido (limite de arquivos abertos atingido, %s)",
                  errno == EMFILE ? "EMFILE" : "ENFILE");
    return FileCheck::Rejected;
  }
  char chunk[16384];
  long long total = 0;
  std::size_t line_length = 0;
  unsigned line = 1;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::snprintf(reason, size, "não pode ser lido (%s)", std::strerror(errno));
      return FileCheck::Rejected;
    }
    if (n == 0) break;
    total += n;
    if (total > kLargestSettingsFile) {  // it grew since it was looked at
      std::snprintf(reason, size, "tem mais de 1 MiB");
      return FileCheck::Rejected;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\0') {
        std::snprintf(reason, size, "tem conteúdo binário (byte nulo na linha %u)", line);
        return FileCheck::Rejected;
      }
      if (chunk[i] == '\n') {
        ++line;
        line_length = 0;
      } else if (++line_length > kLongestLine) {
        std::snprintf(reason, size, "tem uma linha longa demais (linha %u, mais de %zu caracteres)", line,
                      kLongestLine);
        return FileCheck::Rejected;
      }
    }
    if (snap->fd >= 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(snap->fd, chunk + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          close(snap->fd);  // no copy after all: the parser reads the file
          snap->fd = -1;
          break;
        }
        done += w;
      }
    }
  }
  return FileCheck::Good;
}

// Parses the checked file: its snapshot when there is one the parser can
// open by name, else the file itself.
dictionary* load_checked(const char* path, const Snapshot& snap) {
  char copy[sizeof parser_path];
  struct stat64 st {};
  if (snap.fd >= 0) std::snprintf(copy, sizeof copy, "/proc/self/fd/%d", snap.fd);
  if (snap.fd < 0 || stat64(copy, &st) != 0) return load_quietly(path);
  std::memcpy(parser_path, copy, sizeof copy);
  shown_path = path;
  dictionary* d = load_quietly(copy);
  parser_path[0] = '\0';
  shown_path = "";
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
      ScopedLock log_lock(log::settings_mutex);
      log::settings.log_enable = log_enable_;
      log::settings.log_level = log_level_;
      std::memcpy(log::settings.log_file, log_file_, std::strlen(log_file_) + 1);
    }
    std::memcpy(settings.timeouts, timeouts_, sizeof timeouts_);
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
      ScopedLock log_lock(log::settings_mutex);
      log_enable_ = log::settings.log_enable;
      log_level_ = log::settings.log_level;
      std::memcpy(log_file_, log::settings.log_file, sizeof log_file_);
    }
    std::memcpy(timeouts_, settings.timeouts, sizeof timeouts_);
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

  static bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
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
  int32_t timeouts_[SATLINK_COMMAND_COUNT] = {};
};

ReadMemory read_memory;

}  // namespace

namespace {
char chosen_file[4096] = "sattervo.ini";
std::atomic<bool> fd_limit_met{false};

enum class Source { Variable, CurrentFolder };
struct Choice {
  Source source = Source::CurrentFolder;
  // SATLINK_CONFIG is set but not taken: the program runs with more
  // privileges than its caller.
  bool variable_ignored = false;
  // The name given is too long for any path: it names no file.
  bool too_long = false;
};

// The settings file a load reads, and how it was chosen.
template <std::size_t N>
Choice choose(char (&file)[N]) {
  Choice how;
  // A program that runs with more privileges than its caller (setuid,
  // setgid, file capabilities) takes no file name from the caller's
  // environment.
  const char* named = secure_getenv(kConfigVariable);
  if (named == nullptr || named[0] == '\0') {
    const char* plain = std::getenv(kConfigVariable);
    how.variable_ignored = plain != nullptr && plain[0] != '\0';
    named = kIniFileName;
  } else {
    how.source = Source::Variable;
  }
  // A name too long for any path names no file: it reads as a missing one.
  if (std::snprintf(file, N, "%s", named) >= static_cast<int>(N)) {
    file[0] = '\0';
    how.too_long = true;
  }
  return how;
}

}  // namespace

void note_fd_limit() { fd_limit_met.store(true); }
bool take_fd_limit() { return fd_limit_met.exchange(false); }

void choose_settings_file() { choose(chosen_file); }

const char* settings_file() { return chosen_file; }

void settings_after_fork_in_child() { read_memory.after_fork(); }

bool port_mode_auto() { return std::strncmp(settings.port, "AUTO", 4) == 0; }
bool port_mode_api() { return std::strncmp(settings.port, "API", 3) == 0; }

}  // namespace satlink

using satlink::settings;

extern "C" void set_default_conf(void) {
  // file_found, log_level and keep_open are deliberately left alone: a load
  // without a file after one with a file keeps the earlier level and
  // keep-open values.
  {
    satlink::ScopedLock lock(satlink::log::settings_mutex);
    satlink::log::settings.log_enable = 0;
    satlink::copy_setting(satlink::log::settings.log_file, "stdout");
  }
  satlink::copy_setting(settings.port, "AUTO");
  for (const satlink_command& c : satlink_commands) satlink::timeout_of(c) = c.default_timeout;
}

namespace satlink {
namespace {

// What a settings file says, as a load takes it: keys it lacks take these
// defaults, and no timeout is shorter than the catalogue's.
struct FileValues {
  char port[kPortSettingSize];
  int32_t keep_open;
  int32_t log_enable;
  int32_t log_level;
  char log_file[kLogFileSize];
  int32_t timeouts[SATLINK_COMMAND_COUNT];
};

void file_values(dictionary* d, FileValues* v) {
  v->log_enable = iniparser_getboolean(d, "DEBUG:LOG_ENABLE", 0);
  copy_setting(v->log_file, iniparser_getstring(d, "DEBUG:LOG_FILE", ""));
  v->log_level = iniparser_getint(d, "DEBUG:LOG_LEVEL", 1);
  copy_setting(v->port, iniparser_getstring(d, "DEVICE:PORT", "AUTO"));
  v->keep_open = iniparser_getboolean(d, "DEVICE:KEEP_OPEN", 1);
  for (const satlink_command& c : satlink_commands) {
    v->timeouts[command_index(c)] = std::max(iniparser_getint(d, c.timeout_key, c.default_timeout), c.default_timeout);
  }
}

// The one judge of a settings file, for a load and for the report alike:
// the checks, then the parser. Good (or a Missing file the parser found
// after all) leaves the parsed file in `d`.
struct Verdict {
  FileCheck check = FileCheck::Missing;
  char reason[sizeof parser_said + 64] = "";
  bool fd_limit = false;
  dictionary* d = nullptr;
  Verdict() = default;
  Verdict(const Verdict&) = delete;
  Verdict& operator=(const Verdict&) = delete;
  ~Verdict() {
    if (d != nullptr) iniparser_freedict(d);
  }
};

// `logs`: the parser's messages go to the diagnostic log (a load), or
// nowhere (a report).
void judge(const char* path, bool logs, Verdict* v) {
  parser_logs = logs;
  Snapshot snap;
  v->check = path != nullptr ? check_settings_file(path, &snap, v->reason, sizeof v->reason, &v->fd_limit)
                             : FileCheck::Missing;
  if (v->check == FileCheck::Good) {
    v->d = load_checked(path, snap);
    if (v->d == nullptr) {
      v->check = FileCheck::Unparsed;
      std::snprintf(v->reason, sizeof v->reason, "foi recusado pelo leitor de INI (%s)",
                    parser_said[0] != '\0' ? parser_said : "erro de sintaxe");
    }
  } else if (v->check == FileCheck::Missing) {
    v->d = load_quietly(path);  // its "cannot open" message, as for any missing file
  }
  parser_logs = true;
}

// A file that exists and is not read: at a load, one line to the system
// log (the diagnostic log is not on yet), and the defaults apply; at a
// re-read, a line in the diagnostic log, and the last settings stay.
void report_rejected(const char* path, const char* reason, bool at_load) {
  if (at_load) {
    log::to_syslog("arquivo de configuração %s rejeitado: %s; valem as configurações padrão.", path, reason);
  } else {
    log::line(kTagLib, "arquivo de configuração %s rejeitado: %s; valem as configurações anteriores.\n", path, reason);
  }
}

int parse(const char* path, char flag, bool* unchanged) {
  struct stat64 st {};
  const bool found = path != nullptr && stat64(path, &st) == 0;
  // The first read also sets the port and lists the keys: always done whole.
  if (flag != 0 && found && read_memory.recall(st)) {
    *unchanged = true;
    return 0;
  }

  Verdict v;
  judge(path, true, &v);
  if (v.fd_limit) note_fd_limit();
  if (v.d == nullptr) {
    read_memory.forget();
    // At a re-read the parser's own message has said why it refused the file.
    if (v.check == FileCheck::Rejected || (v.check == FileCheck::Unparsed && flag == 0)) {
      report_rejected(path, v.reason, flag == 0);
    }
    return -1;
  }

  FileValues values;
  file_values(v.d, &values);
  {
    ScopedLock lock(log::settings_mutex);
    log::settings.log_enable = values.log_enable;
    std::memcpy(log::settings.log_file, values.log_file, sizeof values.log_file);
    log::settings.log_level = values.log_level;
  }
  if (flag == 0) {
    std::memcpy(settings.port, values.port, sizeof values.port);
    settings.keep_open = values.keep_open;
    if (!port_mode_auto() && !port_mode_api()) {
      // The log lines of this load come before the port is opened: they
      // must not reach it through a standard stream either.
      char port_path[kPortSettingSize + 8];
      std::snprintf(port_path, sizeof port_path, "%s%s", settings.port[0] == '/' ? "" : "/dev/", settings.port);
      log::watch_port_path(port_path);
    }
  }
  std::memcpy(settings.timeouts, values.timeouts, sizeof values.timeouts);

  if (flag == 0 && log::on()) {
    // Every key that has a value, in the order the file first gives them;
    // section entries carry no value.
    for (ssize_t i = 0; i < v.d->size; ++i) {
      if (v.d->key[i] == nullptr || v.d->val[i] == nullptr) continue;
      log::untagged("%s=[%s]\n", v.d->key[i], v.d->val[i]);
    }
  }
  if (found) {
    read_memory.remember(path, st);
  } else {
    read_memory.forget();
  }
  return 0;
}

// The calling thread's report text, grown as it is written; freed when the
// thread ends. A failed allocation spoils the whole report.
struct ReportArea {
  char* text = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  bool failed = false;
  ReportArea() = default;
  ReportArea(const ReportArea&) = delete;
  ReportArea& operator=(const ReportArea&) = delete;
  ~ReportArea() { std::free(text); }

  void add(const char* s, std::size_t n) {
    if (failed) return;
    if (length + n + 1 > capacity) {
      std::size_t grown = capacity == 0 ? 4096 : capacity;
      while (length + n + 1 > grown) grown *= 2;
      char* bigger = static_cast<char*>(std::realloc(text, grown));
      if (bigger == nullptr) {
        failed = true;
        return;
      }
      text = bigger;
      capacity = grown;
    }
    std::memcpy(text + length, s, n);
    length += n;
    text[length] = '\0';
  }
  // A value (or a key from the file) on one line: a backslash, a line feed
  // and a carriage return are written \\, \n and \r.
  void escaped(const char* s) {
    for (const char* p = s; *p != '\0'; ++p) {
      if (*p == '\\') {
        add("\\\\", 2);
      } else if (*p == '\n') {
        add("\\n", 2);
      } else if (*p == '\r') {
        add("\\r", 2);
      } else {
        add(p, 1);
      }
    }
  }
  void line(const char* key, const char* value) {
    escaped(key);
    add("=", 1);
    escaped(value);
    add("\n", 1);
  }
  void line(const char* key, long long value) {
    char number[24];
    std::snprintf(number, sizeof number, "%lld", value);
    line(key, number);
  }
};
thread_local ReportArea report_area;

}  // namespace

const char* settings_report() {
  ReportArea& r = report_area;
  r.length = 0;
  r.failed = false;

  char path[sizeof chosen_file];
  const Choice how = choose(path);
  Verdict v;
  if (!how.too_long) judge(path, false, &v);

  // Without a file a load takes the defaults, and keeps the level and the
  // keep-open value it had (zero before any load).
  FileValues values;
  if (v.d != nullptr) {
    file_values(v.d, &values);
  } else {
    copy_setting(values.port, "AUTO");
    values.keep_open = settings.keep_open;
    values.log_enable = 0;
    copy_setting(values.log_file, "stdout");
    {
      ScopedLock lock(log::settings_mutex);
      values.log_level = log::settings.log_level;
    }
    for (const satlink_command& c : satlink_commands) values.timeouts[command_index(c)] = c.default_timeout;
  }

  // A name too long for a path reads as a missing file, as at a load.
  const char* state = v.d != nullptr ? "accepted" : v.check == FileCheck::Missing ? "missing" : "rejected";
  r.line("format", 1);
  r.line("path", path);
  r.line("source", how.source == Source::Variable ? kConfigVariable : "current_folder");
  r.line("variable_ignored", how.variable_ignored ? 1 : 0);
  r.line("privileged", getauxval(AT_SECURE) != 0 ? 1 : 0);
  r.line("state", state);
  r.line("reason", v.d != nullptr ? ""
                   : how.too_long ? "o nome em SATLINK_CONFIG é longo demais para um caminho"
                                  : v.reason);
  r.line("port", values.port);
  r.line("keep_open", values.keep_open);
  r.line("log_enable", values.log_enable);
  r.line("log_level", values.log_level);
  r.line("log_file", values.log_file);
  for (const satlink_command& c : satlink_commands) r.line(c.timeout_key, values.timeouts[command_index(c)]);
  long long entries = 0;
  if (v.d != nullptr) {
    for (ssize_t i = 0; i < v.d->size; ++i) entries += v.d->key[i] != nullptr && v.d->val[i] != nullptr ? 1 : 0;
  }
  r.line("entries", entries);
  if (v.d != nullptr) {
    for (ssize_t i = 0; i < v.d->size; ++i) {
      if (v.d->key[i] == nullptr || v.d->val[i] == nullptr) continue;
      r.add("entry.", 6);
      r.line(v.d->key[i], v.d->val[i]);
    }
  }
  return r.failed ? nullptr : r.text;
}

int reload_settings(const char* path, bool* unchanged) {
  *unchanged = false;
  if (settings.file_found != 1) return 0;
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
