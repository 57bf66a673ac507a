// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's metrics: the unit's status reply read as numbers, and the
// exposition Prometheus reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "poller.h"

namespace {

// A status reply in the unit's layout, with the fields a test sets.
std::string status_reply(const std::string& code, const std::string& mem_total, const std::string& mem_used,
                         const std::string& now, const std::string& dh_cfe, const std::string& expiry,
                         const std::string& state) {
  // The order is the layout, and a test's values land at fixed positions counted from zero: code
  // at 1, mem_total at 15, mem_used at 16, now at both 17 and 24, dh_cfe at 23, expiry at 26 and
  // state at 27. Adding or dropping an entry shifts the ones behind it.
  std::vector<std::string> f = {"123456",
                                code,
                                "Resposta com sucesso",
                                "",
                                "",
                                "900004019",
                                "DHCP",
                                "10.0.0.2",
                                "00:1a:2b:3c:4d:5e",
                                "255.255.255.0",
                                "10.0.0.1",
                                "8.8.8.8",
                                "8.8.4.4",
                                "CONECTADO",
                                "ALTO",
                                mem_total,
                                mem_used,
                                now,
                                "01.02.03",
                                "00.08",
                                std::string(44, '1'),
                                std::string(44, '0'),
                                std::string(44, '1'),
                                dh_cfe,
                                now,
                                "20240101",
                                expiry,
                                state};
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
  return out;
}

TEST(UnitStatus, ReadsTheFieldsAsNumbers) {
  // The unit writes local time without a zone, so the expected epoch values hold only under a
  // fixed one; tzset makes the C library take up the changed variable.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  // 2025-03-10 12:00:00 in Sao Paulo (UTC-3, no summer time since 2019).
  const int64_t noon = 1741618800;
  // The second argument is the host's clock in milliseconds, while the results are in seconds:
  // 12:00:07 on the unit against 12:00:00 here gives an offset of 7, positive when the unit is
  // ahead.
  hub::UnitStatus s =
      hub::parse_status(status_reply("10000", "4 GB", "512 KB", "20250310120007", "20250309180000", "20290101", "2"),
                        noon * 1000);
  ASSERT_TRUE(s.answered);
  EXPECT_EQ(s.serial, "900004019");
  EXPECT_EQ(s.software_version, "01.02.03");
  EXPECT_EQ(s.layout_version, "00.08");
  EXPECT_EQ(s.state, 2);
  EXPECT_DOUBLE_EQ(*s.memory_total, 4.0 * 1024 * 1024 * 1024);
  EXPECT_DOUBLE_EQ(*s.memory_used, 512.0 * 1024);
  EXPECT_DOUBLE_EQ(*s.clock_offset, 7);  // the unit runs 7 s ahead
  EXPECT_EQ(*s.last_transmission, noon - 18 * 3600);
  // Good through its last day: the end of 2029-01-01, local time.
  EXPECT_EQ(*s.certificate_expiry, 1861930800 + 86400);

  // Three ways of not being answered: the full layout under another code than 10000, a plain text
  // with no fields, and an empty text. The memory must stay unset even in the first, where 4 GB is
  // there to be read.
  for (const char* refusal : {"10001", "Timeout durante a comunicação com o SAT.", ""}) {
    hub::UnitStatus r = hub::parse_status(
        refusal[0] == '1' ? status_reply(refusal, "4 GB", "1 KB", "20250310120000", "", "", "0") : refusal, 0);
    EXPECT_FALSE(r.answered) << refusal;
    EXPECT_FALSE(r.memory_total) << refusal;
  }
  unsetenv("TZ");
  tzset();
}

TEST(UnitStatus, MemoryAndDatesAsUnitsWriteThem) {
  struct Case {
    const char* text;
    double bytes;  // < 0: not readable
  };
  // Units are powers of 1024 and their case and spacing do not matter, a comma counts as the
  // decimal point (1,5 MB is 1.5 * 1048576 = 1572864), and a bare number is bytes.
  const Case memory[] = {{"4 GB", 4294967296.0}, {"512MB", 536870912.0}, {"12 KB", 12288.0}, {"1048576", 1048576.0},
                         {"1,5 MB", 1572864.0},  {" 7 kb ", 7168.0},     {"", -1},           {"GB", -1},
                         {"12 TB", -1},          {"1.2.3 KB", -1}};
  for (const Case& c : memory) {
    auto v = hub::parse_memory(c.text);
    if (c.bytes < 0) EXPECT_FALSE(v) << c.text;
    else EXPECT_EQ(v.value_or(-1), c.bytes) << c.text;
  }
  // A date is eight digits and a date with time fourteen; month 13, day 32 and hour 25 have the
  // right length and must fail on their value.
  for (const char* bad : {"", "2025031", "20251310", "20250132", "2025031012000", "202503101200xx", "20250310250000"})
    EXPECT_FALSE(hub::parse_local_time(bad)) << bad;
  EXPECT_TRUE(hub::parse_local_time("20250310"));
}

TEST(Registry, RendersTheTextFormat) {
  hub::Registry r;
  using T = hub::Registry::Type;
  r.describe("t_calls_total", T::Counter, "Calls.\nSecond line \\ here.");
  r.describe("t_seconds", T::Histogram, "Durations.", {0.5, 1});
  r.describe("t_empty", T::Gauge, "Never set: not rendered.");
  r.describe("t_info", T::Info, "Versions.");
  r.add("t_calls_total", {{"function", "EnviarDadosVenda"}, {"result", "success"}});
  r.add("t_calls_total", {{"function", "EnviarDadosVenda"}, {"result", "success"}}, 2);
  // No describe call names this one, so the rendered text below must not contain it.
  r.add("t_undeclared", {}, 1);
  // Buckets are cumulative: 0.25 and 0.5 fall under the 0.5 bound, so the bound 1 also shows 2,
  // and 3 is counted only under +Inf; the sum is 3.75.
  r.observe("t_seconds", {{"function", "F"}}, 0.25);
  r.observe("t_seconds", {{"function", "F"}}, 0.5);  // on a bound: that bucket
  r.observe("t_seconds", {{"function", "F"}}, 3);
  r.set("t_info", {{"version", "a\"b\\c\nd"}}, 1);
  // Families come out in the order of their describe calls, and Info is typed as a gauge because
  // the text format has no info type.
  EXPECT_EQ(r.render(),
            "# HELP t_calls_total Calls.\\nSecond line \\\\ here.\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{function=\"EnviarDadosVenda\",result=\"success\"} 3\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{function=\"F\",le=\"0.5\"} 2\n"
            "t_seconds_bucket{function=\"F\",le=\"1\"} 2\n"
            "t_seconds_bucket{function=\"F\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{function=\"F\"} 3.75\n"
            "t_seconds_count{function=\"F\"} 3\n"
            "# HELP t_info Versions.\n"
            "# TYPE t_info gauge\n"
            "t_info{version=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Registry, CountsFromManyThreads) {
  hub::Registry r;
  r.describe("t_total", hub::Registry::Type::Counter, "n");
  r.describe("t_h", hub::Registry::Type::Histogram, "h", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        r.add("t_total", {{"k", "v"}});
        r.observe("t_h", {}, 0.5);
        // Rendering while the other threads still write makes readers race with writers, not just
        // writers with each other.
        if (i % 1000 == 0) r.render();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.value("t_total", {{"k", "v"}}), 80000);
  EXPECT_NE(r.render().find("t_h_count 80000\n"), std::string::npos);
}

}  // namespace
