// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings record and the "sattervo.ini" reader.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "export.h"

namespace satlink {

inline constexpr const char* kIniFileName = "sattervo.ini";
// Names the settings file instead of kIniFileName in the working directory.
inline constexpr const char* kConfigVariable = "SATLINK_CONFIG";
inline constexpr std::size_t kLogFileSize = 1024;
inline constexpr std::size_t kPortSettingSize = 128;

struct SettingsRecord {
  int32_t file_found;
  int32_t log_enable;
  int32_t log_level;
  char log_file[kLogFileSize];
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
extern SettingsRecord config;

// The log settings (log_enable, log_level, log_file) are read by lines
// written outside the command lock too, while a command may be re-reading
// the file: they are written and read only under this small lock, which is
// never held across anything slow.
extern pthread_mutex_t log_settings_mutex;

using TimeoutField = int32_t SettingsRecord::*;

// In the child of a fork: the settings' locks start free again.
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
SATLINK_EXPORT void set_default_conf(void);
// flag 0: first read (also port settings and the key lines); 1: re-read.
SATLINK_EXPORT int parse_ini_file(const char* path, char flag);
SATLINK_EXPORT int reload_ini_file(const char* path);
}
