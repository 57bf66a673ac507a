// SPDX-License-Identifier: LGPL-2.1-or-later
// The two sides of every case: the floor client running the exchanges with
// the line's pauses and nothing else, and satlink running the same commands
// through its public header, alone or from eight threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kCode = "12345678";  // the simulator's activation code
inline constexpr int kThreads = 8;
inline constexpr std::size_t kLogLines = 10000;  // what the simulated unit keeps

// Where and how much a case runs.
struct Env {
  std::string port;
  int count = 1000;
  int session_base = 0;
};

std::string session_text(int session);  // "%06d"
bool starts_with(const char* text, const std::string& prefix);

// ---- Settings files -------------------------------------------------------
// A till's settings file was written long before its commands. The library
// parses a file that changed within the last few seconds again at every
// command (a second edit within the file system's clock step would look
// the same to it), and keeps what it read from an older one until it
// changes. So the files are written once, at the start, and every satlink
// run begins once they are this old.
inline constexpr int kSettingsAgeS = 4;

const char* settings_name(int keep_open);
void write_settings_files(const std::string& port);

// ---- The floor ------------------------------------------------------------

// What one exchange of a case sends and what a good reply begins with.
struct Exchange {
  std::string request;
  std::string reply_prefix;
};

struct FloorRun {
  std::vector<double> us;
  double cpu = 0;
  int64_t wall = 0;
  int failures = 0;
  long request_frame = 0, reply_frame = 0;
};

// n exchanges made by `make`, added to `run`.
void run_floor(const Env& env, int n, const std::function<Exchange(int)>& make, FloorRun& run);

// The unit's log filled with lines of a known size: requests of a command
// the unit does not know, each of which it logs. Sent in batches without
// the pauses; nothing here is measured.
bool fill_log(const std::string& port, std::size_t lines);

// ---- satlink --------------------------------------------------------------

struct SatRun {
  std::vector<double> us;
  double cpu = 0;
  int64_t wall = 0;
  int failures = 0;     // an error text instead of a reply
  int wrong = 0;        // a reply, but not the one asked for
  int overwritten = 0;  // a reply that another thread's command replaced
  long load_kib = 0, growth_kib = 0;
  long decoded = 0;
};

// One command through the public header; true when its reply is the one
// expected. `copy` receives the reply text.
using SatCall = std::function<bool(int i, std::string& copy)>;

void run_satlink(int keep_open, int n, const SatCall& call, SatRun& run);

// kThreads threads share the device, each with its own session numbers.
void run_satlink_threads(const Env& env, int n, SatRun& run);

}  // namespace bench
