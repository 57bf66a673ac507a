// SPDX-License-Identifier: LGPL-2.1-or-later
// CancelarUltimaVenda and ExtrairLogs against the simulated device: the
// request and argument line, which reply field is decoded and when, and
// what stays in the decoded-data buffer otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "commusb/link.h"
#include "libsat/command.h"
#include "satlink.h"
#include "support/encoding.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::base64;
using testsupport::Rig;
using testsupport::RigOptions;
using testsupport::text_of;

namespace {

// Runs two commands against a scripted device and checks the reply handed back, the request that
// arrived, the log, and the text Base64ToAscii returns. A test builds a Rig, scripts the device's
// replies before the call that consumes them, then reads requests and log lines back. decode_first
// plants a known payload in the shared decode buffer, so later checks can tell a decoded, a
// cleared and an untouched buffer apart. The parameterised suites take one reply per case; the
// separate tests cover null arguments, length limits and a failed exchange.
constexpr std::size_t kCopyLimit = 1048575;  // characters of dadosCancelamento taken
const std::string kCode = "12345678";
const std::string kChave = "CFe35170108723218000186599000040190000241";  // 44 characters

// Names keep their order of arrival, so comparing the whole list also shows that no other command
// reached the device.
std::vector<std::string> commands_received(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.sim().requests()) out.push_back(r.command());
  return out;
}

// A cancellation reply carrying `document` as its seventh field.
std::string cancelled(const std::string& document) {
  // Six separators stand before the document, which makes it the seventh field, and the date
  // behind it gives it a closing separator.
  return "5|07000|0000|Cancelamento realizado|20170101120000|CFe3517|" + base64(document) + "|20170101|";
}

// Leaves a known payload in the decoded-data buffer.
void decode_first(Rig& rig, const std::string& document) {
  rig.sim().script({Step::text(cancelled(document))});
  // A failed ASSERT leaves only this helper, which must therefore return void; the calling test
  // carries on after it.
  ASSERT_STREQ(CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), "<CFeCanc/>"), cancelled(document).c_str());
  ASSERT_STREQ(Base64ToAscii(), document.c_str());
}

// ---- CancelarUltimaVenda -----------------------------------------------------

TEST(Cancel, NullArgumentReturnsNullAndSendsNothing) {
  Rig rig;
  const char* c = kCode.c_str();
  const char* k = kChave.c_str();
  // Each row nulls one argument and keeps the other two valid, so a null check lost for a single
  // argument shows up.
  const std::tuple<const char*, const char*, const char*> cases[] = {{nullptr, k, "x"},
                                                                     {c, nullptr, "x"},
                                                                     {c, k, nullptr}};
  for (auto [code, chave, data] : cases) {
    EXPECT_EQ(CancelarUltimaVenda(5, code, chave, data), nullptr);
    EXPECT_EQ(rig.log_lines().back(), "AC-SAT|CancelarUltimaVenda:5 (arg=NULL)");
  }
  // Requests add up over the loop, so one look at the end covers all three calls.
  EXPECT_TRUE(rig.sim().requests().empty());
}

TEST(Cancel, SendsItsRequestAndShowsMaskedCodeAndCutKey) {
  RigOptions o;
  // A setting below the command's default is replaced by that default, so 13 shows up in
  // command_context only while the default is not above it.
  o.extra.push_back({"TIMEOUT", "CancelarUltimaVenda = 13"});
  Rig rig(o);
  // The mask stops at 20 stars: this code of 25 characters goes to the device whole but is logged
  // as 20 stars.
  const std::string code25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const std::string chave50 = kChave + "123456";
  rig.sim().script({Step::text("5|07001|1234|Código de ativação inválido|20170101|")});
  EXPECT_STREQ(CancelarUltimaVenda(5, code25.c_str(), chave50.c_str(), "<CFeCanc><infCFe/></CFeCanc>"),
               "5|07001|1234|Código de ativação inválido|20170101|");
  EXPECT_EQ(command_context.timeout, 13);
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text_of(r[0].payload),
            "000005|CancelarUltimaVenda|" + code25 + "|" + chave50 + "|<CFeCanc><infCFe/></CFeCanc>");
  EXPECT_TRUE(rig.logged("AC-SAT|CancelarUltimaVenda:5 (args=codigoDeAtivacao=" + std::string(20, '*') +
                         ", chave=" + chave50.substr(0, 47) + ", dadosCancelamento=<CFeCanc><infCFe/></CFeCanc>)"));
  // Without a raised log level the reply is logged as a summary of its code, CCCC and message.
  // CancelReply checks the other form, where level 2 writes the raw reply.
  EXPECT_TRUE(
      rig.logged("SAT-AC|CancelarUltimaVenda:5 mensagem recebida (EEEEE=07001; CCCC=1234; "
                 "mensagem=Código de ativação inválido)"));
}

struct CancelReplyCase {
  const char* name;
  std::string reply;    // returned unchanged in every case
  std::string decoded;  // Base64ToAscii afterwards
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const CancelReplyCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds nothing because each run builds its own Rig with its own options.
class CancelReply : public ::testing::TestWithParam<CancelReplyCase> {};

TEST_P(CancelReply, IsReturnedUnchangedAndDecodesItsSeventhField) {
  const CancelReplyCase& c = GetParam();
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  // This must come before the tested call: a case that expects this text back is proving that
  // nothing was decoded.
  decode_first(rig, "documento anterior");
  rig.sim().script({Step::text(c.reply)});
  EXPECT_EQ(std::string(CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), "<CFeCanc/>")), c.reply);
  EXPECT_STREQ(Base64ToAscii(), c.decoded.c_str());
  // Above level 1 the command writes the whole reply, the link nothing.
  EXPECT_TRUE(rig.logged("SAT-AC|CancelarUltimaVenda:5:lvl 2 mensagem recebida (" + c.reply + ")"));
  // The log is not cleared after decode_first, so the scan covers the lines of both cancellations.
  for (const auto& l : rig.log_lines()) EXPECT_EQ(l.find("(EEEEE="), std::string::npos) << l;
}

// The separators decide the outcome. "5|07000|0000|ok|x|y|" has six, so a seventh field exists, is
// empty, and empties the buffer. "5|07001|1234|Erro|20170101|" has five, so there is no seventh
// field and the earlier payload stays. The first document has 28 bytes, one over a multiple of
// three, and so ends in padding; the second has 30 and does not.
INSTANTIATE_TEST_SUITE_P(
    Cancel, CancelReply,
    ::testing::Values(CancelReplyCase{"FurtherFieldsAfterTheDocument",
                                      "5|07000|0000|Cancelamento realizado|20170101120000|CFe3517|" +
                                          base64("<CFeCanc>cancelado</CFeCanc>") + "|20170101|CFe3517|1000|",
                                      "<CFeCanc>cancelado</CFeCanc>"},
                      // Three bytes to a group, so no pad ends the field: its separator does.
                      CancelReplyCase{"UnpaddedDocumentBeforeFurtherFields",
                                      "5|07000|0000|Cancelamento realizado|20170101120000|CFe3517|" +
                                          base64("<CFeCanc>cancelado!!</CFeCanc>") + "|20170101|CFe3517|1000|",
                                      "<CFeCanc>cancelado!!</CFeCanc>"},
                      // The reply code plays no part.
                      CancelReplyCase{"AnyCode", "5|07007|1234|Erro|20170101|x|" + base64("outro"), "outro"},
                      CancelReplyCase{"FiveSeparatorsKeepThePreviousPayload", "5|07001|1234|Erro|20170101|",
                                      "documento anterior"},
                      CancelReplyCase{"EmptySeventhField", "5|07000|0000|ok|x|y|", ""}),
    [](const auto& tc) { return tc.param.name; });

TEST(Cancel, LongDataAreCutAndARequestTooLongForTheLinkIsRefused) {
  Rig rig;
  // The filler is sized from this prefix, so prefix and data together come to exactly kMaxRequest;
  // a change to the request layout must be repeated here.
  const std::string prefix = "000005|CancelarUltimaVenda|" + kCode + "|" + kChave + "|";

  // The longest request the link takes goes out whole.
  const std::string fits(kMaxRequest - prefix.size(), 'd');
  rig.sim().script({Step::text("5|07001|1234|Erro|20170101|")});
  EXPECT_STREQ(CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), fits.c_str()), "5|07001|1234|Erro|20170101|");
  auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both very long strings.
  EXPECT_TRUE(text_of(r[0].payload) == prefix + fits);

  // Data beyond 1048575 characters are refused whole, never cut and sent.
  rig.clear_log();
  // Log and requests are both emptied so that the checks below see only the refused call and what
  // follows it.
  rig.sim().clear_requests();
  const std::string longer(kCopyLimit + 100, 'd');
  EXPECT_STREQ(CancelarUltimaVenda(5, kCode.c_str(), kChave.c_str(), longer.c_str()), kErrCancellationTooLong);
  // Comparing the whole log shows that the refusal writes this one line and no argument line
  // before it.
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"LIB|CancelarUltimaVenda:5 dados maiores que o limite "
                                                      "(1048575 caracteres): nada foi enviado."});
  // A second command shows that the link still works after the refusal, and its name being the
  // only one received shows that no part of the long data was sent.
  rig.sim().script({Step::text("5|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(5), "5|08000|ok");
  EXPECT_EQ(commands_received(rig), std::vector<std::string>{"ConsultarSAT"});
}

// ---- ExtrairLogs -------------------------------------------------------------

TEST(Logs, SendsItsRequestWithTheMaskedCodeLogged) {
  Rig rig;
  rig.sim().script({Step::text("5|15002|Erro na transferência|0000|")});
  EXPECT_STREQ(ExtrairLogs(5, kCode.c_str()), "5|15002|Erro na transferência|0000|");
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text_of(r[0].payload), "000005|ExtrairLogs|" + kCode);
  EXPECT_TRUE(rig.logged("AC-SAT|ExtrairLogs:5 (args=CodigoAtivacao=********)"));
  // The summary has no CCCC here: in this reply the message comes third, straight after the code.
  EXPECT_TRUE(rig.logged("SAT-AC|ExtrairLogs:5 mensagem recebida (EEEEE=15002; mensagem=Erro na transferência)"));

  EXPECT_EQ(ExtrairLogs(5, nullptr), nullptr);
  EXPECT_EQ(rig.log_lines().back(), "AC-SAT|ExtrairLogs:5 (arg=NULL)");
  // Still one, from the first call: the null call added no request.
  EXPECT_EQ(rig.sim().requests().size(), 1u);
}

struct LogsReplyCase {
  const char* name;
  std::string reply;    // returned unchanged in every case
  std::string decoded;  // Base64ToAscii afterwards
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const LogsReplyCase& c, std::ostream* os) { *os << c.name; }

class LogsReply : public ::testing::TestWithParam<LogsReplyCase> {};

TEST_P(LogsReply, ReplacesThePreviousPayload) {
  const LogsReplyCase& c = GetParam();
  Rig rig;
  // At 52 characters this is longer than "log curto", so a decode that only overwrote the start
  // would leave a visible tail.
  decode_first(rig, "documento anterior com um texto mais longo que o log");
  rig.sim().script({Step::text(c.reply)});
  EXPECT_EQ(std::string(ExtrairLogs(5, kCode.c_str())), c.reply);
  EXPECT_STREQ(Base64ToAscii(), c.decoded.c_str());
  // Cleared whole: nothing of the longer previous payload stays behind.
  const std::size_t n = c.decoded.size();
  // Reading starts one past the terminator. For "log curto" that is bytes 10 to 69, which covers
  // the rest of the 52 old characters. The explicit length is needed because a plain C string
  // would stop at the first zero.
  EXPECT_EQ(std::string(Base64ToAscii() + n + 1, 60), std::string(60, '\0'));
}

// The text holds separators of its own; base64 hides them, so the reply still splits into the
// intended fields.
const std::string kDeviceLog = "20170101120000|info|SAT iniciado\n20170101120500|info|venda 1\n";

// The log is the sixth field, behind five separators, and is decoded only with code 15000: the
// same data under 15002 leaves the buffer empty. A missing field empties it too, unlike a
// cancellation, which keeps the earlier payload.
INSTANTIATE_TEST_SUITE_P(
    Logs, LogsReply,
    ::testing::Values(
        LogsReplyCase{"Extracted", "5|15000|Transferência completa|0000||" + base64(kDeviceLog), kDeviceLog},
        LogsReplyCase{"ExtractedWithAFieldBehind",
                      "5|15000|Transferência completa|0000||" + base64("log curto") + "|fim", "log curto"},
        LogsReplyCase{"OtherCodeLeavesItEmpty", "5|15002|Erro|0000||" + base64(kDeviceLog), ""},
        LogsReplyCase{"FourSeparatorsLeaveItEmpty", "5|15000|Transferência completa|0000|", ""}),
    [](const auto& tc) { return tc.param.name; });

TEST(Logs, FailedExchangeLeavesThePayloadAsItWas) {
  Rig rig;
  decode_first(rig, "documento anterior");
  // A reply without a session number fails the exchange at once.
  rig.sim().script({Step::text("SAT em operação")});
  // The caller gets the timeout text although the device did answer.
  EXPECT_STREQ(ExtrairLogs(5, kCode.c_str()), link::kErrTimeout);
  // The buffer is cleared only once an exchange has succeeded, so a failed one must not touch it.
  EXPECT_STREQ(Base64ToAscii(), "documento anterior");
}

}  // namespace
