// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/hostile_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

using satsim::Bytes;

// Plays the far end of a serial line on a pty. A reader thread cuts the incoming bytes into
// request frames, records each one and gives it the oldest behaviour queued with then(), if there
// is one, run on a thread of its own that can answer through send() and its variants. mu_ guards
// the requests, the queue and the threads; write_mu_ keeps the bytes of one send() together.
// Shutdown sets stopping_ and wakes the pollers, then joins the reader before the behaviours, as
// only the reader starts them.
HostilePeer::HostilePeer() {
  int m = -1, s = -1;
  char name[64] = {};
  if (openpty(&m, &s, name, nullptr, nullptr) != 0) return;
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  close(s);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(m);
    return;
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  fcntl(m, F_SETFD, FD_CLOEXEC);
  master_ = m;
  port_ = std::string(name).substr(5);  // without "/dev/"
  reader_ = std::thread([this] { read_loop(); });
}

HostilePeer::~HostilePeer() {
  stopping_ = true;
  // Nothing reads this byte, so the pipe stays readable and wakes the reader and every sleep_ms().
  if (wake_[1] >= 0) {
    const char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  std::vector<std::thread> running;
  {
    // The threads are joined outside the lock, because a behaviour takes mu_ to finish.
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  for (auto& t : running) t.join();
  for (int fd : {master_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void HostilePeer::then(Behaviour b) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(b));
}

// The master is non-blocking: a full buffer makes write fail with EAGAIN, and the rest waits up to
// 20 ms at a time for room, for about 5 seconds in all.
void HostilePeer::send(const Bytes& bytes) {
  std::lock_guard lock(write_mu_);
  std::size_t done = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (done < bytes.size() && !stopping_ && Clock::now() < give_up) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 20);
  }
}

// Cuts are offsets from the start, rising and within the size: {2, 5} on 9 bytes sends 2, 3 and 4
// bytes with a pause between.
void HostilePeer::send_in_pieces(const Bytes& bytes, const std::vector<std::size_t>& cuts, int pause_ms) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    send(Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut)));
    if (!sleep_ms(pause_ms)) return;
    from = cut;
  }
  send(Bytes(bytes.begin() + static_cast<long>(from), bytes.end()));
}

void HostilePeer::repeat(const Bytes& bytes, int every_ms, int for_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(for_ms);
  while (Clock::now() < end) {
    send(bytes);
    if (!sleep_ms(every_ms)) return;
  }
}

bool HostilePeer::sleep_ms(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stopping_) return false;
    // Rounded up, as a remainder under 1 ms would become 0 and end the sleep early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd w{wake_[0], POLLIN, 0};
    if (poll(&w, 1, static_cast<int>(left)) > 0) return false;
  }
}

std::vector<satsim::Request> HostilePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HostilePeer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HostilePeer::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return busy_ == 0; });
}

void HostilePeer::read_loop() {
  Bytes buf;
  uint8_t chunk[4096];
  while (!stopping_) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // While no process holds the slave open the master reports a hang-up:
    // look again a little later.
    if (poll(fds, 2, 50) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLHUP | POLLERR)) sleep_ms(5);
      continue;
    }
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) continue;
    buf.insert(buf.end(), chunk, chunk + n);
    // Request frames: 01 seq 00 00 len[4] request[len] sum.
    while (buf.size() >= 8) {
      if (buf[0] != 0x01) {
        buf.erase(buf.begin());
        continue;
      }
      const uint32_t len = buf[4] | buf[5] << 8 | buf[6] << 16 | static_cast<uint32_t>(buf[7]) << 24;
      // 8 header bytes and the sum make 9: length bytes 05 01 00 00 give 261, so the frame is
      // complete at 270.
      if (buf.size() < 9 + static_cast<std::size_t>(len)) break;
      const Bytes frame(buf.begin(), buf.begin() + 9 + len);
      buf.erase(buf.begin(), buf.begin() + 9 + len);
      satsim::Request r = satsim::parse_request(frame);
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
      if (queued_.empty()) continue;
      Behaviour b = std::move(queued_.front());
      queued_.erase(queued_.begin());
      // Raised under the lock that recorded the request, so wait_idle() after wait_requests()
      // can't miss this behaviour.
      ++busy_;
      running_.emplace_back([this, b = std::move(b), r] {
        b(r, *this);
        std::lock_guard done(mu_);
        --busy_;
        cv_.notify_all();
      });
    }
  }
}

// Capital letters only, so no byte is the 0x01 that starts a frame: A, H, O, V, C and so on.
Bytes garbage(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('A' + (i * 7) % 26);
  return b;
}

}  // namespace testsupport
