// SPDX-License-Identifier: LGPL-2.1-or-later
// What an argument may carry onto the line and into the log: a field
// separator or a line break in a field is refused before anything is sent;
// a document keeps its lines; the log shows control characters escaped, so
// no argument can forge a log line.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <string>

#include "satlink.h"
#include "support/rig.h"
#include "support/shop.h"

using testsupport::Rig;
using testsupport::RigOptions;

namespace {

constexpr const char* kCode = "12345678";
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

struct Refused {
  const char* name;
  std::function<const char*()> call;
  const char* command;   // as the log names it
  const char* argument;  // the argument the text names
  const char* carries;   // what it carried, as the text says
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedArguments : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedArguments, NothingIsSentAndTheTextNamesTheArgument) {
  const Refused& r = GetParam();
  Rig rig;
  const std::string expected = std::string("Argumento ") + r.argument + " inválido: contém " + r.carries +
                               "; nada foi enviado.";
  EXPECT_EQ(std::string(r.call()), expected);
  EXPECT_TRUE(rig.sim().requests().empty()) << "a request reached the device";
  const char* why = nullptr;
  int sent = -1;
  EXPECT_EQ(satlink_last_error(&why, &sent), SATLINK_E_ARGUMENT);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(std::string(why), expected);
  bool logged = false;
  for (const auto& line : rig.log_lines()) {
    logged = logged || (line.rfind(std::string("LIB|") + r.command + ":", 0) == 0 &&
                        line.find(std::string("argumento ") + r.argument + " recusado: contém " + r.carries) !=
                            std::string::npos);
    EXPECT_EQ(line.find("hack"), std::string::npos) << "the value itself is not logged: " << line;
  }
  EXPECT_TRUE(logged);
  // The next command goes out as usual.
  EXPECT_EQ(std::string(ConsultarSAT(99)).substr(0, 13), "000099|08000|");
}

const char* kBar = "o separador de campos '|'";
const char* kLf = "uma quebra de linha (LF)";
const char* kCr = "um retorno de carro (CR)";

INSTANTIATE_TEST_SUITE_P(
    Line, RefusedArguments,
    ::testing::Values(
        Refused{"ActivationCodeWithFields", [] { return AtivarSAT(1, 1, "12345678|0|hack", "16716114000172", 35); },
                "AtivarSAT", "codigoDeAtivacao", kBar},
        Refused{"CnpjWithLineFeed", [] { return AtivarSAT(1, 1, kCode, "1671\nhack", 35); }, "AtivarSAT", "CNPJ", kLf},
        Refused{"CodeWithCarriageReturn", [] { return ConsultarStatusOperacional(2, "1234\rhack"); },
                "ConsultarStatusOperacional", "codigoDeAtivacao", kCr},
        Refused{"NewCodeWithFields", [] { return TrocarCodigoDeAtivacao(3, kCode, 1, "hack|x", "hack|x"); },
                "TrocarCodigoDeAtivacaoSAT", "novoCodigo", kBar},
        Refused{"KeyWithFields", [] { return CancelarUltimaVenda(4, kCode, "CFe1|hack", "<CFeCanc/>"); },
                "CancelarUltimaVenda", "chave", kBar},
        Refused{"SaleCodeWithLineFeed",
                [] { return EnviarDadosVenda(5, "1234\nhack", testsupport::shop_sale().c_str()); }, "EnviarDadosVenda",
                "codigoDeAtivacao", kLf},
        Refused{"NetworkXmlWithFields",
                [] { return ConfigurarInterfaceDeRede(6, kCode, "<config><senha>a|hack</senha></config>"); },
                "ConfigurarInterfaceDeRede", "DadosConfiguracao", kBar},
        Refused{"CertificateWithFields", [] { return ComunicarCertificadoICPBRASIL(7, kCode, "-----BEGIN|hack"); },
                "ComunicarCertificadoICPBRASIL", "certificado", kBar},
        Refused{"SignatureWithLineFeed", [] { return AssociarAssinatura(8, kCode, "16716114000172", "c2ln\nhack"); },
                "AssociarAssinatura", "assinaturaCNPJs", kLf}),
    [](const auto& param_info) { return param_info.param.name; });

// Documents keep their lines (and the sale's XML whatever the standard lets
// it carry); the log shows them escaped, so a line break inside one cannot
// start a line of its own.
TEST(DocumentArguments, KeepTheirLinesOnTheLineAndAreEscapedInTheLog) {
  RigOptions o;
  o.log_level = 2;
  Rig rig(o);
  const std::string network = "<config>\n\t<tipoInter>ETHE</tipoInter>\r\n</config>";
  const std::string forged = "<CFeCanc>\n2026/01/01-00:00:00.000000|LIB|linha forjada\n</CFeCanc>";
  const std::string first = ConfigurarInterfaceDeRede(10, kCode, network.c_str());
  const std::string second = ComunicarCertificadoICPBRASIL(11, kCode, kPem.c_str());
  const std::string third = CancelarUltimaVenda(12, kCode, "CFe35", forged.c_str());
  EXPECT_EQ(first.substr(0, 7), "000010|") << first;
  EXPECT_EQ(second.substr(0, 7), "000011|") << second;
  EXPECT_EQ(third.substr(0, 7), "000012|") << third;
  const auto requests = rig.sim().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].fields.back(), network);
  EXPECT_EQ(requests[1].fields.back(), kPem);
  const std::string cancellation(requests[2].payload.begin(), requests[2].payload.end());
  EXPECT_NE(cancellation.find("|CFe35|" + forged), std::string::npos) << cancellation;

  bool network_escaped = false, cancellation_escaped = false;
  for (const auto& line : rig.log_lines()) {
    EXPECT_NE(line.rfind("LIB|linha forjada", 0), 0u) << "an argument forged a log line";
    network_escaped = network_escaped ||
                      line.find("DadosConfiguracao=<config>\\n\\t<tipoInter>ETHE</tipoInter>\\r\\n</config>)") !=
                          std::string::npos;
    cancellation_escaped = cancellation_escaped ||
                           line.find(
                               "dadosCancelamento=<CFeCanc>\\n2026/01/01-00:00:00.000000|LIB|linha forjada\\n"
                               "</CFeCanc>)") != std::string::npos;
  }
  EXPECT_TRUE(network_escaped);
  EXPECT_TRUE(cancellation_escaped);
}

// Where a function departs from what its arguments' kinds say: the state
// code goes with two digits, the sub-command stays out of the line, and the
// test sale may carry whatever a sale may.
TEST(ArgumentDepartures, GoOnTheLineAndIntoTheLogAsTheyAlwaysDid) {
  Rig rig;
  AtivarSAT(30, 2, kCode, "16716114000172", 5);
  TesteFimAFim(31, kCode, "<CFe>a|b</CFe>");
  const auto requests = rig.sim().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::string(requests[0].payload.begin(), requests[0].payload.end()),
            "000030|AtivarSAT|2|12345678|16716114000172|05");
  EXPECT_EQ(std::string(requests[1].payload.begin(), requests[1].payload.end()),
            "000031|TesteFimAFim|12345678|<CFe>a|b</CFe>");
  EXPECT_TRUE(rig.logged("AC-SAT|AtivarSAT:30 (args=codigoDeAtivacao=********, CNPJ=16716114000172, cUF=5)"));
  EXPECT_TRUE(rig.logged("AC-SAT|TesteFimAFim:31 (args=codigoDeAtivacao=********, dadosVenda_s=<CFe>a|b</CFe>)"));
}

// A path the user keeps to the device (as satlink-sim --link makes one)
// names the port in the fixed mode and through SetPortaSAT; names relative
// to /dev/ work as before.
class AbsolutePort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/sl" + std::to_string(getpid() % 100000);  // short: the record holds 19 characters
    mkdir(dir_.c_str(), 0700);
    link_ = dir_ + "/sat0";
  }
  void TearDown() override {
    unlink(link_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string link_;
};

TEST_F(AbsolutePort, FixedModeAndSetPortaSat) {
  {
    RigOptions o;
    o.load = false;
    Rig rig(o);
    std::string error;
    ASSERT_TRUE(rig.sim().set_link(link_, error)) << error;
    o.port = link_;
    o.load = true;
    rig.write_ini(o);
    DLLloadConfig();
    EXPECT_STREQ(GetPortaSAT(), link_.c_str());
    EXPECT_EQ(std::string(ConsultarSAT(20)).substr(0, 13), "000020|08000|");
    EXPECT_TRUE(rig.logged("LIB|porta de comunicação (" + link_ + ") aberta."));
    DLLFree();
  }
  RigOptions api;
  api.port = "API";
  Rig rig(api);
  std::string error;
  ASSERT_TRUE(rig.sim().set_link(link_, error)) << error;
  EXPECT_EQ(SetPortaSAT(link_.c_str()), 0);
  EXPECT_EQ(std::string(ConsultarSAT(21)).substr(0, 13), "000021|08000|");
  // Refused: a way out of the path, a path the record cannot hold.
  EXPECT_EQ(SetPortaSAT((dir_ + "/../sl/sat0").substr(0, 19).c_str()), -1);
  EXPECT_EQ(SetPortaSAT("/tmp/a/very/long/path/sat0"), -1);
  // The relative name of the same terminal still opens.
  EXPECT_EQ(SetPortaSAT(rig.sim().port_name().c_str()), 0);
  EXPECT_EQ(std::string(ConsultarSAT(22)).substr(0, 13), "000022|08000|");
}

// A port that cannot be opened: after the fixed lines, one line with the
// path and the system's reason, so a missing device and a missing
// permission read apart.
TEST_F(AbsolutePort, OpenFailuresSayThePathAndTheSystemsReason) {
  const std::string locked = dir_ + "/lock";
  testsupport::write_file(locked, "");
  chmod(locked.c_str(), 0);
  struct Case {
    std::string path;
    int error;
  } cases[] = {{link_, ENOENT}, {locked, EACCES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RigOptions o;
    o.port = c.path;
    Rig rig(o);
    // Root opens any file: the override is given up for this thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, saved), 0);
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ASSERT_EQ(syscall(SYS_capset, &header, lowered), 0);
    EXPECT_STREQ(ConsultarSAT(30), "Erro ao tentar abrir a porta");
    syscall(SYS_capset, &header, saved);
    const auto lines = rig.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "LIB|ConsultarSAT:30 falha na conexao com o dispositivo.");
    EXPECT_EQ(lines.back(), "LIB|porta de comunicação (" + c.path + "): " + std::strerror(c.error) + ".");
  }
  unlink(locked.c_str());
}

}  // namespace
