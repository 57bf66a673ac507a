// SPDX-License-Identifier: LGPL-2.1-or-later
// The host side of the simulated device's line for its own tests: the
// encodings rebuilt independently of the simulator's helpers, the fixture
// that plays the host on the pseudo-terminal with plain POSIX calls, and
// the documents the tests send.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "satsim/simulator.h"
#include "support/process.h"

namespace simline {

using namespace std::chrono_literals;
using satsim::Bytes;
using satsim::Fault;
using satsim::Simulator;
using satsim::Step;
using Clock = std::chrono::steady_clock;

inline const std::string kCode = "codigo-123";
inline const std::string kCnpj = "61099008000141";     // the taxpayer
inline const std::string kSwHouse = "16716114000172";  // the AC's maker
inline const std::string kGood = "123456|08000|SAT em operação||";

// ---- Independent encodings -------------------------------------------------

Bytes bytes(std::string_view s);
std::string text(const Bytes& b, std::size_t from = 0);

void le32(Bytes& out, uint32_t v);
uint32_t le32_at(const Bytes& b, std::size_t at);
uint8_t sum_of(const Bytes& b, std::size_t from, std::size_t to);

Bytes request(std::string_view req, uint8_t seq = 0);

Bytes reply(std::string_view payload, uint8_t seq = 0);

Bytes sale_request(const std::string& session, const std::string& code, const std::string& xml);

std::string base64_decode(const std::string& in);

std::vector<std::string> fields(const std::string& s);

// Field i (0-based) of a reply, or a marker that matches nothing expected.
std::string field(const std::string& s, std::size_t i);

// Modulo 11 with weights 2..9 from the right; 10 and 11 give 0.
int check_digit(const std::string& digits);

// The texts of every element `name` that holds only text, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& name);
std::string element(const std::string& xml, const std::string& name);

bool digits_only(const std::string& s);
bool is_access_key(const std::string& k);

// ---- The host side of the line ---------------------------------------------

// A frame that stops arriving for this long is dropped.
inline constexpr std::chrono::milliseconds kFrameTimeout{60};

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.set_frame_timeout(kFrameTimeout);
    ASSERT_TRUE(sim.start());
    open_port();
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    sim.stop();
  }

  void open_port() {
    fd = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << sim.slave_path() << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  }

  void send(const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Reads until `n` bytes came or the line stayed quiet for `quiet`.
  Bytes read_some(std::size_t n, std::chrono::milliseconds quiet) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(quiet.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || !(p.revents & POLLIN)) break;
      uint8_t buf[65536];
      ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // One frame as the library reads it: a 13-byte header, then for a data
  // frame its payload and checksum.
  Bytes frame(std::chrono::milliseconds wait = 2000ms) {
    Bytes f = read_some(13, wait);
    if (f.size() == 13 && f[0] == 0x01) {
      Bytes rest = read_some(le32_at(f, 9) + 1u, 500ms);
      f.insert(f.end(), rest.begin(), rest.end());
    }
    return f;
  }

  // The reply text of a well-formed data frame (a failure otherwise).
  std::string payload_of(const Bytes& f, uint8_t seq = 0) {
    if (f.size() < 14 || f[0] != 0x01) {
      ADD_FAILURE() << "no data frame, " << f.size() << " bytes";
      return {};
    }
    EXPECT_EQ(f[1], seq);
    EXPECT_EQ(le32_at(f, 9) + 14u, f.size());
    EXPECT_EQ(f.back(), sum_of(f, 1, f.size() - 1)) << "checksum";
    return text(Bytes(f.begin() + 13, f.end() - 1));
  }

  std::string exchange(const std::string& req, uint8_t seq = 0) {
    send(request(req, seq));
    return payload_of(frame(), seq);
  }

  void activate() { ASSERT_EQ(field(exchange("000001|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), 1), "04000"); }

  // A sale's reply: its first six fields in plain text, then what the
  // compressed block holds.
  std::string sell(const std::string& session, const std::string& xml) {
    send(request(text(sale_request(session, kCode, xml))));
    std::string p = payload_of(frame());
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
      at = p.find('|', at);
      if (at == std::string::npos) return p;  // a refusal: no compressed block
      ++at;
    }
    Bytes raw(p.begin(), p.end());
    if (raw.size() < at + 4) {
      ADD_FAILURE() << "no block length";
      return p;
    }
    uint32_t m = le32_at(raw, at);
    EXPECT_EQ(at + 4 + m, raw.size()) << "the block fills the rest of the reply";
    std::vector<Bytef> out(1 << 20);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, raw.data() + at + 4, m), Z_OK);
    return p.substr(0, at) + std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void fix_clock(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    clock_now = std::mktime(&tm);
    std::lock_guard lock(sim.state_mutex());
    sim.state().clock = [this] { return clock_now.load(); };
  }

  Simulator sim;
  int fd = -1;
  std::atomic<std::time_t> clock_now{0};
};

// PIS and COFINS not levied; with an ICMS exemption, the tax group of an

// item that pays nothing.
inline const std::string kNotTaxed =
    "<PIS><PISNT><CST>07</CST></PISNT></PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS>";
inline const std::string kExempt = "<ICMS><ICMS40><Orig>0</Orig><CST>40</CST></ICMS40></ICMS>" + kNotTaxed;

// Three items, one with its own discount, one with a surcharge, one taxed;
// a discount on the subtotal and two payments.
std::string three_item_sale(const std::string& sign_ac = "ASSINATURA-DO-AC");

std::string cancellation_of(const std::string& key);

}  // namespace simline
