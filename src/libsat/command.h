// SPDX-License-Identifier: LGPL-2.1-or-later
// The skeleton every exported SAT command runs: argument check, lock,
// context reset, re-read of the settings, argument line, request, exchange.
// A command supplies only what is its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>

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

// How a text argument may go on the line. The request's fields are
// separated by '|', and a line break in a field would also break the log's
// lines: a field carries neither. A document (the network settings' XML, a
// certificate) spans lines by nature, but a '|' would still add fields. The
// sale's and the cancellation's XML may carry anything the standard lets
// them.
enum class ArgKind { Field, Document, FiscalDocument };

// How an argument shows in the argument line.
enum class ArgShow {
  Value,   // its value: a code masked, a text cut to `width`, a document whole
  Length,  // a text's length, in place of the text
  Hidden   // not at all
};

// What the catalogue's kind of an argument does not say: how it is checked,
// shown in the argument line and written in the request. Each argument's
// default comes from its kind; kArgStyles lists the departures.
struct ArgStyle {
  ArgKind check = ArgKind::Field;
  ArgShow show = ArgShow::Value;
  const char* label = nullptr;  // its name in the argument line, when not the catalogue's
  // The most characters of a text the line shows; 0: as its kind says (20,
  // a document all of it).
  int width = 0;
  bool two_digits = false;  // a number written with at least two digits in the request
};

// The most arguments a command takes after the session number.
inline constexpr std::size_t kMaxArgs = 4;

struct ArgStyleFor {
  const char* function;
  const char* argument;
  ArgStyle style;
};
// clang-format off
inline constexpr ArgStyleFor kArgStyles[] = {
    // AtivarSAT's line never showed the sub-command; its state code goes
    // as the device reads it, 01 to 53.
    {"AtivarSAT", "subComando", {.show = ArgShow::Hidden}},
    {"AtivarSAT", "cUF", {.two_digits = true}},
    // A certificate spans lines; its line shows how long it is.
    {"ComunicarCertificadoICPBRASIL", "certificado",
     {.check = ArgKind::Document, .show = ArgShow::Length, .label = "Certificado_s"}},
    {"TesteFimAFim", "dadosVenda", {.check = ArgKind::FiscalDocument, .label = "dadosVenda_s"}},
    {"EnviarDadosVenda", "dadosVenda", {.check = ArgKind::FiscalDocument}},
    {"CancelarUltimaVenda", "chave", {.width = 47}},
    {"CancelarUltimaVenda", "dadosCancelamento", {.check = ArgKind::FiscalDocument}},
    {"AssociarAssinatura", "assinaturaCNPJs", {.width = 400}},
    {"ExtrairLogs", "codigoDeAtivacao", {.label = "CodigoAtivacao"}},
};
// clang-format on

// Stops a constant evaluation: an exported function whose parameters the
// catalogue does not list does not compile.
void parameters_differ_from_the_catalogue();

constexpr ArgStyle arg_style(const satlink_command& command, const satlink_argument& argument) {
  for (const ArgStyleFor& s : kArgStyles) {
    if (std::string_view(s.function) == command.function && std::string_view(s.argument) == argument.name) {
      return s.style;
    }
  }
  ArgStyle style;
  if (argument.kind == SATLINK_ARG_XML) style.check = ArgKind::Document;
  return style;
}

struct CommandInfo {
  // The catalogue's entry: the exported function (named by the "(arg=NULL)"
  // line), the command name sent to the device, its timeout's place in the
  // settings and its arguments.
  const satlink_command* command;
  // Re-read the settings once more before the context is cleared, so the
  // timeout copied is the one in the file at the moment of the call.
  bool reread_first = false;
  ArgStyle styles[kMaxArgs] = {};
};

// A command's facts: its catalogue entry and its arguments' styles.
constexpr CommandInfo info_of(const satlink_command& command, bool reread_first) {
  CommandInfo info{&command, reread_first};
  if (command.argument_count > kMaxArgs) parameters_differ_from_the_catalogue();
  std::size_t documents = 0;
  for (std::size_t i = 0; i < command.argument_count; ++i) {
    info.styles[i] = arg_style(command, command.arguments[i]);
    if (info.styles[i].width == 0) info.styles[i].width = command.arguments[i].kind == SATLINK_ARG_XML ? -1 : 20;
    if (command.arguments[i].kind == SATLINK_ARG_XML) ++documents;
  }
  // One working copy per command.
  if (documents > 1) parameters_differ_from_the_catalogue();
  return info;
}

// An exported function's facts, from the catalogue and the settings.
consteval CommandInfo command_info(std::string_view function, bool reread_first = false) {
  return info_of(catalogue_command(function), reread_first);
}

// A command's facts held against the exported function's own parameters
// after the session number: as many as the catalogue lists, an int where it
// lists a number and a text where it lists a text, code or document.
//   static constexpr CommandInfo kInfo = checked(command_info("BloquearSAT"), BloquearSAT);
template <class... Args>
consteval CommandInfo checked(CommandInfo info, char* (*)(int, Args...)) {
  if (sizeof...(Args) != info.command->argument_count) parameters_differ_from_the_catalogue();
  const bool numbers[] = {std::is_same_v<Args, int>..., false};
  const bool texts[] = {std::is_same_v<Args, const char*>..., false};
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    const bool number = info.command->arguments[i].kind == SATLINK_ARG_INT;
    if (number ? !numbers[i] : !texts[i]) parameters_differ_from_the_catalogue();
  }
  return info;
}

inline constexpr const char* kErrNoMemory = "Memória insuficiente para o comando; nada foi enviado.";

// False, after the "(arg=NULL)" line, when one of the arguments is null.
bool args_present(const CommandInfo& info, int session, const void* const* args, std::size_t count);
inline bool args_present(const CommandInfo& info, int session, std::initializer_list<const void*> args) {
  return args_present(info, session, args.begin(), args.size());
}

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

// Hands the request to the device link: the reply text, or the error text.
char* exchange(std::size_t length);

// Under the lock: copies the text a command returns into the calling
// thread's own reply area and returns that copy, which stays valid until the
// thread's next command, whatever other threads run meanwhile.
char* thread_reply(const char* text);

// The skeleton around a command's own part: null check, lock, context,
// re-read; then `body` writes the argument line, formats the request and
// returns exchange(...), all under the lock. `present` is the null check: it
// logs and returns false when an argument is null.
template <class Present, class Body>
char* run_checked(const CommandInfo& info, int session, Present present, Body body) {
  // The whole command, its copy of the reply included, runs without
  // cancellation: a cancel takes effect once it has returned.
  NoCancel no_cancel;
  // Loaded before the argument check, so that its line follows the settings.
  ensure_loaded();
  if (!present()) return nullptr;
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

template <class Body>
char* run_command(const CommandInfo& info, int session, std::initializer_list<const void*> required, Body body) {
  return run_checked(
      info, session, [&] { return args_present(info, session, required); }, body);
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

// One argument as the exported function received it; not explicit, so a
// function lists its parameters as they are: {codigoDeAtivacao, cUF}.
struct ArgValue {
  constexpr ArgValue(int n) : number(n) {}
  constexpr ArgValue(const char* t) : text(t) {}
  const char* text = nullptr;
  int number = 0;
};

// A command's arguments after the session number, in the catalogue's order,
// and what its kinds and styles make of them: the null check, the check of
// what they may carry, the document's working copy, the argument line and
// the request. The functions that are nothing more run plain_command; those
// with their own steps call the ones they share.
class Arguments {
 public:
  Arguments(const CommandInfo& info, std::initializer_list<ArgValue> values);

  // False, after the "(arg=NULL)" line, when a text argument is null.
  bool present(int session) const;
  // Under the lock, before anything is sent: nullptr when every argument
  // may go on the line; otherwise, after a log line that names the argument
  // (never its value), the error text left in the context, with the cause
  // SATLINK_E_ARGUMENT.
  char* refuse() const;
  // The working copy of the document argument, which the line and the
  // request then take; the error text when there is no memory for it.
  char* copy_document();
  // The document was longer than its copy holds, and the copy cut it.
  bool document_cut() const { return copy_ && copy_->cut(); }
  // The copy is given back (after the request was sent).
  void release_document() { copy_.reset(); }
  // "<command>:<session> (args=...)": each shown argument as its style says.
  void log_line(int session) const;
  // The request "<session>|<command>|<argument>|...", as format_request.
  std::size_t format(int session) const;

 private:
  const char* text_of(std::size_t i) const;

  const CommandInfo& info_;
  ArgValue values_[kMaxArgs] = {0, 0, 0, 0};
  std::size_t document_ = kMaxArgs;  // the argument with a working copy
  std::optional<WorkingCopy> copy_;
};

// A command that is its arguments and nothing more: checked, copied,
// logged, sent, and its reply returned unchanged.
char* plain_command(const CommandInfo& info, int session, std::initializer_list<ArgValue> values);

template <class Body>
char* run_command(const CommandInfo& info, int session, const Arguments& args, Body body) {
  return run_checked(
      info, session, [&] { return args.present(session); }, body);
}

}  // namespace satlink
