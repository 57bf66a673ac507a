// SPDX-License-Identifier: LGPL-2.1-or-later
// Port selection: the AC lists the device's ports, asks which one is in use
// and, with DEVICE:PORT = API, names the port itself.
#include <cstdio>
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "satlink.h"
#include "serial_linux/serial.h"
#include "utils/log.h"
#include "utils/scoped_lock.h"
#include "utils/settings.h"

using namespace satlink;

namespace {
// The listing is one area rebuilt by every call: calls from several threads
// take turns at it (never waiting for a command), and each thread gets a
// copy of its own.
pthread_mutex_t listing_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void satlink::listing_after_fork_in_child() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  std::memcpy(&listing_mutex, &fresh, sizeof fresh);
}

extern "C" SATLINK_API char* GetMapaPortasSAT(void) {
  static char none[] = "Nenhuma porta encontrada.\n";
  thread_local char copy[serial::kPortListSize];
  ensure_loaded();
  ScopedLock lock(listing_mutex);
  const char* list = list_comm();
  if (list == nullptr || list[0] == '\0') return none;
  std::snprintf(copy, sizeof copy, "%s", list);
  return copy;
}

// GetPortaSAT and SetPortaSAT wait for a running command: the exchange uses
// the port record throughout, and must finish on the port it started on.
extern "C" SATLINK_API char* GetPortaSAT(void) {
  static char none[] = "Nenhuma porta configurada.\n";
  // A copy of the calling thread's own: commands on other threads rewrite
  // the record while they open the port.
  thread_local char name[kPortNameSize];
  CommandLock lock;
  ensure_loaded_locked();
  if (comm_config.name[0] == '\0') return none;
  std::memcpy(name, comm_config.name, kPortNameSize);
  return name;
}

extern "C" SATLINK_API int SetPortaSAT(const char* porta) {
  CommandLock lock;
  ensure_loaded_locked();
  if (!port_mode_api()) {
    log::line(kTagLib, "%s configuração da API inválida (PORT diferente de API).\n", "SetPortaSAT");
    return -1;
  }
  if (set_comm(porta) != 0) return -1;
  if (find_comm() == 0) return 0;
  log::line(kTagLib, "%s erro ao abrir a porta serial\n", "SetPortaSAT");
  link::log_open_failure();
  return -1;
}
