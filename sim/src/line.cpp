// SPDX-License-Identifier: LGPL-2.1-or-later
// The line: the pseudo-terminal, its serve loop and what goes out on it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "impl.h"
#include "trace.h"

namespace satsim {

using namespace std::chrono_literals;

namespace {

// Larger than any request the library can build (1 MiB of frame); a header
// that declares more is not a frame.
constexpr uint32_t kMaxRequest = 2 * 1024 * 1024;
// While no process has the slave side open, the master reports a hang-up at
// once on every poll. The next open of the slave is seen through inotify;
// only where inotify cannot watch the slave does the loop look again after
// this pause instead of spinning.
constexpr int kNoWatchPauseMs = 20;
// A reply the host does not read for this long is given up.
constexpr auto kWriteLimit = 5s;

}  // namespace

bool Simulator::Impl::open_line() {
  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
  char name[64] = {};
  if (ttyname_r(s, name, sizeof name) != 0) {
    close(m);
    close(s);
    return false;
  }
  // Raw from the start, so nothing is echoed or translated even before the
  // host configures the line.
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(m);
    close(s);
    return false;
  }
  bool share;
  {
    std::lock_guard lock(mu);
    slave_path = name;
    hung = false;
    share = share_exclusive;
  }
  master = m;
  watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE) < 0) {
    close(watch);
    watch = -1;
  }
  if (share) {
    slave = s;
  } else {
    // The host's own open and close of the slave are then what the line sees.
    close(s);
  }
  return true;
}

void Simulator::Impl::retire_line() {
  std::lock_guard lock(mu);
  if (!reserve_numbers || master < 0) {
    return;
  }
  // While a slave descriptor stays open the kernel keeps the number taken,
  // though the node goes with the master: whoever still names the old line
  // finds nothing there instead of another program's line.
  int keep = slave;
  if (keep < 0) keep = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  slave = -1;
  if (keep >= 0) retired.push_back(keep);
}

void Simulator::Impl::close_line() {
  for (int* fd : {&master, &slave, &wake[0], &wake[1], &watch}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool Simulator::Impl::sleep_ms(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stopping) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd w{wake[0], POLLIN, 0};
    if (poll(&w, 1, static_cast<int>(left)) > 0) return false;
  }
}

void Simulator::Impl::write_frame(const Bytes& f) {
  say("-> " + trace::frame(f, whole_trace()));
  std::size_t done = 0;
  auto deadline = Clock::now() + kWriteLimit;
  while (done < f.size()) {
    // One write puts the whole frame in the pseudo-terminal whenever it fits
    // its buffer; only a very large frame goes in several.
    ssize_t n = write(master, f.data() + done, f.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stopping) break;
    pollfd fds[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  if (done < f.size()) say("   resposta não entregue: " + std::to_string(f.size() - done) + " bytes ficaram");
}

void Simulator::Impl::hang_up() {
  say("-- linha desligada");
  retire_line();
  {
    // Marked first, so that whoever sees the line die also sees hung_up().
    std::lock_guard lock(mu);
    hung = true;
    cv.notify_all();
  }
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
  master = slave = -1;
}

// Opens and closes of the slave: in the shared mode a close clears the
// exclusive mode the host set, so that its next open succeeds.
void Simulator::Impl::line_event() {
  char events[4096];
  while (read(watch, events, sizeof events) > 0) {
  }
  if (slave >= 0) ioctl(slave, TIOCNXCL);
}

bool Simulator::Impl::wait_for_slave() {
  for (;;) {
    if (stopping) return false;
    if (watch < 0) return sleep_ms(kNoWatchPauseMs);
    // Events of earlier opens and closes are dropped first; an open that
    // comes after that leaves an event, one that came before ends the
    // hang-up, so the check below sees either.
    line_event();
    pollfd m{master, POLLIN, 0};
    if (poll(&m, 1, 0) >= 0 && !(m.revents & (POLLHUP | POLLERR))) return true;
    pollfd fds[2] = {{watch, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return sleep_ms(kNoWatchPauseMs);
    if (fds[1].revents) return false;
  }
}

void Simulator::Impl::serve() {
  Bytes buf;
  bool discarding = false;  // after an impossible header: until the line is silent
  bool stalled = false;     // the frame at the front of buf had its stall (Fault::StallInput)
  auto last_rx = Clock::now();
  std::vector<uint8_t> chunk(64 * 1024);

  auto drop_pending = [&] {
    if (!buf.empty()) discard(buf.size());
    buf.clear();
    discarding = false;
    stalled = false;
  };

  while (!stopping) {
    const auto gap = current_frame_timeout();
    bool pending = !buf.empty() || discarding;
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(gap - (Clock::now() - last_rx));
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    if (slave >= 0 && watch < 0) timeout = timeout < 0 ? kNoWatchPauseMs : std::min(timeout, kNoWatchPauseMs);

    pollfd fds[3] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}, {watch, POLLIN, 0}};
    int rc = poll(fds, watch >= 0 ? 3 : 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      say("-- poll falhou: " + std::to_string(errno));
      return;
    }
    if (fds[1].revents) return;
    if (watch >= 0 && fds[2].revents) line_event();
    if (slave >= 0) ioctl(slave, TIOCNXCL);

    bool no_slave = false;
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master, chunk.data(), chunk.size());
      if (n > 0) {
        last_rx = Clock::now();
        if (discarding) discard(static_cast<std::size_t>(n));
        else buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        no_slave = true;  // EIO: the last slave descriptor was closed
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      no_slave = true;
    } else if (fds[0].revents & POLLNVAL) {
      return;
    }
    if (no_slave) {
      // A closed line ends whatever frame was under way; serving goes on as
      // soon as the host opens the port again.
      drop_pending();
      if (!wait_for_slave()) return;
      continue;
    }
    if (pending && Clock::now() - last_rx >= gap) {
      if (!buf.empty()) say("   quadro incompleto descartado (" + std::to_string(buf.size()) + " bytes)");
      drop_pending();
      continue;
    }

    while (!discarding && !buf.empty()) {
      // A request frame starts with 0x01; anything before one is noise.
      std::size_t start = 0;
      while (start < buf.size() && buf[start] != 0x01) ++start;
      if (start) {
        discard(start);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
      }
      if (buf.size() < 8) break;
      uint32_t n = static_cast<uint32_t>(buf[4]) | static_cast<uint32_t>(buf[5]) << 8 |
                   static_cast<uint32_t>(buf[6]) << 16 | static_cast<uint32_t>(buf[7]) << 24;
      if (n > kMaxRequest) {
        say("   cabeçalho com comprimento impossível (" + std::to_string(n) + "): descartando até o silêncio");
        discard(buf.size());
        buf.clear();
        discarding = true;
        stalled = false;
        break;
      }
      if (!stalled) {
        // The command name, once it has arrived whole: the second field.
        const std::size_t end = std::min(buf.size(), 8 + static_cast<std::size_t>(n));
        const auto first = std::find(buf.begin() + 8, buf.begin() + static_cast<std::ptrdiff_t>(end), '|');
        const auto second = first == buf.begin() + static_cast<std::ptrdiff_t>(end)
                                ? first
                                : std::find(first + 1, buf.begin() + static_cast<std::ptrdiff_t>(end), '|');
        const bool whole_name = second != buf.begin() + static_cast<std::ptrdiff_t>(end) || end == 8 + n;
        if (!whole_name) break;  // more of it is on its way
        stalled = true;
        const std::string command = first == second ? std::string() : std::string(first + 1, second);
        if (const int ms = stall_for(command); ms > 0) {
          say("   entrada parada por " + std::to_string(ms) + " ms");
          if (!sleep_ms(ms)) return;
          last_rx = Clock::now();
        }
      }
      if (buf.size() < 9 + static_cast<std::size_t>(n)) break;
      Bytes frame(buf.begin(), buf.begin() + 9 + n);
      buf.erase(buf.begin(), buf.begin() + 9 + n);
      stalled = false;
      bool go_on = true;
      try {
        go_on = handle(frame);
      } catch (const std::exception& e) {
        // A request the model cannot take goes unanswered; serving goes on.
        say(std::string("   erro interno, sem resposta: ") + e.what());
      }
      if (!go_on) return;
      last_rx = Clock::now();
    }
  }
}

bool Simulator::Impl::start_line() {
  if (thread.joinable()) return true;
  if (!open_line()) return false;
  stopping = false;
  std::function<void(const std::string&)> callback;
  std::string port;
  {
    std::lock_guard lock(mu);
    unplugged = false;
    line_open = true;
    callback = line_callback;
    port = slave_path.rfind("/dev/", 0) == 0 ? slave_path.substr(5) : slave_path;
  }
  make_link();
  thread = std::thread([this] { serve(); });
  if (callback) callback(port);
  return true;
}

void Simulator::Impl::stop_line(bool retire) {
  if (thread.joinable()) {
    stopping = true;
    char b = 1;
    if (write(wake[1], &b, 1) < 0) {
      // The pipe is never full here; the flag alone stops the loop otherwise.
    }
    thread.join();
  }
  remove_link();
  if (retire) retire_line();
  close_line();
  std::lock_guard lock(mu);
  line_open = false;
}

}  // namespace satsim
