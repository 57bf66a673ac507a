// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings record and the "sattervo.ini" reader.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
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
  // Each catalogue command's timeout in seconds, by its index in
  // satlink_commands (command_index).
  int32_t timeouts[SATLINK_COMMAND_COUNT];
};

// The one settings record. Static, so all zero until DLLloadConfig.
extern SettingsRecord settings;

// The log's own settings (DEBUG:*) are the log's: log::settings.

// A command's timeout. Its key and its default are the catalogue's; the
// default is also the least accepted: a timeout can be lengthened, never
// shortened.
inline int32_t& timeout_of(const satlink_command& command) { return settings.timeouts[command_index(command)]; }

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

// What a load would do now with the settings file, as key=value lines
// (satlink_settings_report): the same choice and the same judge as the
// load. Under the command lock; the text is the calling thread's until its
// next report. NULL when memory ran out.
const char* settings_report();

// A load that met the process's limit of open files (EMFILE, ENFILE) while
// reading the settings or finding and opening the port did not do what the
// settings say: it is noted here, and the load is done again at the next
// call. take_fd_limit() tells whether one was noted since the last call,
// and forgets it.
void note_fd_limit();
bool take_fd_limit();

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
