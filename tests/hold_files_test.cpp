// SPDX-License-Identifier: LGPL-2.1-or-later
// The files the library opens are what they must be, whatever the
// environment puts in their place: the port is a terminal, the log never
// follows a link nor goes into the device, a dead standard stream never
// kills the application, lines lost to a full file are counted, a
// privileged program reads no settings its caller chose, dates past 2038 and
// logs past 2 GiB work on every architecture, and a load that ran out of
// descriptors is done again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "commusb/link.h"
#include "satlink.h"
#include "serial_linux/serial.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "support/shop.h"
#include "utils/log.h"
#include "utils/settings.h"

using testsupport::read_file;
using testsupport::Rig;
using testsupport::RigOptions;
using testsupport::ScratchDir;
using testsupport::write_file;
using namespace satlink;

namespace {

constexpr const char* kOpenText = "Erro ao tentar abrir a porta";

std::string code_of(const char* reply) { return testsupport::reply_field(reply ? reply : "", 2); }

std::string cause_text() {
  const char* text = nullptr;
  satlink_last_error(&text, nullptr);
  return text ? text : "";
}

// Runs `body` in a child process; its exit status (-1 when a signal ended it).
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The port is a terminal ---------------------------------------------------

TEST(PortFile, WhatIsNoTerminalIsRefusedAndLeftUntouched) {
  ScratchDir dir;
  write_file(dir.file("regular"), "conteúdo");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::string path;
  } cases[] = {
      {"a regular file", dir.file("regular")},
      {"a FIFO", dir.file("fifo")},
      {"a character device that is no terminal", "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_EQ(open_serial(c.path.c_str()), -1);
    EXPECT_EQ(errno, ENOTTY);
  }
  EXPECT_EQ(read_file(dir.file("regular")), "conteúdo") << "nothing written into it";
}

TEST(PortFile, ACommandOnAPortThatIsNoTerminalSaysSoAndSendsNothing) {
  RigOptions o;
  o.port = "null";
  Rig rig(o);
  EXPECT_STREQ(ConsultarSAT(1), kOpenText);
  int sent = -1;
  EXPECT_EQ(satlink_last_error(nullptr, &sent), SATLINK_E_OPEN);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(
      cause_text(),
      "Não foi possível abrir a porta /dev/null: não é um terminal (dispositivo de caracteres); nada foi enviado.");
}

// ---- The log file ---------------------------------------------------------------

TEST(LogFile, ALinkIsNotFollowedAndANewFileIs0640WhateverTheUmask) {
  ScratchDir dir;
  write_file(dir.file("other"), "alheio\n");
  ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("link.log").c_str()), 0);
  logger(dir.file("link.log").c_str(), "linha\n");
  EXPECT_EQ(read_file(dir.file("other")), "alheio\n") << "the link was followed";

  const mode_t old = umask(0);
  logger(dir.file("new.log").c_str(), "linha\n");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(dir.file("new.log")), "linha\n");
}

TEST(LogFile, ALogNamingTheDevicesPortWritesNothingIntoIt) {
  RigOptions o;
  o.load = false;
  Rig rig(o);
  o.load = true;
  rig.write_ini(o);
  // The settings' LOG_FILE names the port itself.
  std::string ini = read_file(rig.dir().file("sattervo.ini"));
  const std::string key = "LOG_FILE = " + rig.log_path();
  ini.replace(ini.find(key), key.size(), "LOG_FILE = " + rig.sim().slave_path());
  write_file(rig.dir().file("sattervo.ini"), ini);
  DLLloadConfig();
  rig.sim().clear_requests();
  EXPECT_EQ(code_of(ConsultarSAT(1)), "08000");
  EXPECT_EQ(code_of(ConsultarSAT(2)), "08000");
  EXPECT_EQ(rig.sim().requests().size(), 2u);
  EXPECT_EQ(rig.sim().discarded_bytes(), 0u) << "log lines reached the device";
}

// A reader that has gone: the application lives on, and logging there stops.
TEST(LogFile, AStandardStreamWhoseReaderHasGoneRaisesNoSigpipe) {
  const int status = in_child([] {
    signal(SIGPIPE, SIG_DFL);
    int p[2];
    if (pipe(p) != 0) return 2;
    close(p[0]);
    if (dup2(p[1], STDOUT_FILENO) < 0) return 3;
    logger("stdout", "primeira\n");
    logger("stdout", "segunda\n");
    return 0;
  });
  EXPECT_EQ(status, 0) << "killed by SIGPIPE";
}

// A file that takes only part of a line (a full file system; here a file
// size limit): the cut line is ended as soon as a byte can be written, and
// the next line written says how many were lost.
TEST(LogFile, LinesLostToAFullFileAreEndedAndCounted) {
  ScratchDir dir;
  const std::string path = dir.file("full.log");
  const std::string first = "0123456789abcdefghi\n";  // 20 bytes
  const std::string second = "ABCDEFGHIJKLMNOPQRS\n";
  const std::string third = "terceira linha\n";
  const int status = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    small.rlim_cur = 30;  // the second line is cut after 10 bytes
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    logger(path.c_str(), first.c_str());
    logger(path.c_str(), second.c_str());
    logger(path.c_str(), second.c_str());  // lost whole
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    logger(path.c_str(), third.c_str());
    return 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = testsupport::read_lines(path);
  ASSERT_EQ(lines.size(), 4u) << read_file(path);
  EXPECT_EQ(lines[0] + "\n", first);
  EXPECT_EQ(lines[1], second.substr(0, 10)) << "cut, then ended";
  EXPECT_EQ(testsupport::without_timestamp(lines[2]), "LIB|2 linhas do log não puderam ser escritas.");
  EXPECT_EQ(lines[3] + "\n", third);
}

// ---- A privileged program ------------------------------------------------------

// A setuid-root copy of a small program that loads the library and prints
// the port and log settings it ended with, run by another user.
TEST(PrivilegedProgram, ReadsNoSettingsItsCallerChose) {
  if (!testsupport::is_root()) GTEST_SKIP() << "needs root to make a setuid program";
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string helper = dir.file("helper");
  {
    const std::string copy = std::string("cp ") + SETTINGS_HELPER + " " + helper;
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }
  ASSERT_EQ(chown(helper.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(helper.c_str(), 04755), 0);
  const uid_t nobody = 65534;
  // The caller's own settings: in the working directory and through the
  // variable, both naming a log of the caller's choosing.
  const std::string settings = "[DEBUG]\nLOG_ENABLE = 1\nLOG_FILE = " + dir.file("chosen.log") +
                               "\n[DEVICE]\nPORT = API\n";
  write_file(dir.file("sattervo.ini"), settings);
  write_file(dir.file("env.ini"), settings);
  for (const char* f : {"sattervo.ini", "env.ini"}) ASSERT_EQ(chown(dir.file(f).c_str(), nobody, nobody), 0);

  auto run = [&](bool as_nobody) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], STDOUT_FILENO);
      if (as_nobody && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(9);
      setenv("SATLINK_CONFIG", dir.file("env.ini").c_str(), 1);
      execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
      _exit(8);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  };
  // Run by another user: neither the variable nor a file that user owns.
  EXPECT_EQ(run(true), "AUTO|stdout\n");
  struct stat st {};
  EXPECT_NE(stat(dir.file("chosen.log").c_str(), &st), 0) << "the caller's log was written as root";
  // Run by root itself nothing is privileged: the variable is honoured.
  EXPECT_EQ(run(false), "API|" + dir.file("chosen.log") + "\n");
}

// ---- Past 2038, past 2 GiB ---------------------------------------------------------

TEST(LargeValues, ASettingsFileDatedAfter2038IsRead) {
  RigOptions o;
  o.port = "API";
  o.load = false;
  Rig rig(o);
  const timespec times[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, rig.dir().file("sattervo.ini").c_str(), times, 0), 0);
  DLLloadConfig();
  EXPECT_EQ(settings.file_found, 1);
  EXPECT_STREQ(settings.port, "API");
}

TEST(LargeValues, ALogFilePast2GiBTakesItsLines) {
  ScratchDir dir;
  const std::string path = dir.file("big.log");
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    // Sparse: no space is taken.
    ASSERT_EQ(ftruncate64(fd, off64_t{3} << 30), 0);
    close(fd);
  }
  logger(path.c_str(), "linha\n");
  struct stat64 st {};
  ASSERT_EQ(stat64(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off64_t{3} << 30) + 6);
}

// ---- Out of descriptors at the load -------------------------------------------------

TEST(DescriptorLimit, ALoadThatMetEmfileSaysSoAndIsDoneAgain) {
  RigOptions o;
  o.load = false;
  Rig rig(o);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit three = limit;
  three.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &three), 0);
  const std::string during = ConsultarSAT(1);
  const std::string why = cause_text();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(during, kOpenText);
  EXPECT_NE(why.find("limite de arquivos abertos atingido (EMFILE)"), std::string::npos) << why;
  // With the limit raised the load is done again: the settings' port.
  EXPECT_EQ(code_of(ConsultarSAT(2)), "08000") << cause_text();
  EXPECT_STREQ(GetPortaSAT(), rig.sim().port_name().c_str());
}

}  // namespace
