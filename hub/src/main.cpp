// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub: one SAT unit shared by the tills of a shop over HTTP.
#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "api.h"
#include "central.h"
#include "journal.h"
#include "metrics.h"
#include "poller.h"
#include "settings.h"
#include "unit.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  auto settings = hub::parse_settings(argc, argv, exit_code);
  if (!settings) return exit_code;

  // The journal holds the customers' documents: nothing the hub creates is
  // for other users to read.
  umask(077);
  std::string error;
  auto code = hub::read_code_file(settings->code_file, error);
  if (!code) {
    std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
    return 1;
  }
  // The central record's settings are checked before anything starts.
  std::string central_password;
  if (!settings->central.empty()) {
    if (!hub::check_central_url(settings->central, error)) {
      std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
      return 2;
    }
    if (!settings->central_password_file.empty()) {
      auto pw = hub::read_password_file(settings->central_password_file, error);
      if (!pw) {
        std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
        return 1;
      }
      central_password = *pw;
    }
  }
  hub::Journal journal;
  if (!journal.open(settings->journal, error)) {
    std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
    return 1;
  }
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
  hub::Unit unit(journal, uo);

  httplib::Server server;
  // Each waiting request holds a thread: room for the whole queue, the one
  // on the unit, and the status page and journal look-ups beside them.
  std::size_t threads = static_cast<std::size_t>(settings->queue) + 8;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_timeout(5);
  hub::install_routes(server, unit, journal, hub::ApiConfig{settings->allow, settings->origins});

  // Metrics and the central record.
  hub::Poller poller(unit, std::chrono::seconds(settings->poll_seconds));
  if (auto issued = journal.last_issued()) hub::Poller::note_issued(issued->function, issued->reply);
  std::unique_ptr<hub::Central> central;
  if (!settings->central.empty())
    central = std::make_unique<hub::Central>(
        hub::Central::Options{settings->central, central_password, settings->shop, settings->journal}, poller);
  std::string journal_path = settings->journal;
  hub::install_metrics_route(server, [&] {
    poller.wanted();
    hub::Registry& m = hub::metrics();
    m.set("satlink_hub_queue_depth", {}, static_cast<double>(unit.queue_depth()));
    m.set("satlink_hub_calls_in_flight", {}, hub::CallWatch::in_flight());
    m.set("satlink_hub_journal_pending_entries", {}, static_cast<double>(journal.pending_count()));
    double bytes = 0;
    struct stat st{};
    for (const char* suffix : {"", "-wal"})
      if (stat((journal_path + suffix).c_str(), &st) == 0) bytes += static_cast<double>(st.st_size);
    m.set("satlink_hub_journal_bytes", {}, bytes);
    poller.update_metrics();
    if (central) central->update_metrics();
  });

  int port = settings->listen.port;
  if (port == 0) {
    port = server.bind_to_any_port(settings->listen.host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(settings->listen.host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "satlink-hub: não foi possível escutar em %s:%d\n", settings->listen.host.c_str(),
                 settings->listen.port);
    return 1;
  }
  if (!unit.start(error)) {
    std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
    return 1;
  }
  poller.start();
  if (central && !central->start(error)) {
    std::fprintf(stderr, "satlink-hub: %s\n", error.c_str());
    return 1;
  }
  std::string clients;
  for (const std::string& a : settings->allow_text) clients += (clients.empty() ? "" : ", ") + a;
  std::fprintf(stderr, "satlink-hub: escutando em %s:%d, porta %s, journal %s, clientes %s\n",
               settings->listen.host.c_str(), port, settings->port.c_str(), settings->journal.c_str(),
               clients.empty() ? "só loopback" : clients.c_str());
  std::fflush(stderr);

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  bool ok = server.listen_after_bind();
  if (!server.is_running()) {
    // listen returned: by a signal, or on its own; wake the signal thread.
    pthread_kill(signals.native_handle(), SIGTERM);
  }
  signals.join();
  if (central) central->stop();
  poller.stop();
  unit.stop();
  std::fprintf(stderr, "satlink-hub: encerrado\n");
  return ok ? 0 : 1;
}
