// SPDX-License-Identifier: LGPL-2.1-or-later
// Lines written outside the command lock (a null argument) while another
// thread's commands re-read a settings file whose log destination keeps
// changing: every line lands whole in one of the files the settings named.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "satlink.h"
#include "support/rig.h"
#include "support/scratch.h"

using testsupport::read_lines;
using testsupport::without_timestamp;
using testsupport::write_file;

namespace {

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

TEST(SettingsConcurrency, NullArgumentLinesLandWholeInTheFileTheSettingsName) {
  testsupport::ScratchDir dir;
  // Two destinations of very different lengths, so that a name read while it
  // is being rewritten would name a third file.
  const std::string short_name = "a.log", long_name = std::string(200, 'b') + ".log";
  const auto settings = [&](const std::string& log) {
    // A port that does not exist: each command re-reads the settings and
    // fails at once, without waiting for any device.
    write_file(dir.file("sattervo.ini"), "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = " + dir.file(log) +
                                             "\n[DEVICE]\nPORT = pts/999999\nKEEP_OPEN = 0\n");
  };
  settings(short_name);
  DLLloadConfig();

  constexpr int kCommands = 1500, kNullThreads = 6, kNullCalls = 400;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // The commands: each one re-reads a file that now names the other log.
  threads.emplace_back([&] {
    for (int i = 0; i < kCommands; ++i) {
      settings(i % 2 == 0 ? long_name : short_name);
      ConsultarSAT(i);
    }
    done = true;
  });
  for (int t = 0; t < kNullThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNullCalls; ++i) EXPECT_EQ(ExtrairLogs(100000 + 1000 * t + i, nullptr), nullptr);
    });
  }
  // And the functions that take no lock at all.
  threads.emplace_back([&] {
    while (!done) {
      EXPECT_NE(VersaoLib(), nullptr);
      EXPECT_GE(GeraNumeroSessao(), 0);
      EXPECT_NE(Base64ToAscii(), nullptr);
    }
  });
  for (auto& th : threads) th.join();
  DLLFree();

  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"sattervo.ini", short_name, long_name}));
  std::set<int> null_sessions;
  for (const std::string& name : {short_name, long_name}) {
    for (const auto& raw : read_lines(dir.file(name))) {
      const std::string line = without_timestamp(raw);
      ASSERT_NE(line, raw) << "a line without its timestamp in " << name << ": " << raw.substr(0, 120);
      int session = -1;
      char rest[64] = "";
      if (std::sscanf(line.c_str(), "AC-SAT|ExtrairLogs:%d %63[^\n]", &session, rest) == 2) {
        EXPECT_STREQ(rest, "(arg=NULL)") << line;
        EXPECT_TRUE(null_sessions.insert(session).second) << "twice: " << line;
      }
    }
  }
  // Every null-argument line arrived, none in a file of its own.
  EXPECT_EQ(null_sessions.size(), static_cast<std::size_t>(kNullThreads * kNullCalls));
}

}  // namespace
