// SPDX-License-Identifier: LGPL-2.1-or-later
// satlink-hub: one SAT unit shared by the tills of a shop over HTTP.
#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include <cstdio>
#include <thread>

#include "api.h"
#include "journal.h"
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
  unit.stop();
  std::fprintf(stderr, "satlink-hub: encerrado\n");
  return ok ? 0 : 1;
}
