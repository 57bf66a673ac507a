// SPDX-License-Identifier: LGPL-2.1-or-later
// The reply scanner alone, over byte sequences as they may come off the
// line: which reply answers the command, what is passed over and counted,
// and that bytes arriving one at a time lead to the same outcome as all at
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocolo/frame.h"
#include "protocolo/reply_scan.h"

using namespace satlink;

namespace {

using Bytes = std::vector<uint8_t>;

// A reply frame: 01 seq b2..b8 len[4] payload sum.
Bytes frame(const std::string& payload, bool good_sum = true) {
  Bytes f = {kTypeData, 7, 0, 0, 0, 0, 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum + (good_sum ? 0 : 1)));
  return f;
}

// A header that announces `length` bytes, and nothing after it.
Bytes header_only(uint32_t length) {
  Bytes f = {kTypeData, 7, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The last `drop` bytes taken off (erase, not resize: a resize that could
// grow makes the sanitizer build's g++ warn about an impossible size).
Bytes cut(Bytes b, std::size_t drop) {
  b.erase(b.end() - static_cast<std::ptrdiff_t>(std::min(drop, b.size())), b.end());
  return b;
}

// ConsultarSAT's rule for session 42: its own number, codes 08xxx.
ReplyRule own_rule() {
  ReplyRule r;
  r.own = 42;
  r.has_own = true;
  r.queried = 42;
  r.prefix = "08";
  return r;
}

ReplyRule queried_rule() {
  ReplyRule r = own_rule();
  r.kind = ReplyRule::OwnOrQueried;
  r.queried = 7;
  r.prefix = "11";
  return r;
}

ReplyRule fiscal_rule() {
  ReplyRule r = own_rule();
  r.kind = ReplyRule::OwnOrFiscal;
  r.prefix = "19";
  return r;
}

const std::string kReply = "000042|08000|SAT em operação||";

struct Case {
  const char* name;
  Bytes bytes;
  ReplyRule rule;
  ReplyScanner::Step step;
  std::string reply;  // the payload taken, for Step::Reply
  std::size_t skipped;
  unsigned other_sessions;
  unsigned other_commands;
  bool arriving;  // for Step::NeedMore: a frame still arriving at the scan's start
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  ReplyScanner::Step step;
  std::string reply;
  std::size_t skipped;
  unsigned other_sessions, other_commands;
  bool arriving;
};

// Feeds `bytes` in pieces of `piece` bytes, asking after each, until a
// reply or an error comes or the bytes run out.
Outcome scan(const Bytes& bytes, const ReplyRule& rule, std::size_t piece, std::size_t capacity = 4096) {
  std::vector<uint8_t> raw(capacity), sums(capacity + 1);
  ReplyScanner s(raw.data(), sums.data(), capacity);
  s.reset();
  std::size_t fed = 0;
  ReplyScanner::Step step = ReplyScanner::Step::NeedMore;
  std::size_t at = 0;
  uint32_t m = 0;
  while (fed < bytes.size()) {
    const std::size_t room = s.make_room();
    const std::size_t n = std::min({piece, room, bytes.size() - fed});
    EXPECT_GT(n, 0u) << "no room left to read into";
    if (n == 0) break;
    std::memcpy(s.tail(), bytes.data() + fed, n);
    s.added(n);
    fed += n;
    step = s.next(rule, &at, &m);
    if (step != ReplyScanner::Step::NeedMore) break;
  }
  Outcome o{step, "", s.skipped(), s.other_sessions(), s.other_commands(), false};
  if (step == ReplyScanner::Step::Reply) {
    o.reply.assign(reinterpret_cast<const char*>(s.bytes() + at + kReplyHeader), m);
  } else {
    o.arriving = s.frame_arriving();
  }
  return o;
}

class ReplyScan : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyScan, AllAtOnceAndByteByByteAgree) {
  const Case& c = GetParam();
  for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
    SCOPED_TRACE(piece == 1 ? "one byte at a time" : "all at once");
    const Outcome o = scan(c.bytes, c.rule, piece);
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.reply, c.reply);
    EXPECT_EQ(o.skipped, c.skipped);
    EXPECT_EQ(o.other_sessions, c.other_sessions);
    EXPECT_EQ(o.other_commands, c.other_commands);
    if (c.step == ReplyScanner::Step::NeedMore) {
      EXPECT_EQ(o.arriving, c.arriving);
    }
  }
}

using Step = ReplyScanner::Step;
const Bytes kGarbage = text("\x7f\x02zz\r\n");

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplyScan,
    ::testing::Values(
        Case{"GoodFrame", frame(kReply), own_rule(), Step::Reply, kReply, 0, 0, 0, false},
        Case{"AnotherSessionsReplyIsPassedOver", frame("000041|08000|ok||"), own_rule(), Step::NeedMore, "", 0, 1, 0,
             false},
        Case{"AnotherCommandsCodeUnderTheSameNumber", frame("000042|06000|0000|ok||"), own_rule(), Step::NeedMore, "",
             0, 0, 1, false},
        Case{"CodeOfFourDigitsIsNoCodeOfTheCommand", frame("000042|0800|ok"), own_rule(), Step::NeedMore, "", 0, 0, 1,
             false},
        Case{"TruncatedFrameIsStillArriving", cut(frame(kReply), 5), own_rule(), Step::NeedMore, "", 0, 0, 0, true},
        Case{"HeaderOnlyIsStillArriving", Bytes{kTypeData, 7, 0}, own_rule(), Step::NeedMore, "", 0, 0, 0, true},
        Case{"GarbageBeforeIsSkipped", kGarbage + frame(kReply), own_rule(), Step::Reply, kReply, kGarbage.size(), 0, 0,
             false},
        Case{"BadChecksumIsSkippedByteByByte", frame("x", false) + frame(kReply), own_rule(), Step::Reply, kReply,
             frame("x").size(), 0, 0, false},
        Case{"LengthPastTheLargestPayloadIsAFalseStart",
             header_only(static_cast<uint32_t>(kMaxPayload) + 1) + frame(kReply), own_rule(), Step::Reply, kReply,
             kReplyHeader, 0, 0, false},
        Case{"TwoFramesTheFirstAnotherSessions", frame("000041|08000|x||") + frame(kReply), own_rule(), Step::Reply,
             kReply, 0, 1, 0, false},
        Case{"TwoFramesOfTheSessionTheFirstAnswers", frame(kReply) + frame("000042|08098|busy||"), own_rule(),
             Step::Reply, kReply, 0, 0, 0, false},
        Case{"ReplyInsideAFalseStartStillArriving", header_only(200) + frame(kReply), own_rule(), Step::Reply, kReply,
             kReplyHeader, 0, 0, false},
        Case{"FrameWithoutNumberWhereOneWasDue", frame("abc|08000"), own_rule(), Step::Protocol, "", 0, 0, 0, false},
        Case{"FrameWithoutNumberBehindGarbageIsPassedOver", kGarbage + frame("abc|08000"), own_rule(), Step::NeedMore,
             "", kGarbage.size() + frame("abc|08000").size(), 0, 0, false},
        Case{"QueriedSessionsStoredReplyAnswersWithAnyCode", frame("000007|06000|0000|ok||"), queried_rule(),
             Step::Reply, "000007|06000|0000|ok||", 0, 0, 0, false},
        Case{"QueryOwnRefusalAnswers", frame("000042|11003|x||"), queried_rule(), Step::Reply, "000042|11003|x||", 0, 0,
             0, false},
        Case{"LastFiscalSessionsReplyAnswersUnderAnyNumber", frame("000913|07000|0000|ok||"), fiscal_rule(),
             Step::Reply, "000913|07000|0000|ok||", 0, 0, 0, false},
        Case{"NotAFiscalReplyUnderAnotherNumber", frame("000913|08000|ok||"), fiscal_rule(), Step::NeedMore, "", 0, 1,
             0, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(ReplyScanNumbers, LeadingNumberReadsAsScanfWouldButNeverPastTheLength) {
  int64_t v = 0;
  EXPECT_TRUE(leading_number(reinterpret_cast<const uint8_t*>("  -12|x"), 7, &v));
  EXPECT_EQ(v, -12);
  // The digits stop at the length given, not at the text's end.
  EXPECT_TRUE(leading_number(reinterpret_cast<const uint8_t*>("123456"), 3, &v));
  EXPECT_EQ(v, 123);
  EXPECT_FALSE(leading_number(reinterpret_cast<const uint8_t*>("|1"), 2, &v));
  EXPECT_FALSE(leading_number(reinterpret_cast<const uint8_t*>("+"), 1, &v));
}

// With a buffer smaller than what comes, the bytes passed over give way to
// the ones behind them: the reply is still found, whole.
TEST(ReplyScanRoom, BytesPassedOverAreDroppedWhenTheRoomRunsShort) {
  Bytes noise(300, 'n');
  const Bytes all = noise + frame("000041|08000|x||") + frame(kReply);
  const Outcome o = scan(all, own_rule(), 16, /*capacity=*/96);
  EXPECT_EQ(o.step, Step::Reply);
  EXPECT_EQ(o.reply, kReply);
  EXPECT_EQ(o.skipped, noise.size());
  EXPECT_EQ(o.other_sessions, 1u);
}

// Mixtures of frames and noise, the same bytes whole and in pieces of
// random sizes: the reply found (or none) does not depend on how the line
// cut them. (The counts may: a frame inside a false start still arriving is
// looked at only for the reply.)
TEST(ReplyScanPieces, TheReplyFoundDoesNotDependOnHowTheBytesArrive) {
  std::mt19937 random(34);
  const Bytes pieces[] = {frame(kReply),
                          frame("000041|08000|x||"),
                          frame("000042|06000|0000|x||"),
                          frame("sem numero"),
                          frame("000042|08000|soma errada||", false),
                          cut(frame(kReply), 7),
                          header_only(40),
                          header_only(static_cast<uint32_t>(kMaxPayload) + 1),
                          text("ruido\r\n"),
                          Bytes{kTypeData}};
  int outcomes[3] = {};  // by ReplyScanner::Step
  for (int round = 0; round < 400; ++round) {
    Bytes all;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) all = all + pieces[random() % std::size(pieces)];
    const Outcome whole = scan(all, own_rule(), all.size());
    const Outcome pieced = scan(all, own_rule(), 1 + random() % 24);
    ASSERT_EQ(whole.step, pieced.step) << "round " << round;
    ASSERT_EQ(whole.reply, pieced.reply) << "round " << round;
    ++outcomes[static_cast<int>(whole.step)];
  }
  // The mixtures reach every outcome.
  for (int n : outcomes) EXPECT_GT(n, 0);
}

}  // namespace
