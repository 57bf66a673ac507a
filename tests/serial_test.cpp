// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The serial line on pseudo-terminals: line settings, timed block reads,
// paced block writes, drains, closing, and the waits under signals, on high
// descriptors and on a line that hung up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_linux/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts whole milliseconds and drops the fraction, so 1.9 ms gives 1. A result of 1000 therefore
// means that the full second has passed, which lets the lower bounds in the tests be taken
// literally.
long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Byte i is (i * 31 + 7) mod 256, so the sequence starts 7, 38, 69. As 31 is odd, every byte value
// occurs once in 256 bytes, control characters included, and a cooked line would alter some of
// them. The sequence repeats after 256 bytes, so the loss of an exact multiple of that shows in
// the length alone. A shorter pattern is a prefix of a longer one.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

// A pseudo-terminal standing in for the device: the test plays the device
// on the master, the code under test opens the slave by its "pts/N" name.
struct Pty {
  // -1 means there is nothing to close; hang_up() goes back to it.
  int master = -1;
  int slave = -1;  // kept open so the line settings can be read back
  std::string name;

  Pty() {
    char path[64];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return;
    // Skips the five characters of "/dev/", so "/dev/pts/3" becomes "pts/3", the form
    // open_serial() takes.
    name = path + std::strlen("/dev/");
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // Closing the master is what makes the kernel hang up the slave side. The member is reset so
  // that the destructor does not close the same number again, which may by then belong to another
  // file.
  void hang_up() {
    close(master);
    master = -1;
  }
  void send(const std::string& bytes) const {
    // A failed ASSERT returns from this function and not from the calling test. It also needs a
    // function that returns void, so send() cannot hand back a result.
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Let the bytes reach the slave's input queue before the code looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the device received, until `n` bytes or `limit_ms` of silence.
  std::string receive(std::size_t n, int limit_ms = 500) const {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{master, POLLIN, 0};
      // The limit starts again with each poll, so it bounds one silence and not the whole call. An
      // error ends the loop as a timeout does, and that includes a poll interrupted by a signal.
      if (poll(&p, 1, limit_ms) <= 0) break;
      // Reads up to a full buffer whatever is still missing, so the result can be longer than `n`
      // when the device was sent more.
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
};

// A port opened by the code under test, closed at the end of the test.
struct Port {
  int fd;
  // A constructor cannot report a failed open through an ASSERT, so each test checks `fd` itself
  // before using the port.
  explicit Port(const std::string& name) : fd(open_serial(name.c_str())) {}
  ~Port() {
    if (fd >= 0) close(fd);
  }
};

// Gives the string room for `count` bytes before the read and cuts it to what arrived afterwards,
// so a result of zero or less leaves it empty. The return value is passed on unchanged, and
// `wait_s` goes straight through for the callee to read or set.
int read_block(int fd, std::string* out, unsigned count, int* wait_s) {
  out->assign(count, '\0');
  const int n = read_serial_block(out->data(), fd, count, wait_s);
  out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

// ---- Opening ---------------------------------------------------------------

TEST(OpenSerial, ConfiguresTheLineWhateverItWasBefore) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  // Start from a cooked line that differs in every setting that matters.
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // CSIZE is a field of two bits and CS8 sets both, so it must be cleared first: or-ing CS7 into a
  // line already at CS8 would leave it at CS8.
  before.c_cflag = (before.c_cflag & ~(CSIZE | CRTSCTS | CLOCAL)) | CS7 | PARENB | CSTOPB;
  before.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP | BRKINT;
  before.c_oflag |= OPOST;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  before.c_cc[VMIN] = 1;
  before.c_cc[VTIME] = 5;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  // The settings belong to the terminal and not to a descriptor. What is set here through the
  // slave is what open_serial() finds, and what it changes can be read back through the same
  // slave.
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);

  struct Row {
    const char* what;
    // Flags, speeds and control characters are all widened to one type so that a single loop can
    // compare them. Each flag is masked first, so bits outside the mask do not affect the result.
    unsigned long got;
    unsigned long want;
  } rows[] = {
      {"input speed", cfgetispeed(&t), B115200},
      {"output speed", cfgetospeed(&t), B115200},
      {"CSIZE", t.c_cflag & CSIZE, CS8},
      {"PARENB", t.c_cflag & PARENB, 0},
      {"CSTOPB", t.c_cflag & CSTOPB, 0},
      {"CRTSCTS", t.c_cflag & CRTSCTS, CRTSCTS},
      {"CLOCAL", t.c_cflag & CLOCAL, CLOCAL},
      {"CREAD", t.c_cflag & CREAD, CREAD},
      {"IXON IXOFF IXANY", t.c_iflag & (IXON | IXOFF | IXANY), 0},
      {"raw input", t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0},
      {"OPOST", t.c_oflag & OPOST, 0},
      {"ICANON", t.c_lflag & ICANON, 0},
      {"ECHO ECHONL ISIG IEXTEN", t.c_lflag & (ECHO | ECHONL | ISIG | IEXTEN), 0},
      {"VMIN", t.c_cc[VMIN], 0},
      {"VTIME", t.c_cc[VTIME], 0},
  };
  // EXPECT lets the loop go on, so one run names every setting that is wrong.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

  int exclusive = 0;
  ASSERT_EQ(ioctl(port.fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0) << "exclusive mode";
  const int flags = fcntl(port.fd, F_GETFL);
  // The access mode is a small number and not a set of flags, so it has to be cut out with
  // O_ACCMODE before it is compared.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(flags & (O_NONBLOCK | O_APPEND | O_ASYNC), 0) << "a blocking descriptor";
}

TEST(OpenSerial, RefusesWhatIsNotANameUnderDev) {
  // "./" components pad a name that still names /dev/ptmx, a terminal.
  std::string longest;
  while (longest.size() + 2 + std::strlen("ptmx") <= satlink::serial::kMaxNameLength) longest += "./";
  longest += "ptmx";
  ASSERT_EQ(longest.size(), 58u);
  const std::string one_more = longest.substr(0, 2) + "/" + longest.substr(2);  // ".//./...": 59

  struct Case {
    const char* label;
    const char* name;
    bool opens;
  } cases[] = {
      {"a plain name", "ptmx", true},
      {"a character device that is no terminal", "null", false},
      {"58 characters", longest.c_str(), true},
      {"59 characters", one_more.c_str(), false},
      {"a current-directory component", "./ptmx", true},
      {"a parent component inside", "pts/../ptmx", false},
      {"a leading parent component", "../dev/null", false},
      {"only a parent component", "..", false},
      {"no such device", "pts/999999", false},
      {"a null name", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing may stay open after a refusal: the next descriptor is the same.
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    const int fd = open_serial(c.name);
    if (c.opens) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      const int again = open("/dev/null", O_RDONLY);
      EXPECT_EQ(again, probe) << "a descriptor was left open";
      close(again);
    }
  }
}

// ---- Reading a block ---------------------------------------------------------

TEST(ReadSerialBlock, ReturnsWhatCameAndLeavesTheRestQueued) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  const std::string twenty = pattern(20);

  struct Case {
    const char* label;
    std::size_t sent;
    unsigned asked;
    std::size_t received;
  } cases[] = {
      {"short block: the pause ends it", 8, 13, 8},
      {"exact block", 13, 13, 13},
      {"more than asked", 20, 13, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one line, so each must leave the queue empty for the next; reading the rest
    // below sees to that.
    pty.send(twenty.substr(0, c.sent));
    int wait_s = 3;
    std::string got;
    const auto start = Clock::now();
    EXPECT_EQ(read_block(port.fd, &got, c.asked, &wait_s), static_cast<int>(c.received));
    EXPECT_EQ(got, twenty.substr(0, c.received));
    EXPECT_EQ(wait_s, 3) << "the wait is read, never changed, when bytes came";
    EXPECT_LT(ms_since(start), 500) << "a block ends at the first empty pause, not at the wait";
    // What was beyond the count is there for the next call.
    const std::size_t rest = c.sent - c.received;
    if (rest > 0) {
      // Asks for far more than should be left, so surplus bytes would show up too. After 20 sent
      // and 13 read, exactly 7 must come.
      EXPECT_EQ(read_block(port.fd, &got, 100, &wait_s), static_cast<int>(rest));
      EXPECT_EQ(got, twenty.substr(c.received, rest));
    }
  }
}

TEST(ReadSerialBlock, WaitsForBytesThatComeLater) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  const std::string frame = pattern(13);
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(pty.master, frame.data(), frame.size()), 13);
  });
  int wait_s = 3;
  std::string got;
  const auto start = Clock::now();
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 13);
  device.join();
  EXPECT_EQ(got, frame);
  // The bound is 10 ms under the device's delay because its thread starts before the clock is
  // read, so part of its sleep may already be over.
  EXPECT_GE(ms_since(start), 190);
  EXPECT_LT(ms_since(start), 1500);
  EXPECT_EQ(wait_s, 3);
}

TEST(ReadSerialBlock, AnExpiredWaitSetsTheVariableToZero) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  int wait_s = 1;
  std::string got;
  const auto start = Clock::now();
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 0);
  EXPECT_EQ(wait_s, 0);
  EXPECT_GE(ms_since(start), 1000);
  EXPECT_LT(ms_since(start), 1500);
}

TEST(ReadSerialBlock, AFailedWaitIsNoSuccess) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  const int closed_fd = open_serial("ptmx");
  ASSERT_GE(closed_fd, 0);
  close(closed_fd);

  struct Case {
    const char* label;
    int fd;
    int wait_s;
    int wait_after;
  } cases[] = {
      {"negative wait", port.fd, -1, -1},
      {"negative descriptor", -1, 2, 2},
      {"closed descriptor", closed_fd, 2, 2},
      {"zero wait with nothing there: expired", port.fd, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int wait_s = c.wait_s;
    std::string got;
    const auto start = Clock::now();
    EXPECT_EQ(read_block(c.fd, &got, 13, &wait_s), 0);
    EXPECT_EQ(wait_s, c.wait_after);
    EXPECT_LT(ms_since(start), 200);
  }
}

TEST(ReadSerialBlock, ANegativeWaitEmptiesTheInputQueue) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  pty.send("stale bytes");
  int wait_s = -1;
  std::string got;
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 0);
  EXPECT_EQ(wait_s, -1);
  // A zero wait returns at once when nothing is queued, so it works as a probe for leftovers that
  // costs no time.
  int zero = 0;
  EXPECT_EQ(read_block(port.fd, &got, 100, &zero), 0) << "the stale bytes were discarded";
  EXPECT_EQ(zero, 0);
}

// ---- Writing a block -----------------------------------------------------------

TEST(WriteSerialBlock, ALargeBlockArrivesWhole) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  const std::string block = pattern(5000);
  std::string received;
  // The device has to read while the block is being written, since a blocking write to a
  // pseudo-terminal stalls once its buffers are full.
  std::thread device([&] { received = pty.receive(block.size()); });
  const auto start = Clock::now();
  EXPECT_EQ(write_serial_block(block.data(), port.fd, static_cast<unsigned>(block.size())), 5000);
  // 5000 bytes make nine chunks of 512, which is 4608, and a last one of 392.
  EXPECT_GE(ms_since(start), 10) << "ten chunks, each after a 1 ms pause";
  device.join();
  EXPECT_EQ(received.size(), block.size());
  EXPECT_TRUE(received == block) << "bytes lost, doubled or out of order";
}

// The system's write() answers as each case scripts it, on one descriptor
// only; every other descriptor gets the real call.
struct ScriptedWrites {
  enum Kind { Take, Fail, Interrupted };
  struct Answer {
    Kind kind;
    long bytes = -1;  // Take: bytes accepted, -1 for all asked
  };
  struct Call {
    // Distance from `base` to the buffer pointer that was passed, which shows where the code
    // resumed after a short or failed write.
    std::size_t offset;
    std::size_t size;
    Clock::time_point at;
  };
  // Guards the members below. The descriptor number is a separate atomic because write() checks it
  // before taking the lock.
  std::mutex m;
  const unsigned char* base = nullptr;
  std::deque<Answer> answers;  // then every write is taken whole
  std::vector<Call> calls;
};
// Its containers are built at run time, during start-up. write() touches them after the descriptor
// has matched, so earlier writes do not reach an unbuilt object.
ScriptedWrites scripted;
// Constant-initialised, so writes made before main() are never taken for
// the scripted descriptor.
constinit std::atomic<int> scripted_fd{-1};

}  // namespace

// With C linkage and this name, the definition takes the place of the C library's write() for the
// program's own calls, both those of the code under test and those of Pty::send().
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  // -1 is the idle value of `scripted_fd`; without the first check, a write to descriptor -1 would
  // match it.
  if (fd >= 0 && fd == scripted_fd.load()) {
    std::lock_guard<std::mutex> lock(scripted.m);
    {
      // Recorded before the answer is chosen, so failed and interrupted writes count as attempts
      // as well.
      scripted.calls.push_back(
          {static_cast<std::size_t>(static_cast<const unsigned char*>(buf) - scripted.base), n, Clock::now()});
      ScriptedWrites::Answer a{ScriptedWrites::Take};
      if (!scripted.answers.empty()) {
        a = scripted.answers.front();
        scripted.answers.pop_front();
      }
      switch (a.kind) {
        case ScriptedWrites::Fail:
          errno = EIO;
          return -1;
        case ScriptedWrites::Interrupted:
          errno = EINTR;
          return -1;
        case ScriptedWrites::Take:
          // Nothing reaches the real descriptor here; the caller is just told how many bytes were
          // accepted.
          return a.bytes < 0 ? static_cast<ssize_t>(n) : a.bytes;
      }
    }
  }
  // Goes to the kernel directly, because calling write() would come back into this function.
  // syscall() sets errno and returns -1 on failure just as write() does.
  return syscall(SYS_write, fd, buf, n);
}

namespace {

TEST(WriteSerialBlock, ChunksPacingAndFailureCounting) {
  using W = ScriptedWrites;
  const W::Answer take{W::Take}, fail{W::Fail}, eintr{W::Interrupted};
  using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;  // offset, size asked
  struct Case {
    const char* label;
    unsigned count;
    // Used from the front, one for each write. The case that always fails scripts seven failures
    // for five attempts, so a sixth attempt would fail too and show up in the count.
    std::vector<W::Answer> answers;
    // The failure limit covers the whole block and does not start again with a chunk. In the
    // answers take, fail, fail, take, fail, fail, fail, no chunk fails more than three times, yet
    // the seventh attempt is the fifth failure and the result is -1.
    int result;
    // Counts every call, whatever its answer. Six interrupted writes and the three chunks of 1300
    // bytes make 9.
    std::size_t attempts;
    Chunks chunks;  // checked when not empty
  } cases[] = {
      {"512-byte chunks", 1300, {}, 1300, 3, {{0, 512}, {512, 512}, {1024, 276}}},
      {"one small chunk", 13, {}, 13, 1, {{0, 13}}},
      {"nothing to write", 0, {}, 0, 0, {}},
      {"a line that always fails: five attempts",
       1300,
       {fail, fail, fail, fail, fail, fail, fail},
       -1,
       5,
       {{0, 512}, {0, 512}, {0, 512}, {0, 512}, {0, 512}}},
      {"four failures spread over a block that completes",
       1300,
       {fail, take, fail, fail, take, fail},
       1300,
       7,
       {{0, 512}, {0, 512}, {512, 512}, {512, 512}, {512, 512}, {1024, 276}, {1024, 276}}},
      {"the fifth failure after part was written", 1300, {take, fail, fail, take, fail, fail, fail}, -1, 7, {}},
      {"a short write goes on from the first unwritten byte",
       1300,
       {W::Answer{W::Take, 100}},
       1300,
       4,
       {{0, 512}, {100, 512}, {612, 512}, {1124, 176}}},
      {"writes that move nothing count as failures",
       1300,
       {W::Answer{W::Take, 0}, W::Answer{W::Take, 0}, W::Answer{W::Take, 0}, W::Answer{W::Take, 0},
        W::Answer{W::Take, 0}},
       -1,
       5,
       {}},
      {"interrupted writes are resumed, not counted", 1300, {eintr, eintr, eintr, eintr, eintr, eintr}, 1300, 9, {}},
  };
  const std::string block = pattern(1300);
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard<std::mutex> lock(scripted.m);
      // Routes this one descriptor to the script. Replacing the answers and clearing the calls
      // drops whatever the previous case left unused.
      scripted_fd = fd;
      scripted.base = reinterpret_cast<const unsigned char*>(block.data());
      scripted.answers.assign(c.answers.begin(), c.answers.end());
      scripted.calls.clear();
    }
    const auto start = Clock::now();
    const int result = write_serial_block(block.data(), fd, c.count);
    std::vector<W::Call> calls;
    {
      std::lock_guard<std::mutex> lock(scripted.m);
      // Interception ends before the descriptor is closed, since a later test may be given the
      // same number for a real line.
      scripted_fd = -1;
      calls = scripted.calls;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls.size(), c.attempts);
    if (!c.chunks.empty()) {
      Chunks got;
      for (const auto& call : calls) got.emplace_back(call.offset, call.size);
      EXPECT_EQ(got, c.chunks);
    }
    // Every attempt comes after a pause of 1 ms.
    auto previous = start;
    for (const auto& call : calls) {
      // The time was taken inside write(), so the gap covers the pause before that attempt. The
      // first attempt is measured from `start`, so even the first chunk must be preceded by a
      // pause.
      EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(call.at - previous).count(), 1000);
      previous = call.at;
    }
  }
  close(fd);
}

// ---- Draining and closing ------------------------------------------------------

TEST(PurgeSerial, DiscardsUntilASecondOfSilence) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  pty.send(pattern(300));
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(write(pty.master, "late", 4), 4);
  });
  const auto start = Clock::now();
  purge_serial(port.fd);
  const long took = ms_since(start);
  device.join();
  // The late bytes come at 400 ms and a full second of silence must follow them, which makes 1400
  // ms.
  EXPECT_GE(took, 1400) << "the late bytes start the second of silence again";
  EXPECT_LT(took, 2000);
  int zero = 0;
  std::string got;
  EXPECT_EQ(read_block(port.fd, &got, 100, &zero), 0) << "nothing is left";
}

TEST(PurgeSerial, LeavesDescriptorsZeroAndBelowAlone) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  // Descriptor 0 is a line with bytes waiting: they must stay.
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  // Descriptor 0 now refers to the same line as the port, so a purge that accepted 0 would throw
  // away the bytes sent next.
  ASSERT_EQ(dup2(port.fd, 0), 0);
  pty.send("keep");
  const auto start = Clock::now();
  purge_serial(0);
  purge_serial(-1);
  EXPECT_LT(ms_since(start), 50);
  // Standard input is put back before the checks below, so a failure there does not leave the line
  // on descriptor 0 for later tests.
  dup2(saved_stdin, 0);
  close(saved_stdin);
  int wait_s = 1;
  std::string got;
  EXPECT_EQ(read_block(port.fd, &got, 4, &wait_s), 4);
  EXPECT_EQ(got, "keep");
}

TEST(RecvBus, OneByteAtATime) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  pty.send("AB");
  unsigned char byte = 0;
  EXPECT_EQ(recv_bus(port.fd, &byte), 1);
  EXPECT_EQ(byte, 'A');
  // The second byte must still be queued, so the first call may not take more than one.
  EXPECT_EQ(recv_bus(port.fd, &byte), 1);
  EXPECT_EQ(byte, 'B');
  const auto start = Clock::now();
  EXPECT_EQ(recv_bus(-1, &byte), 0);
  EXPECT_EQ(recv_bus(port.fd, nullptr), 0);
  EXPECT_LT(ms_since(start), 50);
}

TEST(CloseSerial, NegativeDescriptorsAreNoPort) {
  using Close = int (*)(int);
  const std::pair<const char*, Close> closers[] = {{"close_serial", close_serial}, {"CloseSerial", CloseSerial}};
  for (const auto& [label, close_fn] : closers) {
    SCOPED_TRACE(label);
    errno = 0;
    EXPECT_EQ(close_fn(-1), 0);
    EXPECT_EQ(errno, 0) << "no system call for -1";
    const int fd = open_serial("ptmx");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close_fn(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
    EXPECT_EQ(close_fn(fd), -1) << "the system's result";
  }
}

// ---- Waits that must hold up ---------------------------------------------------

TEST(SerialWaits, WorkOnDescriptorsAbove1024) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Above 1024, the size of the set that select() works with, so a wait built on select() could
  // not handle this descriptor.
  constexpr int kHigh = 1500;
  // The limit is one more than the highest number allowed: descriptor 1500 needs a limit of at
  // least 1501, hence the comparison with "or equal".
  if (lim.rlim_cur <= kHigh) {
    if (lim.rlim_max <= kHigh) GTEST_SKIP() << "the descriptor limit stays below " << kHigh;
    // A process may raise its soft limit up to the hard one without privileges. The higher limit
    // stays in force for the tests that follow.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  ASSERT_EQ(dup2(port.fd, kHigh), kHigh);

  pty.send("0123456789abc");
  int wait_s = 2;
  std::string got;
  EXPECT_EQ(read_block(kHigh, &got, 13, &wait_s), 13);
  EXPECT_EQ(got, "0123456789abc");

  // The queue is empty when recv_bus() is called, so the delay sends it through its wait on the
  // high descriptor and not just through a read.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(pty.master, "Z", 1), 1);
  });
  unsigned char byte = 0;
  EXPECT_EQ(recv_bus(kHigh, &byte), 1) << "a byte that comes during the wait";
  EXPECT_EQ(byte, 'Z');
  device.join();

  const std::string block = pattern(1300);
  EXPECT_EQ(write_serial_block(block.data(), kHigh, 1300), 1300);
  EXPECT_TRUE(pty.receive(1300) == block);
  EXPECT_FALSE(satlink::serial::line_hung_up(kHigh));
  // Port closes its own number alone, so the copy has to be closed here.
  close(kHigh);
}

std::atomic<int> signals_caught{0};
// A handler must exist because the default action of SIGUSR1 ends the process. It runs in the
// middle of the interrupted code, so it does no more than an atomic increment.
void on_signal(int) { signals_caught.fetch_add(1); }

// Interrupts the test's thread with SIGUSR1 every 2 ms, through a handler
// installed without SA_RESTART, so every wait and pause sees EINTR.
class SignalStorm {
 public:
  // The target is the thread that constructs the object, so it has to be created on the thread
  // whose waits are being tested.
  SignalStorm() : target_(pthread_self()) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // Must come before the thread starts, as its first signal is sent at once. The previous action
    // is kept for the destructor.
    sigaction(SIGUSR1, &sa, &old_);
    signals_caught = 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    // The old action is restored only after the sender has ended; in the other order, a late
    // signal could meet the default action and end the process.
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SerialWaits, SignalsDoNotCutWaitsShort) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  const std::string frame = pattern(13);
  const std::string block = pattern(3000);
  // Declared after the line and the port, so it is destroyed before them and the signals stop
  // while both are still open.
  SignalStorm storm;

  // A reply that comes while signals keep arriving is still read whole.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(write(pty.master, frame.data(), frame.size()), 13);
  });
  int wait_s = 2;
  std::string got;
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 13);
  device.join();
  EXPECT_EQ(got, frame);
  EXPECT_EQ(wait_s, 2);

  // A wait with nothing to read keeps its full time and ends as expired.
  wait_s = 1;
  auto start = Clock::now();
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 0);
  EXPECT_GE(ms_since(start), 1000);
  EXPECT_EQ(wait_s, 0) << "an interrupted wait is not a failed one";

  // A paced write under signals delivers every byte.
  std::string received;
  // pthread_kill() aims at the test's thread alone, so this one is not interrupted. That matters
  // because receive() gives up when its poll is interrupted.
  std::thread reader([&] { received = pty.receive(block.size()); });
  EXPECT_EQ(write_serial_block(block.data(), port.fd, 3000), 3000);
  reader.join();
  EXPECT_TRUE(received == block);

  // One signal every 2 ms over more than 1.3 s of waiting makes about 650, so 100 leaves room for
  // a slow machine.
  EXPECT_GT(signals_caught.load(), 100) << "the waits were interrupted";
}

TEST(SerialWaits, AHungUpLineFailsAtOnce) {
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  EXPECT_FALSE(satlink::serial::line_hung_up(port.fd));
  pty.hang_up();
  EXPECT_TRUE(satlink::serial::line_hung_up(port.fd));

  const auto start = Clock::now();
  int wait_s = 5;
  std::string got;
  EXPECT_EQ(read_block(port.fd, &got, 13, &wait_s), 0);
  // The untouched 5 tells the caller that the wait failed; an expired one would have left 0.
  EXPECT_EQ(wait_s, 5) << "a dead line is not a timeout";
  unsigned char byte = 0;
  EXPECT_EQ(recv_bus(port.fd, &byte), 0);
  purge_serial(port.fd);
  const std::string frame = pattern(28);
  EXPECT_EQ(write_serial_block(frame.data(), port.fd, 28), -1);
  // One bound covers the read, the single byte, the purge and the write together, so none of them
  // may sit out its own wait.
  EXPECT_LT(ms_since(start), 300) << "no wait runs its course on a dead line";
  EXPECT_FALSE(satlink::serial::line_hung_up(-1));
}

}  // namespace

namespace {

// ---- The device link's reads, bounded by one deadline ---------------------------

using satlink::serial::Block;
using satlink::timing::Deadline;

TEST(ReadUntil, ABlockCompletesAcrossPausesAndEndsShortOnlyAtTheDeadline) {
  struct Case {
    const char* label;
    std::vector<std::string> pieces;  // sent with `gap_ms` between them
    int gap_ms;
    unsigned count;
    int deadline_ms;
    unsigned received;
    Block how;
    // The lower bounds lie a little under the nominal times because the device thread starts
    // before the clock: two pauses of 30 ms make 60, checked as 55. The upper bound of 600 is far
    // below the 2000 ms deadline, so a complete block must return without waiting for it.
    long at_least_ms, below_ms;
    bool arriving = false;  // the rest of a frame: read after the pause, waited for only when absent
  } cases[] = {
      {"three pieces, pauses of 30 ms", {"01234", "56789", "abc"}, 30, 13, 2000, 13, Block::Complete, 55, 600},
      {"a pause longer than a second", {"0123", "456789abc"}, 1200, 13, 2000, 13, Block::Complete, 1190, 1800},
      {"the rest never comes", {"01234567"}, 0, 13, 400, 8, Block::Expired, 390, 900},
      {"nothing at all", {}, 0, 13, 300, 0, Block::Expired, 290, 800},
      {"arriving, pauses of 30 ms", {"01234", "56789", "abc"}, 30, 13, 2000, 13, Block::Complete, 55, 600, true},
      {"arriving, the rest never comes", {"01234567"}, 0, 13, 400, 8, Block::Expired, 390, 900, true},
      {"arriving, nothing at all", {}, 0, 13, 300, 0, Block::Expired, 290, 800, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new line, so bytes left over from one cannot complete the block of the
    // next.
    Pty pty;
    Port port(pty.name);
    ASSERT_GE(port.fd, 0);
    std::thread device([&] {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
        ASSERT_EQ(write(pty.master, c.pieces[i].data(), c.pieces[i].size()), static_cast<ssize_t>(c.pieces[i].size()));
      }
    });
    std::string got(c.count, '\0');
    // No case expects this value, so the test fails if read_until() does not set it.
    Block how = Block::Failed;
    const auto start = Clock::now();
    const unsigned n =
        satlink::serial::read_until(got.data(), port.fd, c.count, Deadline::after_ms(c.deadline_ms), &how, c.arriving);
    const long took = ms_since(start);
    device.join();
    EXPECT_EQ(n, c.received);
    EXPECT_TRUE(how == c.how);
    std::string sent;
    for (const auto& p : c.pieces) sent += p;
    // The buffer keeps its full size, so just the first `n` bytes are compared.
    EXPECT_EQ(got.substr(0, n), sent.substr(0, n));
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
  }
}

TEST(DrainUntil, EndsAtASecondOfSilenceOrAtTheDeadline) {
  struct Case {
    const char* label;
    // At 100 ms the noise comes well within the second of silence that would end the drain, so the
    // deadline of 1500 ms has to end it.
    int chatter_every_ms;  // 0: a silent line after the first bytes
    int deadline_ms;
    Block how;
    long at_least_ms, below_ms;
  } cases[] = {
      {"silence first", 0, 5000, Block::Complete, 1000, 1500},
      {"chatter until the deadline", 100, 1500, Block::Expired, 1490, 1900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pty pty;
    Port port(pty.name);
    ASSERT_GE(port.fd, 0);
    pty.send(pattern(300));
    std::atomic<bool> stop{false};
    std::thread device([&] {
      while (c.chatter_every_ms > 0 && !stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.chatter_every_ms));
        ASSERT_EQ(write(pty.master, "noise", 5), 5);
      }
    });
    const auto start = Clock::now();
    const Block how = satlink::serial::drain_until(port.fd, Deadline::after_ms(c.deadline_ms));
    const long took = ms_since(start);
    // Set after the time is taken, so the device's last sleep of up to 100 ms is not counted.
    stop = true;
    device.join();
    EXPECT_TRUE(how == c.how);
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
  }
}

TEST(LinkReads, ADeadLineFailsAtOnceAndWaitingInputIsDiscardedWithoutWaiting) {
  {
    Pty pty;
    Port port(pty.name);
    ASSERT_GE(port.fd, 0);
    pty.send("left over");
    const auto start = Clock::now();
    // The result is the number of bytes discarded, 9 for "left over". The second call finds an
    // empty queue and returns 0.
    EXPECT_EQ(satlink::serial::clear_line(port.fd, true), 9u);
    EXPECT_EQ(satlink::serial::clear_line(port.fd, true), 0u);
    pty.send("not counted");
    // The bytes are discarded all the same; the read below finds nothing.
    EXPECT_EQ(satlink::serial::clear_line(port.fd, false), 0u) << "counted only when asked";
    EXPECT_LT(ms_since(start), 100);
    int zero = 0;
    std::string got;
    EXPECT_EQ(read_block(port.fd, &got, 100, &zero), 0) << "nothing is left";
    EXPECT_EQ(satlink::serial::clear_line(-1, true), 0u);
  }
  Pty pty;
  Port port(pty.name);
  ASSERT_GE(port.fd, 0);
  pty.hang_up();
  const auto start = Clock::now();
  char area[13];
  // Starts from the opposite of what is expected, so the failure has to be reported explicitly.
  Block how = Block::Complete;
  EXPECT_EQ(satlink::serial::read_until(area, port.fd, 13, Deadline::after_ms(3000), &how), 0u);
  EXPECT_TRUE(how == Block::Failed);
  EXPECT_TRUE(satlink::serial::drain_until(port.fd, Deadline::after_ms(3000)) == Block::Failed);
  // Covers both calls, each of which had a deadline of 3 s to wait for.
  EXPECT_LT(ms_since(start), 300);
}

}  // namespace
