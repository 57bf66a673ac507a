// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's executable: its port, a fault from the command line, and
// its stop on SIGTERM.
#include <gtest/gtest.h>

#include "support/sim_line.h"

namespace {

using namespace simline;

// ---- The executable --------------------------------------------------------

std::string simulator_binary() {
  // readlink adds no terminator, so the array starts zeroed and its last byte is kept out of the
  // read.
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  std::string dir(self);
  // Two cuts at the last slash: /b/tests/sim_test becomes /b/tests, then /b, which gives
  // /b/sim/satlink-sim.
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/sim/satlink-sim";
}

TEST(Executable, PrintsItsPortServesWithAFaultAndStopsOnSigterm) {
  const std::string bin = simulator_binary();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "satlink-sim is not built beside the tests (" << bin << ")";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--activated", "--code=abc", "--fault=busy", "--quiet", nullptr);
    // Reached only when execl fails. _exit keeps the forked copy of the test program from running
    // its exit handlers.
    _exit(127);
  }
  // With the parent's write end open, the read below would never see end of file if the child died
  // early.
  close(out[1]);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ASSERT_TRUE(first.rfind("pts/", 0) == 0 && digits_only(first.substr(4))) << first;

  int port = open(("/dev/" + first).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0);
  termios t{};
  tcgetattr(port, &t);
  // Raw mode stops the terminal layer from echoing or translating bytes of the binary frames.
  cfmakeraw(&t);
  tcsetattr(port, TCSANOW, &t);
  Bytes req = request("000001|ConsultarStatusOperacional|abc");
  ASSERT_EQ(write(port, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  Bytes got;
  const Bytes expected = reply("000001|10098|SAT em processamento. Tente novamente.||");
  // The reply may come in pieces, so they are gathered until the expected length; two silent
  // seconds end the wait.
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

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process killed by an unhandled SIGTERM would fail WIFEXITED, so this needs a handled stop
  // with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

}  // namespace
