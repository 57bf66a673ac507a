// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace testsupport {

namespace {

// Set by the build for the programs it makes (empty for one it does not).
const std::map<std::string, std::string>& programs() {
  static const std::map<std::string, std::string> known = {
      {"satlink-sim", SATLINK_TEST_PROGRAM_SIM},
      {"satlink", SATLINK_TEST_PROGRAM_TOOL},
      {"satlink-hub", SATLINK_TEST_PROGRAM_HUB},
  };
  return known;
}

// A normal exit keeps its own code, so 3 stays 3. Death by signal is moved above 128: SIGTERM (15)
// gives 143 and SIGKILL (9) gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for `pid` to end without reaping it, at most `within`; true when it
// ended. A child not yet reaped keeps its process group's number, so what
// is left of the group can still be killed by that number.
bool ended_within(pid_t pid, std::chrono::milliseconds within) {
  // A pidfd turns readable when its process ends, which lets poll() wait for a child with a
  // deadline, something waitpid() has no argument for.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // A kernel without pidfds: wait without the deadline, still unreaped.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so reap() can still collect its status
    // afterwards.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + within;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The deadline is fixed before the loop, so a retry after EINTR waits only for what is left.
    // The clamp to 0 matters because a negative timeout would make poll() wait without limit.
    const int rc = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    ended = rc > 0;
    break;
  }
  close(fd);
  return ended;
}

// Collects the child's status and frees its pid, so it has to come after the last kill() aimed at
// that number. An interrupted wait is retried; another failure, such as no such child, gives -1.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

}  // namespace

std::string built_program(const std::string& name) {
  const auto it = programs().find(name);
  return it == programs().end() ? std::string() : it->second;
}

bool have_program(const std::string& name) {
  const std::string path = built_program(name);
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> program_argv(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), built_program(name));
  return args;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds within,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // The last sleep is cut to end at the deadline: with 25 ms and a step of 10 the sleeps are
    // about 10, 10 and 5, then the condition gets its final check.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
  }
}

void die_with(pid_t parent, bool main_thread) {
  if (main_thread) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // gone before the line above
}

pid_t fork_child() {
  const pid_t parent = getpid();
  // Both values are taken before fork(), since in the child getpid() and gettid() name the child
  // itself. They are equal only in a process's main thread.
  const bool main_thread = gettid() == parent;
  const pid_t pid = fork();
  if (pid == 0) die_with(parent, main_thread);
  return pid;
}

// The order matters: signal, wait without reaping, kill the group, and only then reap, because the
// kernel may reuse the number after that. The group is killed only when the child leads it, as a
// Process child does after its setpgid(). Setting pid_ to -1 makes a second stop(), such as the
// destructor's, do nothing.
int Child::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  if (!ended_within(pid_, grace)) kill(pid_, SIGKILL);
  // Whatever it started in its group goes with it.
  if (getpgid(pid_) == pid_) kill(-pid_, SIGKILL);
  const int code = reap(pid_);
  pid_ = -1;
  return code;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  const int code = reap(pid_);
  pid_ = -1;
  return code;
}

Process::Process(std::vector<std::string> argv, Stderr err) {
  // The -1 values tell the later steps that no stderr pipe exists. O_CLOEXEC keeps these ends out
  // of other programs started meanwhile; a stray copy of a write end would hold back end-of-file
  // for the reader here.
  int out[2], errp[2] = {-1, -1};
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return;
  if (err.kind == Stderr::pipe && pipe2(errp, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  int err_fd = -1;
  if (err.kind == Stderr::file) err_fd = open(err.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err.kind == Stderr::null) err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which must stay unchanged until execv(). The array
  // is filled before the fork so the child need not allocate memory.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork_child();
  if (pid == 0) {
    // Makes the child leader of a group numbered like its pid, which is what Child::stop() checks
    // before it signals the whole group.
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    if (errp[1] >= 0) dup2(errp[1], STDERR_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the test process.
    _exit(127);
  }
  // The parent has to drop its write ends, or line() and finish() would never see end-of-file
  // after the program exits.
  close(out[1]);
  if (errp[1] >= 0) close(errp[1]);
  if (err_fd >= 0) close(err_fd);
  if (pid < 0) {
    close(out[0]);
    if (errp[0] >= 0) close(errp[0]);
    return;
  }
  child_.reset(pid);
  out_ = out[0];
  err_ = errp[0];
}

Process::~Process() {
  child_.stop();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// One read may bring several lines, and the surplus waits in buffered_. After "a\nb\nc" arrives at
// once, the calls return "a", then "b" without reading, while "c" stays until its newline comes or
// finish() takes it. A blank line from the program also comes back as an empty string.
std::string Process::line(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return {};
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Process::finish(std::string& out, std::string& err) {
  // Begins with what line() had read but not yet returned, so no output is lost between the two.
  out = buffered_;
  buffered_.clear();
  err.clear();
  // Both pipes at once: a program that fills one while the other is read
  // would otherwise never end.
  std::vector<pollfd> fds;
  if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
  if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
  std::size_t open_fds = fds.size();
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        (p.fd == out_ ? out : err).append(buf, static_cast<std::size_t>(n));
      } else {
        // poll() skips entries with a negative descriptor, so a finished stream stays in the
        // vector without waking the loop again.
        p.fd = -1;
        --open_fds;
      }
    }
  }
  return child_.wait();
}

// Unlike Child::stop(), this sets no deadline and sends no SIGKILL: it returns once the pipes have
// closed and the program has ended.
int Process::stop(int sig) {
  if (!started()) return -1;
  kill(pid(), sig);
  std::string out, err;
  return finish(out, err);
}

std::string ready_field(const std::string& line, const std::string& key) {
  // The leading space makes the key match as a whole word. In "pronto porta=pts/4 pid=12", "porta"
  // is found at 6, its value starts at 13 and the next space is at 18, giving "pts/4". For "pid"
  // no space follows, and substr() clamps the huge length to the end of the line.
  const std::string tag = " " + key + "=";
  auto at = line.find(tag);
  if (at == std::string::npos) return {};
  at += tag.size();
  return line.substr(at, line.find(' ', at) - at);
}

SimProcess::SimProcess(std::vector<std::string> args, Stderr err)
    : SimProcess(built_program("satlink-sim"), std::move(args), std::move(err)) {}

SimProcess::SimProcess(const std::string& program, std::vector<std::string> args, Stderr err)
    : process_(
          [&] {
            args.insert(args.begin(), program);
            return args;
          }(),
          std::move(err)) {
  // process_ was already constructed in the initializer list, and a fork succeeds even if the exec
  // then fails, so started() alone would not reveal a missing program.
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    error_ = "satlink-sim is not built here (" + program + ")";
    return;
  }
  if (!process_.started()) {
    error_ = std::string("satlink-sim could not be started: ") + std::strerror(errno);
    return;
  }
  // It writes nothing and ends with code 1 when it cannot start, so the
  // end of its output ends this wait; the deadline only guards a hang.
  port_ = process_.line();
  std::string next = process_.line();
  // A prefix test. The trailing space stops port "pts/1" from matching a line that names "pts/12".
  if (next.rfind("pronto porta=" + port_ + " ", 0) == 0) {
    ready_line_ = next;
    return;
  }
  error_ = "satlink-sim did not say it was ready (port line '" + port_ + "', then '" + next + "')";
  port_.clear();
}

std::string SimProcess::ready_field(const std::string& key) const { return testsupport::ready_field(ready_line_, key); }

}  // namespace testsupport
