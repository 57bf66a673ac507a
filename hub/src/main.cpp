// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub: one SAT unit shared by the tills of a shop over HTTP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "api.h"
#include "central.h"
#include "http.h"
#include "journal.h"
#include "metrics.h"
#include "page.h"
#include "poller.h"
#include "settings.h"
#include "unit.h"
#include "unit_lock.h"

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
  // One hub per unit, for the hub's whole life.
  hub::UnitLock unit_lock;
  {
    std::string listen_text = settings->listen.host + ":" + std::to_string(settings->listen.port);
    std::string holder = "satlink-hub pid " + std::to_string(getpid()) + ", escutando em " + listen_text +
                         ", journal " + settings->journal;
    std::string state_dir = settings->journal.substr(0, settings->journal.find_last_of('/'));
    if (!unit_lock.take(settings->port, state_dir, holder, error)) return die(error);
  }
  tokens.till_addresses = settings->till_addresses;
  std::string tls_cert, tls_key;
  if (!settings->tls_cert.empty()) {
    auto cert = hub::read_private_file(settings->tls_cert, "do certificado TLS", error);
    // The certificate is public: only the key must be the owner's alone.
    if (!cert && error.find("chmod 600") != std::string::npos) {
      std::FILE* f = std::fopen(settings->tls_cert.c_str(), "r");
      std::string text;
      char buf[4096];
      std::size_t n;
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      if (f) std::fclose(f);
      if (!text.empty()) cert = text;
    }
    if (!cert) return die(error);
    auto key = hub::read_private_file(settings->tls_key, "da chave TLS", error);
    if (!key) return die(error);
    tls_cert = *cert;
    tls_key = *key;
  }
  // Every series names the shop, so that an alert says which.
  if (!settings->shop.empty()) hub::metrics().set_common_label("loja", settings->shop);
  hub::Journal journal;
  if (!journal.open(settings->journal, error, settings->journal_new)) return die(error);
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
  so.reserved =
      std::min(4 * static_cast<int>(tokens.tills.size() + tokens.till_addresses.size()), settings->max_connections / 2);
  so.tls_cert = tls_cert;
  so.tls_key = tls_key;
  hub::HttpServer server(so);
  hub::set_identities_configured(tokens.any_till());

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
    auto fault = journal.fault();
    m.set("satlink_hub_journal_lost", {}, fault && fault->lost ? 1 : 0);
    m.set("satlink_hub_refusing_sales", {{"reason", "journal"}}, fault ? 1 : 0);
    m.set("satlink_hub_refusing_sales", {{"reason", "unit"}}, unit.state().responding ? 0 : 1);
    m.set("satlink_hub_refusing_sales", {{"reason", "stopping"}}, unit.stopping_since() ? 1 : 0);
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
  if (!tokens.any_till())
    std::fprintf(stderr,
                 "satlink-hub: AVISO: nenhum caixa tem identidade (--tokens-caixas ou --caixa): qualquer máquina "
                 "das redes permitidas pode agir como qualquer caixa\n");
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // New requests get 503 at once; those queued for the unit get 503 from
  // it; the call on the unit ends and is journalled; then the server waits
  // for every request it gave out before it is torn down.
  server.stop_accepting();
  server.refuse_new_requests();
  unit.stop();
  if (central) central->stop();
  poller.stop();
  server.stop();
  std::fprintf(stderr, "satlink-hub: encerrado\n");
  return 0;
}
