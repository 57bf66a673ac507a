// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// A settings file that is not a small regular text file is rejected at once,
// without waiting on it: at a load the system log says which file and why,
// and the defaults apply; at a re-read the last settings stay, and the
// diagnostic log says why.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "satlink.h"
#include "support/scratch.h"
#include "utils/log.h"
#include "utils/settings.h"

using satlink::settings;
using testsupport::ScratchDir;
using testsupport::write_file;

namespace {

// How long a rejection may take: it reads at most 1 MiB and waits for
// nothing, so a second is ample on a loaded machine; a file that blocks
// would take for ever.
constexpr auto kNoWait = std::chrono::seconds(5);

// The system log, as a datagram socket of the test's own.
class SyslogCatcher {
 public:
  explicit SyslogCatcher(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    satlink::log::syslog_socket = path_.c_str();
  }
  ~SyslogCatcher() {
    satlink::log::syslog_socket = "/dev/log";
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Every line received so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    char buf[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Root reads any file: an unreadable one needs that override given up, for
// the calling thread, while it is read.
class NoReadOverride {
 public:
  NoReadOverride() {
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoReadOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// Runs `f` on a thread of its own and waits kNoWait for it: false when it
// did not end (it is left behind; the test fails).
bool ends_at_once(const std::function<void()>& f) {
  auto* task = new std::packaged_task<void()>(f);  // left alive if it hangs
  auto done = task->get_future();
  std::thread([task] {
    (*task)();
    delete task;
  }).detach();
  return done.wait_for(kNoWait) == std::future_status::ready;
}

struct BadFile {
  const char* name;
  std::function<void(const std::string&)> make;  // puts it at the path
  const char* reason;                            // the reason the lines give
};

const std::vector<BadFile>& bad_files() {
  static const std::vector<BadFile> all = {
      {"Fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "é um FIFO (pipe nomeado)"},
      {"Directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "é um diretório"},
      {"TenMegabytes",
       [](const std::string& p) {
         std::string text;
         while (text.size() < 10u * 1024 * 1024) text += "; comentário de uma linha qualquer\n";
         write_file(p, text);
       },
       "tem mais de 1 MiB"},
      {"Binary",
       [](const std::string& p) {
         write_file(p, std::string("[DEBUG]\nLOG_ENABLE = 1\n\x7f"
                                   "ELF\x02\x01\0\0",
                                   32));
       },
       "tem conteúdo binário (byte nulo na linha 3)"},
      {"OneMebibyteLine", [](const std::string& p) { write_file(p, std::string(1024 * 1024 - 1, 'x') + "\n"); },
       "tem uma linha longa demais (linha 1, mais de 1022 caracteres)"},
      {"SyntaxError", [](const std::string& p) { write_file(p, "[DEBUG]\nesta linha não é chave\n"); },
       "foi recusado pelo leitor de INI (iniparser: syntax error in sattervo.ini (2)"},
      {"Unreadable",
       [](const std::string& p) {
         write_file(p, "[DEBUG]\nLOG_ENABLE = 1\n");
         chmod(p.c_str(), 0);
       },
       "não pode ser aberto (Permission denied)"},
  };
  return all;
}

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.name; }

class RejectedAtLoad : public ::testing::TestWithParam<BadFile> {};

TEST_P(RejectedAtLoad, DefaultsApplyAndTheSystemLogSaysWhichFileAndWhy) {
  const BadFile& bad = GetParam();
  ScratchDir dir;
  SyslogCatcher syslog(dir.file("log.sock"));
  ASSERT_TRUE(syslog.bound());
  bad.make(dir.file(satlink::kIniFileName));
  ASSERT_TRUE(ends_at_once([] {
    NoReadOverride unreadable_for_root;
    DLLloadConfig();
  })) << "the load waited on the file";
  EXPECT_EQ(settings.file_found, 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 3);
  const auto lines = syslog.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" satlink["), std::string::npos) << lines[0];
  const std::string said = std::string("arquivo de configuração sattervo.ini rejeitado: ") + bad.reason;
  EXPECT_NE(lines[0].find(said), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("valem as configurações padrão."), std::string::npos) << lines[0];
  DLLFree();
  chmod(dir.file(satlink::kIniFileName).c_str(), 0600);
}

INSTANTIATE_TEST_SUITE_P(Settings, RejectedAtLoad, ::testing::ValuesIn(bad_files()),
                         [](const auto& param_info) { return param_info.param.name; });

class RejectedAtReread : public ::testing::TestWithParam<BadFile> {};

// Swapped in between commands: the command neither waits on it nor falls
// back to the defaults, and the diagnostic log (still on) says why.
TEST_P(RejectedAtReread, TheLastSettingsStay) {
  const BadFile& bad = GetParam();
  ScratchDir dir;
  SyslogCatcher syslog(dir.file("log.sock"));
  const std::string ini = dir.file(satlink::kIniFileName);
  const std::string log = dir.file("sat.log");
  write_file(ini, "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = " + log +
                      "\n[DEVICE]\nPORT = API\n[TIMEOUT]\nConsultarSAT = 7\n");
  DLLloadConfig();
  ASSERT_EQ(settings.file_found, 1);
  std::remove(ini.c_str());
  bad.make(ini);
  std::string reply;  // the text is the calling thread's own: copied there
  ASSERT_TRUE(ends_at_once([&] {
    NoReadOverride unreadable_for_root;
    reply = ConsultarSAT(5);
  })) << "the command waited on the file";
  EXPECT_EQ(reply, "Erro ao tentar abrir a porta");  // no port named in the API mode
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 7);
  EXPECT_EQ(std::string(satlink::log::settings.log_file), log);
  const std::string said = std::string("arquivo de configuração sattervo.ini rejeitado: ") + bad.reason;
  const std::string text = testsupport::read_file(log);
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_NE(text.find("valem as configurações anteriores."), std::string::npos) << text;
  EXPECT_TRUE(syslog.lines().empty()) << "the system log hears only of loads";
  DLLFree();
  chmod(ini.c_str(), 0600);
}

// A syntax error at a re-read is told by the parser's own line
// (settings_log_test).
std::vector<BadFile> rejected_by_the_check() {
  std::vector<BadFile> out;
  for (const auto& b : bad_files())
    if (std::string(b.name) != "SyntaxError") out.push_back(b);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Settings, RejectedAtReread, ::testing::ValuesIn(rejected_by_the_check()),
                         [](const auto& param_info) { return param_info.param.name; });

// At the limits: a file of exactly 1 MiB and a line of 1022 characters are
// read.
TEST(SettingsFile, LargestAcceptedFileAndLineAreRead) {
  ScratchDir dir;
  std::string text = "[TIMEOUT]\nConsultarSAT = 9\n; " + std::string(1020, 'y') + "\n";
  while (text.size() + 10 <= 1024 * 1024) text += ";........\n";
  text += std::string(1024 * 1024 - text.size() - 1, ';') + "\n";
  ASSERT_EQ(text.size(), 1024u * 1024u);
  write_file(dir.file(satlink::kIniFileName), text);
  DLLloadConfig();
  EXPECT_EQ(settings.file_found, 1);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 9);
  DLLFree();
}

}  // namespace
