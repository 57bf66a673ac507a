// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cases.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "measure.h"
#include "sale_xml.h"
#include "satlink.h"

namespace bench {
namespace {

// The output buffer starts at compressBound's worst case, so compress2 cannot run out of room. Any
// zlib error gives an empty vector.
std::vector<uint8_t> zlib_level2(const std::string& text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 2) !=
      Z_OK)
    return {};
  // compress2 has replaced n with the length it really wrote, so this cuts off the unused tail.
  out.resize(n);
  return out;
}

}  // namespace

CaseResult run_case(const BenchCase& bc, const Env& env) {
  CaseResult res;
  // At least two exchanges, so that each half of the floor's run gets one: a count of 30 with
  // divisor 25 gives 1, raised to 2, and half is then 1.
  const int n = std::max(2, env.count / bc.divisor);
  const int half = n / 2;

  std::function<Exchange(int)> make;
  SatCall call;
  std::vector<uint8_t> compressed;
  std::string sale;
  // Keeps the two sides' session numbers apart: with a base of 100000 the floor counts up from
  // 100001 and satlink from 150000. The ranges stay disjoint while n is below 50000.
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
        // A null reply becomes an empty string, which fails the prefix check below and so counts
        // as a bad answer instead of crashing.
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
      // Compressed once, ahead of the exchanges; make holds a reference to the result, so building
      // a request only copies it.
      compressed = zlib_level2(sale);
      make = [&](int i) {
        const std::string s = session_text(env.session_base + 1 + i);
        std::string request = s + "|EnviarDadosVenda|" + kCode + "|";
        const auto l = static_cast<uint32_t>(compressed.size());
        // The length goes low byte first, four bytes: 1000 (0x3E8) becomes E8 03 00 00.
        for (int k = 0; k < 4; ++k) request += static_cast<char>((l >> (8 * k)) & 0xff);
        request.append(reinterpret_cast<const char*>(compressed.data()), compressed.size());
        return Exchange{request, s + "|06000|"};
      };
      call = [&](int i, std::string& copy) {
        const int session = sat_base + i;
        const char* r = EnviarDadosVenda(session, kCode, sale.c_str());
        copy.assign(r ? r : "");
        // Base64ToAscii takes no argument, so it has to follow the sale whose document it is to
        // show.
        return starts_with(copy.c_str(), session_text(session) + "|06000|") && starts_with(Base64ToAscii(), "<CFe");
      };
      break;
    case Kind::Logs:
      // Done before either side is measured, so both fetch a filled log. On failure ok stays 0 and
      // detail carries the reason back to the parent.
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
  // Takes the remainder, so an odd n loses nothing: 5 splits into 2 and 3. The offset by half
  // continues the session numbers instead of repeating those of the first run.
  run_floor(
      env, n - half, [&](int i) { return make(half + i); }, floor);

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
  // Failed and wrong calls use CPU too, so they count in the divisor: 97 timed, 2 failed and 1
  // wrong divide by 100.
  const int sat_done = res.sat_n + sat.failures + sat.wrong;
  res.sat_cpu = sat_done ? sat.cpu / sat_done : 0;
  // Wall time is in microseconds: 200 exchanges in 4000000 give 50 per second.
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
    std::snprintf(res.detail, sizeof res.detail, "sale %zu B of XML, %zu B compressed", sale.size(), compressed.size());
  }
  // Set last, so an early return leaves it 0. It says the case ran through, not that every call
  // succeeded; the failure counts tell that.
  res.ok = 1;
  return res;
}

bool run_isolated(const BenchCase& bc, const Env& env, CaseResult& out) {
  int p[2];
  if (pipe(p) != 0) return false;
  // Text still buffered here would be copied into the child and could be printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(p[0]);
    CaseResult r = run_case(bc, env);
    const char* b = reinterpret_cast<const char*>(&r);
    std::size_t left = sizeof r;
    while (left > 0) {
      // A pipe may accept only part of the struct. If writing fails, the parent notices the short
      // count.
      ssize_t w = write(p[1], b, left);
      if (w <= 0) break;
      b += w;
      left -= static_cast<std::size_t>(w);
    }
    // Leaves without running the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // While the parent held this end open, read would never report end of file, and a child that
  // died early would hang the bench.
  close(p[1]);
  char* b = reinterpret_cast<char*>(&out);
  std::size_t got = 0;
  // Reading comes before waitpid, so the child cannot block on a full pipe while the parent waits
  // for it. A short transfer leaves out partly overwritten.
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
  // True means a whole result from a child that exited normally; the caller must still check
  // out.ok.
  return got == sizeof out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
