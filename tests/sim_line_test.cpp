// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device's line: a test plays the host on the slave side of the
// pseudo-terminal and checks every byte that comes back; frames and faults.
#include <gtest/gtest.h>

#include "support/sim_line.h"

namespace {

using namespace simline;

// ---- Frames ----------------------------------------------------------------

TEST_F(Line, ConsultarSatFrameIsReadAndAnsweredByteForByte) {
  // Byte 0 is the type, byte 1 the sequence, and bytes 4 to 7 the payload length, lowest byte
  // first: 0x13 is 19, the length of the text. The last byte is the sum of all bytes between the
  // type and itself, modulo 256: 19 + 1620 = 1639, which leaves 0x67.
  const Bytes wire = {0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                      0x7C, 0x43, 0x6F, 0x6E, 0x73, 0x75, 0x6C, 0x74, 0x61, 0x72, 0x53, 0x41, 0x54, 0x67};
  EXPECT_EQ(satsim::request_frame("123456|ConsultarSAT", 0), wire);
  send(wire);
  EXPECT_EQ(frame(), reply("123456|08000|SAT em operação||"));

  // The record is written by the simulator's side, so the test waits for it before reading element
  // 0 instead of relying on the reply having come after it.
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
  // A reply has a header of 13 bytes, against 8 for a request, with its length in bytes 9 to 12.
  // With no payload the checksum is just the sequence number, 7, because the type byte is left out
  // of the sum.
  EXPECT_EQ(satsim::reply_frame("", 7), (Bytes{1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  // Ties the simulator's frame builder to the reply helper used for the expected bytes in the
  // other tests.
  EXPECT_EQ(satsim::reply_frame("7|08000|ok", 3), reply("7|08000|ok", 3));
  // A control frame is a bare header without a checksum. Its value sits where a reply has its
  // length: 500 is 0x01F4, so F4 comes before 01.
  EXPECT_EQ(satsim::control_frame(0x15, 500), (Bytes{0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0x01, 0, 0}));
  EXPECT_EQ(satsim::request_frame("", 9), (Bytes{1, 9, 0, 0, 0, 0, 0, 0, 9}));
}

// ---- Faults ----------------------------------------------------------------

// ctest: timing
TEST_F(Line, DelayHoldsTheReplyBack) {
  sim.set_fault(Fault::Delay, 150);
  auto t0 = Clock::now();
  send(request("123456|ConsultarSAT"));
  // The window of 100 ms lies well inside the delay of 150 ms, so nothing may have arrived yet.
  EXPECT_TRUE(read_some(1, 100ms).empty());
  EXPECT_EQ(frame(), reply(kGood));
  EXPECT_GE(Clock::now() - t0, 150ms);
}

// The reply sent last comes again before the reply; with none sent yet,
// only the reply.
// ctest: timing
TEST_F(Line, RepeatPreviousSendsTheLastReplyAgainFirst) {
  sim.set_fault(Fault::RepeatPrevious);
  send(request("123456|ConsultarSAT"));
  EXPECT_EQ(frame(), reply(kGood));
  EXPECT_TRUE(read_some(1, 100ms).empty()) << "nothing was sent before: only the reply";
  // A new session and sequence number make the two frames that follow distinguishable: the
  // repeated one still has the old session in its text.
  send(request("000777|ConsultarSAT", 5));
  EXPECT_EQ(frame(), reply(kGood, 5)) << "the previous reply, under this request's sequence number";
  EXPECT_EQ(frame(), reply("000777|08000|SAT em operação||", 5));
}

// Once a request begins to arrive the device reads nothing for the stall:
// a large request finds the line full, then goes in and is answered.
// ctest: timing
TEST_F(Line, StallInputStopsReadingOnceARequestBegins) {
  constexpr auto kStall = 400ms;
  sim.set_fault(Fault::StallInput, static_cast<int>(kStall.count()));
  // 256 KiB is far more than a terminal line buffers, so while the device is not reading, the
  // writes must come to a stop.
  const Bytes big = request("123456|ConsultarSAT|" + std::string(256 * 1024, 'x'));
  // Without O_NONBLOCK the write would simply wait, and the full line could not be observed as
  // EAGAIN.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const auto t0 = Clock::now();
  std::size_t done = 0;
  bool found_full = false;
  while (done < big.size()) {
    const ssize_t n = write(fd, big.data() + done, big.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
    found_full = true;
    pollfd p{fd, POLLOUT, 0};
    // Returning 0 after five seconds is accepted here; the time check on the next line then ends
    // the test.
    ASSERT_GE(poll(&p, 1, 5000), 0);
    ASSERT_LT(Clock::now() - t0, 5s) << "the device never read on";
  }
  EXPECT_TRUE(found_full) << "the line never filled";
  // The rest of the request fits only after the device starts reading again, so finishing earlier
  // than the stall would mean that it had read on.
  EXPECT_GE(Clock::now() - t0, kStall) << "the whole request went in during the stall";
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  // Back in blocking mode, the reply is checked just for the command's prefix 08, since the
  // request had an extra field.
  EXPECT_EQ(field(payload_of(frame(2s)), 1).substr(0, 2), "08");

  // A small request fits the line: it is answered after the stall.
  const auto t1 = Clock::now();
  send(request("123456|ConsultarSAT"));
  EXPECT_EQ(frame(2s), reply(kGood));
  EXPECT_GE(Clock::now() - t1, kStall);
}

// A dropped frame first, then after the gap the good reply.
struct TwoFrames {
  Fault fault;
  Bytes first;
};

TEST_F(Line, FaultsThatSendAnotherFrameFirst) {
  Bytes bad_sum = reply(kGood);
  // One more than the right sum cannot be right; the cast lets 255 wrap to 0.
  bad_sum.back() = static_cast<uint8_t>(bad_sum.back() + 1);
  // The first frame is wrong in one respect each: a bare header of another type, a checksum off by
  // one, and a session one higher than the 123456 that was asked for.
  const TwoFrames cases[] = {
      {Fault::OtherTypeFirst, Bytes{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Fault::BadChecksumFirst, bad_sum},
      {Fault::OtherSessionFirst, reply("123457|08000|SAT em operação||")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::fault_name(c.fault)));
    // 40 is the gap in milliseconds between the frame to be dropped and the good one.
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
  // Promises 64 bytes more than will come, so a host that believes the header waits for them in
  // vain.
  const uint32_t promised = static_cast<uint32_t>(kGood.size() + 64);
  // Writes the length into bytes 9 to 12, lowest byte first.
  for (int i = 0; i < 4; ++i) long_length[9 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(promised >> (8 * i));
  // The sum covers the length bytes, so it is worked out again. The false length is then the one
  // thing wrong with the frame.
  long_length.back() = sum_of(long_length, 1, long_length.size() - 1);
  // ShortHeader stops after 7 of the 13 header bytes, before the length field has begun.
  const Cut cases[] = {
      {Fault::Silence, {}},
      {Fault::ShortHeader, Bytes(good.begin(), good.begin() + 7)},
      {Fault::LongLength, long_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::fault_name(c.fault)));
    sim.set_fault(c.fault);
    send(request("123456|ConsultarSAT"));
    // The limit is far above what is sent, so the read ends by 250 ms of quiet, which also proves
    // that nothing follows.
    EXPECT_EQ(read_some(1 << 16, 250ms), c.expected);
  }
}

TEST_F(Line, ChatterAndRepeatedOtherSessionsComeBeforeTheReply) {
  // Chatter: 32 bytes of garbage every 60 ms for 200 ms, never a 0x01 byte.
  sim.set_fault(Fault::Chatter, 200, 60);
  send(request("123456|ConsultarSAT"));
  const Bytes good = reply(kGood);
  // A quiet time of 300 ms is longer than the 60 ms between bursts, so garbage and reply are
  // collected in a single read and separated afterwards from the end.
  Bytes got = read_some(1 << 16, 300ms);
  ASSERT_GE(got.size(), good.size());
  const Bytes garbage(got.begin(), got.end() - static_cast<std::ptrdiff_t>(good.size()));
  EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(good.size()), got.end()), good);
  EXPECT_EQ(garbage.size(), 4u * 32u);  // at 0, 60, 120 and 180 ms
  EXPECT_EQ(std::count(garbage.begin(), garbage.end(), 0x01), 0);

  // Every 100 ms for 250 ms gives frames at 0, 100 and 200 ms: three of another session, and then
  // the right one.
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
    // The wait of 80 ms is shorter than the pause of 120 ms, so each read returns one piece. A
    // read that falls wholly into a pause comes back empty and is tried again.
    Bytes piece = read_some(good.size() - all.size(), 80ms);  // ends at a pause
    if (piece.empty()) {
      if (pieces.size() > 4) break;
      continue;
    }
    all.insert(all.end(), piece.begin(), piece.end());
    pieces.push_back(piece);
  }
  EXPECT_EQ(all, good);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 7u);
  EXPECT_EQ(pieces[1].size(), 6u);
  // The first two pieces make up the header, 7 + 6 = 13 bytes. Taking away the checksum as well
  // leaves the payload, of which this piece is half, rounded down; the last piece has the rest and
  // the checksum.
  EXPECT_EQ(pieces[2].size(), (good.size() - 14) / 2);
}

TEST(Faults, LateReplyComesASecondAfterTheLibrarysTimeout) {
  struct Case {
    std::string request;
    int ms;
    int expected_pause;
  };
  // With 0 the pause follows from the command: 4000 ms for ConsultarSAT, 26000 ms for
  // EnviarDadosVenda. Any other value is used as given, so 700 stays 700.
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
    // The script is examined without being played, so pauses of up to 26 seconds cost the test no
    // time.
    const satsim::Script script = satsim::fault_script(Fault::LateReply, r, "000001|x", c.ms);
    ASSERT_EQ(script.size(), 2u);
    EXPECT_EQ(script[0].kind, Step::Kind::Pause);
    EXPECT_EQ(script[0].ms, c.expected_pause);
    EXPECT_EQ(script[1].bytes, reply("000001|x"));
  }
  for (auto name : {"chatter", "other-sessions", "split-reply", "late-reply"}) {
    auto f = satsim::parse_fault(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(satsim::fault_name(*f), name);
  }
}

TEST_F(Line, FaultForTheNextRequestsOrOneCommandOnly) {
  activate();
  satsim::FaultRule next;
  next.fault = Fault::Busy;
  // The count runs over requests of any command: sessions 2 and 3 are both answered busy, 4 is
  // normal, and the rule is then back to None.
  next.count = 2;
  sim.set_fault_rule(next);
  EXPECT_EQ(field(exchange("000002|ConsultarSAT"), 1), "08098");
  EXPECT_EQ(field(exchange("000003|ConsultarStatusOperacional|" + kCode), 1), "10098");
  EXPECT_EQ(field(exchange("000004|ConsultarSAT"), 1), "08000");
  EXPECT_EQ(sim.fault_rule().fault, Fault::None);

  satsim::FaultRule one;
  one.fault = Fault::Busy;
  one.command = "ConsultarStatusOperacional";
  sim.set_fault_rule(one);
  // Three rounds show that a rule without a count is not used up, and that the other command
  // passes each time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field(exchange("000005|ConsultarSAT"), 1), "08000");
    EXPECT_EQ(field(exchange("000006|ConsultarStatusOperacional|" + kCode), 1), "10098");
  }
  const auto seen = sim.recent_exchanges();
  ASSERT_GE(seen.size(), 2u);
  // The newest exchange is at the back of the list.
  EXPECT_EQ(seen.back().command, "ConsultarStatusOperacional");
  EXPECT_EQ(seen.back().fault, "busy");
  EXPECT_EQ(seen.back().reply, "000006|10098|SAT em processamento. Tente novamente.||");
}

// A host that closes and reopens the port is served at once, and a line
// nobody holds open costs no CPU.
// ctest: timing
TEST_F(Line, ReopenIsServedAtOnceAndAClosedLineSleeps) {
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    close(fd);
    fd = -1;
    open_port();
    const auto t0 = Clock::now();
    EXPECT_EQ(exchange("000001|ConsultarSAT"), "000001|08000|SAT em operação||");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The median of 15 values, element 7 after sorting, so a few slow rounds on a loaded machine do
  // not fail the test.
  EXPECT_LT(ms[ms.size() / 2], 8.0) << "median reply after a reopen, ms";

  // Counted from the hang-up itself: whatever the simulator spends on
  // noticing it counts against the closed line too.
  timespec c0{}, c1{};
  // This clock counts the CPU time of all threads of the process. The simulator runs inside it
  // while the test itself sleeps, so what is measured is practically the simulator's own use.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  close(fd);
  fd = -1;
  std::this_thread::sleep_for(500ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu_ms = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
  // 25 ms out of 500 ms is a twentieth of one processor; a loop that polled without sleeping would
  // use far more.
  EXPECT_LT(cpu_ms, 25.0) << "CPU while nobody holds the port";
  open_port();
  EXPECT_EQ(exchange("000002|ConsultarSAT"), "000002|08000|SAT em operação||");
}

TEST_F(Line, VerboseTraceShowsRequestAndReplyTextsWhole) {
  activate();
  // The trace function is called from the simulator's side while the test searches the lines, so
  // both take this mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  sim.set_trace([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  auto traced = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const std::string xml = three_item_sale();
  // One asterisk for each character of the code, so the masked text keeps the original length.
  const std::string masked(kCode.size(), '*');
  const std::string cut = sell("000002", xml);
  // By default the sale's XML is replaced by its size in bytes, and neither it nor the full reply
  // may appear in the trace.
  EXPECT_TRUE(
      traced("000002|EnviarDadosVenda|" + masked + "|<venda, " + std::to_string(xml.size()) + " bytes de XML>"));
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
  // Flipping all bits is certain to change the checksum, so the request arrives damaged and its
  // code must be masked without the normal splitting into fields.
  broken.back() ^= 0xFF;
  send(broken);
  // Six requests in all: the activation, two sales, the status query, the change of code and this
  // damaged one. There may be no reply to wait for, so the count is used.
  ASSERT_TRUE(sim.wait_requests(6, 2s));
  EXPECT_TRUE(traced("000006|ExtrairLogs|***********"));
  {
    std::lock_guard lock(mu);
    // Walks the lines directly because the mutex is already held here, and traced would try to
    // lock it a second time.
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(kCode), std::string::npos) << l;
      EXPECT_EQ(l.find("novo-codigo"), std::string::npos) << l;
    }
  }

  // Shown only when asked for (the executable's --verbose).
  sim.set_trace_codes(true);
  exchange("000007|ConsultarStatusOperacional|novo-codigo");
  EXPECT_TRUE(traced("000007|ConsultarStatusOperacional|novo-codigo"));
  // The function refers to local variables of this test, so it is removed before they go out of
  // scope while the simulator lives on.
  sim.set_trace(nullptr);
}

TEST_F(Line, BusyAnswersTheCommandsBusyCodeAndChangesNothing) {
  sim.set_fault(Fault::Busy);
  EXPECT_EQ(exchange("000010|ConsultarSAT"), "000010|08098|SAT em processamento. Tente novamente.||");
  EXPECT_EQ(exchange("000011|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"),
            "000011|04098|SAT em processamento. Tente novamente.||");
  send(request(text(sale_request("000012", kCode, three_item_sale()))));
  // The busy reply to a sale has one more field than the others, 0000, between the code and the
  // message.
  EXPECT_EQ(payload_of(frame()), "000012|06098|0000|SAT em processamento. Tente novamente.||");
  EXPECT_EQ(exchange("000013|ConsultarUltimaSessaoFiscal|" + kCode),
            "000013|19098|SAT em processamento. Tente novamente.||");
  std::lock_guard lock(sim.state_mutex());
  // A busy answer comes instead of the command's work: neither the activation nor the sale may
  // have left a trace in the state.
  EXPECT_FALSE(sim.state().activated);
  EXPECT_TRUE(sim.state().sales.empty());
}

TEST_F(Line, HangUpKillsTheLineAndReopenKeepsTheDevice) {
  activate();
  // Counts from here, not from the activation: session 2 is answered and session 3 meets the
  // hang-up.
  sim.hang_up_after(2);
  EXPECT_EQ(field(exchange("000002|ConsultarSAT"), 1), "08000");
  send(request("000003|BloquearSAT|" + kCode));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
  uint8_t b;
  // On a line that was hung up a read gives end of file or an error, but no data.
  EXPECT_LE(read(fd, &b, 1), 0);
  EXPECT_TRUE(sim.hung_up());

  // The old descriptor belongs to the dead line and is given up before the simulator opens a new
  // one, which open_port then connects to.
  close(fd);
  fd = -1;
  ASSERT_TRUE(sim.reopen());
  EXPECT_FALSE(sim.hung_up());
  open_port();
  // The request that met the hang-up was still carried out.
  EXPECT_EQ(field(exchange("000004|DesbloquearSAT|" + kCode), 1), "17000");
  // Activation plus sessions 2, 3 and 4: the record of requests carries on across the reopening.
  EXPECT_EQ(sim.requests().size(), 4u);
}

// ---- Faults of the catalogue -----------------------------------------------------

TEST_F(Line, NoiseAndAFalseFrameStartComeBeforeTheReply) {
  const Bytes good = reply(kGood);
  for (Fault f : {Fault::NoiseThenReply, Fault::FalseStartThenReply}) {
    SCOPED_TRACE(std::string(satsim::fault_name(f)));
    sim.set_fault(f, 200, 50);  // noise at 0, 50, 100 and 150 ms
    send(request("123456|ConsultarSAT"));
    Bytes got;
    // Reads on until the collected bytes end with the good reply. The size is tested first, since
    // the subtraction from end() is valid only when enough bytes are there.
    while (got.size() < good.size() ||
           !std::equal(good.begin(), good.end(), got.end() - static_cast<std::ptrdiff_t>(good.size()))) {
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
      // The length field lies 9 bytes into the header, and the header starts at 32, so it is read
      // at 41.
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
    // The spaces on both sides make the whole name match, so a name that is merely the beginning
    // of a longer one does not count as listed.
    EXPECT_NE(help.find("  " + std::string(f.name) + " "), std::string::npos);
  }
  EXPECT_FALSE(satsim::parse_fault("ConsultaSAT"));
}

}  // namespace
