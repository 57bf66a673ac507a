// SPDX-License-Identifier: LGPL-2.1-or-later
#include "serial_linux/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "utils/timing.h"

namespace satlink::serial {
namespace {

enum class Wait { Ready, Expired, Failed };

// Waits until fd is readable, for at most `ms` milliseconds. A negative
// span, a bad descriptor or a line that reports only hang-up or error is a
// failure. A hung-up terminal also reports POLLIN; the read that follows
// then delivers nothing, which ends the caller's loop at once.
Wait wait_readable(int fd, const timing::Deadline& deadline) {
  if (fd < 0) return Wait::Failed;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, deadline.remaining_ms());
    if (r < 0) {
      if (errno == EINTR) continue;  // resume with what remains
      return Wait::Failed;
    }
    if (r == 0) {
      // poll may return a little early for a span beyond what one call can
      // take; only the deadline says the wait is over.
      if (deadline.expired()) return Wait::Expired;
      continue;
    }
    if (p.revents & POLLIN) return Wait::Ready;
    return Wait::Failed;  // POLLHUP, POLLERR or POLLNVAL without data
  }
}

Wait wait_readable(int fd, int64_t ms) {
  if (ms < 0) return Wait::Failed;
  return wait_readable(fd, timing::Deadline::after_ms(ms));
}

// One read of what has arrived, resumed when a signal interrupts it.
ssize_t read_some(int fd, void* area, std::size_t n) {
  ssize_t r;
  do {
    r = read(fd, area, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A name must name something under /dev/: ".." would climb out of it.
bool has_parent_component(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void configure_line(int fd) {
  // Exclusive mode: further opens by unprivileged processes fail with EBUSY.
  ioctl(fd, TIOCEXCL);
  // Blocking, no append, no asynchronous signals.
  fcntl(fd, F_SETFL, 0);

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;  // not a terminal: nothing to set
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tio.c_cflag |= CLOCAL | CREAD;  // modem status lines ignored, receiver on
  tio.c_cflag &= ~PARENB;
  tio.c_cflag &= ~CSTOPB;
  tio.c_cflag &= ~CSIZE;
  tio.c_cflag |= CS8;
  tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_lflag &= ~ICANON;
  // Raw mode leaves VMIN at 1; reads must return at once with what has
  // arrived, so only poll and the pauses wait.
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 0;
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

bool line_hung_up(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, 0, 0};  // POLLHUP, POLLERR and POLLNVAL are always reported
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

unsigned read_until(void* area, int fd, unsigned count, const timing::Deadline& deadline, Block* how, bool arriving) {
  auto* bytes = static_cast<unsigned char*>(area);
  unsigned total = 0;
  *how = Block::Complete;
  // A pause inside a frame is no end of it: only the deadline or a dead
  // line ends a block short.
  while (total < count) {
    // Input that is arriving needs no wait: the pause alone goes before the
    // read, and the wait comes only when the read finds nothing.
    const bool waited = !arriving;
    if (waited) {
      switch (wait_readable(fd, deadline)) {
        case Wait::Expired:
          *how = Block::Expired;
          return total;
        case Wait::Failed:
          *how = Block::Failed;
          return total;
        case Wait::Ready:
          break;
      }
    }
    timing::pause_us(kPauseUs);
    const ssize_t r = read_some(fd, bytes + total, count - total);
    if (r > 0) {
      total += static_cast<unsigned>(r);
      arriving = true;
    } else if (r == 0 && !waited) {
      arriving = false;  // nothing yet: wait for it
    } else {
      *how = Block::Failed;  // readable but empty: the line hung up
      break;
    }
  }
  return total;
}

unsigned read_available(void* area, int fd, unsigned room, const timing::Deadline& deadline, Block* how) {
  *how = Block::Complete;
  if (room == 0) return 0;
  switch (wait_readable(fd, deadline)) {
    case Wait::Expired:
      *how = Block::Expired;
      return 0;
    case Wait::Failed:
      *how = Block::Failed;
      return 0;
    case Wait::Ready:
      break;
  }
  timing::pause_us(kPauseUs);
  const ssize_t r = read_some(fd, area, room);
  if (r <= 0) {
    *how = Block::Failed;  // readable but empty: the line hung up
    return 0;
  }
  return static_cast<unsigned>(r);
}

Block drain_until(int fd, const timing::Deadline& deadline) {
  unsigned char sink[4096];
  for (;;) {
    const auto silence = timing::Deadline::after_ms(kDrainSilenceMs);
    const bool deadline_first = deadline.remaining_ms() <= silence.remaining_ms();
    switch (wait_readable(fd, deadline_first ? deadline : silence)) {
      case Wait::Expired:
        return deadline_first ? Block::Expired : Block::Complete;
      case Wait::Failed:
        return Block::Failed;
      case Wait::Ready:
        break;
    }
    if (read_some(fd, sink, sizeof sink) <= 0) return Block::Failed;  // readable but empty: hung up
  }
}

unsigned clear_line(int fd, bool count_input) {
  if (fd < 0) return 0;
  int waiting = 0;
  if (count_input && (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0)) waiting = 0;
  tcflush(fd, TCIOFLUSH);
  return static_cast<unsigned>(waiting);
}

int write_paced(const void* data, int fd, unsigned count) {
  if (count > static_cast<unsigned>(INT_MAX) || (data == nullptr && count > 0)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  int failures = 0;
  while (done < count) {
    timing::pause_us(kPauseUs);
    const unsigned piece = count - done < kWriteChunk ? count - done : kWriteChunk;
    const ssize_t r = write(fd, bytes + done, piece);
    if (r < 0 && errno == EINTR) continue;  // interrupted before any byte went out
    // A write that moves nothing on counts as failed too, so a line that
    // takes no bytes cannot hold the block for ever.
    if (r <= 0) {
      if (failures == kWriteFailuresTolerated) return -1;
      ++failures;
      continue;
    }
    done += static_cast<unsigned>(r);
  }
  return static_cast<int>(count);
}

unsigned write_until(const void* data, int fd, unsigned count, const timing::Deadline& deadline, Block* how,
                     int* error) {
  *how = Block::Complete;
  *error = 0;
  if (count == 0) return 0;
  if (data == nullptr || fd < 0) {
    *how = Block::Failed;
    *error = EBADF;
    return 0;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  int failures = 0;
  while (done < count) {
    if (deadline.expired()) {
      *how = Block::Expired;
      break;
    }
    timing::pause_us(kPauseUs);
    const unsigned piece = count - done < kWriteChunk ? count - done : kWriteChunk;
    const ssize_t r = write(fd, bytes + done, piece);
    if (r > 0) {
      done += static_cast<unsigned>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The line takes nothing now: wait for room, never past the deadline.
      pollfd p{fd, POLLOUT, 0};
      const int w = poll(&p, 1, deadline.remaining_ms());
      if (w < 0 && errno != EINTR) {
        *error = errno;
        *how = Block::Failed;
        break;
      }
      if (w > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
        *error = EIO;
        *how = Block::Failed;
        break;
      }
      continue;
    }
    // A write that moves nothing on counts as failed too.
    *error = r < 0 ? errno : EIO;
    if (failures == kWriteFailuresTolerated) {
      *how = Block::Failed;
      break;
    }
    ++failures;
  }
  // What the line has not sent by the deadline is no request any more.
  if (*how == Block::Expired) tcflush(fd, TCOFLUSH);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
  return done;
}

bool lock_port(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void unlock_port(int fd) {
  if (fd >= 0) flock(fd, LOCK_UN);
}

int lock_holder(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return 0;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters ("1: -> FLOCK")
  // are no holders.
  char line[256];
  int holder = 0;
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = "", mode[16] = "", access[16] = "";
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || pid <= 0) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino)) {
      holder = pid;
    }
  }
  std::fclose(locks);
  return holder;
}

}  // namespace satlink::serial

using namespace satlink::serial;
using satlink::timing::pause_us;

extern "C" int open_serial(const char* name) {
  if (name == nullptr) return -1;
  const std::size_t length = strnlen(name, kMaxNameLength + 1);
  // A name cut to fit the path would name another device.
  if (length > kMaxNameLength) return -1;
  if (has_parent_component(std::string_view(name, length))) return -1;

  // A name relative to /dev/, or a whole path (a link the user keeps to
  // the device, as the simulator makes).
  char path[kPathSize] = {};
  if (name[0] == '/') {
    std::memcpy(path, name, length);
  } else {
    std::memcpy(path, kDevPrefix, std::strlen(kDevPrefix));
    std::memcpy(path + std::strlen(kDevPrefix), name, length);
  }

  // Close-on-exec: a program the application starts must not inherit the
  // port, and with it the exclusive mode.
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd <= STDERR_FILENO) {
    // An application that closed a standard stream would get the port in
    // its place, and whatever it (or the log) writes there would go to the
    // device. The stream stays closed, as the application left it.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int why = errno;
    close(fd);
    if (moved < 0) {
      errno = why;
      return -1;
    }
    fd = moved;
  }
  // Only a terminal is the device's line: a regular file, a FIFO or another
  // device would take the request (and the log) as data.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) == 0) {
    close(fd);
    errno = ENOTTY;
    return -1;
  }
  // Another program on the same line would take our replies, and we its.
  if (!lock_port(fd)) {
    close(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  configure_line(fd);
  return fd;
}

extern "C" int read_serial_block(void* area, int fd, unsigned count, int* wait_s) {
  if (wait_s == nullptr || (area == nullptr && count > 0)) {
    if (fd >= 0) tcflush(fd, TCIFLUSH);
    return 0;
  }
  switch (wait_readable(fd, static_cast<int64_t>(*wait_s) * 1000)) {
    case Wait::Expired:
      *wait_s = 0;
      tcflush(fd, TCIFLUSH);
      return 0;
    case Wait::Failed:
      if (fd >= 0) tcflush(fd, TCIFLUSH);
      return 0;
    case Wait::Ready:
      break;
  }

  // The count is returned as an int.
  const unsigned want = count > static_cast<unsigned>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : count;
  auto* bytes = static_cast<unsigned char*>(area);
  unsigned total = 0;
  while (total < want) {
    pause_us(kPauseUs);
    ssize_t r;
    do {
      r = read(fd, bytes + total, want - total);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) break;  // nothing new arrived in the pause, or the line failed
    total += static_cast<unsigned>(r);
  }
  return static_cast<int>(total);
}

extern "C" int write_serial_block(const void* data, int fd, unsigned count) {
  if (count > static_cast<unsigned>(INT_MAX) || (data == nullptr && count > 0)) return -1;
  tcflush(fd, TCOFLUSH);
  return write_paced(data, fd, count);
}

extern "C" int recv_bus(int fd, unsigned char* byte) {
  if (byte == nullptr) return 0;
  if (wait_readable(fd, kDrainSilenceMs) != Wait::Ready) return 0;
  ssize_t r;
  do {
    r = read(fd, byte, 1);
  } while (r < 0 && errno == EINTR);
  // Readable but empty is a line that hung up: report no byte so that a
  // drain ends instead of looping.
  return r == 1 ? 1 : 0;
}

extern "C" void purge_serial(int fd) {
  if (fd <= 0) return;
  unsigned char discarded = 0;
  while (recv_bus(fd, &discarded) == 1) {
  }
}

extern "C" int close_serial(int fd) {
  if (fd < 0) return 0;
  return close(fd);
}

extern "C" int CloseSerial(int fd) { return close_serial(fd); }
