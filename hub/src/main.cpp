// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub: one SAT unit shared by the tills of a shop over HTTP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api.h"
#include "central.h"
#include "http.h"
#include "journal.h"
#include "metrics.h"
#include "poller.h"
#include "settings.h"
#include "unit.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "central") return hub::central_command(argc - 1, argv + 1);
  int exit_code = 0;
  auto settings = hub::parse_settings(argc, argv, exit_code);
  if (!settings) return exit_code;

  // The journal holds the customers' documents: nothing the hub creates is
  // for other users to read.
  umask(077);
  auto die = [](const std::string& why) {
    std::fprintf(stderr, "satlink-hub: %s\n", why.c_str());
    return 1;
  };
  std::string error;
  // Every function of the catalogue, found in the library this hub runs with.
  if (!hub::check_functions(error)) return die(error);
  auto code = hub::read_code_file(settings->code_file, error);
  if (!code) return die(error);
  // A new code file that a killed hub left half written.
  unlink((settings->code_file + ".novo").c_str());
  hub::Tokens tokens;
  if (!settings->admin_token_file.empty()) {
    auto admin = hub::read_secret_file(settings->admin_token_file, "do token de administrador", error);
    if (!admin) return die(error);
    if (admin->size() < 16)
      return die("o token de administrador em " + settings->admin_token_file + " tem menos de 16 caracteres");
    tokens.admin = *admin;
  }
  if (!settings->till_tokens_file.empty()) {
    auto tills = hub::read_till_tokens(settings->till_tokens_file, error);
    if (!tills) return die(error);
    tokens.tills = *tills;
  }
  // The central record's settings are checked before anything starts; a
  // fault in them stops the shipping, never the tills' hub.
  std::string central_password;
  bool central_ok = !settings->central.empty();
  if (central_ok) {
    if (!hub::check_central_url(settings->central, error)) central_ok = false;
    else if (!settings->central_password_file.empty()) {
      auto pw = hub::read_password_file(settings->central_password_file, error);
      if (pw) central_password = *pw;
      else central_ok = false;
    }
    if (!central_ok) hub::central_disabled(error);
  }
  // Every series names the shop, so that an alert says which.
  if (!settings->shop.empty()) hub::metrics().set_common_label("loja", settings->shop);
  hub::Journal journal;
  if (!journal.open(settings->journal, error)) return die(error);
  journal.set_last_till(settings->last_till);
  journal.prune(settings->keep_days);

  // Signals are taken by one thread; every other thread has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  hub::Unit::Options uo;
  uo.port = settings->port;
  uo.code = *code;
  uo.code_file = settings->code_file;
  uo.queue_limit = static_cast<std::size_t>(settings->queue);
  uo.wait = std::chrono::seconds(settings->wait_seconds);
  uo.status_every = std::chrono::seconds(settings->status_seconds);
  uo.keep_days = settings->keep_days;
  uo.last_till = settings->last_till;
  hub::Unit unit(journal, uo);

  hub::HttpServer::Options so;
  so.listen = settings->listen;
  so.allow = settings->allow;
  so.names = settings->names;
  so.origins = settings->origins;
  so.per_address = settings->per_address;
  so.max_connections = settings->max_connections;
  so.header_deadline = std::chrono::seconds(settings->header_seconds);
  so.max_body = hub::kMaxBody;
  so.max_header_bytes = hub::kMaxHeaderBytes;
  so.max_headers = hub::kMaxHeaders;
  so.tokens = tokens;
  hub::HttpServer server(so);

  // Metrics and the central record.
  hub::Poller poller(unit, std::chrono::seconds(settings->poll_seconds));
  if (auto issued = journal.last_issued()) hub::Poller::note_issued(issued->function, issued->reply);
  std::unique_ptr<hub::Central> central;
  if (central_ok)
    central = std::make_unique<hub::Central>(hub::Central::Options{settings->central, central_password, settings->shop,
                                                                   settings->journal, settings->central_migrate},
                                             poller);
  std::string journal_path = settings->journal;
  hub::install_routes(server, unit, journal, [&] {
    poller.wanted();
    hub::Registry& m = hub::metrics();
    m.set("satlink_hub_queue_depth", {}, static_cast<double>(unit.queue_depth()));
    m.set("satlink_hub_calls_in_flight", {}, hub::CallWatch::in_flight());
    m.set("satlink_hub_journal_pending_entries", {}, static_cast<double>(journal.pending_count()));
    double bytes = 0;
    struct stat st {};
    for (const char* suffix : {"", "-wal"})
      if (stat((journal_path + suffix).c_str(), &st) == 0) bytes += static_cast<double>(st.st_size);
    m.set("satlink_hub_journal_bytes", {}, bytes);
    poller.update_metrics();
    if (central) central->update_metrics();
  });
  if (!server.start(error)) return die(error);
  if (!unit.start(error)) return die(error);
  poller.start();
  if (central && !central->start(error)) return die(error);
  std::string clients;
  for (const std::string& a : settings->allow_text) clients += (clients.empty() ? "" : ", ") + a;
  std::fprintf(stderr, "satlink-hub: escutando em %s:%d, porta %s, journal %s, clientes %s\n",
               settings->listen.host.c_str(), server.port(), settings->port.c_str(), settings->journal.c_str(),
               clients.empty() ? "só loopback" : clients.c_str());
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop_accepting();
  if (central) central->stop();
  poller.stop();
  unit.stop();
  server.stop();
  std::fprintf(stderr, "satlink-hub: encerrado\n");
  return 0;
}
