// SPDX-License-Identifier: LGPL-2.1-or-later
#include "floor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace bench::floor {
namespace {

void pause() {
  timespec want{0, kPauseUs * 1000};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

// Waits for the first byte; the payload wait restarts from nothing, as the
// line's reads do.
bool wait_first_byte(int fd, int timeout_s) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_s * 1000);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLIN);
  }
}

// Until `want` bytes are in. As the library reads a frame: a pause before
// every read; the first read of a frame waits for its first byte, the rest
// of it (`arriving`) is read after the pause alone, and a read that finds
// nothing waits for more rather than ending the frame, since a device under
// load may pause inside a long reply. Ends short when a wait times out or
// the line fails.
std::size_t read_block(int fd, uint8_t* to, std::size_t want, int timeout_s, bool arriving) {
  std::size_t got = 0;
  while (got < want) {
    if (!arriving && !wait_first_byte(fd, timeout_s)) break;
    const bool waited = !arriving;
    pause();
    ssize_t r;
    do {
      r = read(fd, to + got, want - got);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      arriving = true;
    } else if (r == 0 && !waited) {
      arriving = false;
    } else {
      break;
    }
  }
  return got;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int open_line(const std::string& port) {
  const std::string path = "/dev/" + port;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  ioctl(fd, TIOCEXCL);
  fcntl(fd, F_SETFL, 0);
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD | CS8 | CRTSCTS;
    t.c_cflag &= ~(PARENB | CSTOPB);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void close_line(int fd) {
  if (fd >= 0) close(fd);
}

void append_request_frame(std::vector<uint8_t>& out, std::string_view request, uint8_t seq) {
  const std::size_t start = out.size();
  const auto n = static_cast<uint32_t>(request.size());
  out.push_back(0x01);
  out.push_back(seq);
  out.push_back(0);
  out.push_back(0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), request.begin(), request.end());
  unsigned sum = 0;
  for (std::size_t i = start + 1; i < out.size(); ++i) sum += out[i];
  out.push_back(static_cast<uint8_t>(sum));
}

bool write_frame(int fd, const uint8_t* frame, std::size_t n) {
  tcflush(fd, TCOFLUSH);
  std::size_t done = 0;
  int failures = 0;
  while (done < n) {
    pause();
    const std::size_t piece = n - done < kChunk ? n - done : kChunk;
    ssize_t r = write(fd, frame + done, piece);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (++failures > 4) return false;
      continue;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool read_reply(int fd, int timeout_s, ReplyArea& area) {
  area.payload = 0;
  area.got = read_block(fd, area.raw.data(), kReplyHeader, timeout_s, false);
  if (area.got < kReplyHeader || area.raw[0] != 0x01) return false;
  std::size_t m = le32(area.raw.data() + 9);
  if (m > kMaxPayload) m = kMaxPayload;
  area.payload = m;
  area.got += read_block(fd, area.raw.data() + kReplyHeader, m + 1, timeout_s, true);
  return area.got == kReplyHeader + m + 1;
}

void drain(int fd) {
  uint8_t sink[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & POLLIN)) return;
    if (read(fd, sink, sizeof sink) <= 0) return;
  }
}

bool reply_valid(const ReplyArea& area, std::string_view session_prefix) {
  if (area.got != kReplyHeader + area.payload + 1 || area.raw[0] != 0x01) return false;
  unsigned sum = 0;
  for (std::size_t i = 1; i < kReplyHeader + area.payload; ++i) sum += area.raw[i];
  if (static_cast<uint8_t>(sum) != area.raw[kReplyHeader + area.payload]) return false;
  return reply_text(area).substr(0, session_prefix.size()) == session_prefix;
}

std::string_view reply_text(const ReplyArea& area) {
  return {reinterpret_cast<const char*>(area.raw.data() + kReplyHeader), area.payload};
}

}  // namespace bench::floor
