// The skeleton every exported SAT command runs: argument check, lock,
// context reset, re-read of the settings, argument line, request, exchange.
// A command supplies only what is its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <initializer_list>

#include "commusb/context.h"
#include "utils/settings.h"

namespace satlink {

// The command lock. Statically initialised and never destroyed, so a call
// outside the calling order (before DLLloadConfig, after DLLFree) still
// finds a working lock.
extern pthread_mutex_t mutex;

class CommandLock {
 public:
  CommandLock() { pthread_mutex_lock(&mutex); }
  ~CommandLock() { pthread_mutex_unlock(&mutex); }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
};

struct CommandInfo {
  const char* function;  // the exported function, named by the "(arg=NULL)" line
  const char* name;      // the command name sent to the device
  TimeoutField timeout;
};

inline constexpr const char* kErrNotLoaded =
    "Biblioteca não inicializada: chame DLLloadConfig antes dos comandos.";
inline constexpr const char* kErrNoMemory = "Memória insuficiente para o comando; nada foi enviado.";

// False, after the "(arg=NULL)" line, when one of the arguments is null.
bool args_present(const CommandInfo& info, int sessao, std::initializer_list<const void*> args);

// Under the lock: clears the context and fills session, timeout and command,
// then re-reads the settings. False when the library is not loaded; the
// context then holds the error text to return.
bool begin_command(const CommandInfo& info, int session);

// Formats the request into the context; returns its length. A request that
// does not fit comes back longer than the link accepts and is refused there.
std::size_t format_request(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Leaves an error text of the library's own in the context and returns it.
char* command_error(const char* text);

// Hands the request to the device link: the reply text, or the error text.
char* exchange(std::size_t length);

}  // namespace satlink
