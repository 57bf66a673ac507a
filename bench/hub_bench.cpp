// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub-bench: what a call through satlink-hub costs beside the same
// call made on the library directly, and what a till's call takes while
// slow connections are held open against the hub (from allowed addresses,
// and again from a refused one). Two simulated units, one for the library
// called here and one for the hub, so that neither waits for the other.
// It prints figures and asserts no time; it fails when a call goes wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "sale_xml.h"
#include "satlink.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "12345678";  // the simulator's activation code
// The library keeps what it read from a settings file once the file is a
// few seconds old; calls begin after that, for the hub's file too.
constexpr int kSettingsAgeS = 4;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  double p50 = 0, p99 = 0;
  int n = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  f.n = static_cast<int>(v.size());
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  return f;
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of Content-Length in a reply's head, or -1. Read by hand: a
// regular expression built per call costs the client more than the hub
// spends on some steps, and the library call beside it parses nothing.
long content_length(const std::string& head) {
  static const std::string name = "content-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::size_t k = 0;
    while (k < name.size() && at + 2 + k < head.size() &&
           std::tolower(static_cast<unsigned char>(head[at + 2 + k])) == name[k])
      ++k;
    if (k < name.size()) continue;
    std::size_t v = at + 2 + k;
    while (v < head.size() && head[v] == ' ') ++v;
    if (v == head.size() || !std::isdigit(static_cast<unsigned char>(head[v]))) return -1;
    return std::strtol(head.c_str() + v, nullptr, 10);
  }
  return -1;
}

int connect_to(int port, const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (source) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A till as an HTTP client: one request written whole, the answer read to
// its declared length.
class Till {
 public:
  explicit Till(int port) : port_(port) {}
  ~Till() { drop(); }
  // The reply text of the answer (its "retorno"), or empty on any failure.
  std::string call(const std::string& function, const std::string& body, bool keep_alive) {
    if (fd_ < 0 || !keep_alive) {
      drop();
      fd_ = connect_to(port_, nullptr);
      if (fd_ < 0) return {};
    }
    std::string req = "POST /hub/v1/" + function + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + (keep_alive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + body;
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return fail();
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos, length = 0;
    while (head_end == std::string::npos || in.size() < head_end + 4 + length) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return fail();
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        long declared = content_length(in.substr(0, head_end));
        if (declared < 0) return fail();
        length = static_cast<std::size_t>(declared);
      }
    }
    if (in.rfind("HTTP/1.1 200", 0) != 0) return fail();
    if (!keep_alive) drop();
    std::string body_text = in.substr(head_end + 4, length);
    auto at = body_text.find("\"retorno\":\"");
    return at == std::string::npos ? std::string() : body_text.substr(at + 11);
  }

 private:
  std::string fail() {
    drop();
    return {};
  }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port_;
  int fd_ = -1;
};

struct Hub {
  std::unique_ptr<testsupport::Process> process;
  int port = 0;
  std::string err_path;
  bool start(const std::string& path, const std::string& dir, const std::string& sim_port,
             const std::vector<std::string>& extra) {
    err_path = dir + "/hub.err";
    std::vector<std::string> args = {
        path,        "--listen",         "127.0.0.1:0", "--porta", sim_port, "--codigo-arquivo", dir + "/codigo",
        "--journal", dir + "/journal.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<testsupport::Process>(args, testsupport::Stderr{testsupport::Stderr::file, err_path});
    // Listening once it says where.
    testsupport::wait_until(
        [&] {
          std::ifstream in(err_path);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::smatch m;
          if (!std::regex_search(text, m, std::regex("escutando em [^ ]*:(\\d+),"))) return false;
          port = std::stoi(m[1]);
          return true;
        },
        std::chrono::seconds(10));
    return port != 0;
  }
};

// Connections that send a header line now and then and never end their
// headers; one that the hub closes is opened again, so `count` stay open
// (or keep trying, from a refused address).
class SlowPeers {
 public:
  SlowPeers(int port, int count, std::vector<std::string> sources, int line_every_ms)
      : port_(port), sources_(std::move(sources)), every_(line_every_ms), fds_(static_cast<std::size_t>(count), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPeers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int reopened() const { return reopened_; }

 private:
  void run() {
    std::string start = "POST /hub/v1/consultarsat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    auto next_line = Clock::now();
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] >= 0) continue;
        fds_[i] = connect_to(port_, sources_[i % sources_.size()].c_str());
        if (fds_[i] >= 0) {
          fcntl(fds_[i], F_SETFL, O_NONBLOCK);
          if (send(fds_[i], start.data(), start.size(), MSG_NOSIGNAL) < 0) {
          }
          ++reopened_;
        }
      }
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      poll(p.data(), p.size(), 100);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char sink[4096];
        ssize_t n = read(fds_[i], sink, sizeof sink);
        if (n <= 0 || p[i].revents & (POLLHUP | POLLERR)) {
          close(fds_[i]);
          fds_[i] = -1;
        }
      }
      if (Clock::now() >= next_line) {
        next_line = Clock::now() + std::chrono::milliseconds(every_);
        for (int fd : fds_)
          if (fd >= 0 && send(fd, "X-Devagar: 1\r\n", 14, MSG_NOSIGNAL) < 0) {
          }
      }
    }
  }
  int port_;
  std::vector<std::string> sources_;
  int every_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

bool good(const std::string& reply, const char* code) {
  return reply.find(std::string("|") + code + "|") != std::string::npos;
}

void print_row(const char* what, const Figures& f) {
  std::printf("  %-44s p50 %8.3f ms  p99 %8.3f ms  (%d calls)\n", what, f.p50, f.p99, f.n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path, hub_path;
  int count = 200, slow = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) sim_path = argv[++i];
    else if (a == "--hub" && i + 1 < argc) hub_path = argv[++i];
    else if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--slow" && i + 1 < argc) slow = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: satlink-hub-bench --sim PATH --hub PATH [--count N] [--slow N]\n");
      return 2;
    }
  }
  if (sim_path.empty() || hub_path.empty() || count < 1) {
    std::fprintf(stderr, "usage: satlink-hub-bench --sim PATH --hub PATH [--count N] [--slow N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  for (std::string* p : {&sim_path, &hub_path})
    if (char* full = realpath(p->c_str(), nullptr)) {
      *p = full;
      std::free(full);
    }
  char dir_buf[] = "/tmp/satlink-hub-bench.XXXXXX";
  if (!mkdtemp(dir_buf)) {
    std::perror("satlink-hub-bench: scratch directory");
    return 1;
  }
  std::string dir = dir_buf;
  int failures = 0;
  {
    std::vector<std::string> sim_args = {"--activated", std::string("--code=") + kCode, "--quiet"};
    testsupport::SimProcess direct_sim(sim_path, sim_args), hub_sim(sim_path, sim_args);
    if (!direct_sim.ready() || !hub_sim.ready()) {
      std::fprintf(stderr, "satlink-hub-bench: %s did not start\n", sim_path.c_str());
      return 1;
    }
    {
      std::ofstream ini(dir + "/sattervo.ini");
      ini << "[DEVICE]\nPORT = " << direct_sim.port() << "\nKEEP_OPEN = 1\n";
      std::ofstream code(dir + "/codigo");
      code << kCode << "\n";
    }
    chmod((dir + "/codigo").c_str(), 0600);
    setenv("SATLINK_CONFIG", (dir + "/sattervo.ini").c_str(), 1);

    Hub hub;
    // Room for the slow peers' addresses; the tills call from 127.0.0.1.
    if (!hub.start(hub_path, dir, hub_sim.port(), {"--allow", "127.0.0.0/24"})) {
      std::fprintf(stderr, "satlink-hub-bench: the hub did not start (see %s)\n", hub.err_path.c_str());
      return 1;
    }
    sleep(kSettingsAgeS);
    DLLloadConfig();

    const std::string sale = bench::sale_xml(1024);
    const std::string sale_body = "numero_caixa=7&dados_venda=" + url_encode(sale);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("satlink-hub bench: %zu-bit build, %d calls per case, 1 KiB sale (%zu bytes), load %.2f, %ld CPUs\n",
                sizeof(void*) * 8, count, sale.size(), load[0], sysconf(_SC_NPROCESSORS_ONLN));

    // The journal's own writes, what a call through the hub adds beyond
    // HTTP: every call is entered pending before it leaves and completed
    // after (a sale with its reply). They are made here as the hub makes
    // them for each call, in the same loop as the calls, so that the disk
    // is as busy for them as for the hub's.
    hub::Journal journal;
    {
      std::string error;
      if (!journal.open(dir + "/bench-journal.db", error)) {
        std::fprintf(stderr, "satlink-hub-bench: %s\n", error.c_str());
        return 1;
      }
    }

    struct Case {
      const char* name;
      const char* function;
      const char* standard;
      bool fiscal;  // its reply is journalled
      const char* code;
      std::function<std::string(int)> direct;
      std::string body;
    };
    int session = 100000;
    std::vector<Case> cases = {
        {"ConsultarSAT", "consultarsat", "ConsultarSAT", false, "08000",
         [](int s) { return std::string(ConsultarSAT(s)); }, "numero_caixa=7"},
        {"EnviarDadosVenda 1 KiB", "enviardadosvenda", "EnviarDadosVenda", true, "06000",
         [&sale](int s) { return std::string(EnviarDadosVenda(s, kCode, sale.c_str())); }, sale_body},
    };
    std::printf(
        "direct library call against the same call through the hub (HTTP on loopback),\n"
        "and the journal's writes for that call (SQLite, WAL; synchronous=FULL for a sale, NORMAL for a query; "
        "in %s):\n",
        dir.c_str());
    for (const Case& c : cases) {
      std::vector<double> direct, begun, finished, written, kept, fresh;
      Till till(hub.port);
      for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        std::string r = c.direct(++session);
        direct.push_back(ms_since(t0));
        if (!good(r, c.code)) ++failures;
        const std::string reply = c.fiscal ? r : std::string();
        // One entry for each call through the hub, just before it, so that
        // this journal grows as the hub's does and each call follows a write.
        auto write_entry = [&] {
          int entry_session = -1;
          auto w0 = Clock::now();
          int64_t id = journal.begin(7, c.standard, entry_session);
          begun.push_back(ms_since(w0));
          auto w1 = Clock::now();
          if (id < 0 || !journal.finish(id, hub::State::Answered, c.code, reply, "", 1)) ++failures;
          finished.push_back(ms_since(w1));
          written.push_back(ms_since(w0));
        };
        write_entry();
        t0 = Clock::now();
        r = till.call(c.function, c.body, true);
        kept.push_back(ms_since(t0));
        if (!good(r, c.code)) ++failures;
        write_entry();
        t0 = Clock::now();
        r = till.call(c.function, c.body, false);
        fresh.push_back(ms_since(t0));
        if (!good(r, c.code)) ++failures;
      }
      Figures d = figures(direct), w = figures(written), k = figures(kept), f = figures(fresh);
      std::printf(" %s\n", c.name);
      print_row("library", d);
      print_row("journal, entry begun (number + pending)", figures(begun));
      print_row("journal, entry finished (reply)", figures(finished));
      print_row("journal, both writes", w);
      print_row("hub, kept-alive connection", k);
      print_row("hub, new connection per call", f);
      std::printf("  %-44s p50 %+8.3f ms / %+8.3f ms\n", "hub minus library (kept-alive / new)", k.p50 - d.p50,
                  f.p50 - d.p50);
      std::printf("  %-44s p50 %+8.3f ms / %+8.3f ms\n", "hub minus library minus journal writes",
                  k.p50 - d.p50 - w.p50, f.p50 - d.p50 - w.p50);
      // The goals, kept-alive: a query costs at most 0.5 ms over the library
      // (its journal entry needs no sync); a sale at most one durable write
      // (the entry begun before the unit) plus 0.5 ms.
      if (!c.fiscal)
        std::printf("  %-44s p50 %+8.3f ms  (goal: at most 0.5 ms)\n", "hub minus library, kept-alive", k.p50 - d.p50);
      else
        std::printf("  %-44s p50 %+8.3f ms  (goal: at most 0.5 ms)\n", "hub minus library minus one durable write",
                    k.p50 - d.p50 - figures(begun).p50);
    }

    // A till's ConsultarSAT while slow connections are held open.
    std::vector<std::string> allowed_sources, refused_sources = {"127.0.1.1"};
    for (int n = 2; n < 2 + 50; ++n) allowed_sources.push_back("127.0.0." + std::to_string(n));
    struct Load {
      const char* name;
      std::vector<std::string>* sources;
    } loads[] = {{"slow connections from allowed addresses", &allowed_sources},
                 {"slow connections from a refused address", &refused_sources}};
    std::printf("a till's ConsultarSAT with %d slow connections open (a header line every 3 s):\n", slow);
    for (const Load& l : loads) {
      SlowPeers peers(hub.port, slow, *l.sources, 3000);
      sleep(1);  // all of them connected
      std::vector<double> kept, fresh;
      Till till(hub.port);
      for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (!good(till.call("consultarsat", "numero_caixa=7", true), "08000")) ++failures;
        kept.push_back(ms_since(t0));
        t0 = Clock::now();
        if (!good(till.call("consultarsat", "numero_caixa=7", false), "08000")) ++failures;
        fresh.push_back(ms_since(t0));
      }
      std::printf(" %s (%d connections made)\n", l.name, peers.reopened());
      print_row("kept-alive connection", figures(kept));
      print_row("new connection per call", figures(fresh));
    }
    DLLFree();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (failures) std::printf("FAILED: %d calls did not get the expected reply\n", failures);
  return failures ? 1 : 0;
}
