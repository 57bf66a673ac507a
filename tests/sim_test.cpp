// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device on its own: a test plays the host on the slave side of
// the pseudo-terminal with plain POSIX calls and checks every byte that comes
// back. Frames and the few encodings are rebuilt here independently of the
// simulator's own helpers.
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

namespace {

using namespace std::chrono_literals;
using satsim::Bytes;
using satsim::Fault;
using satsim::Simulator;
using satsim::Step;
using Clock = std::chrono::steady_clock;

// The code that activate() sets and that sell() sends with every sale. It has 10 characters, so
// the trace test expects 10 asterisks in its place.
const std::string kCode = "codigo-123";
const std::string kCnpj = "61099008000141";    // the taxpayer
const std::string kSwHouse = "16716114000172";  // the AC's maker

// ---- Independent encodings -------------------------------------------------

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b, std::size_t from = 0) { return std::string(b.begin() + from, b.end()); }

// Appends the least significant byte first, whatever the byte order of the machine running the
// test: 500, or 0x1F4, becomes F4 01 00 00.
void le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes from offset `at`, lowest byte first. The caller must make sure that at + 3 is
// inside the buffer, since nothing is checked here. The top byte is cast before its shift because
// a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t le32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Adds the bytes of the half-open range [from, to) and keeps the low eight bits. A frame's
// checksum starts at index 1, so the leading 0x01 is not part of it.
uint8_t sum_of(const Bytes& b, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t i = from; i < to; ++i) s += b[i];
  return static_cast<uint8_t>(s);
}

// Lays out a host frame: 0x01, the sequence number, two zero bytes, the payload length in four
// bytes, the payload and the checksum. A payload of 19 bytes gives 8 + 19 + 1 = 28 bytes. The
// length counts bytes, not characters, and the payload may hold zero bytes.
Bytes request(std::string_view req, uint8_t seq = 0) {
  Bytes f{0x01, seq, 0, 0};
  le32(f, static_cast<uint32_t>(req.size()));
  f.insert(f.end(), req.begin(), req.end());
  // The sum is worked out before push_back adds its byte, so f.size() still ends at the last
  // payload byte.
  f.push_back(sum_of(f, 1, f.size()));
  return f;
}

// A device frame differs from a host frame in its header: seven bytes follow the sequence number
// before the length, which puts the length at offset 9 and the payload at 13. An empty payload
// therefore makes a frame of 14 bytes.
Bytes reply(std::string_view payload, uint8_t seq = 0) {
  Bytes f{0x01, seq, 0, 0, 0, 0, 0, 0, 0};
  le32(f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(sum_of(f, 1, f.size()));
  return f;
}

// Builds the payload of a sale: three fields in plain text, then the compressed size in binary,
// then the zlib stream. Both binary parts can contain a zero byte or a '|', so whoever handles the
// result must go by its length and not by separators.
Bytes sale_request(const std::string& session, const std::string& code, const std::string& xml) {
  // compressBound gives an upper limit for the buffer. compress2 then overwrites n with the size
  // it really used, and it is this second value that is sent as the length and that limits the
  // copy below.
  uLongf n = compressBound(static_cast<uLong>(xml.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uLong>(xml.size()), 2), Z_OK);
  Bytes req = bytes(session + "|EnviarDadosVenda|" + code + "|");
  le32(req, static_cast<uint32_t>(n));
  req.insert(req.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  return req;
}

// Gathers six bits per character and emits a byte whenever eight are there. "QUJD" gives 0x41
// after the second character, 0x42 after the third and 0x43 after the fourth, so "ABC". Decoding
// ends at the first '='; any other character outside the alphabet, a newline included, fails the
// test and returns what was decoded so far.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string::npos) {
      ADD_FAILURE() << "not base64: " << c;
      return out;
    }
    // The old high bits fall off the unsigned accumulator without harm: at most seven bits are
    // still waiting when the next character comes, and the mask below keeps just the eight wanted.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Splits at every bar and keeps empty fields, so a reply ending in "||" has two empty ones at its
// end: "000001|08000|x||" gives five fields. An empty string gives one empty field, never an empty
// vector.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto bar = s.find('|', from);
    // For the last field the count is npos, which makes substr take everything that is left.
    out.push_back(s.substr(from, bar == std::string::npos ? bar : bar - from));
    if (bar == std::string::npos) return out;
    from = bar + 1;
  }
}

// Field i (0-based) of a reply, or a marker that matches nothing expected.
std::string field(const std::string& s, std::size_t i) {
  // The marker keeps a short reply from causing an access past the end: the comparison in the test
  // fails instead and shows which field was absent.
  auto f = fields(s);
  return i < f.size() ? f[i] : "<no field " + std::to_string(i) + ">";
}

// Modulo 11 with weights 2..9 from the right; 10 and 11 give 0.
int check_digit(const std::string& digits) {
  // For "12" the sum is 2 x 2 + 1 x 3 = 7, and 11 - 7 gives 4. After weight 9 the weights start
  // again at 2. The string must hold digits only, since each character is turned into a number
  // without a check.
  int sum = 0, w = 2;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * w;
    w = w == 9 ? 2 : w + 1;
  }
  int d = 11 - sum % 11;
  return d >= 10 ? 0 : d;
}

// The texts of every element `name` that holds only text, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  // The '>' belongs to the search text, so looking for vDesc does not find vDescSubtot. It also
  // means that an element written with attributes is not found.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    auto from = at + open.size();
    auto end = xml.find(close, from);
    // The first '<' after the opening tag has to be the closing tag itself. A group with child
    // elements is passed over, which lets a name serve both as a group and as a plain value
    // without mixing the two.
    if (end != std::string::npos && xml.find('<', from) == end) out.push_back(xml.substr(from, end - from));
  }
  return out;
}
std::string element(const std::string& xml, const std::string& name) {
  auto all = elements(xml, name);
  // The marker starts with "<missing", which no expected value does, so an absent element shows up
  // as a readable mismatch rather than as a crash on an empty vector.
  return all.empty() ? "<missing " + name + ">" : all.front();
}

bool digits_only(const std::string& s) {
  // find_first_not_of also returns npos for an empty string, hence the separate test for
  // emptiness.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
// 47 characters are the prefix CFe and 44 digits. The size is tested first, so substr(3) never
// starts past the end of a short string.
bool is_access_key(const std::string& k) { return k.size() == 47 && k.rfind("CFe", 0) == 0 && digits_only(k.substr(3)); }

// ---- The host side of the line ---------------------------------------------

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start() and kept short: the test that sends a truncated frame sleeps 120 ms,
    // twice this time, and counts on the simulator having given the frame up by then.
    sim.set_frame_timeout(60ms);
    ASSERT_TRUE(sim.start());
    open_port();
  }
  void TearDown() override {
    // Tests that close the port themselves set fd to -1, so that a descriptor already closed,
    // whose number may have been given out again, is not closed a second time here.
    if (fd >= 0) close(fd);
    sim.stop();
  }

  // Asks for slave_path() at every call, so it also serves after a hang-up and reopen() without
  // assuming that the path stayed the same. Its assertions leave just this function; the caller
  // continues after a failure.
  void open_port() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    fd = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << sim.slave_path() << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode turns off echo, line buffering and the translation of control characters. Without
    // it the terminal layer could change or swallow bytes of a binary frame, or send the
    // simulator's own bytes back to it.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  }

  // A short write counts as a failure and is not continued, so after success the whole buffer has
  // been handed to the line in a single call.
  void send(const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Reads until `n` bytes came or the line stayed quiet for `quiet`.
  Bytes read_some(std::size_t n, std::chrono::milliseconds quiet) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      // The quiet time starts anew with every poll, so a steady trickle of bytes can keep this
      // call going far longer than `quiet`. What ends it early is a gap between bytes, not the
      // total time.
      int rc = poll(&p, 1, static_cast<int>(quiet.count()));
      if (rc < 0 && errno == EINTR) continue;
      // A timeout, an error, or a hang-up with nothing left to read ends the loop. The bytes
      // collected so far are still returned, so a caller sees a cut reply as a short result.
      if (rc <= 0 || !(p.revents & POLLIN)) break;
      uint8_t buf[65536];
      // The read is limited to what is still wanted. Bytes of a following frame stay in the
      // terminal's buffer for the next call, which is what lets frame() be called twice for two
      // frames sent close together.
      ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // One frame as the library reads it: a 13-byte header, then for a data
  // frame its payload and checksum.
  Bytes frame(std::chrono::milliseconds wait = 2000ms) {
    // `wait` covers the time until the reply starts. A frame whose first byte is not 0x01 is a
    // control frame and is complete with these 13 bytes.
    Bytes f = read_some(13, wait);
    if (f.size() == 13 && f[0] == 0x01) {
      // The length at offset 9 counts the payload alone; the one added is the checksum. If fewer
      // bytes come within 500 ms, the frame is returned short and the caller's comparison fails.
      Bytes rest = read_some(le32_at(f, 9) + 1u, 500ms);
      f.insert(f.end(), rest.begin(), rest.end());
    }
    return f;
  }

  // The reply text of a well-formed data frame (a failure otherwise).
  std::string payload_of(const Bytes& f, uint8_t seq = 0) {
    // 13 header bytes and a checksum make 14, the smallest data frame. The check also protects the
    // read at offset 9 and the removal of the last byte below.
    if (f.size() < 14 || f[0] != 0x01) {
      ADD_FAILURE() << "no data frame, " << f.size() << " bytes";
      return {};
    }
    EXPECT_EQ(f[1], seq);
    EXPECT_EQ(le32_at(f, 9) + 14u, f.size());
    EXPECT_EQ(f.back(), sum_of(f, 1, f.size() - 1)) << "checksum";
    return text(Bytes(f.begin() + 13, f.end() - 1));
  }

  // One request and its reply, with the same sequence number expected back. If no answer comes,
  // payload_of() records a failure and returns an empty string, whose fields then match nothing.
  std::string exchange(const std::string& req, uint8_t seq = 0) {
    send(request(req, seq));
    return payload_of(frame(), seq);
  }

  // Uses up session 000001, so tests that call it go on from 000002. The assertion returns from
  // this function only; a test whose activation failed still runs on.
  void activate() { ASSERT_EQ(field(exchange("000001|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), 1), "04000"); }

  // A sale's reply: its first six fields in plain text, then what the
  // compressed block holds.
  std::string sell(const std::string& session, const std::string& xml) {
    // text() makes a string that keeps its length, so the zero bytes of the compressed part
    // survive on the way into the frame.
    send(request(text(sale_request(session, kCode, xml))));
    std::string p = payload_of(frame());
    std::size_t at = 0;
    // Walks past six bars to find where the block starts. A refusal such as "000001|06002|0000|SAT
    // ainda não ativado||" has five, so the sixth search fails and the text is returned as it
    // came, with six fields.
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
    // From here on the block's own length is what counts: compressed bytes may happen to equal
    // '|', so splitting the raw reply into fields would break it up.
    EXPECT_EQ(at + 4 + m, raw.size()) << "the block fills the rest of the reply";
    // One MiB is the most that can be unpacked. uncompress reports an error for anything larger
    // and otherwise sets n to the real size, which limits the copy below.
    std::vector<Bytef> out(1 << 20);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, raw.data() + at + 4, m), Z_OK);
    // The result reads as if nothing had been compressed: six plain fields and six from the block,
    // twelve in all. The tests compare this string with what the session queries return.
    return p.substr(0, at) + std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // Takes local time with the month counted from 1, so 12 stands for December, and makes the
  // simulator read clock_now instead of the running clock. Time then stands still until a test
  // moves it.
  void fix_clock(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // -1 lets mktime find out whether daylight saving applies on that date; a fixed 0 or 1 could
    // shift the hour.
    tm.tm_isdst = -1;
    clock_now = std::mktime(&tm);
    // The lock covers the exchange of the clock function. Later changes to the time need no lock,
    // because clock_now is atomic. The function refers to this fixture, which stays valid since
    // TearDown stops the simulator before the members go.
    std::lock_guard lock(sim.state_mutex());
    sim.state().clock = [this] { return clock_now.load(); };
  }

  Simulator sim;
  int fd = -1;
  std::atomic<std::time_t> clock_now{0};
};

// PIS and COFINS not levied; with an ICMS exemption, the tax group of an
// item that pays nothing.
const std::string kNotTaxed = "<PIS><PISNT><CST>07</CST></PISNT></PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS>";
const std::string kExempt = "<ICMS><ICMS40><Orig>0</Orig><CST>40</CST></ICMS40></ICMS>" + kNotTaxed;

// Three items, one with its own discount, one with a surcharge, one taxed;
// a discount on the subtotal and two payments.
std::string three_item_sale(const std::string& sign_ac = "ASSINATURA-DO-AC") {
  // The items come to 6.50 + 13.56 + 1.10 = 21.16; less 1.16 that is 20.00, and 25.00 is paid, so
  // 5.00 is change. Other tests edit this document by searching for exact pieces of its text, so a
  // new space, order or value here has to be followed there.
  return "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>" + kSwHouse + "</CNPJ><signAC>" + sign_ac +
         "</signAC><numeroCaixa>002</numeroCaixa></ide><emit><CNPJ>" + kCnpj +
         "</CNPJ><IE>111111111111</IE><indRatISSQN>N</indRatISSQN></emit><dest><CPF>11122233396</CPF></dest>"
         "<det nItem=\"1\"><prod><cProd>1</cProd><xProd>PAO</xProd><CFOP>5102</CFOP><uCom>UN</uCom>"
         "<qCom>2.0000</qCom><vUnCom>3.50</vUnCom><indRegra>A</indRegra><vDesc>0.50</vDesc></prod><imposto>" +
         kExempt + "</imposto></det>"
         "<det nItem=\"2\"><prod><cProd>2</cProd><xProd>QUEIJO</xProd><CFOP>5102</CFOP><uCom>KG</uCom>"
         "<qCom>1.2340</qCom><vUnCom>10.99</vUnCom><indRegra>A</indRegra></prod><imposto><ICMS><ICMS00>"
         "<Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00></ICMS>" +
         kNotTaxed + "</imposto></det>"
         "<det nItem=\"3\"><prod><cProd>3</cProd><xProd>BALA</xProd><CFOP>5102</CFOP><uCom>UN</uCom>"
         "<qCom>3.0000</qCom><vUnCom>0.333</vUnCom><indRegra>A</indRegra><vOutro>0.10</vOutro></prod><imposto>" +
         kExempt + "</imposto></det>"
         "<total><DescAcrEntr><vDescSubtot>1.16</vDescSubtot></DescAcrEntr></total>"
         "<pgto><MP><cMP>01</cMP><vMP>20.00</vMP></MP><MP><cMP>03</cMP><vMP>5.00</vMP></MP></pgto></infCFe></CFe>";
}

std::string cancellation_of(const std::string& key) {
  // Names the sale to cancel in chCanc. The command carries the key a second time in a field of
  // its own, which lets a test make the two disagree.
  return "<CFeCanc><infCFe chCanc=\"" + key + "\"><ide><CNPJ>" + kSwHouse +
         "</CNPJ><signAC>ASSINATURA-DO-AC</signAC><numeroCaixa>002</numeroCaixa></ide><emit/><dest/><total/>"
         "<infAdic/></infCFe></CFeCanc>";
}

// ---- Frames ----------------------------------------------------------------

TEST_F(Line, ConsultarSatFrameIsReadAndAnsweredByteForByte) {
  // Written out as numbers so that it depends on no helper. 0x13 is the 19 bytes of the payload.
  // The bytes after the first 0x01 add up to 1639, and 1639 modulo 256 is 103, the closing 0x67.
  const Bytes wire = {0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                      0x7C, 0x43, 0x6F, 0x6E, 0x73, 0x75, 0x6C, 0x74, 0x61, 0x72, 0x53, 0x41, 0x54, 0x67};
  EXPECT_EQ(satsim::request_frame("123456|ConsultarSAT", 0), wire);
  send(wire);
  EXPECT_EQ(frame(), reply("123456|08000|SAT em operação||"));

  // Waits up to a second for the record before requests().at(0) is used, since the simulator works
  // beside the test and not in step with it.
  ASSERT_TRUE(sim.wait_requests(1, 1s));
  const satsim::Request r = sim.requests().at(0);
  EXPECT_EQ(r.raw, wire);
  EXPECT_EQ(r.type, 0x01);
  EXPECT_EQ(r.sequence, 0);
  EXPECT_TRUE(r.checksum_ok);
  EXPECT_EQ(text(r.payload), "123456|ConsultarSAT");
  EXPECT_EQ(r.fields, (std::vector<std::string>{"123456", "ConsultarSAT"}));
  EXPECT_EQ(r.session(), 123456);
  EXPECT_EQ(r.command(), "ConsultarSAT");

  // The reply carries the request's sequence number; a negative session
  // number comes back as the host wrote it.
  EXPECT_EQ(exchange("-00005|ConsultarSAT", 0xFE), "-00005|08000|SAT em operação||");
}

TEST(Frames, HelpersBuildTheLinkFormat) {
  // With an empty payload and zero length the sequence number is the only byte that adds to the
  // sum, so the checksum is 7 too. The literal bytes here and below check the format without the
  // test's own builders.
  EXPECT_EQ(satsim::reply_frame("", 7), (Bytes{1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(satsim::reply_frame("7|08000|ok", 3), reply("7|08000|ok", 3));
  // A control frame is 13 bytes with no payload or checksum. Its value stands where a data frame
  // has its length: 500 is 0x1F4, so F4 01 at offset 9.
  EXPECT_EQ(satsim::control_frame(0x15, 500), (Bytes{0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0x01, 0, 0}));
  EXPECT_EQ(satsim::request_frame("", 9), (Bytes{1, 9, 0, 0, 0, 0, 0, 0, 9}));
}

// ---- Faults ----------------------------------------------------------------

const std::string kGood = "123456|08000|SAT em operação||";

TEST_F(Line, DelayHoldsTheReplyBack) {
  sim.set_fault(Fault::Delay, 150);
  // Taken before the request goes out, so the measured time includes the whole delay and the lower
  // limit of 150 ms below holds on a slow machine as well.
  auto t0 = Clock::now();
  send(request("123456|ConsultarSAT"));
  // 100 ms lies within the delay of 150 ms, so a byte arriving here would mean that the reply was
  // not held back.
  EXPECT_TRUE(read_some(1, 100ms).empty());
  EXPECT_EQ(frame(), reply(kGood));
  EXPECT_GE(Clock::now() - t0, 150ms);
}

// A dropped frame first, then after the gap the good reply.
struct TwoFrames {
  Fault fault;
  Bytes first;
};

TEST_F(Line, FaultsThatSendAnotherFrameFirst) {
  Bytes bad_sum = reply(kGood);
  // Adding one, with wrap-around at 256, gives a checksum that cannot be right. Length and payload
  // stay intact, so frame() still finds where this frame ends and the good one begins.
  bad_sum.back() = static_cast<uint8_t>(bad_sum.back() + 1);
  const TwoFrames cases[] = {
      {Fault::OtherTypeFirst, Bytes{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Fault::BadChecksumFirst, bad_sum},
      {Fault::OtherSessionFirst, reply("123457|08000|SAT em operação||")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::fault_name(c.fault)));
    // 40 is the gap between the two frames. No exact timing is tested: frame() separates them by
    // their length, even when both are waiting already.
    sim.set_fault(c.fault, 40);
    send(request("123456|ConsultarSAT"));
    EXPECT_EQ(frame(), c.first);
    EXPECT_EQ(frame(), reply(kGood));
  }
}

// Faults that leave the host with part of a reply, or nothing, and then
// silence.
struct Cut {
  Fault fault;
  Bytes expected;
};

TEST_F(Line, FaultsThatCutTheReply) {
  Bytes good = reply(kGood);
  Bytes long_length = good;
  // Promises 64 bytes more than the payload has, so a reader that trusts the length waits for
  // bytes that never come.
  const uint32_t promised = static_cast<uint32_t>(kGood.size() + 64);
  for (int i = 0; i < 4; ++i) long_length[9 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(promised >> (8 * i));
  // The length bytes are part of the sum. Working it out again leaves the length as the one thing
  // wrong with this frame.
  long_length.back() = sum_of(long_length, 1, long_length.size() - 1);
  const Cut cases[] = {
      {Fault::Silence, {}},
      {Fault::ShortHeader, Bytes(good.begin(), good.begin() + 7)},
      {Fault::LongLength, long_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::fault_name(c.fault)));
    sim.set_fault(c.fault);
    send(request("123456|ConsultarSAT"));
    // Reads raw bytes and not frame(), as there may be no whole frame. It ends after 250 ms of
    // quiet, which also shows that no good reply follows.
    EXPECT_EQ(read_some(1 << 16, 250ms), c.expected);
  }
}

TEST_F(Line, ChatterAndRepeatedOtherSessionsComeBeforeTheReply) {
  // Chatter: 32 bytes of garbage every 60 ms for 200 ms, never a 0x01 byte.
  sim.set_fault(Fault::Chatter, 200, 60);
  send(request("123456|ConsultarSAT"));
  const Bytes good = reply(kGood);
  // 300 ms is longer than the 60 ms between bursts, so the garbage and the reply come back as one
  // block. The reply is then cut off its end and everything before it counts as garbage.
  Bytes got = read_some(1 << 16, 300ms);
  ASSERT_GE(got.size(), good.size());
  const Bytes garbage(got.begin(), got.end() - static_cast<std::ptrdiff_t>(good.size()));
  EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(good.size()), got.end()), good);
  EXPECT_EQ(garbage.size(), 4u * 32u);  // at 0, 60, 120 and 180 ms
  EXPECT_EQ(std::count(garbage.begin(), garbage.end(), 0x01), 0);

  // One frame every 100 ms for 250 ms makes three, at 0, 100 and 200 ms, and then the real reply.
  sim.set_fault(Fault::OtherSessionRepeated, 250, 100);
  send(request("123456|ConsultarSAT"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(), reply("123457|08000|SAT em operação||")) << i;
  EXPECT_EQ(frame(), good);
}

TEST_F(Line, SplitReplyArrivesInFourPiecesWithPauses) {
  sim.set_fault(Fault::SplitReply, 120);
  send(request("123456|ConsultarSAT"));
  const Bytes good = reply(kGood);
  std::vector<Bytes> pieces;
  Bytes all;
  while (all.size() < good.size()) {
    // Waits 80 ms against pauses of 120 ms, so each call ends inside a pause and returns one
    // piece. A value above 120 would join the pieces.
    Bytes piece = read_some(good.size() - all.size(), 80ms);  // ends at a pause
    // A wait can run out before the next piece starts. Such an empty result is no piece and must
    // not be counted.
    if (piece.empty()) {
      if (pieces.size() > 4) break;
      continue;
    }
    all.insert(all.end(), piece.begin(), piece.end());
    pieces.push_back(piece);
  }
  EXPECT_EQ(all, good);
  ASSERT_EQ(pieces.size(), 4u);
  // The 13-byte header is cut into 7 and 6, then comes half of the payload, then the rest with the
  // checksum. This reply has a payload of 32 bytes, so its 46 bytes arrive as 7, 6, 16 and 17.
  EXPECT_EQ(pieces[0].size(), 7u);
  EXPECT_EQ(pieces[1].size(), 6u);
  EXPECT_EQ(pieces[2].size(), (good.size() - 14) / 2);
}

// Looks at the script that the fault produces and never runs it, so the pauses of up to 26 seconds
// cost no time. With 0 the pause depends on the command; any other value, like 700, is taken as
// given.
TEST(Faults, LateReplyComesASecondAfterTheLibrarysTimeout) {
  struct Case {
    std::string request;
    int ms;
    int expected_pause;
  };
  const Case cases[] = {
      {"000001|ConsultarSAT", 0, 4000},
      {"000001|EnviarDadosVenda|x|", 0, 26000},
      {"000001|CancelarUltimaVenda|x|y|z", 0, 9000},
      {"000001|ConsultarUltimaSessaoFiscal|x", 0, 21000},
      {"000001|ConsultarSAT", 700, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const satsim::Request r = satsim::parse_request(request(c.request));
    const satsim::Script script = satsim::fault_script(Fault::LateReply, r, "000001|x", c.ms);
    ASSERT_EQ(script.size(), 2u);
    EXPECT_EQ(script[0].kind, Step::Kind::Pause);
    EXPECT_EQ(script[0].ms, c.expected_pause);
    EXPECT_EQ(script[1].bytes, reply("000001|x"));
  }
  for (auto name : {"chatter", "other-sessions", "split-reply", "late-reply"}) {
    // The loop checks that names and values convert both ways. The assertion has to come before
    // *f, which needs a value to be there.
    auto f = satsim::parse_fault(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(satsim::fault_name(*f), name);
  }
}

TEST_F(Line, FaultForTheNextRequestsOrOneCommandOnly) {
  activate();
  satsim::FaultRule next;
  next.fault = Fault::Busy;
  // Two requests meet the fault and the third is answered as usual. Once the count is used up the
  // rule itself goes back to None, which is checked below.
  next.count = 2;
  sim.set_fault_rule(next);
  EXPECT_EQ(field(exchange("000002|ConsultarSAT"), 1), "08098");
  // The busy answer depends on the command: its first two digits are the command's own and 098
  // follows, so 08098 for ConsultarSAT and 10098 here.
  EXPECT_EQ(field(exchange("000003|ConsultarStatusOperacional|" + kCode), 1), "10098");
  EXPECT_EQ(field(exchange("000004|ConsultarSAT"), 1), "08000");
  EXPECT_EQ(sim.fault_rule().fault, Fault::None);

  satsim::FaultRule one;
  one.fault = Fault::Busy;
  // With a command named, other requests pass untouched. No count is set in this rule, and it is
  // still in force in the third round.
  one.command = "ConsultarStatusOperacional";
  sim.set_fault_rule(one);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field(exchange("000005|ConsultarSAT"), 1), "08000");
    EXPECT_EQ(field(exchange("000006|ConsultarStatusOperacional|" + kCode), 1), "10098");
  }
  const auto seen = sim.recent_exchanges();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().command, "ConsultarStatusOperacional");
  EXPECT_EQ(seen.back().fault, "busy");
  EXPECT_EQ(seen.back().reply, "000006|10098|SAT em processamento. Tente novamente.||");
}

// A host that closes and reopens the port is served at once, and a line
// nobody holds open costs no CPU.
TEST_F(Line, ReopenIsServedAtOnceAndAClosedLineSleeps) {
  // Fifteen runs are sorted and the middle one, index 7, is compared with the limit, so a few runs
  // slowed down by a loaded machine do not decide the result.
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    // Nobody holds the slave side between this close and the next open, so every round makes the
    // simulator go through a hang-up and a new host.
    close(fd);
    fd = -1;
    open_port();
    const auto t0 = Clock::now();
    EXPECT_EQ(exchange("000001|ConsultarSAT"), "000001|08000|SAT em operação||");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 8.0) << "median reply after a reopen, ms";

  close(fd);
  fd = -1;
  std::this_thread::sleep_for(50ms);  // the simulator sees the hang-up
  timespec c0{}, c1{};
  // CPU time of the whole process, which includes the simulator's work. The test itself sleeps in
  // between, so a simulator polling without rest would show up as up to 500 ms.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  std::this_thread::sleep_for(500ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  // The nanosecond part may be negative and the sum is still right: from 1 s and 900 million ns to
  // 2 s and 100 million ns it is 1000 - 800 = 200 ms.
  const double cpu_ms = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 25.0) << "CPU while nobody holds the port";
  open_port();
  EXPECT_EQ(exchange("000002|ConsultarSAT"), "000002|08000|SAT em operação||");
}

TEST_F(Line, VerboseTraceShowsRequestAndReplyTextsWhole) {
  activate();
  // Guards `lines`, which the simulator fills through the trace function while the test reads it.
  std::mutex mu;
  std::vector<std::string> lines;
  // The function holds references to locals of this test. It is taken out again on the last line,
  // before `mu` and `lines` go out of scope.
  sim.set_trace([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  auto traced = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const std::string xml = three_item_sale();
  const std::string masked(kCode.size(), '*');
  // What sell() returns is already unpacked. That is why the text can be searched for in the
  // trace: absent here, and present once the trace is set to whole.
  const std::string cut = sell("000002", xml);
  EXPECT_TRUE(traced("000002|EnviarDadosVenda|" + masked + "|<venda, " + std::to_string(xml.size()) + " bytes de XML>"));
  EXPECT_FALSE(traced(xml));
  EXPECT_FALSE(traced(cut));

  sim.set_trace_whole(true);
  const std::string whole = sell("000003", xml);
  EXPECT_TRUE(traced("000003|EnviarDadosVenda|" + masked + "|" + xml)) << "the sale's XML";
  EXPECT_TRUE(traced(whole)) << "the reply with its compressed block in plain text";
  const std::string status = exchange("000004|ConsultarStatusOperacional|" + kCode);
  EXPECT_TRUE(traced(status));
  EXPECT_TRUE(traced("000004|ConsultarStatusOperacional|" + masked));
  // Every command's code, a new code and its confirmation, and a request the
  // simulator does not split (a wrong checksum) alike.
  exchange("000005|TrocarCodigoDeAtivacao|" + kCode + "|1|novo-codigo|novo-codigo");
  EXPECT_TRUE(traced("000005|TrocarCodigoDeAtivacao|" + masked + "|1|***********|***********"));
  Bytes broken = request("000006|ExtrairLogs|novo-codigo");
  // Inverting all bits makes the checksum wrong for certain. The request is then not split into
  // fields, so the masking has to work on the raw text.
  broken.back() ^= 0xFF;
  send(broken);
  // A frame with a wrong checksum gets no reply to wait for, so the test waits for the record
  // instead: the activation, two sales, the status, the change of code and this one make six.
  ASSERT_TRUE(sim.wait_requests(6, 2s));
  EXPECT_TRUE(traced("000006|ExtrairLogs|***********"));
  {
    // The lock ends with this block. The exchange that follows makes the simulator write trace
    // lines, and the trace function needs the same mutex.
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(kCode), std::string::npos) << l;
      EXPECT_EQ(l.find("novo-codigo"), std::string::npos) << l;
    }
  }

  // Shown only when asked for (the executable's --verbose).
  sim.set_trace_codes(true);
  exchange("000007|ConsultarStatusOperacional|novo-codigo");
  EXPECT_TRUE(traced("000007|ConsultarStatusOperacional|novo-codigo"));
  sim.set_trace(nullptr);
}

TEST_F(Line, BusyAnswersTheCommandsBusyCodeAndChangesNothing) {
  // Set before any activation, so the state checked at the end is that of a fresh device. An
  // AtivarSAT answered with 04098 must leave `activated` false.
  sim.set_fault(Fault::Busy);
  EXPECT_EQ(exchange("000010|ConsultarSAT"), "000010|08098|SAT em processamento. Tente novamente.||");
  EXPECT_EQ(exchange("000011|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"),
            "000011|04098|SAT em processamento. Tente novamente.||");
  send(request(text(sale_request("000012", kCode, three_item_sale()))));
  // A sale's answer has a field more than the others, the "0000" between the code and the message.
  EXPECT_EQ(payload_of(frame()), "000012|06098|0000|SAT em processamento. Tente novamente.||");
  EXPECT_EQ(exchange("000013|ConsultarUltimaSessaoFiscal|" + kCode),
            "000013|19098|SAT em processamento. Tente novamente.||");
  std::lock_guard lock(sim.state_mutex());
  EXPECT_FALSE(sim.state().activated);
  EXPECT_TRUE(sim.state().sales.empty());
}

TEST_F(Line, HangUpKillsTheLineAndReopenKeepsTheDevice) {
  activate();
  // Counted from this call on, so the activation before it does not count: the next request is
  // answered and the one after that meets the hang-up.
  sim.hang_up_after(2);
  EXPECT_EQ(field(exchange("000002|ConsultarSAT"), 1), "08000");
  send(request("000003|BloquearSAT|" + kCode));
  // Polls directly because read_some() returns nothing for a silent line as well as for a dead
  // one. The event flags tell the two apart.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
  uint8_t b;
  // Depending on the system, a terminal whose other side is gone gives end of file or an error, so
  // 0 and -1 are both accepted.
  EXPECT_LE(read(fd, &b, 1), 0);
  EXPECT_TRUE(sim.hung_up());

  close(fd);
  fd = -1;
  ASSERT_TRUE(sim.reopen());
  EXPECT_FALSE(sim.hung_up());
  open_port();
  // The request that met the hang-up was still carried out.
  EXPECT_EQ(field(exchange("000004|DesbloquearSAT|" + kCode), 1), "17000");
  // The activation, the two requests before the hang-up and the one after it: the record of
  // requests is kept across reopen().
  EXPECT_EQ(sim.requests().size(), 4u);
}

// ---- The device model ------------------------------------------------------

TEST_F(Line, ActivationAndTheActivationCode) {
  // The payload has neither the right code nor a sale in it, and yet the answer is 06002: a unit
  // that is not activated says so first.
  EXPECT_EQ(exchange("000001|EnviarDadosVenda|x|"), "000001|06002|0000|SAT ainda não ativado||");
  EXPECT_EQ(exchange("000002|AtivarSAT|1|" + kCode + "|11111111111111|35"),
            "000002|04002|SEFAZ não reconhece este SAT (CNPJ inválido)||");
  const auto activated = fields(exchange("000003|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"));
  // Five fields as in any plain answer and a sixth with the certificate request.
  ASSERT_EQ(activated.size(), 6u);
  EXPECT_EQ(activated[1], "04000");
  EXPECT_FALSE(base64_decode(activated[5]).empty()) << "a CSR in base64";
  EXPECT_EQ(exchange("000004|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), "000004|04003|SAT já ativado||");

  // Each command that takes the code refuses a wrong one with its own xx001.
  struct Refusal {
    std::string request;
    std::string code;
  };
  const Refusal cases[] = {
      {"EnviarDadosVenda|errado|", "06001"},
      {"CancelarUltimaVenda|errado|CFe1|<CFeCanc/>", "07001"},
      {"TesteFimAFim|errado|<CFe/>", "09001"},
      {"ConsultarStatusOperacional|errado", "10001"},
      {"ConsultarNumeroSessao|errado|1", "11001"},
      {"ConfigurarInterfaceDeRede|errado|<config/>", "12001"},
      {"AssociarAssinatura|errado|" + kSwHouse + kCnpj + "|QUJD", "13001"},
      {"AtualizarSoftwareSAT|errado", "14001"},
      {"ExtrairLogs|errado", "15001"},
      {"BloquearSAT|errado", "16001"},
      {"DesbloquearSAT|errado", "17001"},
      {"TrocarCodigoDeAtivacaoSAT|errado|1|novo-codigo|novo-codigo", "18001"},
      {"ConsultarUltimaSessaoFiscal|errado", "19001"},
  };
  // Runs on the activated unit, as otherwise the answers would speak of the missing activation.
  // Each expected code is the command's two digits followed by 001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(field(exchange("000005|" + c.request), 1), c.code);
  }
}

TEST_F(Line, ChangingTheCodeWithTheEmergencyCode) {
  activate();
  // With option 2 the first field is compared with the emergency code, 12345678 here, and not with
  // the activation code. A wrong one gives 18002, and two new codes that differ give 18099 with
  // nothing changed.
  EXPECT_EQ(field(exchange("000002|TrocarCodigoDeAtivacaoSAT|nao-e-esta|2|novo-codigo|novo-codigo"), 1), "18002");
  EXPECT_EQ(field(exchange("000003|TrocarCodigoDeAtivacaoSAT|12345678|2|novo-codigo|outro"), 1), "18099");
  EXPECT_EQ(exchange("000004|TrocarCodigoDeAtivacaoSAT|12345678|2|novo-codigo|novo-codigo"),
            "000004|18000|Código de ativação alterado com sucesso||");
  // The old code must stop working at once; checking the new one alone would not show that.
  EXPECT_EQ(field(exchange("000005|ConsultarStatusOperacional|" + kCode), 1), "10001");
  EXPECT_EQ(field(exchange("000006|ConsultarStatusOperacional|novo-codigo"), 1), "10000");
}

TEST_F(Line, StatusReportsTheNetworkSettingsAndTheLastDocument) {
  activate();
  // With the clock stopped, the current time and the time of the sale are the same and can both be
  // compared to the second.
  fix_clock(2026, 12, 22, 10, 15);
  // This configuration names a fixed address but leaves out the addresses and tipoInter, and is
  // refused.
  EXPECT_EQ(field(exchange("000002|ConfigurarInterfaceDeRede|" + kCode + "|<config><tipoLan>IPFIX</tipoLan></config>"), 1),
            "12002");
  EXPECT_EQ(exchange("000003|ConfigurarInterfaceDeRede|" + kCode +
                     "|<?xml version=\"1.0\"?><config><tipoInter>ETHE</tipoInter><tipoLan>IPFIX</tipoLan>"
                     "<lanIP>10.0.0.7</lanIP><lanMask>255.0.0.0</lanMask><lanGW>10.0.0.1</lanGW></config>"),
            "000003|12000|Rede configurada com sucesso||");
  const std::string sale = sell("000004", three_item_sale());
  const std::string key = field(sale, 8);

  const auto f = fields(exchange("000005|ConsultarStatusOperacional|" + kCode));
  // Five fields as in any answer and then 23 of the status, so the last one has index 27.
  ASSERT_EQ(f.size(), 5u + 23u);
  EXPECT_EQ(f[1], "10000");
  EXPECT_EQ(f[5], "900004019");  // NSERIE
  EXPECT_EQ(f[6], "IPFIX");
  EXPECT_EQ(f[7], "10.0.0.7");
  EXPECT_EQ(f[9], "255.0.0.0");
  EXPECT_EQ(f[10], "10.0.0.1");
  EXPECT_EQ(f[17], "20261222101500");  // DH_ATUAL
  // The status gives the key without its CFe prefix, hence substr(3).
  EXPECT_EQ(f[20], key.substr(3));     // ULTIMO_CF_E_SAT
  EXPECT_EQ(f[23], "20261222101500");  // DH_CFE
  EXPECT_EQ(f[27], "0");               // ESTADO_OPERACAO
}

TEST_F(Line, SaleRoundTrip) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  const std::string reply_text = sell("000042", three_item_sale());
  const auto f = fields(reply_text);
  ASSERT_EQ(f.size(), 12u) << reply_text.substr(0, 300);
  EXPECT_EQ(f[0], "000042");
  EXPECT_EQ(f[1], "06000");
  EXPECT_EQ(f[2], "0000");
  EXPECT_EQ(f[3], "Emitido com sucesso + conteúdo notas.");
  EXPECT_EQ(f[7], "20261222101500");
  EXPECT_EQ(f[9], "20.00");
  EXPECT_EQ(f[10], "11122233396");

  // The access key: cUF, AAMM, issuer CNPJ, model 59, serial, nCFe, the
  // random code and the check digit.
  const std::string key = f[8];
  ASSERT_TRUE(is_access_key(key)) << key;
  const std::string digits = key.substr(3);
  EXPECT_EQ(digits.substr(0, 2), "35");
  EXPECT_EQ(digits.substr(2, 4), "2612");
  EXPECT_EQ(digits.substr(6, 14), kCnpj);
  EXPECT_EQ(digits.substr(20, 2), "59");
  EXPECT_EQ(digits.substr(22, 9), "900004019");
  EXPECT_EQ(digits.substr(31, 6), "000001");
  // The digit at index 43 is the last of the 44 and is worked out from the 43 before it with this
  // file's own routine, not with the simulator's.
  EXPECT_EQ(digits[43] - '0', check_digit(digits.substr(0, 43)));

  const std::string cfe = base64_decode(f[6]);
  EXPECT_NE(cfe.find("<infCFe Id=\"" + key + "\""), std::string::npos) << cfe.substr(0, 200);
  EXPECT_EQ(element(cfe, "nCFe"), "000001");
  EXPECT_EQ(element(cfe, "cDV"), digits.substr(43));
  EXPECT_EQ(element(cfe, "cNF"), digits.substr(37, 6));
  EXPECT_EQ(element(cfe, "dEmi"), "20261222");
  EXPECT_EQ(element(cfe, "hEmi"), "101500");
  EXPECT_EQ(element(cfe, "assinaturaQRCODE"), f[11]);
  EXPECT_NE(cfe.find("<SignatureValue>"), std::string::npos);

  // 2 x 3.50 - 0.50; 1.234 x 10.99 = 13.56166; 3 x 0.333 = 0.999 + 0.10;
  // then 1.16 off the subtotal, shared by value, the rest on the last item.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "1.00", "21.56"}));
  EXPECT_EQ(elements(cfe, "vItem"), (std::vector<std::string>{"6.50", "13.56", "1.10"}));
  // Shares of 1.16 over 21.16, cut to whole cents: 6.50 gives 0.356, so 0.35, and 13.56 gives
  // 0.743, so 0.74. The last item takes what is left, 1.16 - 0.35 - 0.74 = 0.07, so that the
  // shares add up exactly.
  EXPECT_EQ(elements(cfe, "vRatDesc"), (std::vector<std::string>{"0.35", "0.74", "0.07"}));
  // 13.56 - 0.74 = 12.82, and 18 % of that is 2.3076, rounded to 2.31.
  EXPECT_EQ(elements(cfe, "vICMS"), (std::vector<std::string>{"2.31", "2.31"}));  // 18% of 13.56 - 0.74
  EXPECT_EQ(elements(cfe, "vDesc"), (std::vector<std::string>{"0.50", "0.50"}));
  EXPECT_EQ(elements(cfe, "vOutro"), (std::vector<std::string>{"0.10", "0.10"}));
  EXPECT_EQ(element(cfe, "vCFe"), "20.00");
  EXPECT_EQ(element(cfe, "vTroco"), "5.00");

  // The next document takes the next number.
  EXPECT_EQ(field(sell("000043", three_item_sale()), 8).substr(3 + 31, 6), "000002");
}

TEST_F(Line, SalesThatAreRefused) {
  activate();
  std::string over_paid_not = three_item_sale();
  // 15 is the length of the text replaced, and must change with it.
  over_paid_not.replace(over_paid_not.find("<vMP>5.00</vMP>"), 15, "<vMP>-</vMP>");
  std::string other_issuer = three_item_sale();
  // The first match is the issuer's number, because the CNPJ before it, in ide, is the software
  // maker's.
  other_issuer.replace(other_issuer.find(kCnpj), kCnpj.size(), "08723218000186");
  struct Case {
    std::string name;
    std::string xml;
    std::string code;
  };
  const Case cases[] = {
      {"not XML", "<CFe><infCFe>", "06010"},
      {"not a CF-e", "<venda/>", "06010"},
      {"bad payment value", over_paid_not, "06010"},
      {"other issuer", other_issuer, "06010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = fields(sell("000002", c.xml));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], c.code);
    EXPECT_EQ(f[2], "1999");
  }
  std::string underpaid = three_item_sale();
  // 14.99 + 5.00 = 19.99, one cent below the total, so the case sits right at the limit.
  underpaid.replace(underpaid.find("<vMP>20.00</vMP>"), 16, "<vMP>14.99</vMP>");
  EXPECT_NE(field(sell("000003", underpaid), 3).find("inferior ao total do CF-e (20.00)"), std::string::npos);

  EXPECT_EQ(field(exchange("000004|BloquearSAT|" + kCode), 1), "16000");
  EXPECT_EQ(field(sell("000005", three_item_sale()), 1), "06006");
  EXPECT_EQ(field(exchange("000006|DesbloquearSAT|" + kCode), 1), "17000");
  std::lock_guard lock(sim.state_mutex());
  EXPECT_TRUE(sim.state().sales.empty());
  // Refused sales use up no document number: after all of these the counter still stands at zero.
  EXPECT_EQ(sim.state().last_number, 0);
}

TEST_F(Line, AssociationBindsSalesToOneAc) {
  activate();
  {
    // The lock ends with this block, before sell() waits for a reply that the simulator works out
    // from the same guarded state.
    std::lock_guard lock(sim.state_mutex());
    sim.state().require_association = true;
  }
  EXPECT_EQ(field(sell("000002", three_item_sale()), 1), "06003");
  // The 28 digits are the maker's CNPJ followed by the taxpayer's. The signature registered here
  // is compared with signAC in the sales that follow: another one gives 06004, the same one is
  // accepted.
  EXPECT_EQ(exchange("000003|AssociarAssinatura|" + kCode + "|" + kSwHouse + kCnpj + "|QVNTSU5BVFVSQQ=="),
            "000003|13000|Assinatura do AC registrada||");
  EXPECT_EQ(field(sell("000004", three_item_sale("OUTRO-AC")), 1), "06004");
  EXPECT_EQ(field(sell("000005", three_item_sale("QVNTSU5BVFVSQQ==")), 1), "06000");
}

TEST_F(Line, CancellationOfTheLastSaleOnly) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  const std::string first = field(sell("000002", three_item_sale()), 8);
  const std::string second = field(sell("000003", three_item_sale()), 8);

  EXPECT_EQ(exchange("000004|CancelarUltimaVenda|" + kCode + "|" + first + "|" + cancellation_of(first)),
            "000004|07002|0000|Cupom inválido||");
  // The key in the command is that of the last sale, but the XML names the first one. This is a
  // fault in the content, 07007, and not an unknown document, 07002.
  std::string mismatched = "000005|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(first);
  EXPECT_EQ(field(exchange(mismatched), 1), "07007");

  const auto f = fields(exchange("000006|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(second)));
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[1], "07000");
  EXPECT_EQ(f[9], "20.00");
  const std::string key = f[8];
  // Checked before the key is indexed below, since a shorter string would be read past its end.
  ASSERT_TRUE(is_access_key(key)) << key;
  EXPECT_EQ(key[3 + 43] - '0', check_digit(key.substr(3, 43)));
  EXPECT_EQ(key.substr(3 + 31, 6), "000003");  // cancellations are numbered with the sales
  const std::string canc = base64_decode(f[6]);
  EXPECT_NE(canc.find("<CFeCanc><infCFe Id=\"" + key + "\" chCanc=\"" + second + "\""), std::string::npos)
      << canc.substr(0, 200);
  EXPECT_EQ(element(canc, "vCFe"), "20.00");

  // Cancelled once; the sale before it is not the last one either.
  EXPECT_EQ(field(exchange("000007|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(second)), 1),
            "07002");
  EXPECT_EQ(field(exchange("000008|CancelarUltimaVenda|" + kCode + "|" + first + "|" + cancellation_of(first)), 1),
            "07002");

  // A sale can be cancelled for 30 minutes.
  const std::string third = field(sell("000009", three_item_sale()), 8);
  // One minute past the limit. The clock function reads the atomic value, so moving it needs no
  // lock.
  clock_now += 31 * 60;
  const auto late = fields(exchange("000010|CancelarUltimaVenda|" + kCode + "|" + third + "|" + cancellation_of(third)));
  ASSERT_EQ(late.size(), 6u);
  EXPECT_EQ(late[1], "07007");
  EXPECT_NE(late[3].find("30 minutos"), std::string::npos);
}

TEST_F(Line, ConsultarNumeroSessaoReplaysEarlierReplies) {
  activate();
  // The device carries the request out and keeps its reply, and only the host never gets it. This
  // is the situation in which an application asks for an earlier session.
  sim.set_fault(Fault::Silence);
  send(request("000111|ConsultarSAT"));
  EXPECT_TRUE(read_some(1, 150ms).empty());
  sim.set_fault(Fault::None);

  // The reply comes back under its old session number 000111, not under the 000200 of the
  // question. The question may leave out the leading zeros.
  EXPECT_EQ(exchange("000200|ConsultarNumeroSessao|" + kCode + "|111"), "000111|08000|SAT em operação||");
  EXPECT_EQ(exchange("000201|ConsultarNumeroSessao|" + kCode + "|999"), "000201|11003|Sessão não existe||");

  // A sale comes back with all twelve fields as text, nothing compressed.
  const std::string sale = sell("000300", three_item_sale());
  EXPECT_EQ(exchange("000202|ConsultarNumeroSessao|" + kCode + "|300"), sale);
  // The replays themselves are not kept.
  EXPECT_EQ(field(exchange("000203|ConsultarNumeroSessao|" + kCode + "|202"), 1), "11003");
}

TEST_F(Line, ExtrairLogsReturnsTheDeviceLog) {
  activate();
  // A refused command, so that the log also holds an "alerta" line.
  EXPECT_EQ(field(exchange("000002|ConsultarStatusOperacional|errado"), 1), "10001");
  const auto f = fields(exchange("000003|ExtrairLogs|" + kCode));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[1], "15000");
  const std::string log = base64_decode(f[5]);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  for (std::size_t from = 0; from < log.size();) {
    auto nl = log.find('\n', from);
    const std::string line = log.substr(from, nl - from);
    const auto parts = fields(line);
    // A line starts with a time of 14 digits, then the origin and the level. At least four parts
    // are asked for, not exactly four, so a bar within the text does no harm.
    EXPECT_TRUE(parts.size() >= 4 && parts[0].size() == 14 && digits_only(parts[0]) && parts[1] == "SAT" &&
                (parts[2] == "info" || parts[2] == "alerta"))
        << line;
    from = nl == std::string::npos ? log.size() : nl + 1;
  }
  EXPECT_NE(log.find("|SAT|info|AtivarSAT sessao 000001: 04000"), std::string::npos) << log;
  EXPECT_NE(log.find("|SAT|alerta|ConsultarStatusOperacional sessao 000002: 10001"), std::string::npos) << log;
}

TEST_F(Line, BadInputIsDroppedOrRefusedAndServingGoesOn) {
  activate();
  // Noise before a frame.
  Bytes noisy = {0xFF, 0x00, 0x42};
  Bytes good = request("000002|ConsultarSAT");
  noisy.insert(noisy.end(), good.begin(), good.end());
  send(noisy);
  EXPECT_EQ(payload_of(frame()), "000002|08000|SAT em operação||");

  // A wrong checksum: recorded, not answered.
  Bytes bad = request("000003|ConsultarSAT");
  bad.back() ^= 0x5A;
  send(bad);
  EXPECT_TRUE(read_some(1, 150ms).empty());
  EXPECT_FALSE(sim.requests().back().checksum_ok);

  // A frame that stops halfway, and a header with an impossible length: both
  // dropped once the line is quiet.
  Bytes half = request("000004|ConsultarSAT");
  // 14 of 28 bytes: a whole header that announces 19 payload bytes, of which six follow.
  half.resize(half.size() / 2);
  send(half);
  // Twice the frame timeout from SetUp(). Sent sooner, the next bytes could be taken for the rest
  // of the half frame.
  std::this_thread::sleep_for(120ms);
  send(Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03});
  std::this_thread::sleep_for(120ms);

  // Requests without a session number have no one to answer.
  send(request(""));
  send(request("abc|ConsultarSAT"));
  EXPECT_TRUE(read_some(1, 150ms).empty());

  EXPECT_EQ(exchange("000005|ComandoInventado|x"), "000005|99999|Comando não reconhecido pelo SAT||");
  EXPECT_EQ(field(exchange("000006|AtivarSAT"), 1), "04099");

  // A sale whose zlib stream is damaged, and one whose length runs past the
  // frame.
  Bytes broken = sale_request("000007", kCode, three_item_sale());
  // Ten bytes from the end lies within the compressed block, so the length before it still fits
  // and the damage shows when the block is unpacked.
  broken[broken.size() - 10] ^= 0xFF;
  send(request(text(broken)));
  EXPECT_EQ(field(payload_of(frame()), 1), "06010");
  Bytes overlong = bytes("000008|EnviarDadosVenda|" + kCode + "|");
  // Announces 1000 compressed bytes while a single one follows.
  le32(overlong, 1000);
  overlong.push_back(0x78);
  send(request(text(overlong)));
  EXPECT_EQ(field(payload_of(frame()), 1), "06010");

  EXPECT_EQ(exchange("000009|ConsultarSAT"), "000009|08000|SAT em operação||");
  // 3 bytes of noise, the 14 of the half frame and the 11 of the bad header make 28. It is a lower
  // limit, so other dropped bytes may be counted too.
  EXPECT_GE(sim.discarded_bytes(), 3u + half.size() + 11u);
}

TEST_F(Line, ConsultarUltimaSessaoFiscalReturnsTheLastSaleOrCancellationWhole) {
  EXPECT_EQ(exchange("000001|ConsultarUltimaSessaoFiscal|" + kCode), "000001|19002|SAT ainda não ativado||");
  ASSERT_EQ(field(exchange("000002|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), 1), "04000");
  EXPECT_EQ(exchange("000003|ConsultarUltimaSessaoFiscal|" + kCode), "000003|19003|Não existe sessão fiscal||");
  EXPECT_EQ(exchange("000004|ConsultarUltimaSessaoFiscal|errado"), "000004|19001|Código de ativação inválido||");

  fix_clock(2026, 12, 22, 10, 15);
  const std::string sale = sell("000005", three_item_sale());
  ASSERT_EQ(field(sale, 1), "06000");
  // Other commands, and a refused sale, leave the last fiscal session alone.
  EXPECT_EQ(field(exchange("000006|ConsultarSAT"), 1), "08000");
  EXPECT_EQ(field(sell("000007", "<CFe/>"), 1), "06010");
  // The whole text has to match, session number 000005 included, so the answer carries the session
  // of the sale and not that of the question.
  EXPECT_EQ(exchange("000008|ConsultarUltimaSessaoFiscal|" + kCode), sale);

  const std::string key = field(sale, 8);
  const std::string cancel = exchange("000009|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key));
  ASSERT_EQ(field(cancel, 1), "07000");
  EXPECT_EQ(exchange("000010|ConsultarUltimaSessaoFiscal|" + kCode), cancel);
  // Asking is no fiscal session itself: the answer stays the cancellation.
  EXPECT_EQ(exchange("000011|ConsultarUltimaSessaoFiscal|" + kCode), cancel);
}

TEST_F(Line, ActivationHandsOverAPemCertificateRequest) {
  const auto f = fields(exchange("000001|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"));
  ASSERT_EQ(f.size(), 6u);
  // The field is base64 around PEM text, whose body is base64 again. That is why the test decodes
  // twice, here and at the end.
  const std::string pem = base64_decode(f[5]);
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n", end = "-----END CERTIFICATE REQUEST-----\n";
  ASSERT_EQ(pem.substr(0, begin.size()), begin) << pem.substr(0, 80);
  // Must hold before the lines below: with a shorter text the subtractions of unsigned sizes would
  // wrap around.
  ASSERT_GE(pem.size(), begin.size() + end.size());
  EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
  const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::string joined;
  for (std::size_t from = 0; from < body.size();) {
    auto nl = body.find('\n', from);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - from, 64u);
    // The lines are joined without their newlines because base64_decode() reports a newline as a
    // failure.
    joined += body.substr(from, nl - from);
    from = nl + 1;
  }
  EXPECT_GT(base64_decode(joined).size(), 100u) << "the body is base64 of the request's bytes";
}

TEST_F(Line, CertificateOnlyWhenTheUnitAwaitsOne) {
  // Begins with the bar, so it can be appended straight after a code, right or wrong.
  const std::string cert = "|-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUSIMULADO\n-----END CERTIFICATE-----";
  activate();
  const auto unasked = fields(exchange("000002|ComunicarCertificadoICPBRASIL|" + kCode + cert));
  ASSERT_EQ(unasked.size(), 5u);
  EXPECT_EQ(unasked[1], "05099");
  EXPECT_NE(unasked[2].find("não aguarda certificado"), std::string::npos) << unasked[2];
  // A renewal makes the unit wait for one.
  EXPECT_EQ(field(exchange("000003|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04006");
  // A refusal because of the code does not end the waiting: the same certificate is accepted right
  // afterwards. The one after that is refused again, since accepting it ended the wait.
  EXPECT_EQ(exchange("000004|ComunicarCertificadoICPBRASIL|errado" + cert), "000004|05001|Código de ativação inválido||");
  EXPECT_EQ(exchange("000005|ComunicarCertificadoICPBRASIL|" + kCode + cert),
            "000005|05000|Certificado transmitido com sucesso||");
  EXPECT_EQ(field(exchange("000006|ComunicarCertificadoICPBRASIL|" + kCode + cert), 1), "05099");
}

TEST_F(Line, PaymentCodes) {
  activate();
  const std::string accepted[] = {"01", "02", "03", "04", "05", "10", "11", "12",
                                  "13", "15", "16", "17", "18", "19", "90", "99"};
  const std::string refused[] = {"00", "06", "14", "20", "91", "1", "017", ""};
  int session = 2;
  auto paid_with = [](const std::string& code) {
    std::string xml = three_item_sale();
    // Changes the second payment, the only one with code 03; 13 is the length of the text
    // replaced. Amounts stay as they were, so a refusal can come from the code alone.
    xml.replace(xml.find("<cMP>03</cMP>"), 13, "<cMP>" + code + "</cMP>");
    return xml;
  };
  for (const auto& code : accepted) {
    SCOPED_TRACE("cMP " + code);
    // Adding to 100000 keeps every session number at six digits.
    const std::string r = sell(std::to_string(100000 + session++), paid_with(code));
    EXPECT_EQ(field(r, 1), "06000") << field(r, 3);
  }
  for (const auto& code : refused) {
    SCOPED_TRACE("cMP " + code);
    const auto f = fields(sell(std::to_string(100000 + session++), paid_with(code)));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[3], "Erro de validação do conteúdo: Rejeição: meio de pagamento inválido (" + code + ")");
  }
}

// What real applications send is read as the XML it is.
TEST_F(Line, SaleXmlIsReadAsXml) {
  activate();
  struct Case {
    std::string name;
    std::string xml;
    std::string first_product;  // xProd of item 1 in the issued document
  };
  // Replaces the first match only, and the text must be there. Wrapping the calls, as below,
  // applies several changes to one document.
  auto with = [](std::string xml, const std::string& from, const std::string& to) {
    xml.replace(xml.find(from), from.size(), to);
    return xml;
  };
  const std::string base = three_item_sale();
  // The prefix goes on the two outer elements, in their opening and closing tags; everything
  // inside stays without one.
  const std::string prefixed =
      with(with(base, "<CFe><infCFe versaoDadosEnt=\"0.07\">",
                "<sat:CFe xmlns:sat=\"http://www.fazenda.sp.gov.br/sat\"><sat:infCFe versaoDadosEnt=\"0.07\">"),
           "</infCFe></CFe>", "</sat:infCFe></sat:CFe>");
  const Case cases[] = {
      {"declaration and comments",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- venda do caixa 2 -->\n" +
           with(base, "<ide>", "<ide><!-- identificação -->"),
       "PAO"},
      {"character references", with(base, "<xProd>PAO</xProd>", "<xProd>P&#195;O &amp; CAF&#xC9;</xProd>"),
       "PÃO &amp; CAFÉ"},
      {"CDATA", with(base, "<xProd>PAO</xProd>", "<xProd><![CDATA[PAO <FRANCES>]]></xProd>"),
       "PAO &lt;FRANCES&gt;"},
      {"attributes in any order",
       with(base, "<infCFe versaoDadosEnt=\"0.07\">", "<infCFe versaoDadosEnt='0.07' xmlns:x=\"urn:x\">"), "PAO"},
      {"default namespace on the root", with(base, "<CFe>", "<CFe xmlns=\"http://www.fazenda.sp.gov.br/sat\">"), "PAO"},
      {"prefixed namespace on the root", prefixed, "PAO"},
  };
  int session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = sell(std::to_string(100000 + session++), c.xml);
    ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
    const std::string cfe = base64_decode(field(r, 6));
    // element() returns the document's raw text, so '&' and '<' must come out escaped again while
    // the character references must have become plain UTF-8 letters.
    EXPECT_EQ(element(cfe, "xProd"), c.first_product);
    EXPECT_EQ(element(cfe, "vCFe"), "20.00");
  }
}

TEST_F(Line, MalformedXmlGetsTheParsersMessage) {
  activate();
  struct Case {
    std::string xml;
    std::string message;  // after "Erro de validação do conteúdo: XML mal formado: "
  };
  // The parser points at the name in the closing tag that does not match.
  auto mismatch_at = [](const std::string& xml, const std::string& closing) {
    // find() gives the offset of the '<' counted from zero, and two more skip "</". In
    // "<CFe><infCFe></CFe>" the closing tag starts at 13, so the message must say 15.
    return "Start-end tags mismatch (posição " + std::to_string(xml.find(closing) + 2) + ")";
  };
  const std::string unclosed = "<CFe><infCFe></CFe>", bad_config = "<config><tipoLan>DHCP</config>";
  const Case cases[] = {
      {unclosed, mismatch_at(unclosed, "</CFe>")},
      {"<CFe><infCFe a=\"1\" a=\"2\"/></CFe>", "atributo repetido a"},
      {"<CFe/><CFe/>", "conteúdo após o elemento raiz"},
      {"venda <CFe/>", "texto fora do elemento raiz"},
      {"<!DOCTYPE CFe><CFe/>", "declarações de documento não são aceitas"},
      {"", "nenhum elemento raiz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const auto f = fields(sell("000002", c.xml));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], "1999");
    EXPECT_EQ(f[3], "Erro de validação do conteúdo: XML mal formado: " + c.message);
  }
  // No sale has been issued, so the key CFe1 matches nothing and the answer is 07002, without the
  // parser's message.
  EXPECT_EQ(field(exchange("000003|CancelarUltimaVenda|" + kCode + "|CFe1|<CFeCanc>"), 1), "07002");
  EXPECT_EQ(exchange("000004|ConfigurarInterfaceDeRede|" + kCode + "|" + bad_config),
            "000004|12002|Dados fora do padrão a ser informado: XML mal formado: " + mismatch_at(bad_config, "</config>") +
                "||");
}

// ---- What a sale must look like ------------------------------------------

std::string with(std::string xml, const std::string& from, const std::string& to) {
  const auto at = xml.find(from);
  // A piece that is not found is reported, as otherwise a change in the sample document would let
  // a case run on an unchanged sale. Only the first match is replaced, so callers add neighbouring
  // text to pick a certain item.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) xml.replace(at, from.size(), to);
  return xml;
}

// Each rule a sale can break: refused as content (06010) with the rule and
// the element named, nothing issued.
TEST_F(Line, SalesThatBreakTheLayoutAreRefusedNamingTheRule) {
  activate();
  const std::string base = three_item_sale();
  struct Case {
    std::string name;
    std::string xml;
    std::string message;  // after "Erro de validação do conteúdo: Rejeição: "
  };
  // Each entry changes one thing in a sale that is otherwise accepted, so the rule named in the
  // message is the one broken. Neighbours choose the item: indRegra followed by vOutro is found in
  // item 3 only, followed by vDesc in item 1 only.
  const Case cases[] = {
      {"no CFOP", with(base, "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000", "<uCom>UN</uCom><qCom>2.0000"),
       "campo obrigatório ausente (infCFe/det[1]/prod/CFOP)"},
      {"no uCom", with(base, "<uCom>KG</uCom>", ""), "campo obrigatório ausente (infCFe/det[2]/prod/uCom)"},
      {"no indRegra", with(base, "<indRegra>A</indRegra><vOutro>", "<vOutro>"),
       "campo obrigatório ausente (infCFe/det[3]/prod/indRegra)"},
      {"no tax group", with(base, "<imposto>" + kExempt + "</imposto></det><det nItem=\"2\">", "</det><det nItem=\"2\">"),
       "campo obrigatório ausente (infCFe/det[1]/imposto)"},
      {"no PIS", with(base, "</ICMS00></ICMS><PIS><PISNT><CST>07</CST></PISNT></PIS>", "</ICMS00></ICMS>"),
       "campo obrigatório ausente (infCFe/det[2]/imposto/PIS)"},
      {"ICMS and ISSQN", with(base, "</ICMS00></ICMS>", "</ICMS00></ICMS><ISSQN><vDeducISSQN>0.00</vDeducISSQN>"
                                                       "<vAliq>5.00</vAliq><cNatOp>01</cNatOp><indIncFisc>2</indIncFisc></ISSQN>"),
       "o item deve ter um grupo de ICMS ou de ISSQN, só um (infCFe/det[2]/imposto)"},
      {"unknown element", with(base, "<xProd>QUEIJO</xProd>", "<xProd>QUEIJO</xProd><brinde>sim</brinde>"),
       "elemento não previsto no leiaute (infCFe/det[2]/prod/brinde)"},
      {"unknown group", with(base, "<pgto>", "<fidelidade><pontos>10</pontos></fidelidade><pgto>"),
       "elemento não previsto no leiaute (infCFe/fidelidade)"},
      {"two ide", with(base, "<emit>", "<ide/><emit>"), "elemento repetido além do previsto no leiaute (infCFe/ide)"},
      {"CPF check digit", with(base, "11122233396", "11122233395"), "CPF inválido (infCFe/dest/CPF = 11122233395)"},
      {"CPF of one digit repeated", with(base, "11122233396", "11111111111"),
       "CPF inválido (infCFe/dest/CPF = 11111111111)"},
      {"customer CNPJ check digit", with(base, "<CPF>11122233396</CPF>", "<CNPJ>61099008000142</CNPJ>"),
       "CNPJ inválido (infCFe/dest/CNPJ = 61099008000142)"},
      {"layout 9.99", with(base, "versaoDadosEnt=\"0.07\"", "versaoDadosEnt=\"9.99\""),
       "versão do leiaute não suportada pelo SAT (versaoDadosEnt = 9.99)"},
      {"no layout", with(base, " versaoDadosEnt=\"0.07\"", ""), "campo obrigatório ausente (infCFe/@versaoDadosEnt)"},
      {"quantity with a comma", with(base, "<qCom>2.0000</qCom>", "<qCom>2,0000</qCom>"),
       "formato inválido (infCFe/det[1]/prod/qCom = 2,0000)"},
      {"five decimals", with(base, "<qCom>1.2340</qCom>", "<qCom>1.23400</qCom>"),
       "formato inválido (infCFe/det[2]/prod/qCom = 1.23400)"},
      {"CFOP of another state", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>6102</CFOP><uCom>KG"),
       "CFOP não permitido no CF-e-SAT (infCFe/det[2]/prod/CFOP = 6102)"},
      {"CST of another group", with(base, "<CST>00</CST>", "<CST>40</CST>"),
       "valor não previsto no leiaute (infCFe/det[2]/imposto/ICMS/ICMS00/CST = 40)"},
      {"indRegra X", with(base, "<indRegra>A</indRegra><vDesc>", "<indRegra>X</indRegra><vDesc>"),
       "valor não previsto no leiaute (infCFe/det[1]/prod/indRegra = X)"},
      {"till of four digits", with(base, "<numeroCaixa>002</numeroCaixa>", "<numeroCaixa>0002</numeroCaixa>"),
       "tamanho inválido (infCFe/ide/numeroCaixa = 0002)"},
      {"product name too long", with(base, "<xProd>PAO</xProd>", "<xProd>" + std::string(121, 'P') + "</xProd>"),
       "tamanho inválido (infCFe/det[1]/prod/xProd = " + std::string(121, 'P') + ")"},
      {"a control character", with(base, "<xProd>PAO</xProd>", "<xProd>P&#1;O</xProd>"),
       "formato inválido (infCFe/det[1]/prod/xProd: caractere de controle)"},
      {"a Latin-1 byte", with(base, "<xProd>PAO</xProd>", "<xProd>P\xC3O</xProd>"), "texto fora do UTF-8 (byte "},
  };
  int session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = fields(sell(std::to_string(100000 + session++), c.xml));
    ASSERT_EQ(f.size(), 6u) << f[1] << " " << f[3];
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], "1999");
    // rfind with position 0 asks whether the text starts with the expected message. The rest may
    // go on, as it does after "(byte ", where the position follows.
    EXPECT_EQ(f[3].rfind("Erro de validação do conteúdo: Rejeição: " + c.message, 0), 0u) << f[3];
  }
  // The Latin-1 byte's place, as the AC's programmer looks for it.
  const std::string latin1 = with(base, "<xProd>PAO</xProd>", "<xProd>P\xC3O</xProd>");
  EXPECT_NE(field(sell("100999", latin1), 3).find("(byte " + std::to_string(latin1.find('\xC3') + 1) + ", linha 1)"),
            std::string::npos);
  std::lock_guard lock(sim.state_mutex());
  EXPECT_TRUE(sim.state().sales.empty());
}

// The groups a sale may carry in either layout are taken.
TEST_F(Line, EveryGroupOfTheLayoutIsTaken) {
  activate();
  const std::string full = with(
      with(with(three_item_sale(), "<dest><CPF>11122233396</CPF></dest>",
                "<dest><CNPJ>08723218000186</CNPJ><xNome>EMPRESA CLIENTE</xNome></dest><entrega><xLgr>Rua A</xLgr>"
                "<nro>1</nro><xCpl>fundos</xCpl><xBairro>Centro</xBairro><xMun>Campinas</xMun><UF>SP</UF></entrega>"),
           "<vOutro>0.10</vOutro></prod>",
           "<vOutro>0.10</vOutro><obsFiscoDet xCampoDet=\"lote\"><xTextoDet>L-77</xTextoDet></obsFiscoDet></prod>"),
      "</pgto>", "</pgto><infAdic><infCpl>obrigado</infCpl></infAdic>");
  const std::string r = sell("000002", with(full, "versaoDadosEnt=\"0.07\"", "versaoDadosEnt=\"0.08\""));
  ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
  const std::string cfe = base64_decode(field(r, 6));
  EXPECT_NE(cfe.find("<xTextoDet>L-77</xTextoDet>"), std::string::npos);
  // The same field that held the CPF in the round trip test carries the CNPJ when the customer is
  // identified by one.
  EXPECT_EQ(field(r, 10), "08723218000186");
}

// What the unit computes: indRegra T truncates the item's value, A rounds
// it; a service gets its ISSQN and the ISSQN totals.
TEST_F(Line, TruncationAndServices) {
  activate();
  // 3 x 0.333 = 0.999: 1.00 rounded, 0.99 truncated.
  const std::string truncated = with(three_item_sale(), "<indRegra>A</indRegra><vOutro>", "<indRegra>T</indRegra><vOutro>");
  std::string cfe = base64_decode(field(sell("000002", truncated), 6));
  // The total follows the truncated value: 7.00 + 13.56 + 0.99 = 21.55. The third item is then
  // worth 1.09, and 6.50 + 13.56 + 1.09 - 1.16 makes the 19.99 below.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "0.99", "21.55"}));
  EXPECT_EQ(element(cfe, "vCFe"), "19.99");

  // Item 1 a service at 5 % with 1.50 deducted: 6.50 - 0.35 shared discount
  // = 6.15, base 4.65, ISSQN 0.23; the goods' totals leave it out.
  const std::string service = with(three_item_sale(), "<imposto>" + kExempt + "</imposto></det><det nItem=\"2\">",
                                   "<imposto><ISSQN><vDeducISSQN>1.50</vDeducISSQN><vAliq>5.00</vAliq>"
                                   "<cMunFG>3550308</cMunFG><cNatOp>01</cNatOp><indIncFisc>2</indIncFisc></ISSQN>" +
                                       kNotTaxed + "</imposto></det><det nItem=\"2\">");
  const std::string r = sell("000003", service);
  ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
  cfe = base64_decode(field(r, 6));
  EXPECT_NE(cfe.find("<ISSQN><vDeducISSQN>1.50</vDeducISSQN><vBC>4.65</vBC><vAliq>5.00</vAliq><vISSQN>0.23</vISSQN>"),
            std::string::npos)
      << cfe;
  EXPECT_NE(cfe.find("<ISSQNtot><vBC>4.65</vBC><vISS>0.23</vISS><vPIS>0.00</vPIS><vCOFINS>0.00</vCOFINS>"),
            std::string::npos)
      << cfe;
  // The service keeps its 7.00 as an item, but the total at the end is 13.56 + 1.00 = 14.56. The
  // amount to pay still includes it and stays at 20.00.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "1.00", "14.56"}));
  EXPECT_EQ(element(cfe, "vCFe"), "20.00");
}

// The document is in the unit's own layout, whatever the sale came in; the
// status reply says the same.
TEST_F(Line, TheDocumentCarriesTheUnitsLayoutAndTheStatusAgrees) {
  activate();
  for (const std::string sent : {"0.07", "0.08"}) {
    SCOPED_TRACE(sent);
    const std::string cfe = base64_decode(
        field(sell("000002", with(three_item_sale(), "versaoDadosEnt=\"0.07\"", "versaoDadosEnt=\"" + sent + "\"")), 6));
    // The space in front makes sure that a whole attribute is matched, and the two versions stand
    // side by side: the unit's own, then the one received.
    EXPECT_NE(cfe.find(" versao=\"0.08\" versaoDadosEnt=\"" + sent + "\""), std::string::npos) << cfe.substr(0, 200);
  }
  EXPECT_EQ(field(exchange("000003|ConsultarStatusOperacional|" + kCode), 19), "00.08");  // VER_LAYOUT
}

TEST_F(Line, CancellationRequestsAreCheckedToo) {
  activate();
  const std::string key = field(sell("000002", three_item_sale()), 8);
  const auto refused = fields(exchange("000003|CancelarUltimaVenda|" + kCode + "|" + key + "|" +
                                       with(cancellation_of(key), "<infAdic/>", "<infAdic/><motivo>erro</motivo>")));
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_EQ(refused[1], "07007");
  EXPECT_EQ(refused[3], "Erro de validação do conteúdo: Rejeição: elemento não previsto no leiaute (infCFe/motivo)");
  // The refusal left the sale as it was: the same key can still be cancelled with a proper
  // request.
  EXPECT_EQ(field(exchange("000004|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key)), 1), "07000");
}

// ---- The unit's states --------------------------------------------------------

// Each state as a unit in it answers: a sale, a cancellation, the status
// (ESTADO_OPERACAO), and what it still does.
TEST_F(Line, EachStateAnswersAsAUnitInItDoes) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  struct Case {
    satsim::Condition state;
    std::string sale, cancel, operation, test;
    std::string message;  // of the sale's refusal
  };
  const Case cases[] = {
      {satsim::Condition::BlockedByAuthority, "06007", "07004", "1", "09099", "SAT bloqueado pela SEFAZ"},
      {satsim::Condition::BlockedNoContact, "06008", "07005", "3", "09099", "SAT bloqueado por falta de comunicação"},
      {satsim::Condition::BlockedWrongCodes, "06009", "07006", "3", "09099", "SAT bloqueado, código de ativação incorreto"},
      {satsim::Condition::Ceased, "06099", "07099", "4", "09099", "Erro desconhecido: SAT com uso cessado"},
      {satsim::Condition::CertificateExpired, "06099", "07099", "0", "09099",
       "Erro desconhecido: certificado digital do SAT vencido"},
      {satsim::Condition::MemoryFull, "06099", "07099", "0", "09099", "Erro desconhecido: memória de trabalho do SAT cheia"},
  };
  // Issued while the unit is still in its normal state, so that a valid, recent sale exists and
  // each refused cancellation is due to the state.
  const std::string key = field(sell("000002", three_item_sale()), 8);
  int session = 10;
  auto next = [&] { return std::to_string(100000 + session++); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::condition_name(c.state)));
    {
      // Puts the unit straight into the state. The lock is released before the exchanges below,
      // which need the simulator to reach its state.
      std::lock_guard lock(sim.state_mutex());
      sim.state().condition = c.state;
    }
    const auto sale = fields(sell(next(), three_item_sale()));
    ASSERT_EQ(sale.size(), 6u);
    EXPECT_EQ(sale[1], c.sale);
    // Ceased, expired certificate and full memory share the code 06099, so the message is what
    // tells them apart.
    EXPECT_EQ(sale[3], c.message);
    EXPECT_EQ(field(exchange(next() + "|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key)), 1),
              c.cancel);
    const auto status = fields(exchange(next() + "|ConsultarStatusOperacional|" + kCode));
    ASSERT_EQ(status.size(), 28u);
    EXPECT_EQ(status[1], "10000");
    EXPECT_EQ(status[27], c.operation);
    EXPECT_EQ(field(exchange(next() + "|TesteFimAFim|" + kCode + "|" + three_item_sale()), 1), c.test);
    EXPECT_EQ(field(exchange(next() + "|ConsultarSAT"), 1), "08000");
    EXPECT_EQ(field(exchange(next() + "|ExtrairLogs|" + kCode), 1), "15000");
    const std::string unblock = field(exchange(next() + "|DesbloquearSAT|" + kCode), 1);
    // DesbloquearSAT lifts none of these states. This also keeps the state unchanged until the
    // next round sets its own.
    EXPECT_EQ(unblock, "17099");
    if (c.state == satsim::Condition::CertificateExpired) {
      // One day before the date set by fix_clock(), so the certificate is just out of date.
      EXPECT_EQ(status[26], "20261221");  // CERT_VENCIMENTO
    }
    if (c.state == satsim::Condition::MemoryFull) {
      EXPECT_EQ(status[16], "4 GB");  // MT_USADA
    }
  }
  // A ceased unit is not activated again; a new certificate ends the
  // expired one.
  {
    std::lock_guard lock(sim.state_mutex());
    sim.state().condition = satsim::Condition::Ceased;
  }
  EXPECT_EQ(field(exchange(next() + "|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04004");
  {
    std::lock_guard lock(sim.state_mutex());
    sim.state().condition = satsim::Condition::CertificateExpired;
  }
  // A renewal makes the unit wait for a certificate; the state changes back to Normal when that
  // certificate is handed over, as the last lines check.
  EXPECT_EQ(field(exchange(next() + "|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04006");
  EXPECT_EQ(field(exchange(next() + "|ComunicarCertificadoICPBRASIL|" + kCode + "|" +
                           std::string("MIIBszCCAVmgAwIBAgIUe3xA")),
                  1),
            "05000");
  EXPECT_EQ(field(sell(next(), three_item_sale()), 1), "06000");
  std::lock_guard lock(sim.state_mutex());
  EXPECT_EQ(sim.state().condition, satsim::Condition::Normal);
}

// ---- Faults of the catalogue -----------------------------------------------------

TEST_F(Line, NoiseAndAFalseFrameStartComeBeforeTheReply) {
  const Bytes good = reply(kGood);
  for (Fault f : {Fault::NoiseThenReply, Fault::FalseStartThenReply}) {
    SCOPED_TRACE(std::string(satsim::fault_name(f)));
    sim.set_fault(f, 200, 50);  // noise at 0, 50, 100 and 150 ms
    send(request("123456|ConsultarSAT"));
    Bytes got;
    // Reads until the collected bytes end in the good reply, however the pauses fall. The size is
    // compared first, since stepping back further than the buffer is long would not be valid.
    while (got.size() < good.size() || !std::equal(good.begin(), good.end(), got.end() - static_cast<std::ptrdiff_t>(good.size()))) {
      Bytes more = read_some(1 << 16, 1000ms);  // a quiet second is ten times a pause
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_GE(got.size(), good.size());
    const Bytes noise(got.begin(), got.end() - static_cast<std::ptrdiff_t>(good.size()));
    if (f == Fault::NoiseThenReply) {
      EXPECT_EQ(noise.size(), 4u * 32u);
      EXPECT_EQ(std::count(noise.begin(), noise.end(), 0x01), 0);
    } else {
      // One frame start in it, 32 bytes in, whose header claims 0xFFFFFFF0;
      // the noise of the 200 ms after it.
      ASSERT_EQ(noise.size(), 32u + 13u + 4u * 32u);
      EXPECT_EQ(std::count(noise.begin(), noise.end(), 0x01), 1);
      EXPECT_EQ(noise[32], 0x01);
      // The length field sits at offset 9 of the false header, which itself starts at 32.
      EXPECT_EQ(le32_at(noise, 32 + 9), 0xFFFFFFF0u);
    }
  }
}

TEST(FaultCatalogue, EveryFaultHasANameAndADescriptionAndTheHelpListsThem) {
  const std::string help = satsim::fault_help();
  for (const auto& f : satsim::fault_catalogue()) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_FALSE(f.description.empty());
    EXPECT_EQ(satsim::parse_fault(f.name), f.fault);
    EXPECT_EQ(satsim::fault_name(f.fault), f.name);
    // The spaces around the name matter: without them a name that is part of a longer one would be
    // found even if its own entry were absent.
    EXPECT_NE(help.find("  " + std::string(f.name) + " "), std::string::npos);
  }
  EXPECT_FALSE(satsim::parse_fault("ConsultaSAT"));
}

TEST(AccessKey, CheckDigitModulo11) {
  struct Case {
    const char* first43;
    int digit;
  };
  const Case cases[] = {
      {"3526126109900800014159900004019000001427376", 9},  // remainder 2
      {"3526126109900800014159900004019683245398055", 0},  // remainder 0
      {"3526126109900800014159900004019467023279267", 0},  // remainder 1
      {"352612610990080001415990000401900000142737", -1},  // 42 digits
      {"35261261099008000141599000040190000014273x6", -1},
  };
  // Remainders 0 and 1 would give 11 and 10, which have no single digit, so both become 0, while
  // remainder 2 gives 11 - 2 = 9. Input that is not exactly 43 digits gives -1.
  for (const auto& c : cases) EXPECT_EQ(satsim::access_key_check_digit(c.first43), c.digit) << c.first43;
}

// ---- The executable --------------------------------------------------------

std::string simulator_binary() {
  char self[PATH_MAX] = {};
  // readlink adds no terminating zero. The array starts out zeroed and one byte is held back, so
  // the result is a proper string.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  // The first cut removes the file name, this one the directory: from /b/tests/sim_test it leads
  // to /b/sim/satlink-sim. The two programs must therefore sit in sibling directories of one build
  // tree.
  return dir.substr(0, dir.rfind('/')) + "/sim/satlink-sim";
}

TEST(Executable, PrintsItsPortServesWithAFaultAndStopsOnSigterm) {
  const std::string bin = simulator_binary();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "satlink-sim is not built beside the tests (" << bin << ")";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe, through which the parent learns the port's
    // name.
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--activated", "--code=abc", "--fault=busy", "--quiet", nullptr);
    // Reached only if execl failed. _exit leaves without running the exit handlers and buffers
    // copied from the test process.
    _exit(127);
  }
  // The parent must give up its own writing end, or the read loop below would never see end of
  // file if the child stopped without printing a line.
  close(out[1]);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  // The first line has to be "pts/" and a number; put after /dev/ it gives the path to open.
  ASSERT_TRUE(first.rfind("pts/", 0) == 0 && digits_only(first.substr(4))) << first;

  int port = open(("/dev/" + first).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0);
  termios t{};
  tcgetattr(port, &t);
  cfmakeraw(&t);
  tcsetattr(port, TCSANOW, &t);
  Bytes req = request("000001|ConsultarStatusOperacional|abc");
  ASSERT_EQ(write(port, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  Bytes got;
  const Bytes expected = reply("000001|10098|SAT em processamento. Tente novamente.||");
  // The reply may arrive in pieces, so reading goes on until the expected length is there or two
  // seconds pass without a byte.
  while (got.size() < expected.size()) {
    pollfd p{port, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) break;
    uint8_t buf[512];
    ssize_t n = read(port, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, expected);
  close(port);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Both parts are needed: the process must have ended by itself with status 0, and not have been
  // ended by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

}  // namespace
