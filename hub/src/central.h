// SPDX-License-Identifier: LGPL-2.1-or-later
// The central record: every journal entry of this hub, and the unit's
// status snapshots, shipped to the chain's PostgreSQL by a thread of its
// own. A till never waits for it: the shipper reads the journal through a
// connection of its own and writes only its own tables there.
//
// Shipping is at least once and idempotent on the central side: each entry
// has one row under (shop, unit serial, journal, entry id), inserted in
// journal order; a pending entry is shipped as such and updated once the
// unit's outcome is known. The position reached is kept in the journal's
// database, so a restarted hub resumes where it left off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hub {

class Poller;

// Whether this build has the PostgreSQL client.
bool central_supported();

// The password file: its first line, refused unless only its owner may
// read it. The password is never written anywhere by the hub.
std::optional<std::string> read_password_file(const std::string& path, std::string& error);

// A connection string (key=value ... or postgresql://...) is taken only
// without a password inside: that goes in the password file.
bool check_central_url(const std::string& url, std::string& error);

// The schema that ships with the hub (central.sql), applied when the
// central database has an older version.
const char* central_schema();
int central_schema_version();

// The central record's settings keep the hub from shipping: says why in
// the log and the metrics; the hub serves the tills all the same.
void central_disabled(const std::string& why);

// A call's outcome is in the journal: the shipper looks at once instead of
// at its next round.
void central_wake();

// `satlink-hub central migrar ...`: applies the schema and exits.
int central_command(int argc, char** argv);

class Central {
 public:
  struct Options {
    std::string url;
    std::string password;  // empty: none (peer or trust authentication, ~/.pgpass)
    std::string shop;
    std::string journal;   // the journal's file
    bool migrate = false;  // apply the schema at connect (the owner's role)
  };
  Central(Options options, Poller& poller);
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  // Opens the journal's database for the shipper and starts its thread.
  bool start(std::string& error);
  void stop();
  // Sets the central gauges (backlog, lag, up).
  void update_metrics();

  struct Impl;  // central.cpp's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
