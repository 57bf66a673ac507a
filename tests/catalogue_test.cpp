// SPDX-License-Identifier: LGPL-2.1-or-later
// The plain commands: request text, argument line (with masking),
// timeout and the null-argument line of each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "satlink_catalogue.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

// Longer than the 20 characters that the log masks at most, so a case with this code proves the
// cap: all 25 letters reach the device, and 20 stars stand in the log.
const std::string kCode25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // shown as 20 stars
const std::string kCode8 = "12345678";
const std::string kStars20(20, '*'), kStars8(8, '*');
const std::string kCnpj = "16716114000172161234567890";  // 26: shown cut to 20
// The request carries all 500 bytes, while the argument line shows only the first 400.
const std::string kSignature(500, 's');
// Sent whole, but logged only as its length, the text "1500".
const std::string kCertificate(1500, 'c');

// Every timeout raised 5 s above its default, so the value used is seen to
// come from the settings.
RigOptions raised_timeouts() {
  RigOptions o;
  for (const satlink_command& c : satlink_commands) {
    // The catalogue's key has its section in front: "TIMEOUT:BloquearSAT" gives "BloquearSAT", the
    // name used inside [TIMEOUT].
    const std::string key = std::string(c.timeout_key).substr(std::string("TIMEOUT:").size());
    // Raised rather than lowered, because a value below the default is replaced by the default and
    // would prove nothing. A default of 20 is written as 25.
    o.extra.push_back({"TIMEOUT", key + " = " + std::to_string(c.default_timeout + 5)});
  }
  return o;
}

// The timeout a command waits under raised_timeouts().
int raised_timeout(const std::string& function) {
  for (const satlink_command& c : satlink_commands)
    if (function == c.function) return c.default_timeout + 5;
  // A fatal assertion needs a function returning void, so this records the failure and lets the
  // caller go on with 0.
  ADD_FAILURE() << "no command " << function << " in the catalogue";
  return 0;
}

// One command with what it must send and log. The name has to be the catalogue's function name,
// since reply_of() and raised_timeout() look it up there. It also ends the test's name, so it must
// be unique and made of characters allowed in one.
struct CommandCase {
  const char* name;
  std::function<char*()> call;       // with session 77
  // Compared byte for byte with the payload, so codes stand here unmasked and long values uncut.
  std::string request;               // what the device receives
  std::string argument_line;         // "AC-SAT|..." without the timestamp
  std::function<char*()> null_call;  // one required argument null
  // Must be the last line of the log after null_call. It bears the function's name even where the
  // request goes out under another: TrocarCodigoDeAtivacao here, TrocarCodigoDeAtivacaoSAT in the
  // request and the argument line.
  std::string null_line;
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

std::vector<CommandCase> cases() {
  // The lambdas copy these pointers and run long after cases() has returned. That works because
  // they point into strings at namespace scope; a pointer into a local string would dangle.
  const char* c25 = kCode25.c_str();
  const char* c8 = kCode8.c_str();
  // Each entry shows the two forms of the same arguments. In AtivarSAT the 26 digits of kCnpj go
  // out whole but are logged as "16716114000172161234", the first 20. A masked code keeps its
  // length up to 20: "novocodigo12" becomes 12 stars.
  return {
      {"AtivarSAT", [=] { return AtivarSAT(77, 1, c25, kCnpj.c_str(), 35); },
       "000077|AtivarSAT|1|" + kCode25 + "|" + kCnpj + "|35",
       "AC-SAT|AtivarSAT:77 (args=codigoDeAtivacao=" + kStars20 + ", CNPJ=" + kCnpj.substr(0, 20) + ", cUF=35)",
       [=] { return AtivarSAT(77, 1, c25, nullptr, 35); }, "AC-SAT|AtivarSAT:77 (arg=NULL)"},
      {"TesteFimAFim", [=] { return TesteFimAFim(77, c8, "<CFe>teste</CFe>"); },
       "000077|TesteFimAFim|12345678|<CFe>teste</CFe>",
       "AC-SAT|TesteFimAFim:77 (args=codigoDeAtivacao=" + kStars8 + ", dadosVenda_s=<CFe>teste</CFe>)",
       [=] { return TesteFimAFim(77, nullptr, "x"); }, "AC-SAT|TesteFimAFim:77 (arg=NULL)"},
      {"ConsultarStatusOperacional", [=] { return ConsultarStatusOperacional(77, c8); },
       "000077|ConsultarStatusOperacional|12345678",
       "AC-SAT|ConsultarStatusOperacional:77 (args=codigoDeAtivacao=" + kStars8 + ")",
       [=] { return ConsultarStatusOperacional(77, nullptr); }, "AC-SAT|ConsultarStatusOperacional:77 (arg=NULL)"},
      {"ConfigurarInterfaceDeRede",
       [=] { return ConfigurarInterfaceDeRede(77, c8, "<config><tipoInter>ETHE</tipoInter></config>"); },
       "000077|ConfigurarInterfaceDeRede|12345678|<config><tipoInter>ETHE</tipoInter></config>",
       "AC-SAT|ConfigurarInterfaceDeRede:77 (args=codigoDeAtivacao=" + kStars8 +
           ", DadosConfiguracao=<config><tipoInter>ETHE</tipoInter></config>)",
       [=] { return ConfigurarInterfaceDeRede(77, c8, nullptr); }, "AC-SAT|ConfigurarInterfaceDeRede:77 (arg=NULL)"},
      {"ConsultarNumeroSessao", [=] { return ConsultarNumeroSessao(77, c25, 42); },
       "000077|ConsultarNumeroSessao|" + kCode25 + "|42",
       "AC-SAT|ConsultarNumeroSessao:77 (args=CodAtivacao=" + kStars20 + ", numeroSessao=42)",
       [=] { return ConsultarNumeroSessao(77, nullptr, 42); }, "AC-SAT|ConsultarNumeroSessao:77 (arg=NULL)"},
      {"AssociarAssinatura", [=] { return AssociarAssinatura(77, c8, kCnpj.c_str(), kSignature.c_str()); },
       "000077|AssociarAssinatura|12345678|" + kCnpj + "|" + kSignature,
       "AC-SAT|AssociarAssinatura:77 (args=codativacao=" + kStars8 + ", CNPJvalue=" + kCnpj.substr(0, 20) +
           ", assinaturaCNPJs=" + kSignature.substr(0, 400) + ")",
       [=] { return AssociarAssinatura(77, nullptr, kCnpj.c_str(), "x"); }, "AC-SAT|AssociarAssinatura:77 (arg=NULL)"},
      {"AtualizarSoftwareSAT", [=] { return AtualizarSoftwareSAT(77, c25); }, "000077|AtualizarSoftwareSAT|" + kCode25,
       "AC-SAT|AtualizarSoftwareSAT:77 (args=CodigoAtivacao=" + kStars20 + ")",
       [=] { return AtualizarSoftwareSAT(77, nullptr); }, "AC-SAT|AtualizarSoftwareSAT:77 (arg=NULL)"},
      {"BloquearSAT", [=] { return BloquearSAT(77, c8); }, "000077|BloquearSAT|12345678",
       "AC-SAT|BloquearSAT:77 (args=CodigoAtivacao=" + kStars8 + ")", [=] { return BloquearSAT(77, nullptr); },
       "AC-SAT|BloquearSAT:77 (arg=NULL)"},
      {"DesbloquearSAT", [=] { return DesbloquearSAT(77, c8); }, "000077|DesbloquearSAT|12345678",
       "AC-SAT|DesbloquearSAT:77 (args=CodigoAtivacao=" + kStars8 + ")", [=] { return DesbloquearSAT(77, nullptr); },
       "AC-SAT|DesbloquearSAT:77 (arg=NULL)"},
      {"TrocarCodigoDeAtivacao", [=] { return TrocarCodigoDeAtivacao(77, c8, 1, "novocodigo12", c25); },
       "000077|TrocarCodigoDeAtivacaoSAT|12345678|1|novocodigo12|" + kCode25,
       "AC-SAT|TrocarCodigoDeAtivacaoSAT:77 (args=CodigoAtivacao=" + kStars8 +
           ", opcao=1, novoCodigo=" + std::string(12, '*') + ", confNovoCodigo=" + kStars20 + ")",
       [=] { return TrocarCodigoDeAtivacao(77, c8, 1, nullptr, c8); }, "AC-SAT|TrocarCodigoDeAtivacao:77 (arg=NULL)"},
      {"ComunicarCertificadoICPBRASIL", [=] { return ComunicarCertificadoICPBRASIL(77, c8, kCertificate.c_str()); },
       "000077|ComunicarCertificadoICPBRASIL|12345678|" + kCertificate,
       "AC-SAT|ComunicarCertificadoICPBRASIL:77 (args=codigoDeAtivacao=" + kStars8 + ", Certificado_s=1500)",
       [=] { return ComunicarCertificadoICPBRASIL(77, c8, nullptr); },
       "AC-SAT|ComunicarCertificadoICPBRASIL:77 (arg=NULL)"},
      // The caller's session leads the request; the code is masked.
      {"ConsultarUltimaSessaoFiscal", [=] { return ConsultarUltimaSessaoFiscal(77, c25); },
       "000077|ConsultarUltimaSessaoFiscal|" + kCode25,
       "AC-SAT|ConsultarUltimaSessaoFiscal:77 (args=codigoDeAtivacao=" + kStars20 + ")",
       [=] { return ConsultarUltimaSessaoFiscal(77, nullptr); }, "AC-SAT|ConsultarUltimaSessaoFiscal:77 (arg=NULL)"},
  };
}

// Holds no state and only carries the parameter. Its tests run under the suite name
// "Commands/Catalogue", so the plain TEST(Catalogue, ...) cases below form a suite of their own
// and don't clash with this fixture.
class Catalogue : public ::testing::TestWithParam<CommandCase> {};

// A reply under the command's own code: only such a reply answers it.
std::string reply_of(const char* function) {
  // The two-digit prefix and "000" make the five-digit code: prefix 16 gives "77|16000|resposta".
  // The session is written without the zeros of the request's "000077", so the match has to be by
  // number and not by text.
  for (const satlink_command& command : satlink_commands) {
    if (std::string(command.function) == function) return std::string("77|") + command.code_prefix + "000|resposta";
  }
  return "77|00000|resposta";
}

TEST_P(Catalogue, SendsItsRequestLogsItsArgumentsAndUsesItsTimeout) {
  const CommandCase& c = GetParam();
  // With the default settings a timeout built into the command would pass unnoticed; the raised
  // ones tell it from the configured value.
  Rig rig(raised_timeouts());
  const std::string answer = reply_of(c.name);
  rig.sim().script({Step::text(answer)});
  const char* reply = c.call();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply), answer);
  // The context keeps the values of the last command, so the timeout can still be read after the
  // call has returned.
  EXPECT_EQ(command_context.timeout, raised_timeout(c.name));
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.end()), c.request);
  // The message is cut because some of these lines hold hundreds of bytes of signature.
  EXPECT_TRUE(rig.logged(c.argument_line)) << "missing: " << c.argument_line.substr(0, 300);
}

TEST_P(Catalogue, NullArgumentReturnsNullAndKeepsThePreviousReply) {
  const CommandCase& c = GetParam();
  Rig rig;
  rig.sim().script({Step::text("5|08000|anterior")});
  // The pointer is kept, not a copy of the text, so the later comparison sees whatever the refused
  // call might have written to the reply.
  const char* previous = ConsultarSAT(5);
  ASSERT_STREQ(previous, "5|08000|anterior");
  EXPECT_EQ(c.null_call(), nullptr);
  EXPECT_STREQ(previous, "5|08000|anterior");
  // The one request is ConsultarSAT's: the call with the null argument sent nothing to the device.
  EXPECT_EQ(rig.sim().requests().size(), 1u);
  EXPECT_EQ(rig.log_lines().back(), c.null_line);
}

INSTANTIATE_TEST_SUITE_P(Commands, Catalogue, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Catalogue, AtivarSatWritesTheStateCodeWithAtLeastTwoDigits) {
  Rig rig;
  // Two digits are a minimum and not a fixed width: 5 is padded to "05", while 123 keeps its three
  // digits. The first element spells out std::pair so that the list's type can be deduced.
  for (auto [cuf, field] : {std::pair{5, "05"}, {35, "35"}, {123, "123"}}) {
    // The three rounds share one rig; without this the count of one request below would fail from
    // the second round on.
    rig.sim().clear_requests();
    rig.sim().script({Step::text("1|04000|ok")});
    ASSERT_STREQ(AtivarSAT(1, 2, "code", "cnpj", cuf), "1|04000|ok");
    const auto r = rig.sim().requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.end()),
              std::string("000001|AtivarSAT|2|code|cnpj|") + field);
  }
}

TEST(Catalogue, SessionQueryTakesTheReplyOfEitherSessionAndLogsTheNumberAskedAbout) {
  Rig rig;
  // The reply of the session asked about, or one of the query's own; a
  // reply of any other session is skipped.
  for (const std::string reply : {"000042|06000|0000|Emitido com sucesso", "000043|11003|Sessão não existe"}) {
    // The query runs as session 43 and asks about 42. The reply of 999 comes first and must be
    // passed over, so the call returns the second one.
    rig.sim().script({Step::text("000999|06000|0000|outra sessão"), Step::text(reply)});
    EXPECT_EQ(ConsultarNumeroSessao(43, "code", 42), std::string(reply));
  }
  EXPECT_TRUE(rig.logged("AC-SAT|ConsultarNumeroSessao:43 (args=CodAtivacao=****, numeroSessao=42)"));
  // The argument line bears the caller's session, 43, but the sent and received lines bear the one
  // asked about, 42. The library runs inside the test's process, so its parent is the one
  // getppid() gives here.
  EXPECT_TRUE(rig.logged("AC-SAT|ConsultarNumeroSessao:42 mensagem enviada (from=" + std::to_string(getppid()) + ")"));
  EXPECT_TRUE(
      rig.logged("SAT-AC|ConsultarNumeroSessao:42 mensagem recebida (EEEEE=11003; mensagem=Sessão não existe)"));
}

TEST(Catalogue, LastFiscalSessionQueryWaitsAsLongAsTheSessionQueryByItsOwnKey) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    // The default of 20 is also the floor: 5 gives 20 and 45 gives 45. Setting
    // ConsultarNumeroSessao to 50 leaves this command at 20, as each has its own key.
    int timeout;
  } cases[] = {{{}, 20},
               {{{"TIMEOUT", "ConsultarUltimaSessaoFiscal = 5"}}, 20},
               {{{"TIMEOUT", "ConsultarUltimaSessaoFiscal = 45"}}, 45},
               {{{"TIMEOUT", "ConsultarNumeroSessao = 50"}}, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "no key" : c.keys[0].second);
    RigOptions o;
    o.extra = c.keys;
    // A fresh rig for each case, so that no timeout from the case before remains.
    Rig rig(o);
    rig.sim().script({Step::text("3|06000|0000|Emitido")});
    EXPECT_STREQ(ConsultarUltimaSessaoFiscal(3, "code"), "3|06000|0000|Emitido");
    EXPECT_EQ(command_context.timeout, c.timeout);
  }
}

TEST(Catalogue, StatusQueryTakesAnEditedTimeoutAtOnceOthersFromTheirNextCall) {
  Rig rig;
  // Starts from the options in use, so the rewritten file differs from the first one only in its
  // timeouts.
  RigOptions edited = rig.options();
  edited.extra = {{"TIMEOUT", "BloquearSAT = 333"}};
  rig.write_ini(edited);
  rig.sim().script({Step::text("1|16000|ok")});
  ASSERT_STREQ(BloquearSAT(1, "code"), "1|16000|ok");
  EXPECT_EQ(command_context.timeout, 300) << "BloquearSAT copies its timeout before the re-read";

  // Added to the list, not put in its place: BloquearSAT = 333 must still be in the file for the
  // last check.
  edited.extra.push_back({"TIMEOUT", "ConsultarStatusOperacional = 15"});
  rig.write_ini(edited);
  rig.sim().script({Step::text("1|10000|ok")});
  ASSERT_STREQ(ConsultarStatusOperacional(1, "code"), "1|10000|ok");
  // This command takes its timeout after the re-read, so the edit counts in the very call that
  // finds it.
  EXPECT_EQ(command_context.timeout, 15);
  rig.sim().script({Step::text("1|16000|ok")});
  ASSERT_STREQ(BloquearSAT(1, "code"), "1|16000|ok");
  EXPECT_EQ(command_context.timeout, 333);
}

TEST(Catalogue, DataArgumentsAreCutToTheWorkingCopyAndTheRequestLimitHolds) {
  Rig rig;
  const std::string prefix = "000001|TesteFimAFim|12345678|";
  // Longer than the working copy: the log shows the first 1048575 bytes, and
  // the request built from them is too long for the link.
  std::string data(2 * 1024 * 1024, 'd');
  // The copy keeps 1048575 bytes, one short of 1 MiB, so index 1048574 is the last. The different
  // letter there shows a cut that is one byte off.
  data[1048574] = 'E';  // the last byte kept
  EXPECT_STREQ(TesteFimAFim(1, "12345678", data.c_str()), link::kErrTooLong);
  EXPECT_TRUE(rig.sim().requests().empty());
  const auto lines = rig.log_lines();
  const std::string shown =
      "AC-SAT|TesteFimAFim:1 (args=codigoDeAtivacao=********, dadosVenda_s=" + data.substr(0, 1048575) + ")";
  // The argument line is logged even though the link then refuses the request.
  EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end());

  // The longest data that still fits the link goes out whole.
  const std::string fits(kMaxRequest - prefix.size(), 'f');
  rig.sim().script({Step::text("1|09000|ok")});
  EXPECT_STREQ(TesteFimAFim(1, "12345678", fits.c_str()), "1|09000|ok");
  const auto r = rig.sim().requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.size(), kMaxRequest);
  EXPECT_EQ(std::string(r[0].payload.begin(), r[0].payload.begin() + static_cast<long>(prefix.size())), prefix);
}

}  // namespace
