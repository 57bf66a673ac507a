// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-bench: what a command costs beyond its pauses.
//
// For each case, in one run: the pacing floor of the same exchange (the
// floor client writes the same frames with the line's pauses and reads the
// reply, nothing else), then satlink through its public header. Printed side
// by side: wall time median / p10 / p90, the ratio of the medians, CPU per
// command (getrusage) and resident memory growth from after the load to after
// the commands. Each case runs in a process of its own, so its memory figures
// start from a freshly loaded library.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "floor_link.h"
#include "sale_xml.h"
#include "satlink.h"
#include "sim_process.h"

#ifndef SATLINK_BENCH_BUILD
#define SATLINK_BENCH_BUILD "unknown"
#endif

namespace {

using bench::floor::ReplyArea;

constexpr const char* kCode = "12345678";  // the simulator's activation code
constexpr int kThreads = 8;
constexpr int kFloorTimeoutS = 60;
constexpr std::size_t kLogLines = 10000;  // what the simulated unit keeps
// With this command name every line of the unit's log takes 105 bytes, so a
// full log is about 1 MiB.
constexpr const char* kLogFiller = "PreenchimentoDoRegistroDoEquipamentoMedido";

enum class Kind { Query, Status, Sale, Logs, Threads };

struct BenchCase {
  const char* name;
  Kind kind;
  int keep_open;
  std::size_t sale_bytes;
  int divisor;  // the case runs count / divisor commands (at least 2)
};

// Plain data: a child process sends it to the parent through a pipe.
struct CaseResult {
  int ok = 0;  // the case ran to the end
  int floor_n = 0, sat_n = 0;
  double floor_med = 0, floor_p10 = 0, floor_p90 = 0;  // µs per exchange
  double sat_med = 0, sat_p10 = 0, sat_p90 = 0;
  double floor_cpu = 0, sat_cpu = 0;  // µs per command
  double floor_rate = 0, sat_rate = 0;  // commands per second, back to back
  long load_kib = 0;    // resident memory the load took
  long growth_kib = 0;  // from after the load to after the commands
  int floor_fail = 0, sat_fail = 0, sat_wrong = 0, sat_overwritten = 0;
  long request_frame = 0, reply_frame = 0;  // bytes on the line, one exchange
  long decoded = 0;  // bytes of the last decoded payload (sale document, log)
  char detail[160] = {};
};

struct Env {
  std::string port;
  int count = 1000;
  int session_base = 0;
};

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double cpu_us() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Stats {
  double med = 0, p10 = 0, p90 = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) ;
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  };
  s.med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p10 = at(0.10);
  s.p90 = at(0.90);
  return s;
}

std::string session_text(int session) {
  char b[16];
  std::snprintf(b, sizeof b, "%06d", session);
  return b;
}

bool starts_with(const char* text, const std::string& prefix) {
  return text != nullptr && std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A till's settings file was written long before its commands. The library
// parses a file that changed within the last few seconds again at every
// command (a second edit within the file system's clock step would look
// the same to it), and keeps what it read from an older one until it
// changes. So the files are written once, at the start, and every satlink
// run begins once they are this old.
constexpr int kSettingsAgeS = 4;
int64_t settings_written_us = 0;

const char* settings_name(int keep_open) { return keep_open ? "keep-open-1.ini" : "keep-open-0.ini"; }

void write_settings_files(const std::string& port) {
  for (int keep_open : {0, 1}) {
    std::FILE* f = std::fopen(settings_name(keep_open), "w");
    if (!f) continue;
    std::fprintf(f, "[DEVICE]\nPORT = %s\nKEEP_OPEN = %d\n", port.c_str(), keep_open);
    std::fclose(f);
  }
  settings_written_us = now_us();
}

// Before a load: the library reads the file that SATLINK_CONFIG names.
void use_settings(int keep_open) {
  setenv("SATLINK_CONFIG", settings_name(keep_open), 1);
  const int64_t ready = settings_written_us + int64_t{kSettingsAgeS} * 1000000;
  for (int64_t left = ready - now_us(); left > 0; left = ready - now_us()) {
    timespec t{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    nanosleep(&t, nullptr);
  }
}

std::vector<uint8_t> zlib_level2(const std::string& text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 2) !=
      Z_OK)
    return {};
  out.resize(n);
  return out;
}

// What one exchange of a case sends and what a good reply begins with.
struct Exchange {
  std::string request;
  std::string reply_prefix;
};

// ---- The floor ---------------------------------------------------------

struct FloorRun {
  std::vector<double> us;
  double cpu = 0;
  int64_t wall = 0;
  int failures = 0;
  long request_frame = 0, reply_frame = 0;
};

void run_floor(const Env& env, int n, const std::function<Exchange(int)>& make, FloorRun& run) {
  int fd = bench::floor::open_line(env.port);
  if (fd < 0) {
    run.failures += n;
    return;
  }
  ReplyArea area;
  std::vector<uint8_t> frame;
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
      bench::floor::drain(fd);
    }
  }
  const double cpu0 = cpu_us();
  for (int i = 0; i < n; ++i) {
    Exchange x = make(i);
    frame.clear();
    bench::floor::append_request_frame(frame, x.request, seq++);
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
    run.request_frame = static_cast<long>(frame.size());
    run.reply_frame = static_cast<long>(area.got);
  }
  run.cpu += cpu_us() - cpu0;
  bench::floor::close_line(fd);
}

// The unit's log filled with lines of a known size: requests of a command
// the unit does not know, each of which it logs. Sent in batches without
// the pauses; nothing here is measured.
bool fill_log(const std::string& port, std::size_t lines) {
  int fd = bench::floor::open_line(port);
  if (fd < 0) return false;
  constexpr std::size_t kBatch = 40;
  std::vector<uint8_t> frames, in;
  std::vector<uint8_t> chunk(65536);
  bool ok = true;
  for (std::size_t done = 0; ok && done < lines; done += kBatch) {
    frames.clear();
    const std::size_t n = std::min(kBatch, lines - done);
    for (std::size_t i = 0; i < n; ++i) {
      std::string request = session_text(static_cast<int>(1 + (done + i) % 999999)) + "|" + kLogFiller;
      bench::floor::append_request_frame(frames, request, 0);
    }
    for (std::size_t off = 0; off < frames.size();) {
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
      if (poll(&p, 1, 5000) <= 0) {
        ok = false;
        break;
      }
      ssize_t r = read(fd, chunk.data(), chunk.size());
      if (r > 0) in.insert(in.end(), chunk.begin(), chunk.begin() + r);
      while (in.size() >= bench::floor::kReplyHeader) {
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

struct SatRun {
  std::vector<double> us;
  double cpu = 0;
  int64_t wall = 0;
  int failures = 0;     // an error text instead of a reply
  int wrong = 0;        // a reply, but not the one asked for
  int overwritten = 0;  // a reply that another thread's command replaced
  long load_kib = 0, growth_kib = 0;
  long decoded = 0;
};

// One command through the public header; true when its reply is the one
// expected. `copy` receives the reply text.
using SatCall = std::function<bool(int i, std::string& copy)>;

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
  run.growth_kib = rss_kib() - loaded;
  DLLFree();
}

// Eight threads share the device, each with its own session numbers.
void run_satlink_threads(const Env& env, int n, SatRun& run) {
  use_settings(1);
  const long before = rss_kib();
  DLLloadConfig();
  const long loaded = rss_kib();
  run.load_kib = loaded - before;
  const int per_thread = std::max(1, n / kThreads);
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
  run.wall = now_us() - t0;
  run.cpu = cpu_us() - cpu0;
  run.growth_kib = rss_kib() - loaded;
  DLLFree();
  for (auto& v : times) run.us.insert(run.us.end(), v.begin(), v.end());
  run.failures = failures;
  run.overwritten = overwritten;
}

// ---- Cases ---------------------------------------------------------------

CaseResult run_case(const BenchCase& bc, const Env& env) {
  CaseResult res;
  const int n = std::max(2, env.count / bc.divisor);
  const int half = n / 2;

  std::function<Exchange(int)> make;
  SatCall call;
  std::vector<uint8_t> compressed;
  std::string sale;
  const int sat_base = env.session_base + 50000;

  switch (bc.kind) {
    case Kind::Query:
    case Kind::Threads:
      make = [&](int i) {
        const std::string s = session_text(env.session_base + 1 + i);
        return Exchange{s + "|ConsultarSAT", s + "|08000|"};
      };
      call = [&](int i, std::string& copy) {
        const int session = sat_base + i;
        const char* r = ConsultarSAT(session);
        copy.assign(r ? r : "");
        return starts_with(copy.c_str(), session_text(session) + "|08000|");
      };
      break;
    case Kind::Status:
      make = [&](int i) {
        const std::string s = session_text(env.session_base + 1 + i);
        return Exchange{s + "|ConsultarStatusOperacional|" + kCode, s + "|10000|"};
      };
      call = [&](int i, std::string& copy) {
        const int session = sat_base + i;
        const char* r = ConsultarStatusOperacional(session, kCode);
        copy.assign(r ? r : "");
        return starts_with(copy.c_str(), session_text(session) + "|10000|");
      };
      break;
    case Kind::Sale:
      sale = bench::sale_xml(bc.sale_bytes);
      compressed = zlib_level2(sale);
      make = [&](int i) {
        const std::string s = session_text(env.session_base + 1 + i);
        std::string request = s + "|EnviarDadosVenda|" + kCode + "|";
        const auto l = static_cast<uint32_t>(compressed.size());
        for (int k = 0; k < 4; ++k) request += static_cast<char>((l >> (8 * k)) & 0xff);
        request.append(reinterpret_cast<const char*>(compressed.data()), compressed.size());
        return Exchange{request, s + "|06000|"};
      };
      call = [&](int i, std::string& copy) {
        const int session = sat_base + i;
        const char* r = EnviarDadosVenda(session, kCode, sale.c_str());
        copy.assign(r ? r : "");
        return starts_with(copy.c_str(), session_text(session) + "|06000|") &&
               starts_with(Base64ToAscii(), "<CFe");
      };
      break;
    case Kind::Logs:
      if (!fill_log(env.port, kLogLines)) {
        std::snprintf(res.detail, sizeof res.detail, "the unit's log could not be filled");
        return res;
      }
      make = [&](int i) {
        const std::string s = session_text(env.session_base + 1 + i);
        return Exchange{s + "|ExtrairLogs|" + kCode, s + "|15000|"};
      };
      call = [&](int i, std::string& copy) {
        const int session = sat_base + i;
        const char* r = ExtrairLogs(session, kCode);
        copy.assign(r ? r : "");
        return starts_with(copy.c_str(), session_text(session) + "|15000|") && Base64ToAscii()[0] != '\0';
      };
      break;
  }

  // The floor before and after satlink's run, so a machine that gets busier
  // or quieter meanwhile weighs on both alike.
  FloorRun floor;
  run_floor(env, half, make, floor);
  SatRun sat;
  if (bc.kind == Kind::Threads) {
    run_satlink_threads(env, n, sat);
  } else {
    run_satlink(bc.keep_open, n, call, sat);
  }
  if (bc.kind == Kind::Sale || bc.kind == Kind::Logs) sat.decoded = static_cast<long>(std::strlen(Base64ToAscii()));
  run_floor(env, n - half, [&](int i) { return make(half + i); }, floor);

  const Stats fs = stats(floor.us), ss = stats(sat.us);
  res.floor_n = static_cast<int>(floor.us.size());
  res.sat_n = static_cast<int>(sat.us.size());
  res.floor_med = fs.med;
  res.floor_p10 = fs.p10;
  res.floor_p90 = fs.p90;
  res.sat_med = ss.med;
  res.sat_p10 = ss.p10;
  res.sat_p90 = ss.p90;
  res.floor_cpu = floor.us.empty() ? 0 : floor.cpu / static_cast<double>(floor.us.size());
  const int sat_done = res.sat_n + sat.failures + sat.wrong;
  res.sat_cpu = sat_done ? sat.cpu / sat_done : 0;
  res.floor_rate = floor.wall ? 1e6 * static_cast<double>(floor.us.size()) / static_cast<double>(floor.wall) : 0;
  res.sat_rate = sat.wall ? 1e6 * static_cast<double>(sat.us.size()) / static_cast<double>(sat.wall) : 0;
  res.load_kib = sat.load_kib;
  res.growth_kib = sat.growth_kib;
  res.floor_fail = floor.failures;
  res.sat_fail = sat.failures;
  res.sat_wrong = sat.wrong;
  res.sat_overwritten = sat.overwritten;
  res.request_frame = floor.request_frame;
  res.reply_frame = floor.reply_frame;
  res.decoded = sat.decoded;
  if (bc.kind == Kind::Sale) {
    std::snprintf(res.detail, sizeof res.detail, "sale %zu B of XML, %zu B compressed", sale.size(),
                  compressed.size());
  }
  res.ok = 1;
  return res;
}

// Runs a case in a child process and brings its result back.
bool run_isolated(const BenchCase& bc, const Env& env, CaseResult& out) {
  int p[2];
  if (pipe(p) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(p[0]);
    CaseResult r = run_case(bc, env);
    const char* b = reinterpret_cast<const char*>(&r);
    std::size_t left = sizeof r;
    while (left > 0) {
      ssize_t w = write(p[1], b, left);
      if (w <= 0) break;
      b += w;
      left -= static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(p[1]);
  char* b = reinterpret_cast<char*>(&out);
  std::size_t got = 0;
  while (got < sizeof out) {
    ssize_t r = read(p[0], b + got, sizeof out - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return got == sizeof out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Output ----------------------------------------------------------------

std::string ms(double us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", us / 1000.0);
  return b;
}

void print_row(const BenchCase& bc, const CaseResult& r) {
  if (bc.kind == Kind::Threads) {
    std::printf("%-30s %9.0f/s %9.0f/s %9s %9s %7.3f %9.0f %9.0f %9ld %9ld\n", bc.name, r.floor_rate, r.sat_rate,
                "-", "-", r.sat_rate > 0 ? r.floor_rate / r.sat_rate : 0.0, r.sat_cpu, r.floor_cpu, r.growth_kib,
                r.load_kib);
  } else {
    std::printf("%-30s %9s ms %9s ms %9s %9s %7.3f %9.0f %9.0f %9ld %9ld\n", bc.name, ms(r.floor_med).c_str(),
                ms(r.sat_med).c_str(), ms(r.sat_p10).c_str(), ms(r.sat_p90).c_str(),
                r.floor_med > 0 ? r.sat_med / r.floor_med : 0.0, r.sat_cpu, r.floor_cpu, r.growth_kib, r.load_kib);
  }
  std::fflush(stdout);
}

void usage() {
  std::fputs(
      "usage: satlink-bench --sim PATH [--count N] [--arch NAME] [--case TEXT]\n"
      "                    [--sim-option OPT]...\n"
      "  --sim PATH   the satlink-sim executable to play the device\n"
      "  --count N    commands per small case (default 1000); sales, logs and\n"
      "               the threads take fewer in proportion, at least 2 each\n"
      "  --arch NAME  label printed in the heading (default: from the build)\n"
      "  --case TEXT  only the cases whose name contains TEXT (for profiling)\n"
      "  --sim-option OPT  one more option for the simulator (repeatable)\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sim_options;
  std::string sim_path, only, arch = sizeof(void*) == 4 ? "i386" : "x86-64";
  Env env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) {
      sim_path = argv[++i];
    } else if (a == "--count" && i + 1 < argc) {
      env.count = std::atoi(argv[++i]);
    } else if (a == "--arch" && i + 1 < argc) {
      arch = argv[++i];
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--sim-option" && i + 1 < argc) {
      sim_options.push_back(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (sim_path.empty() || env.count < 1) {
    usage();
    return 2;
  }

  // The settings file goes into a scratch directory of the run.
  if (char* full = realpath(sim_path.c_str(), nullptr)) {
    sim_path = full;
    std::free(full);
  }
  char dir[] = "/tmp/satlink-bench.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    std::perror("satlink-bench: scratch directory");
    return 1;
  }

  int status = 0;
  {
    std::vector<std::string> sim_args = {"--activated", std::string("--code=") + kCode, "--quiet"};
    sim_args.insert(sim_args.end(), sim_options.begin(), sim_options.end());
    bench::SimProcess sim(sim_path, sim_args);
    if (!sim.ok()) {
      std::fprintf(stderr, "satlink-bench: %s did not start\n", sim_path.c_str());
      status = 1;
    } else {
      env.port = sim.port();
      write_settings_files(env.port);
      double load[3] = {};
      getloadavg(load, 3);
      std::printf("satlink bench: %s, %s build, count %d, device satlink-sim on /dev/%s, load %.2f, %ld CPUs\n",
                  arch.c_str(), SATLINK_BENCH_BUILD, env.count, env.port.c_str(), load[0], sysconf(_SC_NPROCESSORS_ONLN));
      std::printf("floor: the same frames written and read with the line's pauses (1 ms before each chunk of at\n"
                  "most 512 bytes and before each read) by a client that does nothing else; where the reply\n"
                  "stops for a while it waits for the rest.\n"
                  "Wall times per command; CPU in µs per command (getrusage); RSS in KiB: growth from after the\n"
                  "load to after the commands, and what the load took. Threads: commands per second.\n"
                  "keep-open 0 has the floor of the exchange on a port held open: its goal gives 1 ms for\n"
                  "opening and configuring the port.\n"
                  "Settings files are written once, at the start; satlink runs begin when they are %d s old,\n"
                  "as a till's is.\n\n",
                  kSettingsAgeS);
      std::printf("%-30s %12s %12s %9s %9s %7s %9s %9s %9s %9s\n", "case", "floor med", "satlink med", "p10",
                  "p90", "ratio", "CPU µs", "floor CPU", "RSS +KiB", "load KiB");

      const BenchCase cases[] = {
          {"ConsultarSAT keep-open 1", Kind::Query, 1, 0, 1},
          {"ConsultarSAT keep-open 0", Kind::Query, 0, 0, 1},
          {"ConsultarStatusOperacional", Kind::Status, 1, 0, 1},
          {"EnviarDadosVenda 1 KiB", Kind::Sale, 1, 1024, 5},
          {"EnviarDadosVenda 100 KiB", Kind::Sale, 1, 100 * 1024, 25},
          {"EnviarDadosVenda 1 MiB", Kind::Sale, 1, 1024 * 1024 - 8 * 1024, 100},
          {"ExtrairLogs 1 MiB", Kind::Logs, 1, 0, 100},
          {"8 threads ConsultarSAT", Kind::Threads, 1, 0, 1},
      };
      constexpr int kCases = sizeof cases / sizeof cases[0];
      CaseResult results[kCases];
      for (int c = 0; c < kCases; ++c) {
        env.session_base = (c + 1) * 100000;
        if (!only.empty() && std::strstr(cases[c].name, only.c_str()) == nullptr) continue;
        if (!run_isolated(cases[c], env, results[c]) || !results[c].ok) {
          std::printf("%-30s did not run to the end%s%s\n", cases[c].name, results[c].detail[0] ? ": " : "",
                      results[c].detail);
          status = 1;
          continue;
        }
        print_row(cases[c], results[c]);
      }

      std::printf("\nper case: frames on the line (one exchange), commands measured, failures\n");
      for (int c = 0; c < kCases; ++c) {
        const CaseResult& r = results[c];
        if (!r.ok) continue;
        std::printf("  %-28s request %8ld B, reply %8ld B; floor %d ok %d failed, satlink %d ok %d failed", cases[c].name,
                    r.request_frame, r.reply_frame, r.floor_n, r.floor_fail, r.sat_n, r.sat_fail);
        if (r.sat_wrong) std::printf(", %d WRONG replies", r.sat_wrong);
        if (r.sat_overwritten) std::printf(", %d replies changed by another thread's command", r.sat_overwritten);
        if (r.decoded) std::printf(", decoded %ld B", r.decoded);
        if (r.detail[0]) std::printf("; %s", r.detail);
        std::printf("\n");
        // Failed exchanges are figures (a device under load may pause inside
        // a reply); a wrong reply, or a case with no good exchange on either
        // side, is a fault.
        if (r.sat_wrong || r.floor_n == 0 || r.sat_n == 0) status = 1;
      }

      // The goals the lean command path is to meet.
      auto goal = [](const std::string& what, const std::string& figure, bool met) {
        std::printf("  %-54s %-24s %s\n", what.c_str(), figure.c_str(), met ? "met" : "MISSED");
      };
      // A goal needs figures on both sides.
      for (int c = 0; c < kCases; ++c) {
        CaseResult& r = results[c];
        if (r.ok && (r.floor_n == 0 || r.sat_n == 0)) {
          std::printf("  %-54s no exchange succeeded on one side\n", cases[c].name);
          r.ok = 0;
        }
      }
      auto fmt = [](const char* f, double v) {
        char b[64];
        std::snprintf(b, sizeof b, f, v);
        return std::string(b);
      };
      const CaseResult& q1 = results[0];
      const CaseResult& q0 = results[1];
      const CaseResult& st = results[2];
      const CaseResult& th = results[7];
      std::printf("\ngoals (medians)\n");
      if (q1.ok) goal("ConsultarSAT keep-open 1 <= 1.05 x floor", fmt("%.3f x floor", q1.sat_med / q1.floor_med),
                      q1.sat_med <= 1.05 * q1.floor_med);
      if (q0.ok)
        goal("ConsultarSAT keep-open 0 <= floor + 1 ms", fmt("floor + %.3f ms", (q0.sat_med - q0.floor_med) / 1000.0),
             q0.sat_med <= q0.floor_med + 1000.0);
      // Beside it, what the floor's own client spent on the same exchanges:
      // the kernel's share of the pauses and the line, which no client avoids.
      auto cpu_figure = [&](const CaseResult& r) {
        return fmt("%.0f us", r.sat_cpu) + fmt(" (floor %.0f)", r.floor_cpu);
      };
      if (q1.ok) goal("CPU <= 100 us per command: ConsultarSAT", cpu_figure(q1), q1.sat_cpu <= 100);
      if (st.ok) goal("CPU <= 100 us per command: ConsultarStatusOperacional", cpu_figure(st), st.sat_cpu <= 100);
      if (q1.ok)
        goal("RSS after load + " + std::to_string(q1.sat_n) + " ConsultarSAT <= load + 1 MiB",
             fmt("+%.0f KiB", static_cast<double>(q1.growth_kib)), q1.growth_kib <= 1024);
      for (int c = 3; c <= 6; ++c) {
        const CaseResult& r = results[c];
        if (r.ok)
          goal(std::string(cases[c].name) + " <= 1.1 x floor", fmt("%.3f x floor", r.sat_med / r.floor_med),
               r.sat_med <= 1.1 * r.floor_med);
      }
      // Back to back as the floor, within the tolerance of a single command.
      if (th.ok)
        goal("8 threads: the floor's commands per second (1/1.05)",
             fmt("%.3f of the floor's", th.floor_rate > 0 ? th.sat_rate / th.floor_rate : 0.0),
             th.sat_rate * 1.05 >= th.floor_rate);
    }
  }
  for (int keep_open : {0, 1}) unlink(settings_name(keep_open));
  if (chdir("/") == 0) rmdir(dir);
  return status;
}
