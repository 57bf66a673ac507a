// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The port is the library's alone: never on a standard stream, never
// inherited by a program the application starts, never written by the log,
// and never shared with a forked child, which opens a port of its own.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "commusb/link.h"
#include "satlink.h"
#include "support/rig.h"

using satlink::comm_config;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

constexpr const char* kOpenError = "Erro ao tentar abrir a porta";

bool reply_ok(const char* reply, int session) {
  char head[16];
  std::snprintf(head, sizeof head, "%06d|08000|", session);
  return reply != nullptr && std::strncmp(reply, head, 13) == 0;
}

// Runs `body` in a child process and gives its exit status (-1 when it did
// not end within `limit_s`, then it is killed). The child ends with _exit:
// the parent's objects (the simulator's thread) are not the child's.
int in_child(const std::function<int()>& body, int limit_s = 60) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(static_cast<unsigned>(limit_s));  // a child that hangs is killed, not waited for
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root opens a terminal in exclusive mode all the same (CAP_SYS_ADMIN): a
// child that should meet the parent's exclusive mode gives that up first.
bool drop_exclusive_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

RigOptions kept_open(bool load = true) {
  RigOptions o;
  o.keep_open = true;
  o.load = load;
  return o;
}

TEST(PortDescriptor, NeverAStandardStreamAndClosedOnExec) {
  RigOptions o = kept_open(/*load=*/false);
  o.extra = {{"DEBUG", "LOG_FILE = stdout"}};
  Rig rig(o);
  const int status = in_child([] {
    // The application closed its standard input and output first.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    DLLloadConfig();
    if (!reply_ok(ConsultarSAT(11), 11)) return 1;
    if (comm_config.fd <= STDERR_FILENO) return 2;
    if ((fcntl(comm_config.fd, F_GETFD) & FD_CLOEXEC) == 0) return 3;
    if (fcntl(STDOUT_FILENO, F_GETFD) != -1) return 4;  // the stream stays closed
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rig.sim().discarded_bytes(), 0u) << "log lines reached the device";
}

// The application itself put the device on its standard output: the log
// there writes nothing into it, and the next line written elsewhere says so.
TEST(PortDescriptor, LogOnTheSameFileAsThePortWritesNothingThereAndSaysSo) {
  RigOptions o = kept_open(/*load=*/false);
  o.extra = {{"DEBUG", "LOG_FILE = stdout"}};
  Rig rig(o);
  const std::string slave = rig.sim().slave_path();
  const std::string log = rig.log_path();
  const int status = in_child([&] {
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 10;
    close(fd);
    DLLloadConfig();
    if (!reply_ok(ConsultarSAT(12), 12)) return 1;
    // The log moves to its file; the next command's first line tells.
    RigOptions to_file = kept_open();
    rig.write_ini(to_file);
    if (!reply_ok(ConsultarSAT(13), 13)) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rig.sim().discarded_bytes(), 0u) << "log lines reached the device";
  const auto lines = rig.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("linhas do log não foram escritas em stdout: é a porta do SAT."), std::string::npos)
      << lines.front();
}

TEST(ForkCases, AProgramStartedWithKeepOpenDoesNotInheritThePort) {
  Rig rig(kept_open());
  ASSERT_TRUE(reply_ok(ConsultarSAT(21), 21));
  const int fd = comm_config.fd;
  ASSERT_GE(fd, 3);
  const std::string check = "test ! -e /proc/$$/fd/" + std::to_string(fd);
  const int status = in_child([&] {
    execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(status, 0) << "the helper holds descriptor " << fd;
  EXPECT_TRUE(reply_ok(ConsultarSAT(22), 22));
}

// Parent and child both send commands: the parent's all answer; the child
// never touches the parent's descriptor, opens the port itself and meets
// the parent's exclusive mode, with the open error and its reason: the
// port in use by the parent, named by its process id.
TEST(ForkCases, ParentAndChildBothSendCommandsWithKeepOpen) {
  Rig rig(kept_open());
  ASSERT_TRUE(reply_ok(ConsultarSAT(31), 31));
  constexpr int kEach = 5;
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    if (!drop_exclusive_override()) _exit(10);
    for (int i = 0; i < kEach; ++i) {
      const char* why = nullptr;
      if (std::strcmp(ConsultarSAT(100 + i), kOpenError) != 0) _exit(1);
      if (satlink_last_error(&why, nullptr) != SATLINK_E_OPEN) _exit(2);
      // Held by the parent: its exclusive mode, and its lock, name it.
      const std::string holder = "em uso por outro programa (processo " + std::to_string(getppid()) + ")";
      if (std::strstr(why, holder.c_str()) == nullptr) _exit(3);
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int answered = 0;
  for (int i = 0; i < kEach; ++i) answered += reply_ok(ConsultarSAT(200 + i), 200 + i) ? 1 : 0;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(answered, kEach);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(reply_ok(ConsultarSAT(32), 32));
}

// A fork while another thread holds the command lock inside a command: the
// child's command does not wait for a lock no thread of its own holds.
TEST(ForkCases, ForkWhileAnotherThreadIsInsideACommand) {
  Rig rig(kept_open());
  constexpr int kDelayMs = 2000;  // the device's pause, so the fork lands inside the command
  rig.sim().set_fault_rule({satsim::Fault::Delay, kDelayMs, 0, 1, "ConsultarSAT"});
  bool ok = false;
  std::thread inside([&] { ok = reply_ok(ConsultarSAT(41), 41); });
  ASSERT_TRUE(rig.sim().wait_requests(1, std::chrono::seconds(10)));
  const int status = in_child(
      [] {
        if (!drop_exclusive_override()) return 10;
        const char* reply = ConsultarSAT(42);
        return reply != nullptr && std::strcmp(reply, kOpenError) == 0 ? 0 : 1;
      },
      /*limit_s=*/30);
  inside.join();
  EXPECT_EQ(status, 0) << "the child's command hung or did not open a port of its own";
  EXPECT_TRUE(ok);
}

}  // namespace
