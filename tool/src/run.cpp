// SPDX-License-Identifier: LGPL-2.1-or-later
#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "inputs.h"
#include "satlink.h"

namespace tool {
namespace {

// The private settings file goes with the process, also when Ctrl-C ends
// it in the middle of a command.
char cleanup_path[4096];

// Runs inside a signal handler, so it sticks to calls that are allowed there, and the path sits in
// a plain array. Restoring the default action and raising the signal again makes the process end
// by that signal, which its parent can then see.
void on_stop_signal(int sig) {
  if (cleanup_path[0]) unlink(cleanup_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void remove_on_signal(const std::string& path) {
  // The path is filled in before the handlers are installed, so a signal cannot find it half
  // written.
  std::snprintf(cleanup_path, sizeof cleanup_path, "%s", path.c_str());
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Characters, not bytes, so that accented labels line up.
std::size_t width(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "Não" is 4 bytes
  // but 3 wide.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Why a port that SetPortaSAT refused cannot be opened, in the system's words.
std::string open_problem(const std::string& port) {
  // Tries the port again just to obtain errno, so the reason describes the port now, not at the
  // moment SetPortaSAT failed.
  const std::string path = "/dev/" + port;
  // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open from
  // waiting for a carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "a porta abre agora; tente de novo";
}

}  // namespace

void Output::row(const std::string& key, const std::string& label, const std::string& value) {
  // Rows without a key appear in the text form alone.
  if (!key.empty()) object_[key] = value;
  rows_.push_back({label, value});
}

void Output::print() const {
  if (json_) {
    // Invalid UTF-8 is replaced on output; by default dump would throw on it.
    std::cout << object_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  std::size_t label_width = 0;
  for (const auto& [label, value] : rows_)
    if (!label.empty()) label_width = std::max(label_width, width(label));
  for (const auto& [label, value] : rows_) {
    if (label.empty()) {
      std::cout << value << "\n";
    } else {
      // The extra 1 leaves at least one space after the colon, even for the widest label.
      std::cout << label << ":" << std::string(label_width - width(label) + 1, ' ') << value << "\n";
    }
  }
  std::cout.flush();
}

int fail(Output& out, const std::string& message, int exit_code) {
  std::fprintf(stderr, "satlink: %s\n", message.c_str());
  auto& j = out.object();
  // Just two outcomes are told apart here: exit codes other than kBadInput are all reported as
  // "falha".
  j["resultado"] = exit_code == kBadInput ? "entrada inválida" : "falha";
  j["erro"] = message;
  return exit_code;
}

// DLLFree is paired with DLLloadConfig: it is skipped if open never ran or stopped before loading,
// and still runs when open failed on the port.
Device::~Device() {
  if (loaded_) DLLFree();
}

// The order is fixed: collect the overrides, write them to a private settings file, point the
// environment variable at it, load the library, and finally name the port. An override added after
// the load would have no effect.
int Device::open(Output& out) {
  // Section, then key, then value. If it stays empty, no private file is written and no signal
  // handlers are installed.
  std::map<std::string, std::map<std::string, std::string>> overrides;
  std::string fixed_port;
  if (!options_.porta.empty()) {
    if (strcasecmp(options_.porta.c_str(), "AUTO") == 0) {
      overrides["DEVICE"]["PORT"] = "AUTO";
    } else {
      fixed_port = port_name(options_.porta);  // checked again: the caller may not have
      overrides["DEVICE"]["PORT"] = "API";      // the port is then named through SetPortaSAT
    }
  }
  // The one value given by the user is written for each command named in timeout_defaults(); the
  // default seconds are not used here.
  if (options_.timeout)
    for (const auto& [command, seconds] : timeout_defaults())
      overrides["TIMEOUT"][command] = std::to_string(*options_.timeout);
  if (options_.verbose > 0) {
    overrides["DEBUG"]["LOG_ENABLE"] = "1";
    overrides["DEBUG"]["LOG_LEVEL"] = options_.verbose > 1 ? "2" : "1";
    overrides["DEBUG"]["LOG_FILE"] = "stderr";
  } else if (settings_.loaded && settings_.log_enable && settings_.log_file.rfind("stdout", 0) == 0) {
    // The tool's own output goes to standard output; the log must not mix in.
    overrides["DEBUG"]["LOG_FILE"] = "stderr";
  }

  if (!overrides.empty()) {
    std::string error;
    // Returning here leaves loaded_ false, so the destructor will not free a library that was not
    // loaded.
    if (!private_.write(settings_, overrides, error)) return fail(out, error, kNoDevice);
    remove_on_signal(private_.path());
    setenv(kSettingsVariable, private_.path().c_str(), 1);
  }
  DLLloadConfig();
  loaded_ = true;
  // The configuration has to be loaded first, with PORT set to "API", for a port named this way.
  // Failure here still leaves loaded_ true.
  if (!fixed_port.empty() && SetPortaSAT(fixed_port.c_str()) != 0)
    return fail(out, "não foi possível abrir a porta /dev/" + fixed_port + ": " + open_problem(fixed_port),
                kNoDevice);
  return kAccepted;
}

// The number from --sessao serves one call. With --sessao 123, the first call gets 123 and later
// ones get fresh numbers, so a command that talks to the device several times does not reuse it.
int Device::session() {
  if (options_.sessao && !own_session_used_) {
    own_session_used_ = true;
    return *options_.sessao;
  }
  return GeraNumeroSessao();
}

// For extra calls beside the main one: it leaves the --sessao number unspent for session().
int Device::side_session() { return GeraNumeroSessao(); }

// Runs fn on a second thread so that this one can show the elapsed time. It still blocks until fn
// returns, with no time limit of its own.
Outcome Device::call(const std::string& command, const std::function<const char*()>& fn, bool want_payload) {
  Outcome result;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The library's reply text belongs to the thread that called, so it is
  // copied there.
  std::thread worker([&] {
    // Filled without holding the mutex. Locking during fn would keep the waiting thread from
    // waking each second to report progress.
    Outcome local;
    const char* reply = fn();
    if (!reply) {
      local.null = true;
    } else {
      local.text = reply;
      // Base64ToAscii takes no argument, so it must follow fn directly on this thread, before
      // another call replaces the reply it works on.
      if (want_payload) local.payload = Base64ToAscii();
    }
    // The result and the done flag change under the same lock, so the waiting thread cannot see
    // done without the result.
    std::lock_guard lock(m);
    result = std::move(local);
    done = true;
    cv.notify_one();
  });

  const bool terminal = isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  bool shown = false;
  {
    std::unique_lock lock(m);
    // wait_for returns false after each second without an answer, which drives the progress line.
    // Calls that finish within a second show none, and the predicate absorbs spurious wakeups.
    while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
      if (!terminal) continue;
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      // The carriage return rewrites the same terminal line on each pass.
      std::fprintf(stderr, "\r%s: o SAT está trabalhando... %lld s", command.c_str(),
                   static_cast<long long>(elapsed));
      std::fflush(stderr);
      shown = true;
    }
  }
  // The worker uses this function's locals by reference, so it must end before they go. Destroying
  // a thread that was not joined would also terminate the process.
  worker.join();
  // Clears the progress line so that the next message starts on an empty one.
  if (shown) std::fputs("\r\033[K", stderr);
  return result;
}

// Fills the Output without printing it. A null result or a text that is not a reply ends as
// kNoDevice; a real reply ends as accepted or refused.
int show_reply(Output& out, const std::string& command, const Outcome& outcome,
               const std::vector<std::string>& hidden) {
  auto& j = out.object();
  j["comando"] = command;
  if (outcome.null) return fail(out, command + ": a biblioteca recusou um argumento vazio", kNoDevice);
  const replies::Reply reply = replies::parse_reply(command, outcome.text);
  if (!reply.is_reply)
    return fail(out, command + ": " + outcome.text + " (para saber por quê: satlink diagnostico)", kNoDevice);

  const bool ok = replies::accepted(command, reply.code);
  j["resultado"] = ok ? "aceito" : "recusado";
  // Index 1 is read without a size check, so this must stay below the is_reply test.
  j["codigo"] = reply.values[1];
  j["mensagem"] = std::string(reply.message());
  // Do not add keys to j while this reference is in use: ordered_json stores members in a vector,
  // and growth would move them.
  auto& fields = j["campos"] = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < reply.values.size(); ++i) {
    const std::string& value = reply.values[i];
    // Values past the known layout go to the JSON alone, numbered from 1, so index 3 is "campo_4".
    if (i >= reply.layout.size()) {
      fields["campo_" + std::to_string(i + 1)] = value;
      continue;
    }
    const replies::Field& f = reply.layout[i];
    const std::string name(f.name);
    // The hidden list governs the JSON; the text rows are decided below by kind and emptiness.
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) fields[name] = value;
    // The text shows what a person reads: no payloads, no empty optional fields.
    if (f.kind == replies::Kind::Payload) continue;
    // A fiscal document's refusal says what the authority said, even nothing.
    const bool always = name == "EEEEE" || name == "mensagem" ||
                        ((name == "cod" || name == "mensagemSEFAZ") && reply.get("CCCC"));
    if (!always && value.empty()) continue;
    // The key is empty because the value was already placed under "campos" where allowed.
    out.row("", std::string(f.label), value.empty() ? "(nenhum)" : replies::render_value(f, value));
  }
  return ok ? kAccepted : kRefused;
}

// Opening truncates the file, so an error midway leaves it incomplete.
bool write_file(const std::string& path, const std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "não foi possível criar " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write is normal; the loop goes on from the first byte not yet taken.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before it wrote anything, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is made before close can overwrite errno.
      error = "não foi possível gravar " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error may surface only at close, so success is not reported until it returns
  // 0.
  if (::close(fd) != 0) {
    error = "não foi possível gravar " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tool
