// SPDX-License-Identifier: LGPL-2.1-or-later
// Library life cycle and ConsultarSAT, the plainest command.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "satlink.h"
#include "utils/log.h"
#include "utils/session.h"
#include "utils/settings.h"

namespace satlink {

CommandContext command_context;
ContextUse context_use;
pthread_mutex_t command_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

#include "satlink_version.h"  // the version text, made from the project version
char version_text[] = SATLINK_VERSION_TEXT;

// Set once a load is complete, cleared by DLLFree. Written under the
// command lock; read without it only to skip the lock once loaded.
std::atomic<bool> loaded{false};
// The last load met the limit of open files: the next call loads again.
std::atomic<bool> load_again{false};

// In the child of a fork only the forking thread lives on: a lock another
// thread held at that moment would never be released, and the port's
// descriptor is the parent's. The child starts as a process that never
// loaded the library: its first call loads it and opens a port of its own
// (which fails while the parent holds the port in exclusive mode). No lock
// is taken before the fork: that would hold the application's fork for as
// long as a running command.
void after_fork_in_child() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  std::memcpy(&command_mutex, &fresh, sizeof fresh);
  log::after_fork_in_child();
  settings_after_fork_in_child();
  session::after_fork_in_child();
  link::after_fork_in_child();
  listing_after_fork_in_child();
  loaded.store(false, std::memory_order_relaxed);
}

pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
void install_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

// The load itself, under the command lock: the port record, the settings,
// the version line, then the port as the settings say.
void load_locked() {
  pthread_once(&fork_handler_once, install_fork_handler);
  // A second load without DLLFree must not leak the open port.
  link::reset_port();
  take_fd_limit();

  set_default_conf();
  choose_settings_file();
  settings.file_found = parse_ini_file(settings_file(), 0) == -1 ? 0 : 1;
  log::line(kTagLib, "%s\n", version_text);

  if (port_mode_api()) {
    // The application names the port itself.
  } else {
    if (!port_mode_auto()) set_comm(settings.port);
    if (settings.keep_open == 1 && find_comm() != 0) {
      log::line(kTagLib, "%s erro ao abrir a porta serial.\n", "loadConfig");
      link::log_open_failure();
    } else {
      // Whatever the device sent before we were listening is stale.
      purge_comm();
    }
  }
  // Without descriptors the settings may not have been read, nor the port
  // found: said where it can be, and done again at the next call, once the
  // limit may have been raised.
  const bool again = take_fd_limit();
  if (again) {
    log::to_syslog(
        "a carga da biblioteca atingiu o limite de arquivos abertos do processo (EMFILE); será refeita na "
        "próxima chamada.");
    log::line(kTagLib, "carga incompleta: limite de arquivos abertos atingido; será refeita na próxima chamada.\n");
  }
  load_again.store(again, std::memory_order_relaxed);
  // Published last: a caller that sees the library loaded sees all of it.
  loaded.store(true, std::memory_order_release);
}

// The calling thread's copy of its last command's text, sized to it: grown
// when a reply does not fit, given back when a much smaller one follows a
// large one. Freed when the thread ends.
struct ReplyArea {
  char* text = nullptr;
  std::size_t capacity = 0;
  UsedArea use{nullptr, 0};
  ReplyArea() = default;
  ReplyArea(const ReplyArea&) = delete;
  ReplyArea& operator=(const ReplyArea&) = delete;
  ~ReplyArea() { std::free(text); }
};
thread_local ReplyArea reply_area;

// The cause of this thread's last command, for satlink_last_error.
struct LastError {
  int code = SATLINK_OK;
  int sent = 0;
  char text[sizeof(link::Failure::text)] = "";
};
thread_local LastError last_error;

void keep_cause(int code, bool sent, const char* text) {
  last_error.code = code;
  last_error.sent = sent ? 1 : 0;
  std::snprintf(last_error.text, sizeof last_error.text, "%s", text);
}

constexpr std::size_t kSmallestReplyArea = 256;
constexpr std::size_t kKeepReplyArea = 64 * 1024;  // up to this, never given back

char no_reply_memory[] = "Memória insuficiente para devolver a resposta do SAT; consulte-a com ConsultarNumeroSessao.";

}  // namespace

char* thread_reply(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  ReplyArea& area = reply_area;
  const bool too_small = size > area.capacity;
  const bool too_large = area.capacity > kKeepReplyArea && size < area.capacity / 4;
  if (too_small || too_large) {
    const std::size_t want = size < kSmallestReplyArea ? kSmallestReplyArea : size;
    if (char* resized = static_cast<char*>(std::realloc(area.text, want))) {
      area.text = resized;
      area.capacity = want;
      area.use.moved(resized, want);
    } else if (too_small) {
      // The exchange took place: the text says how to ask for its reply.
      keep_cause(SATLINK_E_REPLY_MEMORY, true,
                 "O SAT respondeu, mas faltou memória para guardar a resposta; consulte-a com ConsultarNumeroSessao.");
      return no_reply_memory;
    }
  }
  std::memcpy(area.text, text, size);
  // Nothing of a longer earlier reply stays behind the new one.
  area.use.clear_from(size);
  area.use.mark(size);
  return area.text;
}

void ensure_loaded_locked() {
  if (!loaded.load(std::memory_order_relaxed)) load_locked();
}

void ensure_loaded() {
  if (loaded.load(std::memory_order_acquire) && !load_again.load(std::memory_order_relaxed)) return;
  // Racing first calls meet at the lock; only the first one loads.
  CommandLock lock;
  if (!loaded.load(std::memory_order_relaxed) || load_again.load(std::memory_order_relaxed)) load_locked();
}

bool args_present(const CommandInfo& info, int session, const void* const* args, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (args[i] == nullptr) {
      log::line(kTagAcSat, "%s:%d (arg=NULL)\n", info.command->function, session);
      char text[96];
      std::snprintf(text, sizeof text, "Argumento nulo em %s; nada foi enviado.", info.command->function);
      keep_cause(SATLINK_E_ARGUMENT, false, text);
      return false;
    }
  }
  return true;
}

void clear_context() {
  context_use.request.clear();
  context_use.response.clear();
  context_use.out_frame.clear();
  static_assert(offsetof(CommandContext, command) == kRequestSize + kResponseSize + kOutFrameSize);
  std::memset(command_context.command, 0, sizeof command_context - offsetof(CommandContext, command));
}

void keep_command_cause() {
  const link::Failure& f = link::last_failure();
  keep_cause(f.cause, f.sent, f.text);
}

void begin_command(const CommandInfo& info, int session, bool reread) {
  clear_context();
  link::clear_failure();
  command_context.session = session;
  // Copied before the re-read: a timeout edited in the file counts from the
  // next command on.
  command_context.timeout = timeout_of(*info.command);
  std::snprintf(command_context.command, sizeof command_context.command, "%s", info.command->request);
  if (reread) reload_ini_file(settings_file());
}

std::size_t format_request(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(command_context.request, sizeof command_context.request, fmt, ap);
  va_end(ap);
  // What vsnprintf wrote: the text and its zero, at most the whole area
  // (all of it, for all we know, when it failed).
  context_use.request.mark(n < 0 ? kRequestSize : static_cast<std::size_t>(n) + 1);
  // A request that cannot even be formatted is too long for any frame: the
  // link refuses it by its length.
  return n < 0 ? kMaxRequest + 1 : static_cast<std::size_t>(n);
}

char* command_error(const char* text, int cause) {
  link::set_failure(cause, false, "%s", text);
  std::snprintf(command_context.error_text, sizeof command_context.error_text, "%s", text);
  return command_context.error_text;
}

WorkingCopy::WorkingCopy(const char* text, std::size_t limit, std::size_t room)
    : area_(limit + 1 + room), text_(area_.get()) {
  if (text_ == nullptr) return;
  // One character beyond the limit tells a text that fits from one cut.
  length_ = strnlen(text, limit + 1);
  if (length_ > limit) {
    length_ = limit;
    cut_ = true;
  }
  std::memcpy(text_, text, length_);
  text_[length_] = '\0';
}

char* refuse_oversized(const char* error_text, std::size_t limit) {
  log::line(kTagLib, "%s:%d dados maiores que o limite (%lu caracteres): nada foi enviado.\n", command_context.command,
            command_context.session, static_cast<unsigned long>(limit));
  return command_error(error_text, SATLINK_E_TOO_LONG);
}

void WorkingCopy::release() {
  area_.reset();
  text_ = nullptr;
}

char* exchange(std::size_t length) {
  return sendto_serial(&command_context, length) == 0 ? command_context.response : command_context.error_text;
}

}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API void DLLloadConfig(void) {
  // Waits for a command another thread may still be running.
  CommandLock lock;
  load_locked();
}

extern "C" SATLINK_API void DLLFree(void) {
  CommandLock lock;
  loaded.store(false, std::memory_order_relaxed);
  close_comm();
}

extern "C" SATLINK_API char* VersaoLib(void) { return version_text; }

extern "C" SATLINK_API int satlink_last_error(const char** text, int* sent) {
  if (text != nullptr) *text = last_error.text;
  if (sent != nullptr) *sent = last_error.sent;
  return last_error.code;
}

extern "C" SATLINK_API const char* satlink_settings_report(void) {
  // The parser and the settings record are the load's: a running command
  // or load finishes first.
  CommandLock lock;
  return settings_report();
}

extern "C" SATLINK_API char* ConsultarSAT(int sessao) {
  static constexpr CommandInfo kInfo = checked(command_info("ConsultarSAT"), ConsultarSAT);
  return plain_command(kInfo, sessao, {});
}
