// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings file, built-in defaults and the diagnostic log writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "satlink.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/scratch.h"
#include "utils/log.h"
#include "utils/settings.h"

using namespace satlink;
using testsupport::read_lines;
using testsupport::ScratchDir;
using testsupport::without_timestamp;
using testsupport::write_file;

namespace {

// Each test starts from zeroed settings plus the built-in defaults, then writes a settings file,
// parses or re-reads it and checks the global settings or the log. The file is written through
// dir.file() but opened by its bare name, so the tests rely on the scratch directory being the
// working directory.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global and would carry over from an earlier test. set_default_conf leaves
    // keep_open as it finds it, so only this zeroing makes its starting value known.
    std::memset(&settings, 0, sizeof settings);
    set_default_conf();
  }
  // Loads `text` as the settings file, first read.
  int load(const std::string& text, char flag = 0) {
    write_file(dir.file(kIniFileName), text);
    // With flag 0 the port and keep-open are taken from the file too; with 1, as at a re-read,
    // they keep their values while the timeouts are still updated.
    return parse_ini_file(kIniFileName, flag);
  }
  // First read of a file already in place.
  int load_existing(const char* path) {
    // Same reset as SetUp, needed again because several cases run within one test and each leaves
    // altered values behind.
    std::memset(&settings, 0, sizeof settings);
    set_default_conf();
    return parse_ini_file(path, 0);
  }
  // Drops the timestamps so that whole lines can be compared with fixed text.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& l : read_lines(dir.file("sat.log"))) out.push_back(without_timestamp(l));
    return out;
  }
  // Smallest section that turns the log on: enabled, a level above 0 and a destination. It ends
  // with a line feed so that callers can append further sections.
  std::string log_section() {
    return "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 1\nLOG_FILE = " + dir.file("sat.log") + "\n";
  }
  ScratchDir dir;
};

TEST_F(Settings, BuiltInDefaultsDifferFromFileDefaults) {
  // No file: the built-in defaults, with level and keep-open untouched.
  EXPECT_EQ(log::settings.log_enable, 0);
  EXPECT_STREQ(log::settings.log_file, "stdout");
  EXPECT_EQ(log::settings.log_level, 0);
  EXPECT_STREQ(settings.port, "AUTO");
  EXPECT_EQ(settings.keep_open, 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 3);
  EXPECT_EQ(settings.timeouts[satlink::command_index("AtualizarSoftwareSAT")], 1800);
  EXPECT_FALSE(log::on());

  // A file without keys: the file's own defaults.
  ASSERT_EQ(load("[OTHER]\nx = 1\n"), 0);
  EXPECT_EQ(log::settings.log_enable, 0);
  EXPECT_STREQ(log::settings.log_file, "");
  EXPECT_EQ(log::settings.log_level, 1);
  EXPECT_STREQ(settings.port, "AUTO");
  EXPECT_EQ(settings.keep_open, 1);
  for (const satlink_command& c : satlink_commands) EXPECT_EQ(timeout_of(c), c.default_timeout) << c.function;

  // set_default_conf again leaves the level and keep-open of the file.
  set_default_conf();
  EXPECT_EQ(log::settings.log_level, 1);
  EXPECT_EQ(settings.keep_open, 1);
  EXPECT_STREQ(log::settings.log_file, "stdout");
}

// Numbers follow C notation: 0x10 is 16 and 010 is octal 8. The smallest value for ConsultarSAT is
// 3, so 1 and -7 are raised to it; its default is also 3, so "abc" ends there by either route.
TEST_F(Settings, TimeoutsAreReadAsIntegersAndNeverBelowTheirSmallest) {
  struct Case {
    const char* value;
    int32_t expected;
  } cases[] = {{"1", 3}, {"10", 10}, {"0x10", 16}, {"010", 8}, {"abc", 3}, {"-7", 3}, {"3", 3}};
  for (const auto& c : cases) {
    ASSERT_EQ(load(std::string("[TIMEOUT]\nConsultarSAT = ") + c.value + "\n"), 0);
    EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], c.expected) << "value " << c.value;
  }
  ASSERT_EQ(load("[timeout]\natualizarsoftwaresat = 2000\nEnviarDadosVenda = 24\n"), 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("AtualizarSoftwareSAT")], 2000)
      << "keys match without regard to case";
  // Each command has its own smallest value: 24 would be fine for ConsultarSAT, but here it is
  // raised to 25.
  EXPECT_EQ(settings.timeouts[satlink::command_index("EnviarDadosVenda")], 25);
}

TEST_F(Settings, BooleansAndLevels) {
  struct Case {
    const char* enable;
    int32_t expected;
  } cases[] = {{"yes", 1}, {"Y", 1}, {"1", 1},     {"true", 1}, {"T", 1},    {"no", 0},
               {"N", 0},   {"0", 0}, {"false", 0}, {"F", 0},    {"maybe", 0}};
  for (const auto& c : cases) {
    // The same text goes under both keys because their fallbacks differ: "maybe" gives 0 for
    // LOG_ENABLE and 1 for KEEP_OPEN.
    ASSERT_EQ(load(std::string("[DEBUG]\nLOG_ENABLE = ") + c.enable + "\n[DEVICE]\nKEEP_OPEN = " + c.enable + "\n"), 0);
    EXPECT_EQ(log::settings.log_enable, c.expected) << c.enable;
    // An unreadable keep-open takes the file default, 1.
    EXPECT_EQ(settings.keep_open, std::string(c.enable) == "maybe" ? 1 : c.expected) << c.enable;
  }
  // The log is enabled and has a destination here, so the level alone keeps it off.
  for (const char* level : {"0", "-1"}) {
    ASSERT_EQ(load("[DEBUG]\nLOG_ENABLE = 1\nLOG_FILE = x.log\nLOG_LEVEL = " + std::string(level) + "\n"), 0);
    EXPECT_FALSE(log::on()) << "level " << level;
  }
  // LOG_FILE is left out, so this first read sets it to empty; the x.log of the loads above does
  // not linger.
  ASSERT_EQ(load("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\n"), 0);
  EXPECT_FALSE(log::on()) << "no destination, no log";
  ASSERT_EQ(load("[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\nLOG_FILE = x.log\n"), 0);
  EXPECT_TRUE(log::verbose());
}

TEST_F(Settings, PortSettingsAreReadOnlyAtTheFirstRead) {
  ASSERT_EQ(load("[DEVICE]\nPORT = ttyACM3\nKEEP_OPEN = 0\n[TIMEOUT]\nConsultarSAT = 4\n"), 0);
  EXPECT_STREQ(settings.port, "ttyACM3");
  EXPECT_EQ(settings.keep_open, 0);
  // Flag 1 makes this a re-read: all three values differ from the first file, but only the timeout
  // may move.
  ASSERT_EQ(load("[DEVICE]\nPORT = API\nKEEP_OPEN = 1\n[TIMEOUT]\nConsultarSAT = 9\n", 1), 0);
  EXPECT_STREQ(settings.port, "ttyACM3");
  EXPECT_EQ(settings.keep_open, 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 9);
}

TEST_F(Settings, RejectedOrMissingFileChangesNothing) {
  ASSERT_EQ(load("[TIMEOUT]\nConsultarSAT = 7\n"), 0);
  // Set by hand because the test calls the parser directly; reload_ini_file looks at the file only
  // when this is nonzero.
  settings.file_found = 1;
  // A line with a syntax error rejects the whole file.
  EXPECT_EQ(load("[TIMEOUT]\nConsultarSAT = 9\nthis line is no key\n", 1), -1);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 7);
  std::remove(kIniFileName);
  EXPECT_EQ(reload_ini_file(kIniFileName), -1);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 7);

  // Without a file found at load, a re-read does not even look.
  write_file(dir.file(kIniFileName), "[TIMEOUT]\nConsultarSAT = 11\n");
  settings.file_found = 0;
  // A result of 0 does not prove that the file was read: it is also returned when there was
  // nothing to look for. The timeout staying at 7 shows which of the two happened.
  EXPECT_EQ(reload_ini_file(kIniFileName), 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 7);
  settings.file_found = 1;
  EXPECT_EQ(reload_ini_file(kIniFileName), 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 11);
}

// A re-read of a file that has not changed may keep what the last read of it
// found instead of parsing it again. Every way the file can change must
// still show at the next re-read: checked on files old enough for that.
TEST_F(Settings, EveryChangeToAnOldFileShowsAtTheNextReread) {
  const std::string seven = "[TIMEOUT]\nConsultarSAT = 7\n[DEBUG]\nLOG_LEVEL = 3\n";
  auto same_size = [&](int timeout) {
    std::string t = seven;
    t[t.find('7')] = static_cast<char>('0' + timeout);
    return t;
  };
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* path;              // the file read at the load, then re-read
    std::function<void()> change;  // done between the two
    int result;
    int32_t timeout;  // after the re-read
    int32_t level;
  };
  const Case cases[] = {
      {"Unchanged", "unchanged.ini", [] {}, 0, 7, 3},
      {"RewrittenInPlaceToTheSameSize", "in-place.ini", [&] { write_file(dir.file("in-place.ini"), same_size(8)); }, 0,
       8, 3},
      {"ReplacedByAFileWithTheSameSizeAndTimes", "replaced.ini",
       [&] {
         struct stat old {};
         ASSERT_EQ(stat("replaced.ini", &old), 0);
         write_file(dir.file("new.ini"), same_size(9));
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, "new.ini", times, 0), 0);
         ASSERT_EQ(rename("new.ini", "replaced.ini"), 0);
       },
       0, 9, 3},
      {"Deleted", "deleted.ini", [] { std::remove("deleted.ini"); }, -1, 55, 9},
      {"WorkingDirectoryChanged", kIniFileName, [&] { ASSERT_EQ(chdir(dir.file("other").c_str()), 0); }, 0, 6, 3},
  };
  for (const Case& c : cases) write_file(dir.file(c.path), seven);
  write_file(dir.file("other/" + std::string(kIniFileName)), same_size(6));
  // Older than any file system's clock step, so that the library may keep
  // what it read: still for the library's settled time (3 s) by the files'
  // own times, the deadline only bounding a clock that does not move.
  constexpr time_t kSettledSeconds = 3;
  const auto newest = [&] {
    std::vector<std::string> paths = {dir.file("other/" + std::string(kIniFileName))};
    for (const Case& c : cases) paths.push_back(dir.file(c.path));
    time_t t = 0;
    for (const std::string& p : paths) {
      struct stat st {};
      if (stat(p.c_str(), &st) == 0) t = std::max({t, st.st_mtim.tv_sec, st.st_ctim.tv_sec});
    }
    return t;
  }();
  ASSERT_TRUE(testsupport::wait_until([&] { return std::time(nullptr) - newest >= kSettledSeconds; },
                                      std::chrono::seconds(kSettledSeconds + 5)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(load_existing(c.path), 0);
    settings.file_found = 1;
    ASSERT_EQ(reload_ini_file(c.path), 0) << "read and kept";
    // Values moved meanwhile are set again from the file, as a parse would.
    settings.timeouts[satlink::command_index("ConsultarSAT")] = 55;
    log::settings.log_level = 9;
    c.change();
    EXPECT_EQ(reload_ini_file(c.path), c.result);
    EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], c.timeout);
    EXPECT_EQ(log::settings.log_level, c.level);
  }
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  // Another file is another file, however alike.
  ASSERT_EQ(reload_ini_file("unchanged.ini"), 0);
  EXPECT_EQ(reload_ini_file("in-place.ini"), 0);
  EXPECT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], 8);
}

TEST_F(Settings, EditsInQuickSuccessionAreEachSeen) {
  // A file just written may be written again within the same clock step of
  // the file system, to the same size: its times would not tell the edits
  // apart, so every re-read of it must read it.
  ASSERT_EQ(load("[TIMEOUT]\nConsultarSAT = 10\n"), 0);
  settings.file_found = 1;
  for (int i = 0; i < 60; ++i) {
    // Gives 10, 21, 12, 20, 11, 22 and then repeats. Neighbouring edits always differ, so one
    // missed re-read shows at once, while the file size never changes.
    const int want = 10 + i % 2 * 10 + i % 3;  // two digits each time
    write_file(dir.file(kIniFileName), "[TIMEOUT]\nConsultarSAT = " + std::to_string(want) + "\n");
    ASSERT_EQ(reload_ini_file(kIniFileName), 0);
    ASSERT_EQ(settings.timeouts[satlink::command_index("ConsultarSAT")], want) << "edit " << i;
  }
}

TEST_F(Settings, AMissingFileIsLookedForAtEveryRereadOfACommand) {
  // ConsultarStatusOperacional re-reads twice; each failed look is logged.
  write_file(dir.file(kIniFileName), log_section() + "[DEVICE]\nPORT = API\n");
  DLLloadConfig();
  // The log stays on after this, because a failed re-read keeps the last settings; that is why the
  // failures can be counted in it.
  std::remove(kIniFileName);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::size_t messages;
  } cases[] = {
      {"ConsultarSAT", [] { ConsultarSAT(1); }, 1},
      {"ConsultarStatusOperacional", [] { ConsultarStatusOperacional(2, "12345678"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty log, so that only the messages of its own call are counted.
    std::remove(dir.file("sat.log").c_str());
    c.call();
    std::size_t messages = 0;
    for (const auto& l : log_lines()) messages += l.find("iniparser: cannot open") != std::string::npos;
    EXPECT_EQ(messages, c.messages);
  }
  DLLFree();
}

TEST_F(Settings, OverlongTextsAreCutAndTerminated) {
  const std::string port(300, 'p');
  ASSERT_EQ(load("[DEVICE]\nPORT = " + port + "\n"), 0);
  // One byte of the field is kept for the terminating zero.
  EXPECT_EQ(std::strlen(settings.port), kPortSettingSize - 1);
  EXPECT_EQ(std::string(settings.port), port.substr(0, kPortSettingSize - 1));
  // The parser refuses lines of 1024 characters or more, so a log file name
  // that would not fit its field never gets through: the file is rejected.
  const std::string file(2000, 'f');
  EXPECT_EQ(load("[DEBUG]\nLOG_FILE = " + file + "\n"), -1);
  // The rejected load changed nothing, so the cut port of the load before it is still there.
  EXPECT_STREQ(settings.port, port.substr(0, kPortSettingSize - 1).c_str());
  // With "LOG_FILE = " in front, the line has 1011 characters and stays under the parser's limit.
  const std::string longest(1000, 'f');
  ASSERT_EQ(load("[DEBUG]\nLOG_FILE = " + longest + "\n"), 0);
  EXPECT_EQ(std::string(log::settings.log_file), longest);
}

TEST_F(Settings, KeyLinesListEveryValuedKeyInFileOrderBeforeTheVersionLine) {
  // The file repeats [DEVICE] and PORT at its end, yet the port is listed once, at its first
  // place. Names appear in lower case, the trailing comment is dropped, and a key the library has
  // no use for is listed too.
  write_file(dir.file(kIniFileName), log_section() +
                                         "[DEVICE]\nPORT = API\nUnused_Key = hello world ; comment\n"
                                         "[TIMEOUT]\nConsultarSAT = 5\n[DEVICE]\nPORT = API\n");
  DLLloadConfig();
  const auto lines = log_lines();
  const std::vector<std::string> expected = {
      "debug:log_enable=[1]",
      "debug:log_level=[1]",
      "debug:log_file=[" + dir.file("sat.log") + "]",
      "device:port=[API]",
      "device:unused_key=[hello world]",
      "timeout:consultarsat=[5]",
      "LIB|TERVO LIB SAT Versão: 4.4.0 gerada em 28/11/2017",
  };
  EXPECT_EQ(lines, expected);
  // Key lines carry the timestamp but no tag.
  const auto raw = read_lines(dir.file("sat.log"));
  ASSERT_FALSE(raw.empty());
  EXPECT_TRUE(testsupport::starts_with_timestamp(raw[0])) << raw[0];
  EXPECT_EQ(raw[0].substr(testsupport::kTimestampLength), "|debug:log_enable=[1]");
  DLLFree();
}

TEST_F(Settings, NoFileMeansNoLogAtAll) {
  // Defaults send the log nowhere useful: with no file nothing is written,
  // and a file created after the load is not read.
  testing::internal::CaptureStdout();
  DLLloadConfig();
  write_file(dir.file(kIniFileName), log_section());
  // The file now on disk would turn the log on; 0 here means it was not looked at, since none was
  // found at the load.
  EXPECT_EQ(reload_ini_file(kIniFileName), 0);
  EXPECT_FALSE(log::on());
  DLLFree();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Settings, ParserMessagesGoToTheLogWhenItIsOnAndNeverToStandardError) {
  // The file passes through two states, one at the load and one at the re-read. The parser's
  // complaint may reach only the log, and only if the load had turned it on.
  struct Case {
    const char* name;
    std::string at_load;  // the settings file at load; empty: none
    std::string later;    // what the file becomes before the re-read; empty: deleted
    std::string logged;   // the start of the parser's line in the log; empty: no line
  };
  const std::string log_on = log_section() + "[DEVICE]\nPORT = API\n";
  const Case cases[] = {
      {"NoFileAtLoad", "", "", ""},
      {"DeletedWithTheLogOn", log_on, "", "LIB|iniparser: cannot open sattervo.ini"},
      {"SyntaxErrorWithTheLogOn", log_on, log_on + "this line is no key\n",
       "LIB|iniparser: syntax error in sattervo.ini ("},
      {"DeletedWithTheLogOff", "[DEVICE]\nPORT = API\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.file("sat.log").c_str());
    std::remove(dir.file(kIniFileName).c_str());
    if (!c.at_load.empty()) write_file(dir.file(kIniFileName), c.at_load);
    testing::internal::CaptureStderr();
    DLLloadConfig();
    if (c.later.empty()) {
      std::remove(dir.file(kIniFileName).c_str());
    } else {
      write_file(dir.file(kIniFileName), c.later);
    }
    // The result is not checked because it differs between the cases: without a file at the load
    // it is 0, after a deletion it is -1.
    reload_ini_file(kIniFileName);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto lines = log_lines();
    std::vector<std::string> parser_lines;
    for (const auto& l : lines) {
      if (l.find("iniparser") != std::string::npos) parser_lines.push_back(l);
    }
    if (c.logged.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is never called on an
      // empty vector.
      EXPECT_TRUE(parser_lines.empty()) << parser_lines.front();
    } else {
      ASSERT_EQ(parser_lines.size(), 1u);
      // Only the start is compared, since the parser's line goes on after it; rfind from position
      // 0 matches nowhere but at the beginning.
      EXPECT_EQ(parser_lines[0].rfind(c.logged, 0), 0u) << parser_lines[0];
      EXPECT_EQ(lines.back(), parser_lines[0]) << "one whole line, after the load's";
    }
    DLLFree();
  }
}

// "stdout" and "stderr" are six letters long, so any name starting with them goes to that stream
// and creates no file. Other names are files that are appended to, and a message for a file that
// cannot be opened is dropped silently.
TEST(LogWriter, DestinationsCompareOnlySixCharacters) {
  ScratchDir dir;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger("stdout.log", "to stdout\n");
  logger("stderr-file", "to stderr\n");
  logger("out.log", "first\n");
  logger("out.log", "second\n");
  logger("/nonexistent/dir/x.log", "dropped\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_EQ(testsupport::read_file(dir.file("out.log")), "first\nsecond\n");
  EXPECT_FALSE(std::ifstream(dir.file("stdout.log")).good());
}

// ctest: timing
TEST(LogWriter, TimestampAndElapsedTime) {
  const std::string ts = GetTimeStamp();
  EXPECT_TRUE(testsupport::starts_with_timestamp(ts)) << ts;
  EXPECT_EQ(ts.size(), testsupport::kTimestampLength) << ts;
  timeval now{};
  gettimeofday(&now, nullptr);
  satlink::log::AbiTimeval start{static_cast<long>(now.tv_sec - 2), static_cast<long>(now.tv_usec)};  // two seconds ago
  const double ms = _get_proc_time(&start);
  EXPECT_GE(ms, 2000.0);
  EXPECT_LT(ms, 2000.0 + 5000.0);
}

TEST(LogWriter, TimestampFollowsAChangeOfTheTimeZone) {
  const char* before = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv. Later
  // on, that pointer only tells whether TZ was set at all.
  const std::string saved = before ? before : "";
  struct Case {
    const char* tz;
    long east_of_utc;  // seconds
  } cases[] = {{"UTC0", 0}, {"<+05>-5", 5 * 3600}, {"<-0330>3:30", -(3 * 3600 + 1800)}, {"UTC0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // No tzset follows, so GetTimeStamp has to notice the new zone by itself.
    ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
    const std::string ts = GetTimeStamp();
    const time_t now = time(nullptr);
    tm shown{};
    ASSERT_EQ(std::sscanf(ts.c_str(), "%d/%d/%d-%d:%d:%d", &shown.tm_year, &shown.tm_mon, &shown.tm_mday,
                          &shown.tm_hour, &shown.tm_min, &shown.tm_sec),
              6)
        << ts;
    // struct tm counts years from 1900 and months from 0.
    shown.tm_year -= 1900;
    shown.tm_mon -= 1;
    // The local time shown, read as UTC, is ahead of UTC by the zone's offset.
    const long ahead = static_cast<long>(timegm(&shown) - now);
    EXPECT_LE(std::labs(ahead - c.east_of_utc), 2) << ts;
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Brings the C library's own zone data back in line with the restored variable.
  tzset();
}

// Turns the log on by setting the fields directly, so these tests need no settings file and
// exercise only the line writer.
class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&settings, 0, sizeof settings);
    set_default_conf();
    log::settings.log_enable = 1;
    log::settings.log_level = 1;
    std::snprintf(log::settings.log_file, sizeof log::settings.log_file, "%s", dir.file("sat.log").c_str());
  }
  ScratchDir dir;
};

TEST_F(LogLines, ALineLongerThanTheBufferIsCutAndStillEnds) {
  const std::string huge(kLogBufferSize + 1000, 'x');
  log::line(kTagLib, "%s\n", huge.c_str());
  // If the cut had lost the line feed of the long line, this text would be joined to it and only
  // one line would be found.
  log::line(kTagLib, "after\n");
  const auto raw = read_lines(dir.file("sat.log"));
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].size(), kLogBufferSize - 2);  // the buffer less its line feed and zero
  EXPECT_EQ(without_timestamp(raw[1]), "LIB|after");
}

TEST_F(LogLines, LinesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 4, kLines = 150;
  // Long lines make a write that is split or mixed with another thread's easier to catch.
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log::line(kTagAcSat, "thread %d line %d %s\n", t, i, padding.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto raw = read_lines(dir.file("sat.log"));
  ASSERT_EQ(raw.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next_line(kThreads, 0);
  for (const auto& l : raw) {
    ASSERT_TRUE(testsupport::starts_with_timestamp(l)) << l.substr(0, 120);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + testsupport::kTimestampLength, "|AC-SAT|thread %d line %d ", &t, &i), 2) << l;
    // Checked before t is used as an index into next_line.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // Lines of different threads may interleave in any way; only the numbering within one thread
    // must run 0, 1, 2 without gaps.
    EXPECT_EQ(i, next_line[t]++) << "each thread's lines arrive whole and in order";
    EXPECT_EQ(l.substr(l.size() - padding.size() - 1), " " + padding) << l.substr(0, 120);
  }
}

// Up to twenty characters the mask is as long as the code, so 8 give 8 stars; beyond that it
// stops, so 25 give 20. An empty code gives an empty mask.
TEST_F(LogLines, ActivationCodesAreMaskedToAtMostTwentyStars) {
  EXPECT_STREQ(log::mask("12345678").text, "********");
  EXPECT_STREQ(log::mask(std::string(25, 'a').c_str()).text, std::string(20, '*').c_str());
  EXPECT_STREQ(log::mask("").text, "");
}

}  // namespace
