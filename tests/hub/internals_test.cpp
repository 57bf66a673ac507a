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
#include "http.h"
#include "journal.h"
#include "net.h"
#include "support/scratch.h"

namespace {

// Each network is parsed on its own and asked as a list of one entry, so a wrong answer points to
// a single row.
TEST(AllowList, MatchesByPrefix) {
  struct Case {
    const char* network;
    const char* client;
    bool inside;
  };
  // The /12 rows put the prefix's end inside a byte: 172.16 to 172.31 share the upper four bits of
  // the second byte (0001), while 32 is 0010 0000 and falls outside. An IPv4-mapped client matches
  // an IPv4 network, a network without a slash means that one address, and client text that is no
  // address is refused rather than matched.
  const Case cases[] = {
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"192.168.1.0/24", "::ffff:192.168.1.9", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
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
  for (const char* bad :
       {"192.168.1.0/33", "192.168.1.1/24", "300.1.1.1/8", "10.0.0.0/", "10.0.0.0/x", "lan", "fd00::/129", ""}) {
    // A fresh string for each row, so that the message of one refusal cannot pass for the next
    // one's.
    std::string error;
    EXPECT_FALSE(hub::parse_network(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(AllowList, ConnectionsAreCountedPerIpv4AddressAndPerIpv6Slash64) {
  using hub::connection_key;
  // Addresses of one /64 are one client; the next /64 is another.
  EXPECT_EQ(connection_key("2001:db8:1:2::1"), connection_key("2001:db8:1:2:ffff:ffff:ffff:fffe"));
  // The first four groups make up the 64 bits of the key. Here the fourth goes from 2 to 3,
  // whereas the pair before differs only in the last four.
  EXPECT_NE(connection_key("2001:db8:1:2::1"), connection_key("2001:db8:1:3::1"));
  // IPv4 (and IPv4-mapped) addresses are each their own.
  EXPECT_NE(connection_key("10.0.0.1"), connection_key("10.0.0.2"));
  EXPECT_EQ(connection_key("10.0.0.1"), connection_key("::ffff:10.0.0.1"));
  EXPECT_NE(connection_key("::1"), connection_key("10.0.0.1"));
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
  // In order: no port, a port above 65535, a name where a numeric address is needed, IPv6 without
  // the brackets that separate it from the port, no colon after the bracket, and no host.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "localhost:5000", "::1:5000", "[::1]5000", ":5000"})
    EXPECT_FALSE(hub::parse_listen(bad, error)) << bad;
  EXPECT_TRUE(hub::is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(hub::is_loopback_host("::1"));
  EXPECT_FALSE(hub::is_loopback_host("0.0.0.0"));
  EXPECT_FALSE(hub::is_loopback_host("192.168.0.10"));
}

TEST(Form, DecodesFieldsAndRefusesBrokenEscapes) {
  std::string error;
  // The body covers the decoding rules at once: a plus becomes a space, %7C becomes a bar, and a
  // name with nothing after it, with or without the equals sign, gives a field with an empty
  // value.
  auto f = hub::parse_form("numero_caixa=7&dados_venda=%3CCFe%3Ea+b%7Cc%3C%2FCFe%3E&vazio=&so&numero_caixa=8", error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->at("numero_caixa"), "7");  // the first of a repeated field
  EXPECT_EQ(f->at("dados_venda"), "<CFe>a b|c</CFe>");
  EXPECT_EQ(f->at("vazio"), "");
  EXPECT_EQ(f->at("so"), "");
  auto utf8 = hub::parse_form("x=opera%C3%A7%C3%A3o", error);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->at("x"), "operação");
  // An escape needs two hexadecimal digits, in a field's name as well as in its value; one broken
  // escape refuses the whole form.
  for (const char* bad : {"x=%", "x=%4", "x=%zz", "%G0=1"}) EXPECT_FALSE(hub::parse_form(bad, error)) << bad;
}

TEST(Form, TillNumbers) {
  struct Case {
    const char* text;
    int till;  // -1: refused
  };
  // One to three digits and nothing else. Leading zeros are accepted within that length, so 007 is
  // till 7 but 0007 is refused, although its value would be in range.
  for (Case c : {Case{"0", 0}, Case{"7", 7}, Case{"007", 7}, Case{"999", 999}, Case{"1000", -1}, Case{"-1", -1},
                 Case{"", -1}, Case{"1a", -1}, Case{" 1", -1}, Case{"0007", -1}}) {
    auto t = hub::parse_till(c.text);
    EXPECT_EQ(t ? *t : -1, c.till) << "'" << c.text << "'";
  }
}

class JournalTest : public ::testing::Test {
 protected:
  // Declared before path_, which is built from it: members are initialised in the order of
  // declaration.
  testsupport::ScratchDir scratch_{false};
  const std::string path_ = scratch_.file("j.db");
};

TEST_F(JournalTest, EachTillWalksItsOwnRangeAndResumesAfterReopen) {
  std::map<int, std::vector<int>> seen;
  {
    // The inner scope destroys this journal before the file is opened again, so the second one can
    // continue only from what was stored.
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
    // The first number after the reopening joins the same sequence, 1101 in all, so the check
    // below would also catch a walk that restarted.
    seen[till].push_back(session);
    const auto& s = seen[till];
    // No number comes back before the other 999 of its range were used.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      // A window of up to 1000 consecutive numbers, shortened near the end of the sequence. With
      // 1101 numbers, the windows starting at 0 to 101 are full and the one at 102 has 999; a
      // repeat inside a window makes the set smaller than the window.
      std::set<int> window(s.begin() + static_cast<long>(i),
                           s.begin() + static_cast<long>(std::min(s.size(), i + 1000)));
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
  // Till 1's sale has no reply yet and must come through this call still Pending, so that it can
  // be resolved afterwards.
  j.close_interrupted();
  auto last1 = j.last_fiscal(1);
  ASSERT_TRUE(last1);
  EXPECT_EQ(last1->state, hub::State::Pending);
  ASSERT_TRUE(j.finish(a, hub::State::Resolved, "06000", "reply of till 1", "", 12));
  EXPECT_TRUE(j.pending_fiscal().empty());
  // Till 1's ConsultarSAT began after its sale, yet the sale remains its last fiscal entry; the
  // list of tills below does show the later call.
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
  // The age goes straight into the stored time: 91 days of 86400000 ms. The journal above is
  // already closed, so this connection has the file to itself.
  std::string sql = "UPDATE journal SET time_ms = time_ms - 91 * 86400000 WHERE id IN (" +
                    std::to_string(old_answered) + ", " + std::to_string(old_pending) + ")";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  hub::Journal j;
  std::string error;
  ASSERT_TRUE(j.open(path_, error)) << error;
  EXPECT_EQ(j.prune(92), 0);
  // Both aged entries are older than 90 days, but only the answered one goes. The limit of 92 days
  // just before removed neither.
  EXPECT_EQ(j.prune(90), 1);
  std::set<int64_t> left;
  for (const auto& e : j.recent(10)) left.insert(e.id);
  EXPECT_EQ(left, (std::set<int64_t>{old_pending, recent}));
}

TEST_F(JournalTest, RangesAreAsWideAsTheConfiguredTillsAllow) {
  hub::Journal j;
  std::string error;
  ASSERT_TRUE(j.open(path_, error)) << error;
  // The million session numbers of six digits are shared by 40 tills, 25000 each. Till 39 ends at
  // 999999, and a till 40 would start at 1000000, which no longer fits.
  j.set_last_till(39);  // tills 0 to 39: 40 ranges
  EXPECT_EQ(j.range_width(), 25000);
  for (int till : {0, 1, 39}) {
    int session = -1;
    ASSERT_GT(j.begin(till, "EnviarDadosVenda", session), 0);
    EXPECT_GE(session, till * 25000);
    EXPECT_LT(session, (till + 1) * 25000);
  }
  int session = -1;
  EXPECT_EQ(j.begin(40, "ConsultarSAT", session), -1) << "a till past the last has no range";
}

// A small range, so that a test can walk it whole: till 999 of 1000 owns
// 999000 to 999999.
class WrapTest : public JournalTest {
 protected:
  // No last till is set, so the ranges keep their default width of 1000.
  void SetUp() override {
    JournalTest::SetUp();
    std::string error;
    ASSERT_TRUE(j_.open(path_, error)) << error;
  }
  // Begins an entry for till 999 and returns its session number, with the entry's id on request.
  // It leaves the entry pending; a test that wants it settled calls finish itself.
  int take(const char* function, int64_t* id = nullptr) {
    int session = -1;
    int64_t got = j_.begin(999, function, session);
    EXPECT_GT(got, 0);
    if (id) *id = got;
    return session;
  }
  hub::Journal j_;
};

TEST_F(WrapTest, NumbersOfPendingAndJournalledSalesAreNotHandedOutAgain) {
  // One sale pending, one issued, one sent nowhere (not received).
  int64_t pending_id, issued_id, lost_id;
  int pending = take("EnviarDadosVenda", &pending_id);
  int issued = take("EnviarDadosVenda", &issued_id);
  int lost = take("CancelarUltimaVenda", &lost_id);
  // The reply carries CFe1 as its ninth field, where the key lookup at the end of the test finds
  // it.
  ASSERT_TRUE(j_.finish(issued_id, hub::State::Answered, "06000", "x|06000|||||doc|20260101120000|CFe1||", "", 1));
  ASSERT_TRUE(j_.finish(lost_id, hub::State::NotReceived, "", "", "erro", 1));
  // Two full turns of other calls and sales: the pending number never comes
  // back; sales skip every number a sale still in the journal holds.
  std::set<int> sales{pending, issued, lost};
  for (int i = 0; i < 2000; ++i) {
    int n = take("ConsultarSAT");
    EXPECT_NE(n, pending) << "a call took the number of a pending sale";
    // One sale for every ten calls. Each joins the set, so later sales are checked against it too.
    if (i % 10 == 0 && sales.size() < 1000) {
      int s = take("EnviarDadosVenda");
      EXPECT_FALSE(sales.count(s)) << "sale " << s << " reused a journalled sale's number";
      sales.insert(s);
    }
  }
  // The three sales at the start and one for each tenth of the 2000 rounds: 3 + 200.
  EXPECT_EQ(sales.size(), 203u);
  EXPECT_EQ(j_.entry_with_key("CFe1", pending_id), issued_id);
  // The second argument is an entry to leave out of the search: without the issued sale, no other
  // entry has the key.
  EXPECT_FALSE(j_.entry_with_key("CFe1", issued_id));
}

TEST_F(WrapTest, AFullRangeReusesTheOldestSaleNeverAPendingOne) {
  std::vector<int64_t> ids;
  std::vector<int> numbers;
  for (int i = 0; i < 1000; ++i) {
    int64_t id;
    numbers.push_back(take("EnviarDadosVenda", &id));
    ids.push_back(id);
  }
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), 1000u);
  // All pending: no number is free, and none is taken.
  int session = -1;
  EXPECT_EQ(j_.begin(999, "EnviarDadosVenda", session), -1);
  // Settle all but the first two: the third is then the oldest free one.
  for (std::size_t i = 2; i < ids.size(); ++i) ASSERT_TRUE(j_.finish(ids[i], hub::State::Answered, "06000", "", "", 1));
  // The first two sales are still pending, so their numbers stay held although they are older.
  // Reusing the third number makes it pending again, and the next sale gets the fourth.
  EXPECT_EQ(take("EnviarDadosVenda"), numbers[2]);
  EXPECT_EQ(take("EnviarDadosVenda"), numbers[3]);
}

TEST(Keys, OnlyIssuedDocumentsHaveOne) {
  // The key is the ninth field, taken here from replies with codes 06000 and 07000. A rejection, a
  // status reply and the library's own error text give an empty key.
  EXPECT_EQ(hub::key_of("000123|06000|0000|Emitido com sucesso|||ZG9j|20260101120000|CFe3526|1.00||sig"), "CFe3526");
  EXPECT_EQ(hub::key_of("000123|07000|0000|Cancelado|||ZG9j|20260101120000|CFe3527|1.00||sig"), "CFe3527");
  EXPECT_EQ(hub::key_of("000123|06001|1999|Rejeitado||"), "");
  EXPECT_EQ(hub::key_of("000123|08000|SAT em operação||"), "");
  EXPECT_EQ(hub::key_of("Timeout durante a comunicação com o SAT."), "");
}

TEST(Secrets, ComparedWhole) {
  struct Case {
    const char* presented;
    const char* expected;
    bool same;
  } cases[] = {
      {"token-do-administrador", "token-do-administrador", true},
      {"token-do-administrado", "token-do-administrador", false},    // a prefix
      {"token-do-administradorX", "token-do-administrador", false},  // longer
      {"", "token-do-administrador", false},
      {"", "", false},  // no token configured opens nothing
      {"Token-do-administrador", "token-do-administrador", false},
  };
  // The prefix row would pass a comparison that stopped at the end of the presented text, and the
  // longer row one that stopped at the end of the expected text.
  for (const Case& c : cases) EXPECT_EQ(hub::same_secret(c.presented, c.expected), c.same) << c.presented;
}

TEST(Utf8, RefusesWhatIsNotText) {
  // The accepted text has characters of two, three and four bytes. Among the refused, C0 AF would
  // decode to 2F, which fits in one byte, ED A0 80 to U+D800 and F4 90 80 80 to U+110000.
  EXPECT_TRUE(hub::valid_utf8("operação €𝄞 plain"));
  for (const char* bad : {"\xe7\xe3o",         // Latin-1 "ção"
                          "\xc0\xaf",          // overlong '/'
                          "\xed\xa0\x80",      // a surrogate
                          "\xf4\x90\x80\x80",  // past U+10FFFF
                          "abc\xe2\x82"})      // cut short
    EXPECT_FALSE(hub::valid_utf8(bad)) << bad;
}

}  // namespace
