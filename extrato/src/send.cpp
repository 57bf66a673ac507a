// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the bytes go: a file or character device, a network printer's raw
// port, or a CUPS queue.
#include "send.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libgen.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "document.h"
#include "satlink_extrato.h"
#include "system_error.h"

namespace satlink::extrato {

namespace {

// Sorts a destination string into a path, a network address or a CUPS queue, and then either
// delivers bytes to it or checks it beforehand. parse_destination settles the kind once; send and
// probe switch on it and pass the work to one function per kind. A probe prints nothing and
// creates no file, so a send can still fail after it passes. Device, file and socket writes share
// write_all, which depends on non-blocking descriptors for its time limit, and failures leave as
// Error with a text in Portuguese.
constexpr int kConnectSeconds = 10;  // a printer on the shop's network answers at once or not at all
constexpr int kWriteSeconds = 30;    // a printer out of paper stops reading; give up after this long
constexpr const char* kDefaultPort = "9100";

using Clock = std::chrono::steady_clock;

// Leaves by exception, so only what an owning object holds is released on the way; raw CUPS
// handles have to be freed before the call.
[[noreturn]] void fail(const std::string& why) { throw Error(SATLINK_EXTRATO_E_DESTINATION, why); }

std::string sys_error(int e) { return satlink::system_error_text(e); }

// What the CUPS server said, in Portuguese: its own texts follow the
// locale, and name a missing queue by the socket error of the request.
std::string cups_error() {
  // Reads the status of the latest CUPS request, so it must be called before any clean-up request
  // that would replace that status.
  switch (cupsLastError()) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return "a fila não existe neste servidor CUPS (veja lpstat -p)";
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      return "a fila não aceita trabalhos (cupsaccept FILA a libera)";
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      return "o servidor CUPS não responde";
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      return "o servidor CUPS recusou o acesso";
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
      return "o servidor CUPS não pôde fazer o trabalho";
    case IPP_STATUS_ERROR_INTERNAL:
      return "falha na comunicação com o servidor CUPS";
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(cupsLastError()));
      return std::string("o servidor CUPS recusou o trabalho (código IPP ") + code + ")";
    }
  }
}

// Why a name did not resolve, in Portuguese.
std::string lookup_error(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not every platform defines this code, hence the guard around the case.
    case EAI_NODATA:
#endif
      return "nome não encontrado";
    case EAI_AGAIN:
      return "o servidor de nomes não respondeu; tente de novo";
    case EAI_FAIL:
      return "falha do servidor de nomes";
    case EAI_SERVICE:
      return "porta inválida";
    case EAI_MEMORY:
      return "sem memória";
    case EAI_SYSTEM:
      // EAI_SYSTEM means that the cause is in errno, so no call that could change errno may come
      // between getaddrinfo and this.
      return sys_error(errno);
    default:
      return "falha ao procurar o nome";
  }
}

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as no limit at all, so a deadline already passed must become 0,
  // which only looks and returns.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline, resuming after a signal
// with the time that is left. False on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, remaining_ms(deadline));
    // poll also returns above 0 for an error or a hang-up. True therefore means that the wait is
    // over, not that the descriptor works; the caller's next write or SO_ERROR check finds out
    // which.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) fail("poll: " + sys_error(errno));
  }
}

// Closes its descriptor on every way out of a scope, exceptions included. It must not be copied,
// since both copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Writes everything, waiting at most kWriteSeconds for each stretch the
// peer takes.
void write_all(int fd, const unsigned char* data, std::size_t len, const std::string& where) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline starts afresh at each wait, so a slow printer that goes on reading is not cut
      // off, however long the whole transfer takes.
      if (!wait_for(fd, POLLOUT, Clock::now() + std::chrono::seconds(kWriteSeconds)))
        fail(where + ": a impressora não recebeu dados por " + std::to_string(kWriteSeconds) + " segundos (" +
             std::to_string(done) + " de " + std::to_string(len) + " bytes enviados)");
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it.
    fail(where + ": erro ao escrever: " + sys_error(n < 0 ? errno : EIO));
  }
}

void to_path(const std::string& path, const unsigned char* data, std::size_t len) {
  struct stat st {};
  Fd f;
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    // O_NONBLOCK makes a printer that stops reading show up as EAGAIN, which write_all can time; a
    // blocking write could hang without limit. O_NOCTTY keeps a serial port from becoming the
    // process's controlling terminal.
    f.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) fail("não foi possível abrir a impressora " + path + ": " + sys_error(errno));
    write_all(f.fd, data, len, path);
    return;
  }
  // A path that does not exist passes, because stat fails; the file is then created below.
  // Folders, pipes and sockets stop here, before the rename could replace one.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    fail(path + " não é um arquivo comum nem um dispositivo de caracteres");
  // A file is replaced whole: written beside it, then renamed over it.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp writes the real name over the XXXXXX in place, so tmp names the file from here on.
  // Being in the same folder keeps the rename within one filesystem.
  f.fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) fail("não foi possível criar " + path + ": " + sys_error(errno));
  try {
    write_all(f.fd, data, len, path);
    // mkostemp creates the file readable by its owner only, so the mode is widened here. fsync
    // comes before the rename so that a crash cannot leave the final name on data that never
    // reached the disk.
    if (fchmod(f.fd, 0644) != 0 || fsync(f.fd) != 0) fail("não foi possível gravar " + path + ": " + sys_error(errno));
    if (rename(tmp.c_str(), path.c_str()) != 0) fail("não foi possível gravar " + path + ": " + sys_error(errno));
  } catch (...) {
    // Only the temporary file is removed; whatever stood at path before is still there.
    unlink(tmp.c_str());
    throw;
  }
}

void to_network(const std::string& host, const std::string& port, const unsigned char* data, std::size_t len) {
  const std::string where = "impressora " + host + ":" + port;
  addrinfo hints{};
  // The family stays zero, AF_UNSPEC, so both IPv4 and IPv6 addresses are returned and tried in
  // turn.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    fail(where + ": endereço não encontrado (" + lookup_error(rc) + ")");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::string last = "nenhum endereço";
  // One deadline covers all the addresses: if the first uses up the 10 seconds, the next ones get
  // only an immediate look. The name lookup above is not counted in it.
  const auto deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd s;
    // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the later
    // writes can time out as well. Each continue below closes this socket through Fd.
    s.fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s.fd < 0) {
      last = sys_error(errno);
      continue;
    }
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = sys_error(errno);
        continue;
      }
      if (!wait_for(s.fd, POLLOUT, deadline)) {
        last = "sem resposta em " + std::to_string(kConnectSeconds) + " segundos";
        continue;
      }
      int err = 0;
      socklen_t elen = sizeof err;
      // Being writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        last = sys_error(err);
        continue;
      }
    }
    // Once connected, a failed write throws instead of trying the next address, so an extrato
    // already partly sent is not started again elsewhere.
    write_all(s.fd, data, len, where);
    // Tells the printer that no more data will come; Fd closes the socket on return.
    shutdown(s.fd, SHUT_WR);
    return;
  }
  fail(where + ": não foi possível conectar (" + last + ")");
}

void to_cups(const std::string& queue, const unsigned char* data, std::size_t len) {
  const std::string where = "fila CUPS " + queue;
  int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), "Extrato CF-e-SAT", 0, nullptr);
  if (job <= 0) fail(where + ": " + cups_error());
  // The raw format asks CUPS to pass the bytes on without converting them, and the final 1 marks
  // this as the job's last document.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue.c_str(), job, "extrato", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    // The reason is saved first, because the cancel request would overwrite the last error.
    std::string why = cups_error();
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
    fail(where + ": " + why);
  }
  for (std::size_t done = 0; done < len;) {
    const std::size_t n = std::min<std::size_t>(len - done, 64 * 1024);
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data + done), n) !=
        HTTP_STATUS_CONTINUE) {
      std::string why = cups_error();
      // The document request is still open at this point and has to be ended before the cancel can
      // use the same connection.
      cupsFinishDocument(CUPS_HTTP_DEFAULT, queue.c_str());
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
      fail(where + ": " + why);
    }
    done += n;
  }
  // The server's verdict on the document arrives only here, so data accepted by every write can
  // still be refused.
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, queue.c_str()) != IPP_STATUS_OK) fail(where + ": " + cups_error());
}

void probe_path(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) {
      // Asks about permission without opening the device, so nothing reaches the printer.
      if (access(path.c_str(), W_OK) != 0)
        fail("a impressora " + path + " não aceita gravação deste usuário (" + sys_error(errno) + ")");
      return;
    }
    if (S_ISDIR(st.st_mode)) fail(path + " é uma pasta: dê o nome do arquivo do extrato");
    if (!S_ISREG(st.st_mode)) fail(path + " não é um arquivo comum nem um dispositivo de caracteres");
  } else if (errno != ENOENT) {
    fail("não foi possível ver " + path + " (" + sys_error(errno) + ")");
  } else if (path.rfind("/dev/", 0) == 0) {
    // Nothing is created under /dev: a printer that is not there is unplugged or off.
    fail("a impressora " + path + " não existe (ligada? cabo conectado?)");
  }
  // A file is written beside itself and renamed: its folder must take it.
  std::string copy = path;
  // dirname may change its argument and return a pointer into it, so it works on a copy and its
  // result is copied in turn. A bare file name gives ".".
  const std::string folder = dirname(copy.data());
  if (stat(folder.c_str(), &st) != 0) fail("a pasta " + folder + " de " + path + " " + sys_error(errno));
  if (!S_ISDIR(st.st_mode)) fail(folder + " não é uma pasta (" + path + ")");
  // Creating and renaming a file need write and search permission on the folder; the permissions
  // of an existing file there do not count.
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    fail("a pasta " + folder + " não aceita gravação (" + sys_error(errno) + "): " + path + " não poderia ser gravado");
}

void probe_network(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must already be digits, as parse_destination ensures; no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    fail("impressora " + host + ":" + port + ": o endereço " + host + " não foi encontrado (" + lookup_error(rc) + ")");
  // Only the name is tested. No connection is made, so a printer that is switched off passes.
  freeaddrinfo(found);
}

void probe_cups(const std::string& queue) {
  const std::string where = "fila CUPS " + queue;
  // Asked of a server that does not answer, CUPS says the queue does not
  // exist: the server is reached first.
  const std::string server = cupsServer();
  http_t* http =
      httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectSeconds * 1000, nullptr);
  if (!http) fail(where + ": o servidor CUPS (" + server + ") não responde");
  cups_dest_t* dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
  // Closed before the result is tested, so that the failure below does not leak the connection.
  httpClose(http);
  if (!dest) fail(where + ": a fila não existe neste servidor CUPS (veja lpstat -p)");
  const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
  // A queue that does not report this option counts as accepting. The text belongs to dest, so it
  // is compared before dest is freed.
  const bool refuses = accepting && std::strcmp(accepting, "false") == 0;
  cupsFreeDests(1, dest);
  if (refuses) fail(where + ": a fila não aceita trabalhos (cupsaccept " + queue + " a libera)");
}

// False for empty text, which is how a missing port gets refused.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Destination parse_destination(std::string_view d) {
  Destination out;
  if (d.empty()) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "destino da impressão vazio");
  if (d.rfind("cups:", 0) == 0) {
    out.kind = Destination::Kind::Cups;
    out.name = std::string(d.substr(5));
    if (out.name.empty() || out.name.find_first_of("/# \t") != std::string::npos)
      throw Error(SATLINK_EXTRATO_E_DESTINATION, "nome de fila CUPS inválido: " + std::string(d));
    return out;
  }
  std::string_view net = d;
  bool explicit_net = d.rfind("tcp:", 0) == 0;
  if (explicit_net) net.remove_prefix(4);
  // Without "tcp:", a colon and no slash mean a network address, so a file name with a colon needs
  // a slash, as in "./a:b".
  if (explicit_net || (d.find('/') == std::string_view::npos && d.find(':') != std::string_view::npos)) {
    out.kind = Destination::Kind::Network;
    std::string_view host = net, port;
    if (!net.empty() && net.front() == '[') {  // [IPv6]:port
      auto close = net.find(']');
      if (close == std::string_view::npos)
        throw Error(SATLINK_EXTRATO_E_DESTINATION, "endereço de rede inválido: " + std::string(d));
      // An IPv6 address has colons of its own, so the port is looked for only after the closing
      // bracket.
      host = net.substr(1, close - 1);
      std::string_view rest = net.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
      else if (!rest.empty())
        throw Error(SATLINK_EXTRATO_E_DESTINATION, "endereço de rede inválido: " + std::string(d));
    } else if (auto colon = net.rfind(':'); colon != std::string_view::npos) {
      host = net.substr(0, colon);
      port = net.substr(colon + 1);
    }
    // Only the "tcp:" form may leave out the port; "printer:" keeps an empty one and is refused
    // below.
    if (port.empty() && explicit_net) port = kDefaultPort;
    // The order matters: stoi runs only on one to five digits, at most 99999, so it cannot throw.
    if (host.empty() || !all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535)
      throw Error(SATLINK_EXTRATO_E_DESTINATION,
                  "endereço de rede inválido: " + std::string(d) + " (use HOST:PORTA, por exemplo 192.168.0.50:9100)");
    out.name = std::string(host);
    out.port = std::string(port);
    return out;
  }
  // What is left is taken as a path and not checked here; send or probe finds out whether it can
  // be used.
  out.kind = Destination::Kind::Path;
  out.name = std::string(d);
  return out;
}

// A new kind needs a case here and in probe; without one the switch would match nothing and the
// call would return as if it had worked.
void send(const Destination& d, const unsigned char* data, std::size_t len) {
  switch (d.kind) {
    case Destination::Kind::Path:
      return to_path(d.name, data, len);
    case Destination::Kind::Network:
      return to_network(d.name, d.port, data, len);
    case Destination::Kind::Cups:
      return to_cups(d.name, data, len);
  }
}

void probe(const Destination& d) {
  switch (d.kind) {
    case Destination::Kind::Path:
      return probe_path(d.name);
    case Destination::Kind::Network:
      return probe_network(d.name, d.port);
    case Destination::Kind::Cups:
      return probe_cups(d.name);
  }
}

}  // namespace satlink::extrato
