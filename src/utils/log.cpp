// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utils/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/scoped_lock.h"

namespace satlink {

char LOG_BUFFER[kLogBufferSize];

namespace {

char timestamp[kTimestampSize];

// Lines come from the command path and from calls that run outside the
// command lock (null-argument checks, port selection, load): the buffer, the
// timestamp and the write are taken together so every line arrives whole.
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

// The identity of the port last opened (0, 0 before any).
std::atomic<uint64_t> port_dev{0};
std::atomic<uint64_t> port_ino{0};
std::atomic<uint64_t> port_rdev{0};
// Lines withheld from a standard stream that is the port, and which.
std::atomic<unsigned> withheld{0};
std::atomic<const char*> withheld_from{"stdout"};

// Lines that could not be written whole to a log file (a full file system,
// a file too large, a file that cannot be opened), told by the next line
// that is; and whether the last one was left cut without its line feed.
std::atomic<unsigned> lost{0};
std::atomic<bool> cut_without_end{false};
// A standard stream whose reader has gone (EPIPE) is written no more.
std::atomic<bool> stdout_dead{false};
std::atomic<bool> stderr_dead{false};

bool is_port_file(const struct stat& st) {
  if (port_ino.load() == 0) return false;
  if (st.st_dev == port_dev.load() && st.st_ino == port_ino.load()) return true;
  return S_ISCHR(st.st_mode) && st.st_rdev != 0 && st.st_rdev == port_rdev.load();
}

bool is_port(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && is_port_file(st);
}

bool on_locked() {
  return log::settings.log_enable != 0 && log::settings.log_level > 0 && log::settings.log_file[0] != '\0';
}

// Rewrites the control characters of text[0, length) as \n, \r, \t or
// \xHH, within `room` bytes (the text is cut where its escaped form would
// not fit). Returns the new length.
std::size_t escape_controls(char* text, std::size_t length, std::size_t room) {
  auto width = [](unsigned char c) -> std::size_t {
    if (c == '\n' || c == '\r' || c == '\t') return 2;
    return (c < 0x20 || c == 0x7f) ? 4 : 1;
  };
  std::size_t out = 0;
  std::size_t kept = 0;
  for (; kept < length; ++kept) {
    const std::size_t w = width(static_cast<unsigned char>(text[kept]));
    if (out + w > room) break;
    out += w;
  }
  if (out == kept) return kept;  // nothing to escape
  // From the end backwards, so nothing is overwritten before it is read.
  std::size_t to = out;
  for (std::size_t i = kept; i-- > 0;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t w = width(c);
    to -= w;
    if (w == 1) {
      text[to] = static_cast<char>(c);
    } else if (w == 2) {
      text[to] = '\\';
      text[to + 1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text[to] = '\\';
      text[to + 1] = 'x';
      text[to + 2] = kHex[c >> 4];
      text[to + 3] = kHex[c & 0xf];
    }
  }
  return out;
}

void emit(const char* tag, const char* fmt, va_list ap) {
  ScopedLock lock(log_mutex);
  // The destination as the settings name it now, taken whole: a re-read on
  // another thread may rewrite it while this line is written.
  char destination[kLogFileSize];
  {
    ScopedLock settings_lock(log::settings_mutex);
    if (!on_locked()) return;
    const std::size_t n = strnlen(log::settings.log_file, kLogFileSize - 1);
    std::memcpy(destination, log::settings.log_file, n);
    destination[n] = '\0';
  }
  int head = tag ? std::snprintf(LOG_BUFFER, kLogBufferSize, "%s|%s|", GetTimeStamp(), tag)
                 : std::snprintf(LOG_BUFFER, kLogBufferSize, "%s|", GetTimeStamp());
  if (head < 0) return;
  std::size_t room = kLogBufferSize - static_cast<std::size_t>(head);
  int body = std::vsnprintf(LOG_BUFFER + head, room, fmt, ap);
  if (body < 0) return;
  std::size_t length = static_cast<std::size_t>(body) < room ? static_cast<std::size_t>(body) : room - 1;
  // The text's own line feed ends the line; any other control character
  // (from an argument, a reply) is shown escaped, so that no text can break
  // a line or forge one.
  const bool ends = length > 0 && LOG_BUFFER[head + length - 1] == '\n';
  length = escape_controls(LOG_BUFFER + head, ends ? length - 1 : length, room - 2);
  // Cut to the buffer or not, the line ends the way every line does.
  LOG_BUFFER[head + length] = '\n';
  LOG_BUFFER[head + length + 1] = '\0';
  logger(destination, LOG_BUFFER);
}

}  // namespace

namespace log {

Settings settings;
pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;

bool on() {
  ScopedLock settings_lock(settings_mutex);
  return on_locked();
}

bool verbose() {
  ScopedLock settings_lock(settings_mutex);
  return on_locked() && settings.log_level > 1;
}

void line(const char* tag, const char* fmt, ...) {
  if (!on()) return;
  va_list ap;
  va_start(ap, fmt);
  emit(tag, fmt, ap);
  va_end(ap);
}

void untagged(const char* fmt, ...) {
  if (!on()) return;
  va_list ap;
  va_start(ap, fmt);
  emit(nullptr, fmt, ap);
  va_end(ap);
}

const char* syslog_socket = "/dev/log";

void to_syslog(const char* fmt, ...) {
  char text[800];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%b %e %H:%M:%S", &local);
  char message[900];
  constexpr int kUserWarning = (1 << 3) | 4;  // LOG_USER | LOG_WARNING
  const int len = std::snprintf(message, sizeof message, "<%d>%s satlink[%d]: %s", kUserWarning, when,
                                static_cast<int>(getpid()), text);
  if (len < 0) return;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", syslog_socket);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const std::size_t size = static_cast<std::size_t>(len) < sizeof message ? static_cast<std::size_t>(len)
                                                                          : sizeof message - 1;
  sendto(fd, message, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(fd);
}

void watch_port(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return;
  port_dev.store(st.st_dev);
  port_rdev.store(S_ISCHR(st.st_mode) ? st.st_rdev : 0);
  port_ino.store(st.st_ino);
}

void watch_port_path(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return;
  port_dev.store(st.st_dev);
  port_rdev.store(S_ISCHR(st.st_mode) ? st.st_rdev : 0);
  port_ino.store(st.st_ino);
}

void after_fork_in_child() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  std::memcpy(&log_mutex, &fresh, sizeof fresh);
  std::memcpy(&settings_mutex, &fresh, sizeof fresh);
}

MaskedCode mask(const char* code) {
  MaskedCode m{};
  std::size_t n = code ? strnlen(code, sizeof m.text - 1) : 0;
  std::memset(m.text, '*', n);
  m.text[n] = '\0';
  return m;
}

}  // namespace log
}  // namespace satlink

namespace satlink {
namespace {

// Before a line that can be written: the lines withheld since the last one.
void tell_withheld(FILE* f) {
  const unsigned n = withheld.exchange(0);
  if (n == 0) return;
  char text[200];
  std::snprintf(text, sizeof text, "%s|%s|%u linhas do log não foram escritas em %s: é a porta do SAT.\n",
                GetTimeStamp(), kTagLib, n, withheld_from.load());
  std::fputs(text, f);
}

// Writes all of it, resuming after signals; the bytes written.
std::size_t write_all(int fd, const char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// SIGPIPE held off for the calling thread while it lives; one raised
// meanwhile (a pipe whose reader has gone) is taken back, not delivered.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      const timespec none{0, 0};
      if (sigismember(&pending, SIGPIPE) == 1) {
        while (sigtimedwait(&pipe_only_, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_only_, old_;
  bool was_pending_ = false;
};

// One line to a log file. The file is opened for this line only, for
// appending and writing alone; a link in its place is not followed, and a
// file created has the mode 0640 (less the umask).
void to_file(const char* destination, const char* line) {
  struct stat st {};
  // Never into the device, whatever name leads to it.
  if (stat(destination, &st) == 0 && is_port_file(st)) {
    withheld_from.store("o arquivo de log");
    withheld.fetch_add(1);
    return;
  }
  // The process's own descriptors (/proc/self/fd/N, /dev/fd/N: a program
  // that reads the log through a pipe) are links by nature, and no one
  // else's to plant.
  const bool own_descriptor = std::strncmp(destination, "/proc/self/fd/", 14) == 0 ||
                              std::strncmp(destination, "/dev/fd/", 8) == 0;
  const int fd =
      open(destination, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | (own_descriptor ? 0 : O_NOFOLLOW), 0640);
  if (fd < 0) return;          // dropped, as a file that cannot be opened always was
  const NoSigpipe no_sigpipe;  // the destination may be a pipe
  if (is_port(fd)) {
    close(fd);
    withheld_from.store("o arquivo de log");
    withheld.fetch_add(1);
    return;
  }
  // What the last lines could not write: the cut line is ended first, so
  // that the next one is not glued to it, then the count of lines lost.
  if (cut_without_end.load() && write_all(fd, "\n", 1) == 1) cut_without_end.store(false);
  if (!cut_without_end.load()) {
    if (const unsigned n = lost.exchange(0); n > 0) {
      char text[200];
      const int len = std::snprintf(text, sizeof text, "%s|%s|%u linhas do log não puderam ser escritas.\n",
                                    GetTimeStamp(), kTagLib, n);
      if (len > 0 && write_all(fd, text, static_cast<std::size_t>(len)) != static_cast<std::size_t>(len)) {
        lost.fetch_add(n);
      }
    }
    if (const unsigned n = withheld.exchange(0); n > 0) {
      char text[200];
      const int len = std::snprintf(text, sizeof text,
                                    "%s|%s|%u linhas do log não foram escritas em %s: é a porta do SAT.\n",
                                    GetTimeStamp(), kTagLib, n, withheld_from.load());
      if (len > 0) write_all(fd, text, static_cast<std::size_t>(len));
    }
  }
  const std::size_t n = std::strlen(line);
  const std::size_t written = write_all(fd, line, n);
  if (written < n) {
    lost.fetch_add(1);
    // A line cut short ends here when the file still takes a byte.
    if (written > 0 && write_all(fd, "\n", 1) != 1) cut_without_end.store(true);
  }
  close(fd);
}

// One line to standard output or standard error. A stream whose reader has
// gone must not kill the application with SIGPIPE: the signal is held off
// for the write, and one it raised is taken back. Such a stream is written
// no more, and the system log says so.
void to_stream(FILE* stream, std::atomic<bool>& dead, const char* name, const char* line) {
  if (dead.load()) return;
  bool broken = false;
  {
    const NoSigpipe no_sigpipe;
    tell_withheld(stream);
    errno = 0;
    const bool failed = std::fputs(line, stream) < 0 || std::fflush(stream) != 0;
    broken = failed && errno == EPIPE;
  }
  if (broken && !dead.exchange(true)) {
    log::to_syslog("o log na %s foi interrompido: quem a lia fechou-a (EPIPE).", name);
  }
}

}  // namespace
}  // namespace satlink

extern "C" void logger(const char* destination, const char* line) {
  using namespace satlink;
  if (destination == nullptr || line == nullptr) return;
  FILE* stream = nullptr;
  if (std::strncmp(destination, "stdout", 6) == 0) {
    stream = stdout;
  } else if (std::strncmp(destination, "stderr", 6) == 0) {
    stream = stderr;
  }
  if (stream == nullptr) {
    to_file(destination, line);
    return;
  }
  // Never into the device: the application may have put the port there.
  if (is_port(fileno(stream))) {
    withheld_from.store(stream == stdout ? "stdout" : "stderr");
    withheld.fetch_add(1);
    return;
  }
  if (stream == stdout) {
    to_stream(stream, stdout_dead, "saída padrão", line);
  } else {
    to_stream(stream, stderr_dead, "saída de erro", line);
  }
}

extern "C" char* GetTimeStamp(void) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  tm local{};
  // localtime_r keeps the zone it first saw; the application may change TZ.
  tzset();
  localtime_r(&secs, &local);
  std::snprintf(satlink::timestamp, sizeof satlink::timestamp, "%04d/%02d/%02d-%02d:%02d:%02d.%06ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec));
  return satlink::timestamp;
}

extern "C" double _get_proc_time(satlink::log::AbiTimeval* start) {
  if (start == nullptr) return 0.0;
  timeval now{};
  gettimeofday(&now, nullptr);
  int64_t elapsed = (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec) -
                    (static_cast<int64_t>(start->tv_sec) * 1000000 + start->tv_usec);
  return static_cast<double>(elapsed) / 1000.0;
}
