// SPDX-License-Identifier: LGPL-2.1-or-later
// The hub's settings: command-line options and the keys of its settings
// file (the same names without the leading dashes).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net.h"

namespace hub {

struct Settings {
  ListenAddress listen{"127.0.0.1", 5000};
  std::string port = "AUTO";            // AUTO or a name under /dev/ (ttyACM0, pts/3)
  std::string code_file;                // holds the activation code
  std::string journal;                  // SQLite file
  std::vector<Network> allow;           // client networks; loopback only when empty
  std::vector<std::string> allow_text;  // the same, as given
  std::vector<std::string> origins;     // web pages allowed to call from a browser
  int queue = 64;                       // requests that may wait for the unit (room for 40 tills at once)
  int wait_seconds = 60;                // longest wait in the queue before 503
  int keep_days = 90;                   // journal entries older than this are pruned
  int status_seconds = 300;             // refresh of the unit's state for the page
  int last_till = 999;                  // the highest till number; session ranges are split among 0 to it
  std::string admin_token_file;         // the administrator token; none: the unit-changing functions are closed
  std::string till_tokens_file;         // per-till tokens; none: tills need no token
  std::vector<std::string> names;       // host names the hub answers to
  int per_address = 16;                 // open connections per client address
  int max_connections = 512;
  int header_seconds = 10;  // a request's headers must arrive within this
  // Metrics and the central record.
  int poll_seconds = 300;             // ConsultarStatusOperacional of an idle unit
  std::string central;                // PostgreSQL connection string; empty: no central record
  std::string central_password_file;  // owner-only file with its password
  std::string shop;                   // this shop's name in the central record
  // One unit per hub, and the journal's identity.
  bool journal_new = false;  // --journal-novo: a missing journal may start anew
  // Tills known by their address (--caixa N=ADDR).
  std::map<int, std::vector<Network>> till_addresses;
  // HTTPS: certificate chain and its key (owner-only).
  std::string tls_cert, tls_key;
  bool central_migrate = false;  // apply the central schema at connect (owner's role)
};

// Parses the command line (and the settings file it names). On failure or
// --help, returns nullopt and sets `exit_code` (0 for --help) after printing
// the message.
std::optional<Settings> parse_settings(int argc, char** argv, int& exit_code);

// Reads the activation code: the first line of the file, without its line
// end. The file must be readable by its owner only: one that its group or
// others may read is refused, since the code is what lets anyone with the
// unit sign sales.
std::optional<std::string> read_code_file(const std::string& path, std::string& error);

// The first line of an owner-only file holding a secret (`what` names it
// in messages).
std::optional<std::string> read_secret_file(const std::string& path, const std::string& what, std::string& error);

// The whole of an owner-only file (a TLS key).
std::optional<std::string> read_private_file(const std::string& path, const std::string& what, std::string& error);

// Per-till tokens: one line per till, its number and its token separated by
// blanks; empty lines and lines starting with # are skipped.
std::optional<std::map<int, std::string>> read_till_tokens(const std::string& path, std::string& error);

// Removes what earlier runs left in `dir` (their working folders, named
// with their process id) when that process is gone.
void remove_stale_workdirs(const std::string& dir);

// Replaces the code file's contents (after TrocarCodigoDeAtivacao), through
// a new file renamed over the old one, owner-only from its creation.
bool write_code_file(const std::string& path, const std::string& code, std::string& error);

}  // namespace hub
