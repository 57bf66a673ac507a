// SPDX-License-Identifier: LGPL-2.1-or-later
// The device as the tool reaches it: through the library on a local port
// (checked before anything is sent), or through a satlink-hub that holds
// the port. Each call runs on a thread of its own while the main thread
// shows progress and takes Ctrl-C.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "output.h"
#include "settings.h"

namespace tool {

struct Options {
  std::string porta;  // empty: as the settings say
  std::optional<int> sessao;
  bool json = false;
  std::optional<int> timeout;
  int verbose = 0;
  bool quiet = false;
  bool forcar = false;  // send even when another process holds the port
  bool yes = false;     // no confirmation on a terminal
  std::string codigo_arquivo;
  std::string novo_codigo_arquivo;
  std::string hub;                // URL of a satlink-hub; empty: the local port
  std::string hub_token_arquivo;  // its administrator token
  std::string hub_ca;             // certificate (PEM) an https:// hub's is checked against
  int caixa = 0;                  // the till's number (hub, built cancellation)
  int apurar = 90;                // seconds to settle a sale whose reply was lost
};

// One library function called once.
struct Request {
  std::string function;                           // as the library names it
  std::map<std::string, std::string> form;        // its fields for a hub
  std::function<const char*(int session)> local;  // the library call, the code already bound
  bool payload = false;                           // the library's decoded document is wanted
  bool fiscal = false;                            // a sale or a cancellation
};

class Link {
 public:
  virtual ~Link() = default;
  // Gets the line ready. Returns an exit code other than kAccepted on
  // failure, with the reason already shown.
  virtual int open(Output& out) = 0;
  // The session number of the command's own call (--sessao, else a fresh
  // one), and fresh ones for calls made on the side. -1: the hub chooses.
  virtual int session() = 0;
  virtual int side_session() = 0;
  // Runs one call; progress on a terminal meanwhile.
  virtual Outcome call(const Request& request, int session) = 0;
  // Loads the settings and the port again (after a hang-up the port may
  // have come back under its name, or a new one).
  virtual void reopen() {}
  virtual bool via_hub() const = 0;
  // The reply the device gave to an earlier session (local), or the last
  // sale or cancellation of this till (hub).
  virtual Outcome ask_session(int session, const std::string& code) = 0;
};

// How much of the port is checked before the first call.
enum class PortCheck {
  Full,   // gone: exit 3; not a terminal: exit 2; not USB ACM: a warning; held by another process: exit 3
  Quiet,  // as Full, without the warnings and without refusing a held port (diagnostico says it)
  None,   // the library is loaded only (portas)
};

std::unique_ptr<Link> make_link(const Options& options, const SettingsFile& settings,
                                PortCheck check = PortCheck::Full);

// Whether a satlink-hub serves the function only with its administrator
// token.
bool hub_needs_token(const std::string& function);

// Ctrl-C during a fiscal command: the first one waits for the device's
// answer and says so, a second one leaves naming the session to check.
class FiscalGuard {
 public:
  FiscalGuard(const std::string& function, int session);
  ~FiscalGuard();
  void session(int s);
};

// Installs the handlers that remove the private settings file on any exit
// by a signal (SIGPIPE included).
void install_signal_handlers();
void remove_on_exit(const std::string& path);

// Runs fn on a worker thread as Link::call does (progress, interrupts).
Outcome run_on_worker(const std::string& command, const std::function<Outcome()>& fn);
// A pause between tries that still takes Ctrl-C at once.
void pause_taking_interrupts(int ms);

// Whether the user asked to leave while a fiscal command was settled; the
// main thread polls this between tries.
int interrupts();

}  // namespace tool
