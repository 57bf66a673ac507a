// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's own logic: client networks, form bodies, till numbers, and the
// journal's session numbers and pending entries.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "api.h"
#include "journal.h"
#include "net.h"

namespace {

TEST(AllowList, MatchesByPrefix) {
  struct Case {
    const char* network;
    const char* client;
    bool inside;
  };
  const Case cases[] = {
      {"127.0.0.1/32", "127.0.0.1", true},   {"127.0.0.1/32", "127.0.0.2", false},
      {"192.168.1.0/24", "192.168.1.77", true}, {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/8", "10.255.0.1", true},     {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},         {"192.168.1.0/24", "::ffff:192.168.1.9", true},
      {"fd00::/8", "fd12::1", true},          {"fd00::/8", "fe80::1", false},
      {"192.168.1.5", "192.168.1.5", true},   {"192.168.1.5", "192.168.1.6", false},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto net = hub::parse_network(c.network, error);
    ASSERT_TRUE(net) << c.network << ": " << error;
    EXPECT_EQ(hub::allowed({*net}, c.client), c.inside) << c.network << " " << c.client;
  }
}

TEST(AllowList, RefusesMalformedNetworks) {
  for (const char* bad : {"192.168.1.0/33", "192.168.1.1/24", "300.1.1.1/8", "10.0.0.0/", "10.0.0.0/x",
                          "lan", "fd00::/129", ""}) {
    std::string error;
    EXPECT_FALSE(hub::parse_network(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ListenAddress, ParsesHostAndPort) {
  std::string error;
  auto a = hub::parse_listen("127.0.0.1:5000", error);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 5000);
  auto b = hub::parse_listen("[::1]:8080", error);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, 8080);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "localhost:5000", "::1:5000", "[::1]5000", ":5000"})
    EXPECT_FALSE(hub::parse_listen(bad, error)) << bad;
  EXPECT_TRUE(hub::is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(hub::is_loopback_host("::1"));
  EXPECT_FALSE(hub::is_loopback_host("0.0.0.0"));
  EXPECT_FALSE(hub::is_loopback_host("192.168.0.10"));
}

TEST(Form, DecodesFieldsAndRefusesBrokenEscapes) {
  std::string error;
  auto f = hub::parse_form("numero_caixa=7&dados_venda=%3CCFe%3Ea+b%7Cc%3C%2FCFe%3E&vazio=&so&numero_caixa=8", error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->at("numero_caixa"), "7");  // the first of a repeated field
  EXPECT_EQ(f->at("dados_venda"), "<CFe>a b|c</CFe>");
  EXPECT_EQ(f->at("vazio"), "");
  EXPECT_EQ(f->at("so"), "");
  auto utf8 = hub::parse_form("x=opera%C3%A7%C3%A3o", error);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->at("x"), "operação");
  for (const char* bad : {"x=%", "x=%4", "x=%zz", "%G0=1"}) EXPECT_FALSE(hub::parse_form(bad, error)) << bad;
}

TEST(Form, TillNumbers) {
  struct Case {
    const char* text;
    int till;  // -1: refused
  };
  for (Case c : {Case{"0", 0}, Case{"7", 7}, Case{"007", 7}, Case{"999", 999}, Case{"1000", -1}, Case{"-1", -1},
                 Case{"", -1}, Case{"1a", -1}, Case{" 1", -1}, Case{"0007", -1}}) {
    auto t = hub::parse_till(c.text);
    EXPECT_EQ(t ? *t : -1, c.till) << "'" << c.text << "'";
  }
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/hub-journal-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/j.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(JournalTest, EachTillWalksItsOwnRangeAndResumesAfterReopen) {
  std::map<int, std::vector<int>> seen;
  {
    hub::Journal j;
    std::string error;
    ASSERT_TRUE(j.open(path_, error)) << error;
    for (int i = 0; i < 1100; ++i) {  // past one full turn of each range
      for (int till : {0, 1, 999}) {
        int session = -1;
        ASSERT_GT(j.begin(till, "ConsultarSAT", session), 0);
        EXPECT_GE(session, till * 1000);
        EXPECT_LE(session, till * 1000 + 999);
        seen[till].push_back(session);
      }
    }
  }
  hub::Journal again;
  std::string error;
  ASSERT_TRUE(again.open(path_, error)) << error;
  for (int till : {0, 1, 999}) {
    int session = -1;
    ASSERT_GT(again.begin(till, "ConsultarSAT", session), 0);
    seen[till].push_back(session);
    const auto& s = seen[till];
    // No number comes back before the other 999 of its range were used.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      std::set<int> window(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(std::min(s.size(), i + 1000)));
      ASSERT_EQ(window.size(), std::min<std::size_t>(1000, s.size() - i)) << "till " << till << " at " << i;
    }
  }
}

TEST_F(JournalTest, PendingSalesStayUntilFinishedAndTheLastFiscalIsPerTill) {
  hub::Journal j;
  std::string error;
  ASSERT_TRUE(j.open(path_, error)) << error;
  int s1 = -1, s2 = -1, s3 = -1;
  auto a = j.begin(1, "EnviarDadosVenda", s1);
  auto b = j.begin(2, "EnviarDadosVenda", s2);
  j.begin(1, "ConsultarSAT", s3);  // not fiscal: never the last fiscal reply
  ASSERT_TRUE(j.finish(b, hub::State::Answered, "06000", "reply of till 2", "", 10));
  auto pending = j.pending_fiscal();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, a);
  EXPECT_EQ(pending[0].session, s1);
  j.close_interrupted();
  auto last1 = j.last_fiscal(1);
  ASSERT_TRUE(last1);
  EXPECT_EQ(last1->state, hub::State::Pending);
  ASSERT_TRUE(j.finish(a, hub::State::Resolved, "06000", "reply of till 1", "", 12));
  EXPECT_TRUE(j.pending_fiscal().empty());
  EXPECT_EQ(j.last_fiscal(1)->reply, "reply of till 1");
  EXPECT_EQ(j.last_fiscal(2)->reply, "reply of till 2");
  EXPECT_FALSE(j.last_fiscal(3));
  auto tills = j.tills();  // each till with its last call
  ASSERT_EQ(tills.size(), 2u);
  EXPECT_EQ(tills[0].till, 1);
  EXPECT_EQ(tills[0].function, "ConsultarSAT");
  EXPECT_EQ(tills[1].till, 2);
  EXPECT_EQ(tills[1].function, "EnviarDadosVenda");
  EXPECT_EQ(tills[1].code, "06000");
  EXPECT_EQ(j.by_session(s2)->till, 2);
  EXPECT_FALSE(j.by_session(s3));  // no reply text journalled for it
  EXPECT_EQ(j.prune(90), 0);
}

TEST_F(JournalTest, PruningRemovesOldEntriesButNeverAPendingSale) {
  int s = -1;
  int64_t old_answered, old_pending, recent;
  {
    hub::Journal j;
    std::string error;
    ASSERT_TRUE(j.open(path_, error)) << error;
    old_answered = j.begin(1, "EnviarDadosVenda", s);
    j.finish(old_answered, hub::State::Answered, "06000", "old", "", 5);
    old_pending = j.begin(1, "EnviarDadosVenda", s);
    recent = j.begin(2, "ConsultarSAT", s);
    j.finish(recent, hub::State::Answered, "08000", "", "", 5);
  }
  // Age two entries by 91 days behind the journal's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  std::string sql = "UPDATE journal SET time_ms = time_ms - 91 * 86400000 WHERE id IN (" +
                    std::to_string(old_answered) + ", " + std::to_string(old_pending) + ")";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  hub::Journal j;
  std::string error;
  ASSERT_TRUE(j.open(path_, error)) << error;
  EXPECT_EQ(j.prune(92), 0);
  EXPECT_EQ(j.prune(90), 1);
  std::set<int64_t> left;
  for (const auto& e : j.recent(10)) left.insert(e.id);
  EXPECT_EQ(left, (std::set<int64_t>{old_pending, recent}));
}

}  // namespace
