// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings record and the "sattervo.ini" reader.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "satlink.h"  // SATLINK_API
#include "utils/commands.h"
#include "utils/log.h"

namespace satlink {

inline constexpr const char* kIniFileName = "sattervo.ini";
// Names the settings file instead of kIniFileName in the working directory.
inline constexpr const char* kConfigVariable = "SATLINK_CONFIG";
inline constexpr std::size_t kPortSettingSize = 128;

struct SettingsRecord {
  int32_t file_found;
  char port[kPortSettingSize];
  int32_t keep_open;
  int32_t timeout_EnviarDadosVenda;
  int32_t timeout_TrocarCodigoDeAtivacao;
  int32_t timeout_AtivarSAT;
  int32_t timeout_CancelarUltimaVenda;
  int32_t timeout_ConsultarSAT;
  int32_t timeout_TesteFimAFim;
  int32_t timeout_ConsultarStatusOperacional;
  int32_t timeout_ConsultarNumeroSessao;
  int32_t timeout_ConfigurarInterfaceDeRede;
  int32_t timeout_AssociarAssinatura;
  int32_t timeout_AtualizarSoftwareSAT;
  int32_t timeout_ExtrairLogs;
  int32_t timeout_BloquearSAT;
  int32_t timeout_DesbloquearSAT;
  int32_t timeout_ComunicarCertificadoICPBRASIL;
  int32_t timeout_ConsultarUltimaSessaoFiscal;
};

// The one settings record. Static, so all zero until DLLloadConfig.
extern SettingsRecord settings;

// The log's own settings (DEBUG:*) are the log's: log::settings.

using TimeoutField = int32_t SettingsRecord::*;

// A command's timeout: the catalogue's key and default, and the field that
// holds it. The default is also the least accepted: a timeout can be
// lengthened, never shortened.
struct TimeoutSetting {
  const char* key;
  TimeoutField field;
  int32_t smallest;
};

#define SATLINK_TIMEOUT_(f)                                                                                \
  TimeoutSetting {                                                                                         \
    catalogue_command(#f).timeout_key, &SettingsRecord::timeout_##f, catalogue_command(#f).default_timeout \
  }
// One per catalogue command (checked below), in field order.
inline constexpr TimeoutSetting kTimeouts[] = {
    SATLINK_TIMEOUT_(EnviarDadosVenda),
    SATLINK_TIMEOUT_(TrocarCodigoDeAtivacao),
    SATLINK_TIMEOUT_(AtivarSAT),
    SATLINK_TIMEOUT_(CancelarUltimaVenda),
    SATLINK_TIMEOUT_(ConsultarSAT),
    SATLINK_TIMEOUT_(TesteFimAFim),
    SATLINK_TIMEOUT_(ConsultarStatusOperacional),
    SATLINK_TIMEOUT_(ConsultarNumeroSessao),
    SATLINK_TIMEOUT_(ConfigurarInterfaceDeRede),
    SATLINK_TIMEOUT_(AssociarAssinatura),
    SATLINK_TIMEOUT_(AtualizarSoftwareSAT),
    SATLINK_TIMEOUT_(ExtrairLogs),
    SATLINK_TIMEOUT_(BloquearSAT),
    SATLINK_TIMEOUT_(DesbloquearSAT),
    SATLINK_TIMEOUT_(ComunicarCertificadoICPBRASIL),
    SATLINK_TIMEOUT_(ConsultarUltimaSessaoFiscal),
};
#undef SATLINK_TIMEOUT_

// The field of a catalogue command's timeout; a command without one does
// not compile.
consteval TimeoutField timeout_field(std::string_view function) {
  const std::string_view key = catalogue_command(function).timeout_key;
  std::size_t i = 0;
  while (i < std::size(kTimeouts) && std::string_view(kTimeouts[i].key) != key) ++i;
  return kTimeouts[i].field;
}

consteval bool every_command_has_a_timeout() {
  for (const satlink_command& c : satlink_commands) {
    std::size_t found = 0;
    for (const TimeoutSetting& t : kTimeouts) found += std::string_view(t.key) == c.timeout_key;
    if (found != 1) return false;
  }
  return std::size(kTimeouts) == SATLINK_COMMAND_COUNT;
}
static_assert(every_command_has_a_timeout(), "each catalogue command needs one timeout field in SettingsRecord");

// In the child of a fork: the settings' own lock starts free again, and
// what the last read remembered is let go of.
void settings_after_fork_in_child();

// True when the port setting selects discovery ("AUTO") or host choice
// ("API"); both compare only the leading characters, as the setting does.
bool port_mode_auto();
bool port_mode_api();

// The settings file of this load: chosen by choose_settings_file() at each
// load (SATLINK_CONFIG when it is set and not empty, else kIniFileName) and
// read from it until the next load. Both under the command lock.
void choose_settings_file();
const char* settings_file();

// reload_ini_file's work, also telling (in *unchanged) whether the file was
// found just as the previous good read left it, so that nothing was set anew
// and nothing was logged.
int reload_settings(const char* path, bool* unchanged);

}  // namespace satlink

extern "C" {
SATLINK_API void set_default_conf(void);
// flag 0: first read (also port settings and the key lines); 1: re-read.
SATLINK_API int parse_ini_file(const char* path, char flag);
SATLINK_API int reload_ini_file(const char* path);
}
