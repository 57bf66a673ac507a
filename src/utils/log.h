// SPDX-License-Identifier: LGPL-2.1-or-later
// Diagnostic log: "timestamp|tag|text" lines to stdout, stderr or a file.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "satlink.h"  // SATLINK_API

namespace satlink {

inline constexpr std::size_t kLogBufferSize = 2 * 1024 * 1024;
inline constexpr std::size_t kTimestampSize = 200;
inline constexpr std::size_t kLogFileSize = 1024;

inline constexpr const char* kTagLib = "LIB";
inline constexpr const char* kTagAcSat = "AC-SAT";
inline constexpr const char* kTagSatAc = "SAT-AC";

// The line buffer every log line is formatted in, under the log's own lock.
extern char LOG_BUFFER[kLogBufferSize];

namespace log {

// Whether the log writes, how much and where: the settings reader sets it
// from the settings file, the log reads it. Lines written outside the
// command lock read it too, while a command may be re-reading the file: it
// is written and read only under settings_mutex, which is never held across
// anything slow.
struct Settings {
  int32_t log_enable;
  int32_t log_level;
  char log_file[kLogFileSize];
};
extern Settings settings;
extern pthread_mutex_t settings_mutex;

// The log is on when enabled, at a level above 0 and with a destination.
bool on();
// Verbose lines need a level above 1 as well.
bool verbose();

// Writes "timestamp|tag|" followed by the formatted text, when the log is on.
// The text carries its own line feed. A line longer than the line buffer is
// cut and still ends with a line feed. Safe to call from any thread: the
// timestamp, the buffer and the write are taken together under one lock.
void line(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// As line(), without a tag: "timestamp|" followed by the text.
void untagged(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The port the library opened: a log line bound for standard output or
// standard error is withheld when that stream is the same file as the port
// (it would go to the device), and the next line that can be written says
// how many were.
void watch_port(int fd);
// The same for the port a path names, before it is opened (the lines of the
// load come first). Nothing for a path that names nothing.
void watch_port_path(const char* path);

// One line to the system log, as "satlink" (facility user, warning),
// written to the system log's socket itself so that the application's own
// openlog() ident and options stay as they are. Never waits: a system log
// that is missing or full loses the line.
void to_syslog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The system log's socket; tests point it elsewhere.
extern const char* syslog_socket;

// In the child of a fork: the log's locks (its settings' too) start free again.
void after_fork_in_child();

// Masks an activation code for an argument line: one '*' per character, at
// most 20. The result lives in the caller's array.
struct MaskedCode {
  char text[21];
};
MaskedCode mask(const char* code);

// struct timeval as the library's interface has always taken it: two longs.
// On i386 the library itself is built with 64-bit time, where the system's
// struct timeval is wider; an application built either way passes this.
struct AbiTimeval {
  long tv_sec;
  long tv_usec;
};

}  // namespace log
}  // namespace satlink

extern "C" {
SATLINK_API void logger(const char* destination, const char* line);
SATLINK_API char* GetTimeStamp(void);
SATLINK_API double _get_proc_time(satlink::log::AbiTimeval* start);
}
