// SPDX-License-Identifier: LGPL-2.1-or-later
// Programs a test or the bench starts: where this build put them, a child
// that cannot outlive the test (killed when its owner ends, fails or
// crashes), the simulator started and awaited by its ready line, and a
// wait on a condition with a deadline. No Google Test here: the bench and
// the programs' own tests use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The path of a program this build makes ("satlink-sim", "satlink",
// "satlink-hub"); empty when this build does not make it.
std::string built_program(const std::string& name);
// True when built_program(name) is there to run.
bool have_program(const std::string& name);
// The command line of a built program: its path, then `args`.
std::vector<std::string> program_argv(const std::string& name, std::vector<std::string> args);

// Calls `condition` until it holds or `within` has passed, `step` apart;
// true when it held. The condition is checked once more at the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds within,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// In a child just forked: it dies with the test process, so that a test
// that crashes or is killed leaves no tool, simulator or hub running. The
// signal comes when the forking thread ends: a child forked by a helper
// thread (a unit swapped mid-run) is left to its owner's destructor.
void die_with(pid_t parent, bool main_thread);

// fork() for a child that dies with its test (die_with called in it).
pid_t fork_child();

// Stops a child when its scope ends, also when a failed assertion or an
// exception ends the test early: SIGTERM, then SIGKILL to what is left of
// its process group once it ended or did not within `grace`.
class Child {
 public:
  explicit Child(pid_t pid = -1) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  void reset(pid_t pid) {
    stop();
    pid_ = pid;
  }
  pid_t pid() const { return pid_; }
  // Sends `sig` and waits for the child; its exit code, 128 + signal when a
  // signal ended it, -1 when there was none.
  int stop(int sig = 15 /* SIGTERM */);
  // Waits for it to end by itself; the exit code as stop() gives it.
  int wait();
  // Hands the child over: the caller waits for it.
  pid_t release() {
    const pid_t p = pid_;
    pid_ = -1;
    return p;
  }

  static constexpr std::chrono::seconds grace{10};

 private:
  pid_t pid_;
};

// Where a started program's standard error goes.
struct Stderr {
  enum Kind { inherit, pipe, file, null } kind = inherit;
  std::string path;  // for `file`: created or truncated
};

// A program with its standard output in a pipe read line by line (and its
// standard error as asked), in a process group of its own, dying with the
// test. argv[0] is the path of the program.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, Stderr err = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return child_.pid() > 0; }
  pid_t pid() const { return child_.pid(); }
  // The next line on standard output; empty when none came within `wait`
  // or the program closed it.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Everything it writes until it exits (both streams, standard error only
  // when in a pipe), and its exit code as Child::stop gives it.
  int finish(std::string& out, std::string& err);
  // Sends `sig`, then finish(); what it wrote is dropped.
  int stop(int sig = 15 /* SIGTERM */);

 private:
  Child child_;
  int out_ = -1, err_ = -1;
  std::string buffered_;
};

// The simulator executable, ready: it printed its port and then its ready
// line ("pronto porta=... pid=N") before the constructor returns. Standard
// error as asked (its trace when not --quiet).
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args, Stderr err = {Stderr::null, {}});
  // The simulator at `program` (the bench's --sim).
  SimProcess(const std::string& program, std::vector<std::string> args, Stderr err = {Stderr::null, {}});
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port line and the ready line both came.
  bool ready() const { return !ready_line_.empty(); }
  // Why it is not ready: empty when it is.
  const std::string& error() const { return error_; }
  const std::string& port() const { return port_; }  // relative to /dev/
  const std::string& ready_line() const { return ready_line_; }
  // A value of the ready line ("controle" gives "127.0.0.1:PORT"); empty
  // when the line has none.
  std::string ready_field(const std::string& key) const;
  pid_t pid() const { return process_.pid(); }
  // Later lines: the new port after a hang-up or replug.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(30)) { return process_.line(wait); }
  int stop(int sig = 15 /* SIGTERM */) { return process_.stop(sig); }
  int finish(std::string& out, std::string& err) { return process_.finish(out, err); }

 private:
  Process process_;
  std::string port_, ready_line_, error_;
};

// A value of a ready line, as SimProcess::ready_field.
std::string ready_field(const std::string& line, const std::string& key);

}  // namespace testsupport
