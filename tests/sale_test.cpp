// SPDX-License-Identifier: LGPL-2.1-or-later
// EnviarDadosVenda against the simulated device: the bytes of the request
// (touch-up, zlib stream, little-endian length), the handling of the reply
// (code 6000 with its compressed document, other codes, faults), the limits
// of the working areas, and Base64ToAscii.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "support/encoding.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Step;
using testsupport::accepted;
using testsupport::base64;
using testsupport::deflated;
using testsupport::kAcceptedHead;
using testsupport::le32;
using testsupport::Rig;
using testsupport::RigOptions;
using testsupport::text_of;

namespace {

constexpr std::size_t kSaleLimit = 1048575;  // characters of a sale taken
constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;
const char* const kCompressionError = "Erro na compressão dos dados";
const std::string kCode = "12345678";

// Text with no repeats worth compressing: bytes 1 to 255 from a fixed
// sequence, so the same length always compresses the same way.
std::string noise(std::size_t n, uint32_t seed = 12345) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(1 + (seed >> 16) % 255);
  }
  return s;
}

// Leaves a known payload in the decoded-data buffer through an accepted sale.
void accept_a_sale(Rig& rig, const std::string& document) {
  rig.sim().script({Step::text(accepted(base64(document) + "|rest"))});
  ASSERT_STREQ(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"), (kAcceptedHead + base64(document) + "|rest").c_str());
  ASSERT_STREQ(Base64ToAscii(), document.c_str());
}

satsim::Request only_request(const std::vector<satsim::Request>& r) {
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? satsim::Request{} : r.back();
}

// Runs first in a process of its own (as ctest runs every case), before
// anything was decoded.
TEST(Base64ToAscii, IsEmptyBeforeAnythingWasDecoded) {
  EXPECT_EQ(Base64ToAscii(), lastbase64EncData);
  EXPECT_STREQ(Base64ToAscii(), "");
}

// ---- The sale as the device receives it ----------------------------------

struct TouchUpCase {
  const char* name;
  std::string sale;  // as the application passes it
  std::string sent;  // as the device inflates it
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const TouchUpCase& c, std::ostream* os) { *os << c.name; }

class SaleText : public ::testing::TestWithParam<TouchUpCase> {};

TEST_P(SaleText, IsSentAsAZlibStreamOfLevel2BehindItsLittleEndianLength) {
  const TouchUpCase& c = GetParam();
  Rig rig;
  rig.sim().script({Step::text("77|06001|1234|Erro|20170101||")});
  EnviarDadosVenda(77, kCode.c_str(), c.sale.c_str());
  const satsim::Request r = only_request(rig.sim().requests());
  EXPECT_TRUE(r.sale_inflated);
  EXPECT_EQ(r.sale_xml, c.sent);
  const std::string z = deflated(c.sent, 2);
  EXPECT_EQ(text_of(r.payload), "000077|EnviarDadosVenda|" + kCode + "|" + le32(z.size()) + z);
}

const std::string kDelivery = "<entrega><xLgr>Rua A</xLgr><nro>12</nro><xBairro>Centro</xBairro></entrega>";
const std::string kDeliveryTouched =
    "<entrega><xLgr>Rua A</xLgr><nro>12</nro>\n<xCpl> </xCpl><xBairro>Centro</xBairro></entrega>";

INSTANTIATE_TEST_SUITE_P(
    Sale, SaleText,
    ::testing::Values(
        TouchUpCase{"NoDeliveryGroup", "<CFe><infCFe><dest/><det/></infCFe></CFe>\r\n",
                    "<CFe><infCFe><dest/><det/></infCFe></CFe>\r\n"},
        TouchUpCase{"NumberWithoutComplement", "<CFe><infCFe>" + kDelivery + "</infCFe></CFe>\r\n",
                    "<CFe><infCFe>" + kDeliveryTouched + "</infCFe></CFe>"},
        TouchUpCase{"ComplementElsewhere", "<CFe><emit><xCpl>sala 2</xCpl></emit>" + kDelivery + "</CFe>\r\n",
                    "<CFe><emit><xCpl>sala 2</xCpl></emit>" + kDelivery + "</CFe>\r\n"},
        TouchUpCase{"NumberNotClosed", "<CFe><entrega><nro>12</entrega></CFe>\n",
                    "<CFe><entrega><nro>12</entrega></CFe>\n"},
        TouchUpCase{"NoNumberOpened", "<CFe><entrega>12</nro></entrega></CFe>\n",
                    "<CFe><entrega>12</nro></entrega></CFe>\n"},
        TouchUpCase{"FirstNumberOfTheWholeText",
                    "<CFe><emit><nro>1</nro></emit><entrega><nro>2</nro></entrega></CFe>tail</CFe>",
                    "<CFe><emit><nro>1</nro>\n<xCpl> </xCpl></emit><entrega><nro>2</nro></entrega></CFe>"},
        TouchUpCase{"TouchedWithoutDocumentEnd", "<entrega><nro>5</nro></entrega>\n",
                    "<entrega><nro>5</nro>\n<xCpl> </xCpl></entrega>\n"}),
    [](const auto& tc) { return tc.param.name; });

TEST(Sale, LengthOf300IsSentAs2C010000) {
  // A sale whose stream is 300 bytes long: the low byte goes first.
  std::string sale;
  for (std::size_t n = 200; n < 400 && sale.empty(); ++n)
    for (uint32_t seed = 1; seed < 20 && sale.empty(); ++seed)
      if (deflated(noise(n, seed)).size() == 300) sale = noise(n, seed);
  ASSERT_FALSE(sale.empty());
  Rig rig;
  rig.sim().script({Step::text("77|06001|1234|Erro|20170101||")});
  EnviarDadosVenda(77, kCode.c_str(), sale.c_str());
  const std::string payload = text_of(only_request(rig.sim().requests()).payload);
  const std::string prefix = "000077|EnviarDadosVenda|" + kCode + "|";
  ASSERT_EQ(payload.size(), prefix.size() + 4 + 300);
  EXPECT_EQ(payload.substr(prefix.size(), 4), std::string("\x2c\x01\x00\x00", 4));
}

TEST(Sale, LongestSaleIsTakenWholeAndTheComplementStillFits) {
  // 1048575 characters are taken, and the touch-up adds its 15 behind them.
  const std::string head = "<CFe><entrega><nro>1</nro></entrega>";
  const std::string head_touched = "<CFe><entrega><nro>1</nro>\n<xCpl> </xCpl></entrega>";
  const std::string body(kSaleLimit - head.size() - 6, 'x');
  const std::string sale = head + body + "</CFe>";
  Rig rig;
  rig.sim().script({Step::text("77|06001|1234|Erro|20170101||")});
  EnviarDadosVenda(77, kCode.c_str(), sale.c_str());
  const satsim::Request r = only_request(rig.sim().requests());
  ASSERT_TRUE(r.sale_inflated);
  EXPECT_EQ(r.sale_xml.size(), kSaleLimit + 15);
  EXPECT_TRUE(r.sale_xml == head_touched + body + "</CFe>") << "the sent sale differs";
  EXPECT_TRUE(rig.logged("AC-SAT|EnviarDadosVenda:77 (args=codigoDeAtivacao=********, dadosVenda=1048575)"));
}

TEST(Sale, RequestTooLongForTheLinkIsRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string code, sale;
  };
  // A sale that does not compress, and an activation code longer than the
  // whole request area.
  const Case cases[] = {{"IncompressibleSale", kCode, noise(kSaleLimit)},
                        {"HugeActivationCode", std::string(1100000, 'c'), "<CFe/>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_STREQ(EnviarDadosVenda(77, c.code.c_str(), c.sale.c_str()), link::kErrTooLong);
    rig.sim().script({Step::text("77|08000|ok")});
    EXPECT_STREQ(ConsultarSAT(77), "77|08000|ok");
    EXPECT_EQ(only_request(rig.sim().requests()).command(), "ConsultarSAT") << "the sale must not go out";
  }
}

TEST(Sale, NullArgumentReturnsNullAndSendsNothing) {
  Rig rig;
  EXPECT_EQ(EnviarDadosVenda(9, nullptr, "<CFe/>"), nullptr);
  EXPECT_EQ(rig.log_lines().back(), "AC-SAT|EnviarDadosVenda:9 (arg=NULL)");
  EXPECT_EQ(EnviarDadosVenda(9, kCode.c_str(), nullptr), nullptr);
  EXPECT_EQ(rig.log_lines().back(), "AC-SAT|EnviarDadosVenda:9 (arg=NULL)");
  EXPECT_TRUE(rig.sim().requests().empty());
}

// ---- The reply -------------------------------------------------------------

TEST(Sale, AcceptedSaleReturnsItsFieldsAndTheExpandedDocument) {
  // A small document first: QUJD inflates, ABC decodes.
  Rig rig;
  rig.sim().script({Step::text(accepted("QUJD"))});
  EXPECT_STREQ(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"), (kAcceptedHead + "QUJD").c_str());
  EXPECT_STREQ(Base64ToAscii(), "ABC");

  // Documents with the usual fields behind their base64 text, with two, one
  // and no pad characters: the fields behind are never decoded with them.
  const std::string document = "<?xml version=\"1.0\"?><CFe><infCFe Id=\"CFe3517\">autorizado</infCFe></CFe>";
  for (const std::string& doc : {document + "a", document + "ab", document}) {
    SCOPED_TRACE(doc.size() % 3);
    const std::string tail = base64(doc) + "|20170101120000|35170108723218000186599000040190000241|1000|";
    rig.sim().script({Step::text(accepted(tail))});
    EXPECT_STREQ(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"), (kAcceptedHead + tail).c_str());
    EXPECT_STREQ(Base64ToAscii(), doc.c_str());
  }
}

TEST(Sale, LogLinesAtLevels1And2) {
  const std::string code25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const std::string sale = "<CFe><infCFe>" + kDelivery + "</infCFe></CFe>\n";
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    RigOptions o;
    o.log_level = level;
    Rig rig(o);
    rig.sim().script({Step::text(accepted("QUJD"))});
    const std::string returned = EnviarDadosVenda(77, code25.c_str(), sale.c_str());
    ASSERT_EQ(returned, kAcceptedHead + "QUJD");
    // The device gets the code itself; the log shows 20 stars.
    const std::string payload = text_of(only_request(rig.sim().requests()).payload);
    EXPECT_EQ(payload.rfind("000077|EnviarDadosVenda|" + code25 + "|", 0), 0u);
    const std::string stars(20, '*');
    const std::string verbose_reply = "SAT-AC|EnviarDadosVenda:77:lvl 2 mensagem recebida (" + returned + ")";
    const std::string short_reply =
        "SAT-AC|EnviarDadosVenda:77 mensagem recebida (EEEEE=06000; CCCC=0000; "
        "mensagem=Emitido com sucesso + conteudo notas.)";
    if (level == 1) {
      EXPECT_TRUE(rig.logged("AC-SAT|EnviarDadosVenda:77 (args=codigoDeAtivacao=" + stars +
                             ", dadosVenda=" + std::to_string(sale.size()) + ")"));
      EXPECT_TRUE(rig.logged(short_reply));
      EXPECT_FALSE(rig.logged(verbose_reply));
    } else {
      // The whole sale as the application passed it, before the touch-up;
      // its line break shown escaped, on the one line.
      EXPECT_TRUE(rig.logged("AC-SAT|EnviarDadosVenda:77 (args=codigoDeAtivacao=" + stars +
                             ", dadosVenda=" + sale.substr(0, sale.size() - 1) + "\\n)"));
      EXPECT_TRUE(rig.logged(verbose_reply));
      EXPECT_FALSE(rig.logged(short_reply));
    }
  }
}

struct OtherReplyCase {
  const char* name;
  std::string reply;
  std::string returned;
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const OtherReplyCase& c, std::ostream* os) { *os << c.name; }

class OtherReply : public ::testing::TestWithParam<OtherReplyCase> {};

TEST_P(OtherReply, KeepsThePreviousPayload) {
  const OtherReplyCase& c = GetParam();
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  accept_a_sale(rig, "documento anterior");
  rig.sim().script({Step::text(c.reply)});
  EXPECT_EQ(std::string(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>")), c.returned);
  EXPECT_STREQ(Base64ToAscii(), "documento anterior");
  EXPECT_TRUE(rig.logged("SAT-AC|EnviarDadosVenda:77:lvl 2 mensagem recebida (" + c.returned + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Sale, OtherReply,
    ::testing::Values(OtherReplyCase{"FiveSeparatorsAsReceived", "77|06001|1234|Código de ativação inválido|20170101|",
                                     "77|06001|1234|Código de ativação inválido|20170101|"},
                      OtherReplyCase{"OtherCodeCutAtTheSixthSeparator",
                                     "77|06010|1234|Erro de validação|20170101|CFe|QUJD|x",
                                     "77|06010|1234|Erro de validação|20170101|CFe"},
                      OtherReplyCase{"Accepted6000WithFiveSeparators", "77|06000|0000|Emitido|20170101|QUJD",
                                     "77|06000|0000|Emitido|20170101|QUJD"}),
    [](const auto& tc) { return tc.param.name; });

struct BadBlockCase {
  const char* name;
  std::string block;  // what follows the sixth separator
  // What the buffer starts with: the decoding of whatever expanded before
  // the fault, empty when nothing did.
  std::string decoded_start;
};
// Test names show the case name, not the bytes of the case.
void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.name; }

class BadBlock : public ::testing::TestWithParam<BadBlockCase> {};

TEST_P(BadBlock, IsADecompressionFailure) {
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  accept_a_sale(rig, "documento anterior");
  rig.clear_log();
  rig.sim().script({Step::text(kAcceptedHead + GetParam().block)});
  EXPECT_STREQ(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"), kCompressionError);
  const std::string& start = GetParam().decoded_start;
  if (start.empty()) {
    EXPECT_STREQ(Base64ToAscii(), "");
  } else {
    EXPECT_EQ(std::string(Base64ToAscii()).substr(0, start.size()), start);
  }
  for (const auto& l : rig.log_lines()) EXPECT_EQ(l.find("lvl 2 mensagem recebida"), std::string::npos) << l;
  // The next command is served as usual.
  rig.sim().script({Step::text("77|08000|ok")});
  EXPECT_STREQ(ConsultarSAT(77), "77|08000|ok");
}

std::string damaged() {
  std::string z = deflated(base64("documento"));
  z[0] = 0x00;  // not a zlib header
  return le32(z.size()) + z;
}

INSTANTIATE_TEST_SUITE_P(Sale, BadBlock,
                         ::testing::Values(BadBlockCase{"DamagedStream", damaged(), ""},
                                           // Longer than any reply the link can have received.
                                           BadBlockCase{"LengthPastTheReply", le32(0xffffffffu) + deflated("QUJD"), ""},
                                           BadBlockCase{"LengthPastTheReplyArea", le32(kTwoMiB) + deflated("QUJD"), ""},
                                           // Half a stream, its own length declared: what expanded is kept.
                                           BadBlockCase{"StreamCutShort",
                                                        [] {
                                                          const std::string z = deflated(base64(noise(3000)));
                                                          return le32(z.size() / 2) + z.substr(0, z.size() / 2);
                                                        }(),
                                                        noise(3000).substr(0, 100)},
                                           // A whole stream that claims more bytes than were received:
                                           // the zeros behind the reply are never read as its data.
                                           BadBlockCase{"LengthPastTheBytesReceived",
                                                        [] {
                                                          const std::string z = deflated(base64("documento"));
                                                          return le32(z.size() + 10) + z;
                                                        }(),
                                                        ""},
                                           BadBlockCase{"NoBlockAtAll", "", ""}),
                         [](const auto& tc) { return tc.param.name; });

TEST(Sale, ExpandedTextKeepsItsZeroAndTheReplyStaysWithin2MiB) {
  Rig rig;
  // The largest text the work area holds with its zero: the reply is cut
  // to 2 MiB with its zero; the whole text is decoded.
  const std::string fits(kTwoMiB - 1, 'Q');
  rig.sim().script({Step::text(accepted(fits))});
  const char* reply = EnviarDadosVenda(77, kCode.c_str(), "<CFe/>");
  ASSERT_EQ(std::strlen(reply), kTwoMiB - 1);
  EXPECT_EQ(std::string(reply, kAcceptedHead.size()), kAcceptedHead);
  EXPECT_EQ(std::strspn(reply + kAcceptedHead.size(), "Q"), kTwoMiB - 1 - kAcceptedHead.size());
  // "QQQQ" decodes to 0x41 0x04 0x10, over and over; the three "Q" that
  // end the text give 0x41 0x04.
  const std::size_t decoded = (kTwoMiB - 1) / 4 * 3 + 2;
  ASSERT_EQ(std::strlen(Base64ToAscii()), decoded);
  EXPECT_EQ(std::memcmp(Base64ToAscii() + decoded - 5, "\x41\x04\x10\x41\x04", 5), 0);

  // One byte more would leave no room for the zero: a decompression failure.
  rig.sim().script({Step::text(accepted(std::string(kTwoMiB, 'Q')))});
  EXPECT_STREQ(EnviarDadosVenda(77, kCode.c_str(), "<CFe/>"), kCompressionError);
}

}  // namespace
