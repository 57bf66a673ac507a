// SPDX-License-Identifier: LGPL-2.1-or-later
// The unit's state in an SQLite file, so that a simulator restarted with the
// same file goes on where it stopped.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "satsim/device.h"

struct sqlite3;

namespace satsim {

class StateStore {
 public:
  ~StateStore();

  // Opens `path`: a missing or empty file becomes a new state file, an
  // existing one must be a state file of this simulator. A file that is not
  // (another program's database, a damaged file) is refused, untouched, and
  // `error` says why. `created` tells which of the two happened.
  static std::unique_ptr<StateStore> open(const std::string& path, bool& created, std::string& error);

  // Reads the whole state into `state` (its clock, random source and hooks
  // are left as they are).
  bool load(DeviceState& state, std::string& error);
  // Writes what changed since the last save, in one transaction.
  bool save(const DeviceState& state, std::string& error);

 private:
  StateStore() = default;
  bool exec(const char* sql, std::string& error);

  sqlite3* db_ = nullptr;
  std::string path_;
  // What the file holds, to write only the differences.
  std::map<std::string, std::string> meta_;
  std::map<std::string, bool> documents_;  // key -> cancelled
  std::uint64_t log_total_ = 0;
  std::map<int, ReplyStore::Entry> replies_;
  std::map<std::string, std::string> verifiers_;  // code -> its verifier, made once
};

}  // namespace satsim
