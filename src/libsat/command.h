// SPDX-License-Identifier: LGPL-2.1-or-later
// The skeleton every exported SAT command runs: argument check, lock,
// context reset, re-read of the settings, argument line, request, exchange.
// A command supplies only what is its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "commusb/context.h"
#include "satlink.h"
#include "utils/commands.h"
#include "utils/large_area.h"
#include "utils/scoped_lock.h"
#include "utils/settings.h"

namespace satlink {

// The command lock. Statically initialised and never destroyed, so a call
// outside the calling order (before DLLloadConfig, after DLLFree) still
// finds a working lock.
extern pthread_mutex_t command_mutex;

// In the child of a fork: the port listing's lock starts free again.
void listing_after_fork_in_child();

class CommandLock : public ScopedLock {
 public:
  CommandLock() : ScopedLock(command_mutex) {}
};

struct CommandInfo {
  // The catalogue's entry: the exported function (named by the "(arg=NULL)"
  // line), the command name sent to the device, and its timeout's place in
  // the settings.
  const satlink_command* command;
  // Re-read the settings once more before the context is cleared, so the
  // timeout copied is the one in the file at the moment of the call.
  bool reread_first = false;
};

// An exported function's facts, from the catalogue and the settings.
consteval CommandInfo command_info(std::string_view function, bool reread_first = false) {
  return CommandInfo{&catalogue_command(function), reread_first};
}

inline constexpr const char* kErrNoMemory = "Memória insuficiente para o comando; nada foi enviado.";

// False, after the "(arg=NULL)" line, when one of the arguments is null.
bool args_present(const CommandInfo& info, int session, std::initializer_list<const void*> args);

// A call that needs the library loaded (a device command, a port selection
// function) first loads it the way DLLloadConfig does when it is not: never
// loaded, or freed since. ensure_loaded takes the command lock for that;
// ensure_loaded_locked is for a caller that already holds it.
void ensure_loaded();
void ensure_loaded_locked();

// Under the lock: clears the context and fills session, timeout and command,
// then re-reads the settings unless `reread` is false.
void begin_command(const CommandInfo& info, int session, bool reread = true);

// Formats the request into the context; returns its length. A request that
// does not fit comes back longer than the link accepts and is refused there.
std::size_t format_request(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Leaves an error text of the library's own in the context and returns it;
// `cause` is what satlink_last_error reports (nothing was sent).
char* command_error(const char* text, int cause = SATLINK_E_NO_MEMORY);

// Under the lock, as a command ends: the calling thread keeps the cause of
// its outcome for satlink_last_error.
void keep_command_cause();

// How a text argument may go on the line. The request's fields are
// separated by '|', and a line break in a field would also break the log's
// lines: a field carries neither. A document (the network settings' XML, a
// certificate) spans lines by nature, but a '|' would still add fields. The
// sale's and the cancellation's XML may carry anything the standard lets
// them.
enum class ArgKind { Field, Document, FiscalDocument };
struct TextArg {
  const char* name;  // as the standard names the argument
  const char* text;
  ArgKind kind = ArgKind::Field;
};

// Under the lock, before anything is sent: nullptr when every argument may
// go on the line; otherwise, after a log line that names the argument (never
// its value), the error text left in the context, with the cause
// SATLINK_E_ARGUMENT.
char* refuse_bad_args(std::initializer_list<TextArg> args);

// Hands the request to the device link: the reply text, or the error text.
char* exchange(std::size_t length);

// Under the lock: copies the text a command returns into the calling
// thread's own reply area and returns that copy, which stays valid until the
// thread's next command, whatever other threads run meanwhile.
char* thread_reply(const char* text);

// The skeleton around a command's own part: null check, lock, context,
// re-read; then `body` writes the argument line, formats the request and
// returns exchange(...), all under the lock.
template <class Body>
char* run_command(const CommandInfo& info, int session, std::initializer_list<const void*> required, Body body) {
  // The whole command, its copy of the reply included, runs without
  // cancellation: a cancel takes effect once it has returned.
  NoCancel no_cancel;
  // Loaded before the argument check, so that its line follows the settings.
  ensure_loaded();
  if (!args_present(info, session, required)) return nullptr;
  CommandLock lock;
  // DLLFree on another thread since the check above.
  ensure_loaded_locked();
  // A file just found unchanged would be found so again a moment later:
  // the second re-read is left out then (a changed or missing file is read,
  // and logged, both times).
  bool unchanged = false;
  if (info.reread_first) reload_settings(settings_file(), &unchanged);
  begin_command(info, session, /*reread=*/!unchanged);
  char* text = body();
  keep_command_cause();
  return thread_reply(text);
}

// A command's private copy of a text argument (a LargeArea): at most
// `limit` characters of it, always terminated, with `room` bytes to spare
// behind it for changes made in place. Released when the command ends, or
// earlier with release().
inline constexpr std::size_t kWorkingCopy = 1024 * 1024;
class WorkingCopy {
 public:
  explicit WorkingCopy(const char* text, std::size_t limit = kWorkingCopy - 1, std::size_t room = 0);
  ~WorkingCopy() { release(); }
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  bool ok() const { return text_ != nullptr; }
  char* text() const { return text_; }
  std::size_t length() const { return length_; }  // characters taken
  bool cut() const { return cut_; }               // the text had more than `limit`
  void release();

 private:
  LargeArea area_;
  char* text_;
  std::size_t length_ = 0;
  bool cut_ = false;
};

// A document longer than its working copy is refused whole rather than cut:
// a cut sale or cancellation is another document. Logs why and leaves the
// error text in the context.
char* refuse_oversized(const char* error_text, std::size_t limit);
inline constexpr const char* kErrSaleTooLong =
    "Dados da venda maiores que o limite do SAT (1048575 caracteres); nada foi enviado.";
inline constexpr const char* kErrCancellationTooLong =
    "Dados do cancelamento maiores que o limite do SAT (1048575 caracteres); nada foi enviado.";

}  // namespace satlink
