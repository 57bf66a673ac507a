// Library life cycle and ConsultarSAT, the plainest command.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "satlink.h"
#include "serial_linux/serial.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace satlink {

CommandContext buffer;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

#include "satlink_version.h"  // the version text, made from the project version
char version_text[] = SATLINK_VERSION_TEXT;

// Commands run only between DLLloadConfig and DLLFree.
std::atomic<bool> loaded{false};

}  // namespace

bool args_present(const CommandInfo& info, int sessao, std::initializer_list<const void*> args) {
  for (const void* a : args) {
    if (a == nullptr) {
      log::line(kTagAcSat, "%s:%d (arg=NULL)\n", info.function, sessao);
      return false;
    }
  }
  return true;
}

bool begin_command(const CommandInfo& info, int session) {
  std::memset(&buffer, 0, sizeof buffer);
  if (!loaded.load()) {
    std::snprintf(buffer.error_text, sizeof buffer.error_text, "%s", kErrNotLoaded);
    log::line(kTagLib, "%s:%d %s\n", info.name, session, kErrNotLoaded);
    return false;
  }
  buffer.session = session;
  // Copied before the re-read: a timeout edited in the file counts from the
  // next command on.
  buffer.timeout = config.*info.timeout;
  std::snprintf(buffer.command, sizeof buffer.command, "%s", info.name);
  reload_ini_file(kIniFileName);
  return true;
}

std::size_t format_request(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buffer.request, sizeof buffer.request, fmt, ap);
  va_end(ap);
  // A request that cannot even be formatted is too long for any frame: the
  // link refuses it by its length.
  return n < 0 ? kMaxRequest + 1 : static_cast<std::size_t>(n);
}

char* command_error(const char* text) {
  std::snprintf(buffer.error_text, sizeof buffer.error_text, "%s", text);
  return buffer.error_text;
}

WorkingCopy::WorkingCopy(const char* text, std::size_t limit, std::size_t room)
    : text_(static_cast<char*>(std::malloc(limit + 1 + room))) {
  if (text_ == nullptr) return;
  length_ = strnlen(text, limit);
  std::memcpy(text_, text, length_);
  text_[length_] = '\0';
}

void WorkingCopy::release() {
  std::free(text_);
  text_ = nullptr;
}

char* exchange(std::size_t length) {
  return sendto_serial(&buffer, length) == 0 ? buffer.response : buffer.error_text;
}

}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API void DLLloadConfig(void) {
  // Waits for a command another thread may still be running.
  CommandLock lock;
  // A second load without DLLFree must not leak the open port.
  close_serial(comm_config.fd);
  std::memset(&comm_config, 0, sizeof comm_config);
  comm_config.fd = -1;

  set_default_conf();
  config.file_found = parse_ini_file(kIniFileName, 0) == -1 ? 0 : 1;
  log::line(kTagLib, "%s\n", version_text);
  loaded.store(true);

  if (port_mode_api()) return;  // the application names the port
  if (!port_mode_auto()) set_comm(config.port);
  if (config.keep_open == 1 && find_comm() != 0) {
    log::line(kTagLib, "%s erro ao abrir a porta serial.\n", "loadConfig");
    return;
  }
  // Whatever the device sent before we were listening is stale.
  purge_comm();
}

extern "C" SATLINK_API void DLLFree(void) {
  CommandLock lock;
  loaded.store(false);
  close_comm();
}

extern "C" SATLINK_API char* VersaoLib(void) { return version_text; }

extern "C" SATLINK_API char* ConsultarSAT(int sessao) {
  static constexpr CommandInfo kInfo{"ConsultarSAT", "ConsultarSAT", &SettingsRecord::timeout_ConsultarSAT};
  return run_command(kInfo, sessao, {}, [&] {
    log::line(kTagAcSat, "%s:%d (args=none)\n", buffer.command, sessao);
    return exchange(format_request("%06d|%s", sessao, buffer.command));
  });
}
