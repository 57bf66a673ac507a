// SPDX-License-Identifier: LGPL-2.1-or-later
// The HTTP server of the hub, over libmicrohttpd: one thread does all the
// reading and writing, so a slow or idle connection holds no worker; calls
// that wait (for the unit) run on threads kept for them while their
// connection is suspended.
//
// Before anything of a request is read, a peer outside the allow-list, or
// one over its connection cap, gets a canned refusal. Each request's headers
// must arrive within a deadline. Every route is one line of the route table
// with its access rule; the checks of the Host, the Origin, the sizes, the
// body type and the tokens are made here, once, for every route.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace hub {

// Who may use a route, beyond being inside the allow-list.
enum class Access {
  Open,        // any allow-listed client (the status page)
  Till,        // allow-listed tills; with per-till tokens configured, the till's token (or the administrator's)
  Admin,       // the administrator token
  AdminIfSet,  // the administrator token when the hub has one, else any allow-listed client (monitoring)
};

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  std::string method, path;
  std::vector<std::string> matches;  // the groups of the route's pattern
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::optional<std::map<std::string, std::string>> form;  // a form body, decoded
  std::map<std::string, std::string> query;                // the URL's query arguments, decoded; the first counts
  std::string remote;                                      // the client's address
  bool admin = false;                                      // it carries the administrator's token
  std::string header(const std::string& name) const;
  // The till's number as sent, in the numero_caixa field or header; empty when absent.
  std::string till_text() const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  void json_error(int code, const std::string& why);
};

using Handler = std::function<void(const Request&, Response&)>;

// Inline: answered on the I/O thread (quick look-ups). Worker: may block, so
// it runs on a thread of its own (kept from an earlier request when one is idle).
enum class Runs { Inline, Worker };

struct Route {
  std::string method;
  std::regex pattern;
  std::function<Access(const Request&)> access;
  Handler handler;
  Runs runs = Runs::Inline;
};

// Tokens that open the routes. An empty administrator token opens nothing.
struct Tokens {
  std::string admin;
  std::map<int, std::string> tills;  // empty: tills need none
  // Tills known by their address (--caixa N=ADDR), for clients that cannot
  // send a token. A till with a token needs its token.
  std::map<int, std::vector<Network>> till_addresses;
  bool any_till() const { return !tills.empty() || !till_addresses.empty(); }
};

// Compares a presented secret with the expected one in a time that depends
// only on the expected one's length.
bool same_secret(std::string_view presented, std::string_view expected);

// Bytes that are well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view s);

class HttpServer {
 public:
  struct Options {
    ListenAddress listen;
    std::vector<Network> allow;        // empty: loopback only
    std::vector<std::string> names;    // host names the hub answers to, besides its addresses
    std::vector<std::string> origins;  // web pages whose scripts may call
    int per_address = 16;              // open connections per client address
    int max_connections = 512;
    std::chrono::seconds header_deadline{10};
    std::chrono::seconds idle{30};  // silence that ends a connection
    std::size_t max_body = 0;
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_headers = 64;
    int retry_after = 2;  // seconds, on every 503
    Tokens tokens;
    // Connections kept for known tills' addresses (configured, or seen with
    // a till's valid token): others may not take the last ones.
    int reserved = 0;
    // HTTPS: the certificate chain and key, PEM; empty: plain HTTP.
    std::string tls_cert, tls_key;
  };
  // Called for every request the server itself refuses, for the log.
  using RefusalLog = std::function<void(const std::string& path, int status, const std::string& why)>;

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void on_refusal(RefusalLog log) { log_ = std::move(log); }
  // Adds a route; the first that matches the path wins.
  void add(std::string method, const std::string& pattern, Access access, Handler handler, Runs runs = Runs::Inline);
  void add(std::string method, const std::string& pattern, std::function<Access(const Request&)> access,
           Handler handler, Runs runs = Runs::Inline);

  // Binds and starts serving; the port actually bound is port().
  bool start(std::string& error);
  int port() const { return port_; }
  // Stops taking connections; requests already running go on.
  void stop_accepting();
  // From now on every new request is answered 503 ("o hub está parando").
  void refuse_new_requests() { refusing_ = true; }
  // Waits for the running requests, then closes everything.
  void stop();

  struct Exchange;
  struct Peer;

 private:
  friend struct Callbacks;
  void accept_loop();
  void accept_one();
  void refuse_at_accept(int fd, int status, const std::string& why);
  void note_refusal(int status, const std::string& why);
  void cut_late_headers();
  bool host_allowed(const std::string& host, MHD_Connection* conn) const;
  void head(Exchange& ex, MHD_Connection* conn);
  void complete(Exchange& ex, MHD_Connection* conn);
  void send(Exchange& ex, MHD_Connection* conn);
  // Runs a task on an idle kept thread, or on a new one when none is idle.
  void dispatch(std::function<void()> task);
  void serve_tasks();
  void refuse(Exchange& ex, int status, const std::string& why);
  std::string authorize(Access access, const Request& req);
  bool is_admin(const Request& req) const;
  bool known_address(const std::array<uint8_t, 16>& key);

  Options opt_;
  std::vector<Route> routes_;
  RefusalLog log_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  int port_ = 0;
  std::thread acceptor_;

  std::mutex peers_mu_;
  std::map<MHD_Connection*, Peer*> peers_;
  std::map<std::array<uint8_t, 16>, int> per_address_;
  int connections_ = 0;

  struct Lingering {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Lingering> lingering_;  // refused sockets, drained a moment before close
  std::chrono::steady_clock::time_point refusal_logged_at_{};
  int refusals_unlogged_ = 0;  // refusals at accept since the last line about them, plus one

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;  // a task or a thread ended
  int workers_ = 0;                     // tasks given and not yet ended
  // Of the requests given out as tasks, those whose answer has not yet
  // left: a task that ended has only handed its answer to the server's own
  // thread, which the teardown would otherwise cut off before it is sent.
  int unsent_ = 0;
  std::condition_variable tasks_cv_;  // a task is waiting, or the threads must end
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;  // kept threads
  int idle_ = 0;     // of them, those waiting for a task
  bool tasks_stop_ = false;
  bool closing_ = false;  // stop() began: no task is given out any more
  std::atomic<bool> refusing_{false};
  // The address each till last called from with its valid token.
  std::map<int, std::array<uint8_t, 16>> learned_;
};

}  // namespace hub
