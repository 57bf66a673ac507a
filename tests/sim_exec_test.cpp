// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's executable: its port, a fault from the command line, and
// its stop on SIGTERM.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/sim_line.h"

namespace {

using namespace simline;

// ---- The executable --------------------------------------------------------

TEST(Executable, PrintsItsPortServesWithAFaultAndStopsOnSigterm) {
  if (!testsupport::have_program("satlink-sim")) GTEST_SKIP() << "satlink-sim is not built here";
  testsupport::SimProcess sim({"--activated", "--code=abc", "--fault=busy", "--quiet"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  const std::string first = sim.port();
  ASSERT_TRUE(first.rfind("pts/", 0) == 0 && digits_only(first.substr(4))) << first;

  // The port is given relative to /dev, and O_NOCTTY keeps it from becoming the test's controlling
  // terminal.
  int port = open(("/dev/" + first).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0);
  termios t{};
  tcgetattr(port, &t);
  // Raw mode turns off echo, line buffering and byte translation, which could hold back or alter
  // the frame's bytes.
  cfmakeraw(&t);
  tcsetattr(port, TCSANOW, &t);
  Bytes req = request("000001|ConsultarStatusOperacional|abc");
  ASSERT_EQ(write(port, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  Bytes got;
  const Bytes expected = reply("000001|10098|SAT em processamento. Tente novamente.||");
  // One read may bring only part of the reply, so pieces are gathered up to the expected length; 2
  // s of silence, an error or end of file leaves got short, and the comparison fails instead of
  // the test hanging.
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

  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

}  // namespace
