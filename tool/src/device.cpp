// SPDX-License-Identifier: LGPL-2.1-or-later
#include "device.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "checks.h"
#include "inputs.h"
#include "satlink.h"
#include "system_error.h"

namespace tool {
namespace {

// ---- Signals ---------------------------------------------------------------
// The private settings file goes with the process, also when a signal ends
// it in the middle of a command. During a sale or a cancellation the
// signals that ask to stop are counted instead, through a pipe the main
// thread watches.

char cleanup_path[4096];
// Holds -1 until install_signal_handlers() makes the pipe, or if that fails. Every user tests for
// a negative end first, and without a pipe on_signal() ends the process even during a sale.
int signal_pipe[2] = {-1, -1};
// A handler may interrupt the main thread at any instruction, so the flag it reads has the one
// type the language guarantees for that.
volatile sig_atomic_t fiscal_active = 0;
std::string fiscal_function;
// Negative while no number is known; leave_interrupted() then points to the hub's last sale
// instead of a session.
int fiscal_session = -1;
int interrupt_count = 0;

// Uses nothing but calls allowed inside a signal handler. Outside a sale it removes the settings
// file, restores the default action and raises the signal again, so the parent process sees a
// death by that signal and not an ordinary exit.
void on_signal(int sig) {
  if (fiscal_active && sig != SIGPIPE && signal_pipe[1] >= 0) {
    // 'i' is Ctrl-C, which take_interrupts() forgives once; 't' stands for SIGTERM, SIGHUP and
    // SIGQUIT, which leave at the first one.
    const char c = sig == SIGINT ? 'i' : 't';
    (void)!::write(signal_pipe[1], &c, 1);
    return;
  }
  if (cleanup_path[0]) unlink(cleanup_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Runs on the main thread, not in the handler, so stdio is allowed here. _exit skips destructors,
// as a worker may still be inside the library and could not be joined; that is why the settings
// file is unlinked by hand.
[[noreturn]] void leave_interrupted() {
  std::string what = fiscal_function == "CancelarUltimaVenda" ? "o cancelamento" : "a venda";
  if (fiscal_session >= 0)
    std::fprintf(stderr,
                 "\nsatlink: interrompido sem a resposta do SAT: %s da sessão %d pode ter sido feita; confira com: "
                 "satlink sessao %d\n",
                 what.c_str(), fiscal_session, fiscal_session);
  else
    std::fprintf(
        stderr,
        "\nsatlink: interrompido sem a resposta do SAT: %s pode ter sido feita; confira com: satlink --hub URL "
        "--caixa N ultima\n",
        what.c_str());
  if (cleanup_path[0]) unlink(cleanup_path);
  _exit(kInterrupted);
}

// Reads what the handler wrote: the first Ctrl-C is answered with a
// promise to wait, a second one (or a request to terminate) leaves.
void take_interrupts() {
  char buf[16];
  for (;;) {
    const ssize_t n = ::read(signal_pipe[0], buf, sizeof buf);
    // The read end does not block, so an empty pipe gives -1 and ends the loop; with a blocking
    // pipe this would hang after the last byte.
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      // Two quick Ctrl-C arrive as "ii": the first byte prints the promise, the second leaves. The
      // count is never reset, so the one pardon holds for the whole process.
      if (buf[i] == 'i' && interrupt_count == 0) {
        interrupt_count = 1;
        std::fprintf(stderr,
                     "\nsatlink: aguardando a resposta do SAT para não perder o resultado da sessão %d "
                     "(Ctrl-C de novo para sair sem ela)\n",
                     fiscal_session);
      } else {
        leave_interrupted();
      }
    }
  }
}

// ---- Calls on a worker thread ----------------------------------------------

// Runs fn on a thread of its own (the library's texts belong to the thread
// that called); the main thread shows the elapsed time on a terminal and
// takes interrupts meanwhile.
Outcome on_worker(const std::string& command, const std::function<Outcome()>& fn) {
  int done[2];
  // Without a pipe there is no way to wait for both the worker and a signal, so fn runs right
  // here, with no elapsed time shown.
  if (pipe2(done, O_CLOEXEC) != 0) return fn();
  Outcome result;
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&stop, sig);
  // A thread inherits the mask of its creator, so the signals are blocked before the worker starts
  // and restored just after. They are then handled on the main thread and do not interrupt the
  // library in the middle of a call.
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  std::thread worker([&] {
    // Written by the worker and read here only after join(), which is what makes sharing it
    // without a lock correct; the byte sent next is just the wake-up.
    result = fn();
    const char c = 1;
    (void)!::write(done[1], &c, 1);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  const bool terminal = isatty(STDERR_FILENO) == 1 && !quiet();
  const auto start = std::chrono::steady_clock::now();
  bool shown = false;
  for (;;) {
    pollfd fds[2] = {{done[0], POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    // One second is also the tick of the elapsed time. A signal makes poll return -1, and the loop
    // simply goes round to find the byte the handler wrote.
    const int n = poll(fds, signal_pipe[0] >= 0 ? 2 : 1, 1000);
    // Looked at before the signals: when the reply and a Ctrl-C are both ready, the reply wins and
    // the byte stays in the pipe for a later take_interrupts().
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      if (shown) std::fputs("\r\033[K", stderr);
      shown = false;
      take_interrupts();
      continue;
    }
    if (n == 0 && terminal) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "\r%s: o SAT está trabalhando... %lld s", command.c_str(), static_cast<long long>(elapsed));
      std::fflush(stderr);
      shown = true;
    }
  }
  worker.join();
  ::close(done[0]);
  ::close(done[1]);
  if (shown) std::fputs("\r\033[K", stderr);
  return result;
}

// ---- The port, checked before anything is sent ------------------------------

std::string upper4(std::string s) {
  // Shorter names pass whole: "auto" gives "AUTO", "api" gives "API", "/dev/ttyACM0" gives "/DEV".
  s = s.substr(0, 4);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

// The library's log on its way to standard error. The library masks an
// activation code with one asterisk per character, which tells its length;
// every mask leaves here the same eight asterisks long.
class LogFilter {
 public:
  LogFilter() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    reader_ = std::thread([this] { run(); });
  }
  // The order matters: closing the write end gives the reader its end of file, join() waits until
  // the last lines are out, and only then may the read end go.
  ~LogFilter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  bool ok() const { return fds_[1] >= 0; }
  // Where the library is to write: the pipe, opened anew for every line.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[1]); }

 private:
  // Holds text back until its newline arrives, so a mask split between two reads is still seen
  // whole by emit().
  void run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        emit(pending.substr(0, nl + 1));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) emit(pending);
  }
  // Only asterisks right after '=' are a mask: "x=*** y" and "x=************ y" both leave as
  // "x=******** y", while asterisks elsewhere pass unchanged.
  static void emit(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (line[i] == '=' && i + 1 < line.size() && line[i + 1] == '*') {
        while (i + 1 < line.size() && line[i + 1] == '*') ++i;
        out += "********";
      }
    }
    std::fputs(out.c_str(), stderr);
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
};

// The device reached through the library in this process. open() checks the port and then loads
// the library; calls come after it. Options and settings are copies, so reopen() can read the
// settings again without touching the caller's.
class LocalDevice : public Link {
 public:
  LocalDevice(const Options& o, const SettingsFile& s, PortCheck check) : o_(o), s_(s), check_(check) {}
  ~LocalDevice() override {
    // The library is released before the filter, since its log path is the filter's pipe and must
    // still exist for any last line.
    if (loaded_) DLLFree();
    log_.reset();
  }

  int open(Output& out) override {
    if (check_ != PortCheck::None)
      if (int rc = check_port(out)) return rc;
    return load(&out);
  }

  // The number given by the user serves once; a second request, such as a new try, gets a
  // generated one, so two commands do not share it.
  int session() override {
    if (o_.sessao && !own_used_) {
      own_used_ = true;
      return *o_.sessao;
    }
    return GeraNumeroSessao();
  }
  // Leaves the user's number unspent for the command itself.
  int side_session() override { return GeraNumeroSessao(); }
  bool via_hub() const override { return false; }

  Outcome call(const Request& r, int session) override {
    return on_worker(r.function, [&] {
      Outcome local;
      const char* reply = r.local(session);
      const char* why = nullptr;
      int sent = 0;
      // Asked on the same thread and before any other library call, then copied into strings,
      // because the library's texts belong to this worker and it ends with the lambda.
      local.cause = satlink_last_error(&why, &sent);
      local.cause_text = why ? why : "";
      local.sent = sent != 0;
      if (!reply) {
        local.null = true;
      } else {
        local.text = reply;
        if (r.payload && local.cause == SATLINK_OK) local.payload = Base64ToAscii();
      }
      return local;
    });
  }

  Outcome ask_session(int asked, const std::string& code) override {
    Request r;
    r.function = "ConsultarNumeroSessao";
    // Two numbers are in play: side identifies this query, asked is the session being looked up.
    // Capturing by reference is fine because call() joins the worker before it returns.
    const int side = side_session();
    r.local = [&](int) { return ConsultarNumeroSessao(side, code.c_str(), asked); };
    return call(r, side);
  }

  void reopen() override {
    if (loaded_) DLLFree();
    loaded_ = false;
    s_ = read_settings();
    load(nullptr);
  }

 private:
  int check_port(Output& out) {
    std::string name;
    // --porta must be the whole word AUTO in any case; the settings' port needs only to begin with
    // it.
    const bool auto_mode = (!o_.porta.empty() && strcasecmp(o_.porta.c_str(), "AUTO") == 0) ||
                           (o_.porta.empty() && upper4(s_.port) == "AUTO");
    if (!o_.porta.empty() && !auto_mode) {
      // fixed_ is set nowhere else; load() relies on it to hand the port to SetPortaSAT().
      name = fixed_ = port_name(o_.porta);
    } else if (auto_mode) {
      name = discover().auto_port;  // none: the library says so
    } else if (upper4(s_.port).substr(0, 3) != "API") {
      name = s_.port;  // as the library opens it: under /dev/, or a whole path
    }
    // Reached with a settings port that starts with API, or when discovery finds nothing: there is
    // no node to examine.
    if (name.empty()) return kAccepted;
    const bool quiet_check = check_ == PortCheck::Quiet;
    const std::string node = port_path(name);
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
      // Saved at once, since building the message below could change errno.
      const int e = errno;
      return fail(out,
                  "a porta " + node + (e == ENOENT ? " não existe" : ": " + satlink::system_error_text(e)) +
                      "; nada foi enviado; veja as portas com 'satlink portas'",
                  kNoDevice);
    }
    if (!is_terminal_node(st))
      return fail(out, node + " não é um terminal (um SAT é uma porta serial USB, ttyACM); nada foi enviado",
                  kBadInput);
    if (!quiet_check && !listed_by_id(node))
      warn(node + " não é uma porta USB ACM listada em " + std::string(SATLINK_BY_ID_DIR) +
           ": confira se é mesmo o SAT");
    if (quiet_check) return kAccepted;
    bool incomplete = false;
    auto others = port_holders(node, incomplete);
    // The simulator keeps its own line open to hold exclusive mode for a
    // user without root: it is the device, not a rival.
    std::erase_if(others, [](const Holder& h) { return h.name == "satlink-sim"; });
    if (!others.empty()) {
      std::string who;
      for (const auto& h : others) who += (who.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
      // Refuses by default; with --forcar the same finding becomes a warning and the command goes
      // on.
      if (!o_.forcar)
        return fail(out,
                    node + " está em uso por " + who +
                        "; nada foi enviado (um comando ao mesmo tempo que o dele se perderia; com um satlink-hub "
                        "use --hub URL, ou --forcar para enviar assim mesmo)",
                    kNoDevice);
      warn(node + " está em uso por " + who);
    }
    return kAccepted;
  }

  // Turns the options into overrides of the settings, writes them to a private file when there are
  // any, and loads the library. A null out, from reopen(), means failures are returned without a
  // message.
  int load(Output* out) {
    std::map<std::string, std::map<std::string, std::string>> overrides;
    // A named port is set to API here and passed by SetPortaSAT() after loading; otherwise --porta
    // asked for AUTO.
    if (!o_.porta.empty()) overrides["DEVICE"]["PORT"] = fixed_.empty() ? "AUTO" : "API";
    if (o_.timeout)
      for (const auto& [command, seconds] : timeout_defaults())
        overrides["TIMEOUT"][command] = std::to_string(*o_.timeout);
    const bool to_stderr =
        o_.verbose > 0 ||
        // The tool's own output goes to standard output; the log must not mix in.
        (s_.loaded && s_.log_enable && (s_.log_file.rfind("stdout", 0) == 0 || s_.log_file.rfind("stderr", 0) == 0));
    if (to_stderr) {
      // Kept across reopen(), so the reader thread and its path stay the same.
      if (!log_) log_ = std::make_unique<LogFilter>();
      overrides["DEBUG"]["LOG_FILE"] = log_->ok() ? log_->path() : "stderr";
    }
    if (o_.verbose > 0) {
      overrides["DEBUG"]["LOG_ENABLE"] = "1";
      overrides["DEBUG"]["LOG_LEVEL"] = o_.verbose > 1 ? "2" : "1";
    }
    if (!overrides.empty()) {
      private_ = std::make_unique<PrivateSettings>();
      std::string error;
      if (!private_->write(s_, overrides, error)) {
        if (out) return fail(*out, error, kNoDevice);
        return kNoDevice;
      }
      // Registered before the library loads, so a signal from here on removes the file. The
      // variable must also be set before DLLloadConfig() for the private file to be the one
      // loaded.
      remove_on_exit(private_->path());
      setenv(kSettingsVariable, private_->path().c_str(), 1);
    }
    DLLloadConfig();
    loaded_ = true;
    if (!fixed_.empty() && SetPortaSAT(fixed_.c_str()) != 0) {
      // A trial open, made only to learn the reason for the refusal. O_NOCTTY keeps the port from
      // becoming the controlling terminal, and O_NONBLOCK avoids waiting for a carrier.
      const int fd = ::open(port_path(fixed_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      std::string why = fd < 0 ? satlink::system_error_text(errno) : "a porta abre agora; tente de novo";
      if (fd >= 0) ::close(fd);
      // The library refuses a port another program holds locked, whoever
      // runs the tool: say who, not that it opens.
      bool locked = false;
      const auto holder = fd >= 0 ? lock_holder(port_path(fixed_), locked) : std::nullopt;
      if (locked)
        why = "em uso por outro programa" +
              (holder ? " (" + holder->name + ", pid " + std::to_string(holder->pid) + ")" : std::string());
      if (out)
        return fail(*out, "não foi possível abrir a porta " + port_path(fixed_) + ": " + why + "; nada foi enviado",
                    kNoDevice);
      return kNoDevice;
    }
    return kAccepted;
  }

  Options o_;
  SettingsFile s_;
  PortCheck check_;
  std::string fixed_;  // the port named by --porta
  std::unique_ptr<PrivateSettings> private_;
  std::unique_ptr<LogFilter> log_;
  // Pairs each DLLloadConfig() with one DLLFree(), in reopen() or the destructor.
  bool loaded_ = false;
  bool own_used_ = false;
};

}  // namespace

std::unique_ptr<Link> make_hub_link(const Options& options);  // hub.cpp

// A hub address wins over any local port, and the port check then does not apply.
std::unique_ptr<Link> make_link(const Options& options, const SettingsFile& settings, PortCheck check) {
  if (!options.hub.empty()) return make_hub_link(options);
  return std::make_unique<LocalDevice>(options, settings, check);
}

Outcome run_on_worker(const std::string& command, const std::function<Outcome()>& fn) { return on_worker(command, fn); }

// The state is global, so guards must not nest: the inner one's destructor would clear the flag
// for the outer. The flag is set last, once the texts for leave_interrupted() are in place.
FiscalGuard::FiscalGuard(const std::string& function, int session) {
  fiscal_function = function;
  fiscal_session = session;
  fiscal_active = 1;
}
FiscalGuard::~FiscalGuard() { fiscal_active = 0; }
void FiscalGuard::session(int s) { fiscal_session = s; }

void install_signal_handlers() {
  // Made once, however often this is called. Non-blocking at both ends: the handler must not hang
  // on a full pipe, nor take_interrupts() on an empty one.
  if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

// Copied into a plain array because the handler cannot use a std::string; an empty path turns the
// removal off.
void remove_on_exit(const std::string& path) { std::snprintf(cleanup_path, sizeof cleanup_path, "%s", path.c_str()); }

int interrupts() {
  // Drains the pipe first so the count is current. This may not return: a second Ctrl-C exits from
  // inside.
  if (signal_pipe[0] >= 0) take_interrupts();
  return interrupt_count;
}

// A pause between tries that still takes Ctrl-C at once.
void pause_taking_interrupts(int ms) {
  pollfd p{signal_pipe[0], POLLIN, 0};
  // A fixed deadline, so an interrupt does not lengthen the pause: with 2000 ms and a Ctrl-C after
  // 500, the next poll waits the 1500 left. With no pipe, poll watches nothing and is a plain
  // sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (poll(&p, signal_pipe[0] >= 0 ? 1 : 0, static_cast<int>(left)) > 0) take_interrupts();
  }
}

}  // namespace tool
