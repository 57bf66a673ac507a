// SPDX-License-Identifier: LGPL-2.1-or-later
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api.h"
#include "metrics.h"
#include "system_error.h"

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::string lower(std::string s) {
  // The cast matters: a byte above 0x7F may be a negative char, which tolower does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (!sa) return {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  std::string s = buf;
  // An IPv4 client of an IPv6 socket is named as IPv4, as people write it.
  if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
  return s;
}

std::array<uint8_t, 16> address_key(const sockaddr* sa) { return connection_key(address_text(sa)); }

std::string bearer(const Request& req) {
  std::string auth = req.header("Authorization");
  if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ") return auth.substr(7);
  return {};
}

std::string json_error_body(const std::string& why) {
  // The text may quote what a client sent. With the replace handler, bytes that are not UTF-8
  // become the replacement character; the default handler would throw here.
  return json{{"erro", why}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The type of a body without its parameters, in lower case.
std::string media_type(const std::string& content_type) {
  // "Application/X-WWW-Form-Urlencoded ; charset=UTF-8" gives "application/x-www-form-urlencoded".
  // Without a semicolon find returns npos and substr keeps the whole value.
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  return lower(t);
}

// Splits "host:port", "[v6]:port", "host" into the host (without brackets)
// and the port (0 when absent). False when it does not parse.
bool split_host(const std::string& value, std::string& host, int& port) {
  port = 0;
  std::string rest;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string::npos) return false;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    // Outside brackets the first colon starts the port, so a bare IPv6 address such as "::1"
    // leaves an empty host and a malformed port, and is rejected.
    auto colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string::npos ? "" : value.substr(colon);
  }
  if (!rest.empty()) {
    // At most five digits may follow the colon, which keeps stoi from overflowing: "hub:8080"
    // leaves ":8080" and gives 8080. A value above 65535 passes here but equals no real port
    // later.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
        rest.find_first_not_of("0123456789", 1) != std::string::npos)
      return false;
    port = std::stoi(rest.substr(1));
  }
  return !host.empty();
}

}  // namespace

// A strict ordering that ignores case: in a map that uses it, "Host" and "host" are the same key.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::till_text() const {
  // The form exists only once complete() has parsed the body; before that the header alone can
  // name the till. When both are present the form field wins.
  if (form) {
    auto it = form->find("numero_caixa");
    if (it != form->end()) return it->second;
  }
  return header("numero_caixa");
}

// Leaves the headers alone, so the cross-origin headers head() has set still go out with a later
// refusal and the page can read the reason.
void Response::json_error(int code, const std::string& why) {
  status = code;
  body = json_error_body(why);
  content_type = "application/json; charset=utf-8";
}

bool same_secret(std::string_view presented, std::string_view expected) {
  // An unset secret matches nothing, not even an empty token.
  if (expected.empty()) return false;
  // The loop runs over the whole expected secret whatever was presented, so the time taken does
  // not tell how many leading characters were right. A different length marks the result from the
  // start; the modulo then only keeps the index inside the shorter text. volatile discourages the
  // compiler from leaving the loop early.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = presented.empty() ? 0 : static_cast<unsigned char>(presented[i % presented.size()]);
    diff = static_cast<unsigned char>(diff | (p ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // The lead byte gives the length and the first bits. 0xC0 and 0xC1 could only start overlong
    // forms and 0xF5 upwards lies beyond Unicode, so they are refused here. For C3 A3, cp starts
    // as 3 and becomes (3 << 6) | 0x23, which is 0xE3.
    if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is invalid; without this test the loop below would
    // read past it.
    if (i + static_cast<std::size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses what the lead byte alone cannot: overlong forms (E0 80 80 would decode to 0), the
    // surrogates D800 to DFFF, and values above 10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// A connection as the server tracks it: for its address's count and for the
// header deadline.
struct HttpServer::Peer {
  // Borrowed: the HTTP library owns the socket and closes it. It is kept here only so that a late
  // connection can be shut down.
  int fd = -1;
  std::array<uint8_t, 16> address{};
  // Counts only while awaiting is true.
  Clock::time_point deadline;
  bool awaiting = true;  // no complete headers yet for the current request
  // Set once the socket has been shut down, so that later ticks leave it alone until the library
  // reports the connection closed.
  bool cut = false;
};

struct HttpServer::Exchange {
  enum class Step { Reading, Running, Ready, Sent };
  Step step = Step::Reading;
  Request req;
  const Route* route = nullptr;
  bool too_big = false;
  bool counted = false;  // a task was given out for it: counted in unsent_
  Response res;
};

struct Callbacks {
  // The library calls this several times for one request: first with the headers alone, then for
  // each piece of the body, then with no data at the end. A suspended request is called again
  // after it is resumed. The Exchange kept in *ctx carries the state between these calls.
  static MHD_Result access(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                           const char* upload, size_t* upload_size, void** ctx) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<HttpServer::Exchange*>(*ctx);
    if (!ex) {
      ex = new HttpServer::Exchange;
      *ctx = ex;
      ex->req.method = method;
      ex->req.path = url;
      {
        std::lock_guard lock(self->peers_mu_);
        auto it = self->peers_.find(conn);
        // The headers are complete, so the header deadline no longer applies to this request.
        if (it != self->peers_.end()) it->second->awaiting = false;
      }
      self->head(*ex, conn);
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Data is kept only while a body is still wanted. In the other cases it is consumed all the
      // same, because the library expects *upload_size to be set to zero for what was taken.
      if (ex->step == HttpServer::Exchange::Step::Reading && !ex->too_big) {
        // Checked before appending, so the body never grows past the limit, even when no length
        // was declared or the declared one was wrong.
        if (ex->req.body.size() + *upload_size > self->opt_.max_body) {
          ex->too_big = true;
          ex->req.body.clear();
        } else {
          ex->req.body.append(upload, *upload_size);
        }
      }
      *upload_size = 0;
      return MHD_YES;
    }
    // No data means either that the body has ended or that a worker has resumed the connection;
    // the step tells which.
    switch (ex->step) {
      case HttpServer::Exchange::Step::Reading:
        self->complete(*ex, conn);
        return MHD_YES;
      case HttpServer::Exchange::Step::Ready:
        self->send(*ex, conn);
        return MHD_YES;
      default:
        return MHD_YES;
    }
  }

  static void completed(void* cls, MHD_Connection* conn, void** ctx, MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<HttpServer::Exchange*>(*ctx);
    if (ex && ex->counted) {
      std::lock_guard lock(self->workers_mu_);
      --self->unsent_;
      self->workers_cv_.notify_all();
    }
    delete ex;
    *ctx = nullptr;
    // The next request on a kept-alive connection has its own deadline.
    std::lock_guard lock(self->peers_mu_);
    auto it = self->peers_.find(conn);
    if (it != self->peers_.end()) {
      it->second->awaiting = true;
      it->second->deadline = Clock::now() + self->opt_.header_deadline;
    }
  }

  // Follows the life of a connection. accept_one() has already counted it; this adds the Peer that
  // the deadline check needs, and takes both the Peer and the count away at the close.
  static void connection(void* cls, MHD_Connection* conn, void** socket_ctx, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard lock(self->peers_mu_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* p = new HttpServer::Peer;
      if (const MHD_ConnectionInfo* i = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD))
        p->fd = i->connect_fd;
      if (const MHD_ConnectionInfo* i = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        p->address = address_key(i->client_addr);
      p->deadline = Clock::now() + self->opt_.header_deadline;
      self->peers_[conn] = p;
      *socket_ctx = p;
      return;
    }
    // Closed: MHD closes the socket after this returns, so the deadline
    // check, which runs under the same lock, never touches a reused one.
    auto* p = static_cast<HttpServer::Peer*>(*socket_ctx);
    self->peers_.erase(conn);
    if (p) {
      // The key comes from the same address as in accept_one(), so this undoes exactly that
      // increment. Empty counts are erased, or the map would grow with every address ever seen.
      if (--self->per_address_[p->address] <= 0) self->per_address_.erase(p->address);
      --self->connections_;
      delete p;
    }
  }
};

HttpServer::HttpServer(Options options) : opt_(std::move(options)) {
  // Without configured networks only this machine is served.
  if (opt_.allow.empty()) opt_.allow = loopback_networks();
  // host_allowed() compares against a host already in lower case.
  for (std::string& n : opt_.names) n = lower(n);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::add(std::string method, const std::string& pattern, Access access, Handler handler, Runs runs) {
  // A fixed access level becomes a function that ignores the request, so head() and complete()
  // have one kind of route to deal with.
  add(
      std::move(method), pattern, [access](const Request&) { return access; }, std::move(handler), runs);
}

void HttpServer::add(std::string method, const std::string& pattern, std::function<Access(const Request&)> access,
                     Handler handler, Runs runs) {
  // The pattern is compiled once, here; a malformed one throws std::regex_error to the caller.
  // Routes are tried in the order they were added and the first with the right path and method
  // wins.
  routes_.push_back({std::move(method), std::regex(pattern), std::move(access), std::move(handler), runs});
}

bool HttpServer::start(std::string& error) {
  bool v6 = opt_.listen.host.find(':') != std::string::npos;
  auto cannot_listen = [&](int e) {
    error = "não foi possível escutar em " + opt_.listen.host + ":" + std::to_string(opt_.listen.port) + ": " +
            satlink::system_error_text(e);
    return false;
  };
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return cannot_listen(errno);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(opt_.listen.port));
    inet_pton(AF_INET6, opt_.listen.host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(opt_.listen.port));
    inet_pton(AF_INET, opt_.listen.host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 256) != 0)
    return cannot_listen(errno);
  len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // The memory of a connection bounds its header block: a longer one is
  // answered 431 by the library itself.
  const bool tls = !opt_.tls_cert.empty();
  std::vector<MHD_OptionItem> ops = {
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), this},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(opt_.idle.count()), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(opt_.max_connections + 16), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(opt_.max_header_bytes * 2 + 16 * 1024), nullptr},
  };
  if (tls) {
    ops.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(opt_.tls_cert.c_str())});
    ops.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(opt_.tls_key.c_str())});
  }
  ops.push_back({MHD_OPTION_END, 0, nullptr});
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::access, this, MHD_OPTION_ARRAY, ops.data(),
                             MHD_OPTION_END);
  if (!daemon_ || wake_fd_ < 0) {
    error = tls ? "não foi possível iniciar o servidor HTTPS (confira --tls-certificado e --tls-chave)"
                : "não foi possível iniciar o servidor HTTP";
    return false;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void HttpServer::stop_accepting() {
  // Once joined the thread is no longer joinable, so a second call, such as the one from stop(),
  // does nothing.
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
    }
    acceptor_.join();
  }
}

void HttpServer::stop() {
  stop_accepting();
  refusing_ = true;
  {
    std::unique_lock lock(workers_mu_);
    // A request read after this is answered on the server's own thread,
    // which MHD_stop_daemon joins: none runs on past the daemon.
    closing_ = true;
    workers_cv_.wait(lock, [&] { return workers_ == 0; });
    // Their answers leave on the server's thread; a client that does not
    // read its answer holds the teardown back no longer than this.
    workers_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return unsent_ == 0; });
    tasks_stop_ = true;
    tasks_cv_.notify_all();
    workers_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  {
    std::lock_guard lock(peers_mu_);
    for (auto& [conn, p] : peers_) delete p;  // connections closed without a notice
    peers_.clear();
  }
  for (const Lingering& l : lingering_) close(l.fd);
  lingering_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void HttpServer::accept_loop() {
  // The deadline of headers is looked at this often; a connection is cut
  // at most this late.
  constexpr int kTickMs = 200;
  for (;;) {
    // Positions are fixed: 0 is the listener, 1 the wake-up, and 2 + i belongs to lingering_[i].
    // The list is built anew on each pass because lingering_ changes.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (const Lingering& l : lingering_) fds.push_back({l.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), kTickMs);
    // An interrupted poll leaves revents at zero, so the pass goes on and still checks the times.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    auto now = Clock::now();
    // Refused sockets: what the peer sends is thrown away until it closes or
    // its moment is over, so it reads the refusal instead of a reset.
    for (std::size_t i = lingering_.size(); i-- > 0;) {
      // Going backwards, an erase moves only entries already looked at, so 2 + i stays right. This
      // also has to come before accept_one(), which may add sockets that have no place in fds yet.
      short ev = fds[2 + i].revents;
      bool done = now >= lingering_[i].until || (ev & (POLLERR | POLLHUP | POLLNVAL));
      if (!done && (ev & POLLIN)) {
        char sink[4096];
        ssize_t r = read(lingering_[i].fd, sink, sizeof sink);
        // A return of 0 is the peer's close. EAGAIN and EINTR only mean nothing was read this
        // time.
        done = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (done) {
        close(lingering_[i].fd);
        lingering_.erase(lingering_.begin() + static_cast<long>(i));
      }
    }
    if (fds[0].revents & POLLIN)
      for (int k = 0; k < 64; ++k) accept_one();  // a burst is taken in one go
    cut_late_headers();
  }
}

void HttpServer::accept_one() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  std::string client = address_text(sa);
  if (!allowed(opt_.allow, client)) {
    metrics().add("satlink_hub_connections_refused_total", {{"reason", "not_allowed"}});
    note_refusal(403, "cliente " + client + " fora das redes permitidas");
    return refuse_at_accept(fd, 403, "cliente fora das redes permitidas (--allow)");
  }
  auto key = address_key(sa);
  {
    std::lock_guard lock(peers_mu_);
    // The last `reserved` connections are for known tills only.
    int limit = known_address(key) ? opt_.max_connections : opt_.max_connections - opt_.reserved;
    if (per_address_[key] >= opt_.per_address || connections_ >= limit) {
      bool mine = per_address_[key] >= opt_.per_address;
      bool reserved = !mine && connections_ < opt_.max_connections;
      if (per_address_[key] == 0) per_address_.erase(key);
      metrics().add("satlink_hub_connections_refused_total", {{"reason", mine       ? "per_address"
                                                                         : reserved ? "reserved"
                                                                                    : "total"}});
      note_refusal(503, mine       ? "cliente " + client + " já tem o máximo de conexões abertas"
                        : reserved ? "cliente " + client + " recusado: as conexões restantes são dos caixas conhecidos"
                                   : "o hub já tem o máximo de conexões abertas");
      refuse_at_accept(fd, 503,
                       mine       ? "conexões demais deste endereço (--conexoes-por-endereco)"
                       : reserved ? "as conexões restantes do hub são reservadas aos caixas conhecidos"
                                  : "conexões demais abertas no hub (--conexoes)");
      return;
    }
    ++per_address_[key];
    ++connections_;
  }
  // A reply must never wait for the client's delayed acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (MHD_add_connection(daemon_, fd, sa, len) != MHD_YES) {
    std::lock_guard lock(peers_mu_);
    if (--per_address_[key] <= 0) per_address_.erase(key);
    --connections_;
  }
}

bool HttpServer::known_address(const std::array<uint8_t, 16>& key) {
  for (const auto& [till, nets] : opt_.tokens.till_addresses)
    for (const Network& n : nets)
      if (contains(n, key)) return true;
  for (const auto& [till, a] : learned_)
    if (a == key) return true;
  return false;
}

// The counter includes the refusal already logged, hence the minus one. Five refusals within a
// second log the first and leave the counter at 5; the next one after that second is logged with
// "e mais 4".
void HttpServer::note_refusal(int status, const std::string& why) {
  // A flood of connections must not become a flood of log lines: the first
  // refusal is logged, then at most one line a second says how many more.
  auto now = Clock::now();
  if (refusals_unlogged_ > 0 && now - refusal_logged_at_ < std::chrono::seconds(1)) {
    ++refusals_unlogged_;
    return;
  }
  std::string line = why;
  if (refusals_unlogged_ > 1)
    line += " (e mais " + std::to_string(refusals_unlogged_ - 1) + " conexões recusadas no último segundo)";
  if (log_) log_("-", status, line);
  refusal_logged_at_ = now;
  refusals_unlogged_ = 1;
}

void HttpServer::refuse_at_accept(int fd, int status, const std::string& why) {
  // Under TLS a plain answer would be garbage to the client: closed at once.
  if (!opt_.tls_cert.empty()) {
    close(fd);
    return;
  }
  // Nothing of the request is read; the answer is written at once.
  std::string body = json_error_body(why);
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (status == 503) text += "Retry-After: " + std::to_string(opt_.retry_after) + "\r\n";
  text += "\r\n" + body;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
  }
  shutdown(fd, SHUT_WR);
  // A few refused sockets are kept a moment to drain; beyond that they are
  // closed at once.
  constexpr std::size_t kMaxLingering = 256;
  if (lingering_.size() >= kMaxLingering) {
    close(fd);
    return;
  }
  lingering_.push_back({fd, Clock::now() + std::chrono::seconds(2)});
}

void HttpServer::cut_late_headers() {
  auto now = Clock::now();
  std::lock_guard lock(peers_mu_);
  for (auto& [conn, p] : peers_) {
    // A connection that sends nothing and one that sends its headers a byte at a time are treated
    // alike: the deadline is not extended by data.
    if (p->awaiting && !p->cut && now >= p->deadline && p->fd >= 0) {
      // The library sees the end of the stream and closes the connection.
      shutdown(p->fd, SHUT_RDWR);
      p->cut = true;
    }
  }
}

bool HttpServer::host_allowed(const std::string& value, MHD_Connection* conn) const {
  std::string host;
  int port = 0;
  if (!split_host(lower(value), host, port)) return false;
  if (port != 0 && port != port_) return false;
  if (port == 0 && port_ != (opt_.tls_cert.empty() ? 80 : 443)) return false;
  if (std::find(opt_.names.begin(), opt_.names.end(), host) != opt_.names.end()) return true;
  if (host == lower(opt_.listen.host)) return true;
  // The address the client reached (a hub listening on 0.0.0.0 is named by
  // the one its clients use).
  const MHD_ConnectionInfo* i = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!i) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(i->connect_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  std::string local = address_text(reinterpret_cast<sockaddr*>(&ss));
  auto a = parse_address(host), b = parse_address(local);
  if (a && b && *a == *b) return true;
  // "localhost" cannot be pointed elsewhere by a remote site's DNS.
  return host == "localhost" && is_loopback_host(local);
}

bool HttpServer::is_admin(const Request& req) const { return same_secret(bearer(req), opt_.tokens.admin); }

std::string HttpServer::authorize(Access access, const Request& req) {
  if (access == Access::Open) return {};
  std::string token = bearer(req);
  bool admin = same_secret(token, opt_.tokens.admin);
  if (access == Access::AdminIfSet && opt_.tokens.admin.empty()) return {};
  if (access == Access::Admin || access == Access::AdminIfSet) {
    if (admin) return {};
    if (opt_.tokens.admin.empty())
      return "esta função exige o token de administrador, e o hub não tem um (--token-arquivo)";
    return token.empty() ? "esta função exige o token de administrador (Authorization: Bearer …)"
                         : "token de administrador inválido";
  }
  if (!opt_.tokens.any_till() || admin) return {};
  // Once tills have identities, a request for till N comes from N's: its
  // token when it has one, else its address.
  auto till = parse_till(req.till_text());
  auto it = till ? opt_.tokens.tills.find(*till) : opt_.tokens.tills.end();
  if (it != opt_.tokens.tills.end()) {
    if (same_secret(token, it->second)) {
      auto key = parse_address(req.remote);
      if (key) {
        std::lock_guard lock(peers_mu_);
        if (learned_.size() < 1024 || learned_.count(*till)) learned_[*till] = *key;
      }
      return {};
    }
    return token.empty() ? "este hub exige o token do caixa (Authorization: Bearer …)" : "token do caixa inválido";
  }
  auto nets = till ? opt_.tokens.till_addresses.find(*till) : opt_.tokens.till_addresses.end();
  if (nets != opt_.tokens.till_addresses.end()) {
    auto key = parse_address(req.remote);
    for (const Network& n : nets->second)
      if (key && contains(n, *key)) return {};
    return "o caixa " + req.till_text() + " só é aceito do seu endereço (--caixa); " + req.remote + " não é ele";
  }
  if (!opt_.tokens.tills.empty() && opt_.tokens.till_addresses.empty())
    return token.empty() ? "este hub exige o token do caixa (Authorization: Bearer …)" : "token do caixa inválido";
  return "o caixa " + (till ? req.till_text() : std::string("?")) +
         " não tem identidade configurada neste hub (--tokens-caixas ou --caixa)";
}

// Only prepares the answer; the caller still has to send it. The step becomes Ready here and Sent
// in send().
void HttpServer::refuse(Exchange& ex, int status, const std::string& why) {
  ex.res.json_error(status, why);
  if (status == 401) ex.res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"satlink-hub\"");
  if (log_) log_(ex.req.path, status, why);
  ex.step = Exchange::Step::Ready;
}

void HttpServer::head(Exchange& ex, MHD_Connection* conn) {
  Request& req = ex.req;
  MHD_get_connection_values(
      conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* r = static_cast<Request*>(cls);
        r->headers.emplace(key, value ? value : "");  // the first of repeated headers counts
        return MHD_YES;
      },
      &req);
  MHD_get_connection_values(
      conn, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<Request*>(cls)->query.emplace(key, value ? value : "");
        return MHD_YES;
      },
      &req);
  std::size_t count = 0, bytes = 0;
  std::pair<std::size_t*, std::size_t*> sizes(&count, &bytes);
  MHD_get_connection_values(
      conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* c = static_cast<std::pair<std::size_t*, std::size_t*>*>(cls);
        ++*c->first;
        *c->second += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
        return MHD_YES;
      },
      &sizes);
  if (const MHD_ConnectionInfo* i = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    req.remote = address_text(i->client_addr);

  auto finish = [&] { send(ex, conn); };
  if (refusing_) {
    ex.res.headers.emplace_back("Connection", "close");
    refuse(ex, 503, "o hub está parando");
    return finish();
  }
  if (count > opt_.max_headers || bytes > opt_.max_header_bytes) {
    refuse(ex, 431, "cabeçalhos grandes demais");
    return finish();
  }
  // Headers that frame or route a request, given twice in ways that differ
  // or together: a proxy in front may read the request otherwise than the
  // hub does (request smuggling), so it is refused and the connection closed.
  struct Framing {
    std::vector<std::string> host, length;
    bool chunked = false;
  } framing;
  MHD_get_connection_values(
      conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* f = static_cast<Framing*>(cls);
        std::string k = lower(key ? key : ""), v = value ? value : "";
        if (k == "host") f->host.push_back(lower(v));
        else if (k == "content-length") f->length.push_back(v);
        else if (k == "transfer-encoding") f->chunked = true;
        return MHD_YES;
      },
      &framing);
  auto differ = [](const std::vector<std::string>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) != v.end();
  };
  std::string conflict;
  if (framing.host.size() > 1) conflict = "mais de um cabeçalho Host";
  else if (differ(framing.length) || (!framing.length.empty() && framing.length[0].find(',') != std::string::npos))
    conflict = "cabeçalhos Content-Length em conflito";
  else if (framing.chunked && !framing.length.empty()) conflict = "Transfer-Encoding e Content-Length no mesmo pedido";
  if (!conflict.empty()) {
    ex.res.headers.emplace_back("Connection", "close");
    refuse(ex, 400, conflict);
    return finish();
  }
  // The Host names the hub: a page whose own name was pointed at the hub's
  // address (DNS rebinding) sends its own name, and is refused.
  auto host = req.headers.find("Host");
  if (host != req.headers.end() ? !host_allowed(host->second, conn) : false) {
    refuse(ex, 403, "o cabeçalho Host não nomeia este hub (--nome)");
    return finish();
  }
  // A page of any web site that a till's browser shows could otherwise post
  // to the hub (a form needs no permission to be sent): browsers name that
  // page in Origin, and only the hub's own and the configured ones are
  // served.
  std::string origin = req.header("Origin");
  bool own_https = !opt_.tls_cert.empty() && origin == "https://" + req.header("Host");
  if (!own_https && !origin_allowed(origin, req.header("Host"), opt_.origins)) {
    refuse(ex, 403, "página de origem não permitida (--origem)");
    return finish();
  }
  if (!origin.empty()) {
    ex.res.headers.emplace_back("Access-Control-Allow-Origin", origin);
    ex.res.headers.emplace_back("Vary", "Origin");
    if (req.method == "OPTIONS") {
      ex.res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
      ex.res.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization, numero_caixa");
      ex.res.status = 204;
      ex.res.content_type.clear();
      ex.step = Exchange::Step::Ready;
      return finish();
    }
  }
  bool path_known = false;
  for (const Route& r : routes_) {
    std::smatch m;
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    path_known = true;
    if (r.method != req.method) continue;
    ex.route = &r;
    for (std::size_t k = 1; k < m.size(); ++k) req.matches.push_back(m[k]);
    break;
  }
  if (!ex.route) {
    refuse(ex, path_known ? 405 : 404, path_known ? "método não permitido" : "não encontrado");
    return finish();
  }
  // A declared length past the limit is refused before a byte of the body is
  // kept. Clients that write their whole body before reading (most
  // libraries) would see a broken connection instead of the answer, so a
  // body of a few times the limit is read and thrown away first; a larger
  // one, or a client that waits for "100 Continue", is answered at once.
  std::string length = req.header("Content-Length");
  if (!length.empty()) {
    bool number = length.size() <= 18 && length.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long declared = number ? std::stoull(length) : ~0ULL;
    if (declared > opt_.max_body) {
      bool waits = lower(req.header("Expect")) == "100-continue";
      if (waits || declared > 8 * static_cast<unsigned long long>(opt_.max_body)) {
        refuse(ex, 413, "corpo do pedido grande demais");
        return finish();
      }
      ex.too_big = true;
    }
  }
  if (Access a = ex.route->access(req); a == Access::Admin || a == Access::AdminIfSet) {
    if (std::string why = authorize(a, req); !why.empty()) {
      refuse(ex, 401, why);
      return finish();
    }
  }
}

void HttpServer::complete(Exchange& ex, MHD_Connection* conn) {
  Request& req = ex.req;
  auto finish = [&] { send(ex, conn); };
  if (ex.too_big) {
    refuse(ex, 413, "corpo do pedido grande demais");
    return finish();
  }
  std::string type = req.header("Content-Type");
  if (!req.body.empty() || !type.empty()) {
    if (media_type(type) != "application/x-www-form-urlencoded") {
      refuse(ex, 415, "o corpo deve ser application/x-www-form-urlencoded");
      return finish();
    }
    std::string error;
    req.form = parse_form(req.body, error);
    if (!req.form) {
      refuse(ex, 400, error);
      return finish();
    }
    for (const auto& [name, value] : *req.form) {
      if (!valid_utf8(name) || !valid_utf8(value)) {
        refuse(ex, 400, "o campo " + (valid_utf8(name) ? name : std::string("?")) + " não é texto UTF-8");
        return finish();
      }
    }
  }
  if (std::string why = authorize(ex.route->access(req), req); !why.empty()) {
    refuse(ex, 401, why);
    return finish();
  }
  req.admin = is_admin(req);
  auto run = [this, &ex] {
    try {
      ex.route->handler(ex.req, ex.res);
    } catch (const std::exception& e) {
      ex.res = Response{};
      ex.res.json_error(500, std::string("erro interno: ") + e.what());
    }
    ex.step = Exchange::Step::Ready;
  };
  if (ex.route->runs == Runs::Inline) {
    run();
    return finish();
  }
  {
    // Counted before the connection is suspended, under the lock stop()
    // takes: a task given out is one stop() waits for.
    std::lock_guard lock(workers_mu_);
    if (closing_) {
      ex.res.headers.emplace_back("Connection", "close");
      refuse(ex, 503, "o hub está parando");
      return finish();
    }
    ++workers_;
    ++unsent_;
    ex.counted = true;
  }
  ex.step = Exchange::Step::Running;
  MHD_suspend_connection(conn);
  dispatch([run, conn] {
    run();
    MHD_resume_connection(conn);
  });
}

void HttpServer::dispatch(std::function<void()> task) {
  std::lock_guard lock(workers_mu_);
  tasks_.push_back(std::move(task));
  // Every task has a thread at once: one that waits for the unit must not
  // hold back the next request, which may be refused or time out meanwhile.
  if (idle_ >= static_cast<int>(tasks_.size())) {
    tasks_cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { serve_tasks(); }).detach();
}

void HttpServer::serve_tasks() {
  // Threads stay for the next request (starting one costs more than the
  // hub's own work on a call); those beyond a few leave after a quiet while.
  constexpr int kKept = 8;
  constexpr auto kQuiet = std::chrono::seconds(60);
  std::unique_lock lock(workers_mu_);
  for (;;) {
    ++idle_;
    bool got = tasks_cv_.wait_for(lock, kQuiet, [&] { return !tasks_.empty() || tasks_stop_; });
    --idle_;
    if (tasks_.empty()) {
      // A thread leaves when the server stops, or after a quiet minute while more than kKept
      // threads exist. The queue is looked at first, so a task that arrives with the timeout is
      // still served.
      if (tasks_stop_ || (!got && threads_ > kKept)) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured outside the lock and before it is counted as finished.
    task = nullptr;
    lock.lock();
    --workers_;
    workers_cv_.notify_all();
  }
  --threads_;
  // Notified with the lock still held, so stop() cannot return and let the server be destroyed
  // while this thread is still using the condition variable.
  workers_cv_.notify_all();
}

void HttpServer::send(Exchange& ex, MHD_Connection* conn) {
  Response& res = ex.res;
  metrics().add("satlink_hub_http_responses_total", {{"status", std::to_string(res.status)}});
  bool has_retry =
      std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) { return h.first == "Retry-After"; });
  if (res.status == 503 && !has_retry) res.headers.emplace_back("Retry-After", std::to_string(opt_.retry_after));
  MHD_Response* r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!res.content_type.empty()) MHD_add_response_header(r, "Content-Type", res.content_type.c_str());
  for (const auto& [k, v] : res.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  MHD_queue_response(conn, static_cast<unsigned>(res.status), r);
  MHD_destroy_response(r);
  ex.step = Exchange::Step::Sent;
}

}  // namespace hub
