// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding the device's port in /dev/serial/by-id, on a private /dev whose
// devices are pseudo-terminals.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "serial_linux/serial.h"
#include "support/fake_dev.h"

using testsupport::FakeDevTree;

// Allocation in this executable fails on demand, to show that discovery
// turns it into "no device" rather than an exception into the caller.
namespace {
std::atomic<bool> fail_allocations{false};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // The replacement serves the whole executable, the test framework included, so while the flag is
  // up each plain allocation throws, not just those made by discovery.
  if (fail_allocations.load()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // give a non-null pointer even for zero bytes. Asking for one byte keeps the two apart.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced along with the plain one, so that memory from the malloc above goes
// back through free whichever form a delete expression picks.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// What one search gave. On failure the name is empty only if the caller's area came back
// untouched, so a test expecting -1 and "" checks both at once.
struct Found {
  int result;
  std::string name;
};

Found find() {
  char area[satlink::serial::kFoundNameSize];
  // The filler makes a write by a failed search visible, and leaves no accidental terminator
  // behind a name that was stored without one.
  std::memset(area, '#', sizeof area);
  const int r = find_serial(area);
  // The whole area is compared, not just its start. A changed byte yields the name "area changed",
  // which matches no expected name and so fails the test.
  if (r != 0) return {r, std::string(area, sizeof area) == std::string(sizeof area, '#') ? "" : "area changed"};
  // strnlen stops at the end of the area, so a missing terminator gives an overlong name and a
  // failed comparison instead of a read past the array.
  return {r, std::string(area, strnlen(area, sizeof area))};
}

// The maker is a parameter because the two calls treat it differently: listing requires the maker
// word in the link name, finding does not.
std::string link(const std::string& serial, const std::string& maker = "Tervo") {
  return FakeDevTree::link_name(serial, maker);
}

// One link in /dev/serial/by-id: a device (a pty as /dev/ttyACM<acm>) when
// acm >= 0, else a bare link to `target`.
struct Entry {
  Entry(std::string n, int a, std::string t = "") : name(std::move(n)), acm(a), target(std::move(t)) {}
  std::string name;
  int acm;
  std::string target;
};

// ASSERT_* returns from this function only, so after a failed entry the caller carries on with a
// partly built tree; the failure is still recorded. Entries are created in the order given, which
// need not be the order their names sort in.
void build(FakeDevTree& tree, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.acm >= 0) {
      ASSERT_GE(tree.add_device(e.acm, e.name), 0) << tree.error();
    } else {
      ASSERT_TRUE(tree.add_link(e.name, e.target)) << tree.error();
    }
  }
}

struct Case {
  const char* label;
  std::vector<Entry> entries;
  int find_result;
  const char* found;
  const char* listed;
};

// Each case gets a tree of its own, so no link carries over to the next. A failed ASSERT_TRUE here
// ends this case alone and the caller's loop goes on.
void check(const Case& c) {
  SCOPED_TRACE(c.label);
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  build(tree, c.entries);
  const Found f = find();
  EXPECT_EQ(f.result, c.find_result);
  EXPECT_EQ(f.name, c.found);
  EXPECT_STREQ(list_serial(), c.listed);
}

TEST(Discovery, FindsAndListsTheDevicesPorts) {
  NEED_FAKE_DEV();
  // Link order is byte order, where capitals come before small letters. In the letter-case row the
  // link with the all-lower-case maker therefore sorts last, and ttyACM2 is found although serial
  // 3 sits on ttyACM5.
  const Case cases[] = {
      {"one device on ttyACM12", {{link("0001"), 12}}, 0, "ttyACM12", "ttyACM12"},
      {"two devices: the link name that sorts last is found, both listed in link order",
       {{link("A001"), 3}, {link("B002"), 1}},
       0,
       "ttyACM1",
       "ttyACM3;ttyACM1"},
      {"the model word without the maker word: found, not listed", {{link("0003", "Acme"), 4}}, 0, "ttyACM4", ""},
      {"the maker word in any letter case",
       {{link("1", "TERVO"), 0}, {link("2", "tervo"), 2}, {link("3", "Acme"), 5}},
       0,
       "ttyACM2",
       "ttyACM0;ttyACM2"},
      {"other serial devices are left out",
       {{"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", -1, "../../ttyUSB0"},
        {link("0001"), 7},
        {"usb-Zeta_modem_99-if00", 9}},
       0,
       "ttyACM7",
       "ttyACM7"},
      {"no device", {}, -1, "", ""},
      {"hidden links are not listed", {{"." + link("0001"), 3}}, -1, "", ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(Discovery, NoMemoryMeansNoDevice) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  ASSERT_GE(tree.add_device(0, link("0001")), 0) << tree.error();
  char area[satlink::serial::kFoundNameSize] = {};
  // Between raising and lowering the flag only the two calls run. Their results are kept as an int
  // and a bare pointer and checked afterwards, since a std::string or a failing assertion could
  // allocate here and throw out of the test.
  fail_allocations = true;
  const int found = find_serial(area);
  const char* listed = list_serial();
  fail_allocations = false;
  EXPECT_EQ(found, -1);
  EXPECT_STREQ(listed, "");
  // The same search succeeds once memory is back, so the failed one left nothing behind that
  // blocks later calls.
  ASSERT_EQ(find_serial(area), 0);
  EXPECT_STREQ(area, "ttyACM0");
}

TEST(Discovery, NoByIdDirectory) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter(/*with_by_id=*/false)) << tree.error();
  // /dev/null being there while /dev/serial is not shows that the private /dev is in place, so the
  // -1 below comes from the missing directory and not from a broken tree.
  ASSERT_NE(access("/dev/null", F_OK), -1);
  ASSERT_EQ(access("/dev/serial", F_OK), -1);
  const Found f = find();
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.name, "") << "nothing stored";
  EXPECT_STREQ(list_serial(), "");
}

TEST(Discovery, TheFoundPortOpensAndCarriesBytes) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  const int master = tree.add_device(12, link("0001"));
  ASSERT_GE(master, 0) << tree.error();
  const Found f = find();
  ASSERT_EQ(f.result, 0);
  const int fd = open_serial(f.name.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(master, "ping", 4), 4);
  // Only four bytes are asked for and no terminator is sent; the zeroed rest of the buffer ends
  // the text for the comparison.
  char got[8] = {};
  int wait_s = 2;
  EXPECT_EQ(read_serial_block(got, fd, 4, &wait_s), 4);
  EXPECT_STREQ(got, "ping");
  EXPECT_EQ(write_serial_block("pong", fd, 4), 4);
  char back[8] = {};
  EXPECT_EQ(read(master, back, sizeof back), 4);
  EXPECT_STREQ(back, "pong");
  close(fd);
}

// The simulator opens its pseudo-terminal on its own, before or after the
// tree is entered; either kind can stand behind a ttyACM name.
TEST(Discovery, PortsOpenedElsewhereCanBeAttached) {
  NEED_FAKE_DEV();
  int before_master = -1, before_slave = -1;
  char before_path[64];
  ASSERT_EQ(openpty(&before_master, &before_slave, before_path, nullptr, nullptr), 0);
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  int inside_master = -1, inside_slave = -1;
  char inside_path[64];
  ASSERT_EQ(openpty(&inside_master, &inside_slave, inside_path, nullptr, nullptr), 0) << "ptmx in the tree";
  ASSERT_TRUE(tree.add_port(0, link("0001"), before_path)) << tree.error();
  ASSERT_TRUE(tree.add_port(1, link("0002"), inside_path)) << tree.error();
  EXPECT_STREQ(list_serial(), "ttyACM0;ttyACM1");
  EXPECT_EQ(tree.slave_path(1), inside_path);

  const std::pair<int, const char*> ports[] = {{before_master, "ttyACM0"}, {inside_master, "ttyACM1"}};
  // Bytes go in at one master and are read through the name meant for it. If the two names were
  // swapped, the read would wait on the other terminal and get nothing.
  for (const auto& [master, name] : ports) {
    SCOPED_TRACE(name);
    const int fd = open_serial(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(master, "hi", 2), 2);
    char got[4] = {};
    int wait_s = 2;
    EXPECT_EQ(read_serial_block(got, fd, 2, &wait_s), 2);
    EXPECT_STREQ(got, "hi");
    close(fd);
  }
  for (int fd : {before_master, before_slave, inside_master, inside_slave}) close(fd);
}

TEST(Discovery, EveryListingIsRebuilt) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  ASSERT_GE(tree.add_device(0, link("0001")), 0) << tree.error();
  ASSERT_GE(tree.add_device(1, link("0002")), 0) << tree.error();
  // The address is kept, not a copy of the text, because the end of the test compares it with a
  // later one and reads the newest list through it.
  const char* first = list_serial();
  EXPECT_STREQ(first, "ttyACM0;ttyACM1");
  EXPECT_STREQ(list_serial(), "ttyACM0;ttyACM1") << "the same devices give the same list";
  ASSERT_TRUE(tree.remove_device(1)) << tree.error();
  EXPECT_STREQ(list_serial(), "ttyACM0");
  ASSERT_TRUE(tree.remove_device(0)) << tree.error();
  const char* last = list_serial();
  EXPECT_STREQ(last, "");
  EXPECT_EQ(first, last) << "one list area, rebuilt by every call";
  EXPECT_STREQ(first, "") << "an address returned earlier shows the newest list";
  EXPECT_EQ(find().result, -1);
}

TEST(Discovery, TheListIsBoundedToWholeNames) {
  NEED_FAKE_DEV();
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  // Links to long terminal names: 120 of "ttyACM" + digits, 11 bytes a line
  // with its line feed, more than the 1024 bytes that are looked at.
  std::string expected;
  // Counts the bytes as lines, each name with its line feed. Names are 10 bytes, so 93 lines make
  // 1023 and a 94th would pass 1024. The expected list thus ends at ttyACM0092 and, with 92
  // separators, is 1022 bytes long.
  std::size_t printed = 0;
  for (int i = 0; i < 120; ++i) {
    char serial[16], port[24];
    // Padding to four digits makes the links sort in the order they are created, so the expected
    // list can be built in the same loop.
    std::snprintf(serial, sizeof serial, "%04d", i);
    std::snprintf(port, sizeof port, "ttyACM%04d", i);
    ASSERT_TRUE(tree.add_link(link(serial), std::string("../../") + port)) << tree.error();
    if (printed + std::strlen(port) + 1 <= satlink::serial::kDiscoveryOutput) {
      printed += std::strlen(port) + 1;
      expected += std::string(expected.empty() ? "" : ";") + port;
    }
  }
  const std::string listed = list_serial();
  EXPECT_EQ(listed, expected);
  EXPECT_LT(listed.size(), satlink::serial::kPortListSize);
  EXPECT_NE(listed.back(), ';');
  // The bound applies to the list alone: the search still reaches the last of the 120 links, far
  // behind the last one listed.
  EXPECT_EQ(find().name, "ttyACM0119");
}

// The shell listing the device link once ran, in a clean C-locale
// environment, and its output read the same way: the library must give
// the same answers for every link the system creates.
std::string shell(const char* command) {
  // popen starts a shell of its own, which then runs this inner one, so a command passes through
  // two rounds of quoting. PATH must be given because env -i empties the environment, and LC_ALL=C
  // makes ls sort by byte value.
  const std::string line = std::string("env -i PATH=/usr/bin:/bin LC_ALL=C sh -c \"") + command + "\"";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return "(popen failed)";
  char out[1024] = {};
  const std::size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  return std::string(out, n);
}

Found shell_find() {
  const std::string out =
      shell("ls -l /dev/serial/by-id > /dev/null 2>&1 && ls -l /dev/serial/by-id | grep orvak-lume | tail -1");
  // The first "ttyACM" in the line is taken, and ls prints the link's name before its target. A
  // name containing that text would mislead this search, so such links are tested apart from the
  // comparison with the shell.
  const std::size_t at = out.find("ttyACM");
  if (out.find("orvak-lume") == std::string::npos || at == std::string::npos) return {-1, ""};
  // Digits are optional: a target of "../../ttyACM" gives result 0 and the name "ttyACM", as the
  // last of the compared trees needs.
  std::size_t end = at + 6;
  while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
  return {0, out.substr(at, end - at)};
}

std::string shell_list() {
  // Four backslashes in the literal are two in the command line; the outer shell's double quotes
  // make them one, and the inner single quotes pass that on, so sed sees \( and \1. Its leading .*
  // is greedy and keeps the text from the last "tty" on.
  const std::string out = shell(
      "ls -l /dev/serial/by-id > /dev/null 2>&1 && ls -l /dev/serial/by-id | grep orvak-lume | grep -i tervo | "
      "sed 's/^.*\\\\(tty.*\\\\)$/\\\\1/'");
  std::string list;
  std::size_t start = 0;
  // Every line becomes a name and a semicolon, and the final semicolon is dropped after the loop:
  // "ttyACM3", "ttyACM2" on two lines gives "ttyACM3;ttyACM2".
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    list += out.substr(start, nl - start) + ";";
  }
  if (!list.empty()) list.pop_back();
  return list;
}

TEST(Discovery, AnswersAsTheShellListingDoes) {
  NEED_FAKE_DEV();
  const std::vector<std::vector<Entry>> trees = {
      {},
      {{link("0001"), 0}},
      {{link("0001"), 12}},
      {{link("B"), 2}, {link("A"), 3}, {link("C", "ACME"), 4}},
      {{link("1", "tErVo"), 10}, {link("2", "Other"), 11}, {"usb-FTDI_FT232R-if00-port0", -1, "../../ttyUSB0"}},
      {{"usb-Tervo_orvak-lume_X-if00", -1, "../../ttyUSB3"}, {link("Y"), 5}},
      {{"usb-Tervo_orvak-lume_Z-if00", -1, "../../ttyACM"}},
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE("tree " + std::to_string(i));
    FakeDevTree tree;
    ASSERT_TRUE(tree.enter()) << tree.error();
    build(tree, trees[i]);
    // Both answers are taken from the same tree, and the shell's serves as the expected value, so
    // a tree added above needs no written result.
    const Found mine = find();
    const Found theirs = shell_find();
    EXPECT_EQ(mine.result, theirs.result);
    EXPECT_EQ(mine.name, theirs.name);
    EXPECT_EQ(std::string(list_serial()), shell_list());
  }
}

// Where the shell listing could be led astray, the port is still the link's
// own target and nothing outside the directory changes the answer.
TEST(Discovery, OnlyTheLinksThemselvesDecide) {
  NEED_FAKE_DEV();
  // 36 characters in all. Both strings are named variables because the last case keeps a pointer
  // into this one, which must stay valid until the loop has run.
  const std::string too_long_port = "ttyACM" + std::string(30, '7');
  const std::string too_long_target = "../../" + too_long_port;
  // The forged link sorts after the real one and holds the model word, yet its target is no
  // terminal. It has to be passed over without ending the search, which then settles on ttyACM0.
  const Case cases[] = {
      {"a link name holding another port's name", {{"usb-Tervo_orvak-lume_ttyACM9-if00", 2}}, 0, "ttyACM2", "ttyACM2"},
      {"a forged link whose name holds a line feed",
       {{link("0001"), 0}, {"zz\nlrwx orvak-lume tervo ttyACM7", -1, "../../null"}},
       0,
       "ttyACM0",
       "ttyACM0"},
      {"a link to something that is no terminal", {{link("0001"), -1, "../../hidraw0"}}, -1, "", ""},
      {"a port name longer than the area it goes to: listed, never stored",
       {{link("0001"), -1, too_long_target}},
       -1,
       "",
       too_long_port.c_str()},
  };
  for (const auto& c : cases) check(c);

  // The caller's environment plays no part.
  FakeDevTree tree;
  ASSERT_TRUE(tree.enter()) << tree.error();
  ASSERT_GE(tree.add_device(3, link("0001")), 0) << tree.error();
  const char* const names[] = {"PATH", "TIME_STYLE", "LC_ALL"};
  // Each value would upset a search that ran ls: no tools on the PATH, a "ttyACM9" in the date
  // column ahead of the link's name, and another sort order.
  const char* const values[] = {"/nonexistent", "+ttyACM9", "pt_BR.UTF-8"};
  std::vector<std::pair<std::string, const char*>> saved;
  for (int i = 0; i < 3; ++i) {
    const char* old = std::getenv(names[i]);
    // The text is copied because setenv may invalidate the pointer getenv gave. The pointer is
    // kept only to tell a variable that was unset from one that was empty.
    saved.emplace_back(old ? old : "", old);
    setenv(names[i], values[i], 1);
  }
  // EXPECT and not ASSERT: returning here would skip the loop below and leave the altered
  // environment to the tests that follow.
  EXPECT_EQ(find().name, "ttyACM3");
  EXPECT_STREQ(list_serial(), "ttyACM3");
  for (int i = 0; i < 3; ++i) {
    if (saved[i].second != nullptr) {
      setenv(names[i], saved[i].first.c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
