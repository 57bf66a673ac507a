// SPDX-License-Identifier: LGPL-2.1-or-later
// A command clears only what the one before it wrote: whatever that was
// (a long reply, a long request, a large decoded document, a failure), the
// next command must see the context and the decoded-data buffer as if they
// had been cleared whole, and return exactly its own result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commusb/context.h"
#include "commusb/link.h"
#include "satlink.h"
#include "support/encoding.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::accepted;
using testsupport::base64;
using testsupport::kAcceptedHead;
using testsupport::Rig;

namespace {

const std::string kCode = "12345678";
const std::string kChave = "CFe35170108723218000186599000040190000241";

// Offset of the first non-zero byte in [from, n), or n when there is none.
std::size_t first_nonzero(const void* area, std::size_t from, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(area);
  for (std::size_t i = from; i < n; ++i)
    if (p[i] != 0) return i;
  return n;
}

std::string filler(std::size_t n, char c) { return std::string(n, c); }

// An accepted sale's reply carrying `document`.
std::string sale_of(const std::string& document) { return accepted(base64(document) + "|fim"); }
std::string cancelled(const std::string& document) {
  return "5|07000|0000|Cancelamento realizado|20170101120000|CFe3517|" + base64(document) + "|20170101|";
}
std::string extracted(const std::string& log) { return "5|15000|Transferência completa|0000||" + base64(log); }

// One command with what the device answers to it and what it must return.
struct Step2 {
  std::function<const char*()> call;
  satsim::Script script;
  std::string result;
  std::string decoded;  // Base64ToAscii afterwards; "-" when not looked at
};

struct Case {
  const char* name;
  Step2 first, second;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Large enough to leave a long tail in every area it passes through; below
// the size the calling thread's reply copy gives back, so that copy can be
// read to the length of the first reply.
constexpr std::size_t kLong = 60 * 1024;

std::vector<Case> cases() {
  const std::string long_reply = "000042|08000|SAT em operação|" + filler(kLong, 'L');
  const std::string short_reply = "000043|08000|ok";
  const std::string long_test_reply = "000042|09000|Emitido com sucesso|" + filler(kLong, 'L');
  const std::string big_document = "<CFe>" + filler(700 * 1024, 'D') + "</CFe>";
  const std::string small_document = "<CFe>pequeno</CFe>";
  const std::string big_log = filler(1000 * 1024, 'G');
  const std::string sale_small = sale_of(small_document);
  const std::string sale_small_text = kAcceptedHead + base64(small_document) + "|fim";
  auto query = [](int s) { return [s] { return ConsultarSAT(s); }; };
  return {
      {"LongReplyThenShort",
       {query(42), {Step::text(long_reply)}, long_reply, "-"},
       {query(43), {Step::text(short_reply)}, short_reply, "-"}},
      {"LongRequestThenShort",
       {[] {
          static const std::string data = filler(kLong * 4, 'R');
          return TesteFimAFim(42, kCode.c_str(), data.c_str());
        },
        {Step::text(long_test_reply)},
        long_test_reply,
        "-"},
       {query(43), {Step::text(short_reply)}, short_reply, "-"}},
      {"LargeLogThenSale",
       {[] { return ExtrairLogs(5, kCode.c_str()); }, {Step::text(extracted(big_log))}, extracted(big_log), big_log},
       {[] { return EnviarDadosVenda(77, kCode.c_str(), "<CFe><infCFe/></CFe>"); },
        {Step::text(sale_small)},
        sale_small_text,
        small_document}},
      {"LargeSaleDocumentThenSmall",
       {[] { return EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"); },
        {Step::text(sale_of(big_document))},
        kAcceptedHead + base64(big_document) + "|fim",
        big_document},
       {[] { return EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"); },
        {Step::text(sale_small)},
        sale_small_text,
        small_document}},
      {"LargeCancellationDocumentThenSmall",
       {[] { return CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), "<CFeCanc/>"); },
        {Step::text(cancelled(big_document))},
        cancelled(big_document),
        big_document},
       {[] { return CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), "<CFeCanc/>"); },
        {Step::text(cancelled(small_document))},
        cancelled(small_document),
        small_document}},
      {"SuccessThenReplyWithoutSession",
       {query(42), {Step::text(long_reply)}, long_reply, "-"},
       {query(43), {Step::text("SAT em operação")}, link::kErrTimeout, "-"}},
      {"SuccessThenNoReply",
       {query(42), {Step::text(long_reply)}, long_reply, "-"},
       {query(43), {Step::pause(0)}, link::kErrTimeout, "-"}},
  };
}

class AfterALongerCommand : public ::testing::TestWithParam<Case> {};

// The second command's results, and the context read as if cleared whole
// before it: zeros behind its request, its frame and its reply.
TEST_P(AfterALongerCommand, NothingOfItSurvives) {
  const Case& c = GetParam();
  Rig rig;
  const char* got = nullptr;
  for (const Step2* step : {&c.first, &c.second}) {
    SCOPED_TRACE(step == &c.first ? "first command" : "second command");
    rig.sim().script(step->script);
    got = step->call();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::strlen(got), step->result.size());
    EXPECT_TRUE(got == step->result) << "the result differs from the one expected";
    if (step->decoded != "-") {
      EXPECT_EQ(std::strlen(Base64ToAscii()), step->decoded.size());
      EXPECT_TRUE(Base64ToAscii() == step->decoded) << "the decoded document differs";
    }
  }
  const auto& requests = rig.sim().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::size_t n = requests.back().raw.size() - 9;  // the second request's bytes
  EXPECT_EQ(first_nonzero(command_context.request, n, kRequestSize), kRequestSize) << "behind the request";
  EXPECT_EQ(first_nonzero(command_context.out_frame, n + 9, kOutFrameSize), kOutFrameSize) << "behind the frame";
  const bool failed = c.second.result == link::kErrTimeout;
  // After a failure the response holds nothing at all; after a reply,
  // nothing behind the reply's bytes.
  const std::size_t reply = failed ? 0 : std::max(link::reply_length(), std::strlen(command_context.response)) + 1;
  EXPECT_EQ(first_nonzero(command_context.response, reply, kResponseSize), kResponseSize) << "behind the reply";
  // The calling thread's copy of its text keeps its size after a first
  // reply this short, so it can be read to the first reply's length.
  if (c.first.result.size() < 64 * 1024) {
    const std::size_t own = std::strlen(got) + 1;
    EXPECT_EQ(first_nonzero(got, own, c.first.result.size() + 1), c.first.result.size() + 1)
        << "behind the returned text";
  }
  if (c.second.decoded != "-") {
    const std::size_t d = std::strlen(Base64ToAscii()) + 1;
    EXPECT_EQ(first_nonzero(lastbase64EncData, d, sizeof lastbase64EncData), sizeof lastbase64EncData)
        << "behind the decoded document";
  }
}

INSTANTIATE_TEST_SUITE_P(Lean, AfterALongerCommand, ::testing::ValuesIn(cases()),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
