// SPDX-License-Identifier: LGPL-2.1-or-later
// SATLINK_CONFIG names the settings file of an application that cannot
// choose its working directory; without it, "sattervo.ini" there is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commusb/context.h"
#include "satlink.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "utils/settings.h"

using satsim::Step;
using testsupport::Rig;
using testsupport::RigOptions;
using testsupport::write_file;

namespace {

class ConfigVariable : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("SATLINK_CONFIG"); }

  // A settings file outside the working directory, logging to its own file.
  std::string elsewhere(Rig& rig, int status_timeout) {
    write_file(other.file("satlink.ini"),
               "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = " + other_log() +
                   "\n[DEVICE]\nPORT = " + rig.sim().port_name() +
                   "\nKEEP_OPEN = 0\n[TIMEOUT]\nConsultarStatusOperacional = " + std::to_string(status_timeout) + "\n");
    return other.file("satlink.ini");
  }
  std::string other_log() const { return other.file("other.log"); }
  std::vector<std::string> other_lines() const {
    std::vector<std::string> out;
    for (const auto& l : testsupport::read_lines(other_log())) out.push_back(testsupport::without_timestamp(l));
    return out;
  }

  testsupport::ScratchDir other;  // made before the rig's: the rig's is the working directory
};

TEST_F(ConfigVariable, NamesTheFileReadAtLoadAndBeforeEveryCommand) {
  RigOptions o;
  o.load = false;
  Rig rig(o);
  ASSERT_EQ(setenv("SATLINK_CONFIG", elsewhere(rig, 12).c_str(), 1), 0);

  rig.sim().script({Step::text("1|10000|ok")});
  EXPECT_STREQ(ConsultarStatusOperacional(1, "codigo"), "1|10000|ok");
  EXPECT_EQ(satlink::command_context.timeout, 12);
  const auto lines = other_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "debug:log_enable=[1]");
  EXPECT_TRUE(rig.log_lines().empty()) << "the working directory's file was read: " << rig.log_lines().front();

  // Edits to that file count before the next command, as for the usual one.
  elsewhere(rig, 14);
  rig.sim().script({Step::text("2|10000|ok")});
  EXPECT_STREQ(ConsultarStatusOperacional(2, "codigo"), "2|10000|ok");
  EXPECT_EQ(satlink::command_context.timeout, 14);
  DLLFree();

  // Without the variable (or with it empty) the next load takes the working
  // directory's file again.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    rig.clear_log();
    if (empty) {
      ASSERT_EQ(setenv("SATLINK_CONFIG", "", 1), 0);
    } else {
      ASSERT_EQ(unsetenv("SATLINK_CONFIG"), 0);
    }
    rig.sim().script({Step::text("3|08000|ok")});
    EXPECT_STREQ(ConsultarSAT(3), "3|08000|ok");
    EXPECT_TRUE(rig.logged(std::string("LIB|") + VersaoLib()));
    DLLFree();
  }
}

TEST_F(ConfigVariable, AMissingNamedFileMeansTheBuiltInDefaults) {
  RigOptions o;
  o.load = false;
  o.port = "API";
  Rig rig(o);
  // The working directory holds a settings file; the named one is missing.
  ASSERT_EQ(setenv("SATLINK_CONFIG", other.file("missing.ini").c_str(), 1), 0);
  testing::internal::CaptureStderr();
  DLLloadConfig();
  EXPECT_EQ(satlink::settings.file_found, 0);
  EXPECT_STREQ(satlink::settings.port, "AUTO");
  EXPECT_EQ(satlink::log::settings.log_enable, 0);
  DLLFree();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rig.log_lines().empty());
}

}  // namespace
