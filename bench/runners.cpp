// SPDX-License-Identifier: LGPL-2.1-or-later
#include "runners.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "floor_link.h"
#include "measure.h"
#include "satlink.h"

namespace bench {
namespace {

using bench::floor::ReplyArea;

// Runs the two sides of a case and collects their timings, CPU time and failures. run_floor and
// fill_log open the line themselves, while the satlink runs go through the library: pick a
// settings file, load, issue commands, free. write_settings_files has to come before a satlink
// run, because it creates the files and records the time from which use_settings counts their age.
// Wall time is taken around each exchange or command, CPU time around the whole loop.
constexpr int kFloorTimeoutS = 60;
// With this command name every line of the unit's log takes 105 bytes, so a
// full log is about 1 MiB.
constexpr const char* kLogFiller = "PreenchimentoDoRegistroDoEquipamentoMedido";

// On now_us's clock. While it is still 0, use_settings finds the age already reached on a machine
// up for more than kSettingsAgeS seconds and does not wait.
int64_t settings_written_us = 0;

// Before a load: the library reads the file that SATLINK_CONFIG names.
void use_settings(int keep_open) {
  setenv("SATLINK_CONFIG", settings_name(keep_open), 1);
  const int64_t ready = settings_written_us + int64_t{kSettingsAgeS} * 1000000;
  // The time left is worked out again after each sleep, since a signal can end nanosleep early.
  // With 2500000 us left, the request is 2 s and 500000000 ns.
  for (int64_t left = ready - now_us(); left > 0; left = ready - now_us()) {
    timespec t{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    nanosleep(&t, nullptr);
  }
}

}  // namespace

std::string session_text(int session) {
  char b[16];
  std::snprintf(b, sizeof b, "%06d", session);
  return b;
}

bool starts_with(const char* text, const std::string& prefix) {
  return text != nullptr && std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A relative name, used both to write the file and to point the library at it, so the working
// directory must stay the same between the two.
const char* settings_name(int keep_open) { return keep_open ? "keep-open-1.ini" : "keep-open-0.ini"; }

void write_settings_files(const std::string& port) {
  for (int keep_open : {0, 1}) {
    std::FILE* f = std::fopen(settings_name(keep_open), "w");
    if (!f) continue;
    std::fprintf(f, "[DEVICE]\nPORT = %s\nKEEP_OPEN = %d\n", port.c_str(), keep_open);
    std::fclose(f);
  }
  // Stamped after both files are closed, so that the wait covers the one written last.
  settings_written_us = now_us();
}

// ---- The floor ---------------------------------------------------------

void run_floor(const Env& env, int n, const std::function<Exchange(int)>& make, FloorRun& run) {
  int fd = bench::floor::open_line(env.port);
  if (fd < 0) {
    // Counts the whole batch as failed, so the case does not pass for one that had nothing to do.
    run.failures += n;
    return;
  }
  ReplyArea area;
  std::vector<uint8_t> frame;
  // Wraps from 255 to 0. The unmeasured exchange takes 0 and the first measured one 1.
  uint8_t seq = 0;
  // One small exchange unmeasured first: after the line was closed the
  // device may take a moment to notice it is open again, which is not the
  // floor's cost.
  {
    const std::string s = session_text(env.session_base + 99999);
    const Exchange x{s + "|ConsultarSAT", s + "|08000|"};
    bench::floor::append_request_frame(frame, x.request, seq++);
    if (!bench::floor::write_frame(fd, frame.data(), frame.size()) ||
        !bench::floor::read_reply(fd, kFloorTimeoutS, area) || !bench::floor::reply_valid(area, x.reply_prefix)) {
      // A failure here is not counted; draining only keeps leftover bytes out of the first
      // measured reply.
      bench::floor::drain(fd);
    }
  }
  const double cpu0 = cpu_us();
  for (int i = 0; i < n; ++i) {
    Exchange x = make(i);
    frame.clear();
    bench::floor::append_request_frame(frame, x.request, seq++);
    // Building the frame and checking the reply stay outside the timed span, though their CPU time
    // is part of run.cpu.
    const int64_t t0 = now_us();
    bool ok = bench::floor::write_frame(fd, frame.data(), frame.size()) &&
              bench::floor::read_reply(fd, kFloorTimeoutS, area);
    const int64_t t1 = now_us();
    ok = ok && bench::floor::reply_valid(area, x.reply_prefix);
    if (!ok) {
      // The rest of a frame cut short would be read as the next reply.
      bench::floor::drain(fd);
      ++run.failures;
      continue;
    }
    run.us.push_back(static_cast<double>(t1 - t0));
    run.wall += t1 - t0;
    // The sizes kept are those of the last good exchange.
    run.request_frame = static_cast<long>(frame.size());
    run.reply_frame = static_cast<long>(area.got);
  }
  // Added, not assigned, so that several calls can build up one run; run_satlink assigns its CPU
  // and memory figures instead.
  run.cpu += cpu_us() - cpu0;
  bench::floor::close_line(fd);
}

bool fill_log(const std::string& port, std::size_t lines) {
  int fd = bench::floor::open_line(port);
  if (fd < 0) return false;
  // Each batch is answered in full before the next is sent, so at most 40 requests are waiting for
  // a reply.
  constexpr std::size_t kBatch = 40;
  std::vector<uint8_t> frames, in;
  std::vector<uint8_t> chunk(65536);
  bool ok = true;
  for (std::size_t done = 0; ok && done < lines; done += kBatch) {
    frames.clear();
    const std::size_t n = std::min(kBatch, lines - done);
    for (std::size_t i = 0; i < n; ++i) {
      // The remainder keeps the number within 1 to 999999, six digits, so the lines keep one
      // length: request 999999 is followed by 1 again.
      std::string request = session_text(static_cast<int>(1 + (done + i) % 999999)) + "|" + kLogFiller;
      bench::floor::append_request_frame(frames, request, 0);
    }
    for (std::size_t off = 0; off < frames.size();) {
      // write may take only part of the batch; off moves by what was accepted and the loop sends
      // the rest.
      ssize_t w = write(fd, frames.data() + off, frames.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    std::size_t replies = 0;
    while (ok && replies < n) {
      pollfd p{fd, POLLIN, 0};
      // The 5 s limit starts afresh at each wait, so it bounds a silence and not the whole batch.
      if (poll(&p, 1, 5000) <= 0) {
        ok = false;
        break;
      }
      ssize_t r = read(fd, chunk.data(), chunk.size());
      if (r > 0) in.insert(in.end(), chunk.begin(), chunk.begin() + r);
      // One read may end inside a reply or bring several, so bytes pile up in `in` and only whole
      // replies are removed.
      while (in.size() >= bench::floor::kReplyHeader) {
        // The payload length is little-endian in bytes 9 to 12: 0x34 0x02 0x00 0x00 is 564. One
        // byte more follows the payload, hence the + 1 below. Widening before the shift keeps a
        // high top byte from overflowing int.
        std::size_t m = static_cast<std::size_t>(in[9]) | static_cast<std::size_t>(in[10]) << 8 |
                        static_cast<std::size_t>(in[11]) << 16 | static_cast<std::size_t>(in[12]) << 24;
        if (in.size() < bench::floor::kReplyHeader + m + 1) break;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(bench::floor::kReplyHeader + m + 1));
        ++replies;
      }
    }
  }
  bench::floor::close_line(fd);
  return ok;
}

// ---- satlink -------------------------------------------------------------

void run_satlink(int keep_open, int n, const SatCall& call, SatRun& run) {
  use_settings(keep_open);
  // The caller's own copy of the replies is not satlink's memory: resident
  // before anything is measured.
  std::string copy(4 * 1024 * 1024, 'x');
  copy.clear();
  const long before = rss_kib();
  DLLloadConfig();
  const long loaded = rss_kib();
  run.load_kib = loaded - before;
  const double cpu0 = cpu_us();
  for (int i = 0; i < n; ++i) {
    const int64_t t0 = now_us();
    // `copy` is not cleared between commands, and its first character sorts a failure below. A
    // call that fails must therefore set it too, or the previous reply would count as a wrong one.
    const bool ok = call(i, copy);
    const int64_t t1 = now_us();
    if (!ok) {
      // The library's texts of a failed exchange do not start with a digit;
      // replies do.
      if (!copy.empty() && copy[0] >= '0' && copy[0] <= '9') {
        ++run.wrong;
      } else {
        ++run.failures;
      }
      continue;
    }
    run.us.push_back(static_cast<double>(t1 - t0));
    run.wall += t1 - t0;
  }
  run.cpu = cpu_us() - cpu0;
  // Read before DLLFree, while the library still holds what it has gathered.
  run.growth_kib = rss_kib() - loaded;
  DLLFree();
}

void run_satlink_threads(const Env& env, int n, SatRun& run) {
  use_settings(1);
  const long before = rss_kib();
  DLLloadConfig();
  const long loaded = rss_kib();
  run.load_kib = loaded - before;
  // Rounded down, but at least one: 1000 commands give 125 to each thread, 20 give 2, and 5 still
  // give 1.
  const int per_thread = std::max(1, n / kThreads);
  // One vector for each thread, so timings are stored without a lock and merged after the joins.
  std::vector<std::vector<double>> times(kThreads);
  std::atomic<int> failures{0}, overwritten{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      times[static_cast<std::size_t>(t)].reserve(static_cast<std::size_t>(per_thread));
      ++ready;
      while (!go.load()) {
      }
      for (int i = 0; i < per_thread; ++i) {
        // Blocks of 5000 numbers keep the threads' sessions apart, as long as none runs more than
        // 5000 commands; that is how a reply meant for another thread is recognised.
        const int session = env.session_base + 50000 + t * 5000 + i;
        const int64_t t0 = now_us();
        const char* reply = ConsultarSAT(session);
        // The reply lives in the library's shared context until the next
        // command starts: taken at once, as an application must.
        const std::string copy = reply ? reply : "";
        const int64_t t1 = now_us();
        if (starts_with(copy.c_str(), session_text(session) + "|08000|")) {
          times[static_cast<std::size_t>(t)].push_back(static_cast<double>(t1 - t0));
        } else if (!copy.empty() && copy[0] >= '0' && copy[0] <= '9') {
          ++overwritten;  // an answer, but another thread's
          // Still timed, because the command ran to its end and only its text was lost.
          times[static_cast<std::size_t>(t)].push_back(static_cast<double>(t1 - t0));
        } else if (copy.empty()) {
          ++overwritten;
          times[static_cast<std::size_t>(t)].push_back(static_cast<double>(t1 - t0));
        } else {
          ++failures;
        }
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  const double cpu0 = cpu_us();
  const int64_t t0 = now_us();
  go = true;
  for (auto& th : threads) th.join();
  // Time from the common start to the last join, not the sum of the commands as in run_satlink:
  // with threads overlapping, only this gives a rate.
  run.wall = now_us() - t0;
  run.cpu = cpu_us() - cpu0;
  run.growth_kib = rss_kib() - loaded;
  DLLFree();
  for (auto& v : times) run.us.insert(run.us.end(), v.begin(), v.end());
  run.failures = failures;
  run.overwritten = overwritten;
}

}  // namespace bench
