// SPDX-License-Identifier: LGPL-2.1-or-later
// A sale or cancellation longer than the library takes is refused whole,
// with a text that says so; a cut document never reaches the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libsat/command.h"
#include "satlink.h"
#include "support/rig.h"

using satsim::Step;
using testsupport::Rig;

namespace {

constexpr std::size_t kLimit = 1048575;  // characters of a sale or cancellation taken

TEST(OversizedDocuments, AreRefusedWholeAndNothingIsSent) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<const char*(const std::string&)> call;
    const char* refused;
    std::string line;
  };
  const auto sale = [](const std::string& d) { return EnviarDadosVenda(8, "codigo", d.c_str()); };
  const auto cancel = [](const std::string& d) { return CancelarUltimaVenda(8, "codigo", "CFe123", d.c_str()); };
  const std::string tail = " dados maiores que o limite (1048575 caracteres): nada foi enviado.";
  const Case cases[] = {
      {"SaleOneOver", kLimit + 1, sale, satlink::kErrSaleTooLong, "LIB|EnviarDadosVenda:8" + tail},
      {"SaleFarOver", 3 * kLimit, sale, satlink::kErrSaleTooLong, "LIB|EnviarDadosVenda:8" + tail},
      {"CancellationOneOver", kLimit + 1, cancel, satlink::kErrCancellationTooLong, "LIB|CancelarUltimaVenda:8" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A document that compresses well, so a cut one would have fitted a frame.
    const std::string document = "<CFe>" + std::string(c.size - 11, 'x') + "</CFe>";
    ASSERT_EQ(document.size(), c.size);
    EXPECT_STREQ(c.call(document), c.refused);
    EXPECT_TRUE(rig.sim().requests().empty()) << "the document went out";
    EXPECT_EQ(rig.log_lines(),
              (std::vector<std::string>{"debug:log_enable=[1]", "debug:log_level=[1]",
                                        "debug:log_file=[" + rig.log_path() + "]",
                                        "device:port=[" + rig.sim().port_name() + "]", "device:keep_open=[0]",
                                        std::string("LIB|") + VersaoLib(), c.line}));
    // The next command is served as usual.
    rig.sim().script({Step::text("8|08000|ok")});
    EXPECT_STREQ(ConsultarSAT(8), "8|08000|ok");
    EXPECT_EQ(rig.sim().requests().size(), 1u);
  }
}

}  // namespace
