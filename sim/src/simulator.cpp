// SPDX-License-Identifier: LGPL-2.1-or-later
#include "satsim/simulator.h"

#include "cfe.h"
#include "store.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <random>
#include <thread>

namespace satsim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Larger than any request the library can build (1 MiB of frame); a header
// that declares more is not a frame.
constexpr uint32_t kMaxRequest = 2 * 1024 * 1024;
// While no process has the slave side open, the master reports a hang-up at
// once on every poll. The next open of the slave is seen through inotify;
// only where inotify cannot watch the slave does the loop look again after
// this pause instead of spinning.
constexpr int kNoWatchPauseMs = 20;
// A reply the host does not read for this long is given up.
constexpr auto kWriteLimit = 5s;
constexpr int kDefaultDelayMs = 1000;
constexpr int kDefaultGapMs = 1500;
constexpr int kDefaultChatterMs = 20000;
constexpr int kDefaultChatterEveryMs = 100;
constexpr int kDefaultRepeatEveryMs = 2000;
constexpr int kDefaultPieceGapMs = 50;
constexpr std::size_t kExchangesKept = 50;

// The library's default reply timeout of each command, in seconds: a late
// reply comes a second after it.
int library_timeout_s(const std::string& command) {
  struct Entry {
    std::string_view name;
    int seconds;
  };
  static constexpr Entry table[] = {
      {"EnviarDadosVenda", 25},       {"TrocarCodigoDeAtivacao", 20},       {"TrocarCodigoDeAtivacaoSAT", 20},
      {"AtivarSAT", 300},             {"CancelarUltimaVenda", 8},           {"ConsultarSAT", 3},
      {"TesteFimAFim", 20},           {"ConsultarStatusOperacional", 10},   {"ConsultarNumeroSessao", 20},
      {"ConfigurarInterfaceDeRede", 35}, {"AssociarAssinatura", 20},        {"AtualizarSoftwareSAT", 1800},
      {"ExtrairLogs", 40},            {"BloquearSAT", 300},                 {"DesbloquearSAT", 300},
      {"ComunicarCertificadoICPBRASIL", 300}, {"ConsultarUltimaSessaoFiscal", 20},
  };
  for (const auto& e : table)
    if (e.name == command) return e.seconds;
  return 3;
}

// The session number heads every reply: a request without one cannot be
// answered.
bool strict_int(const std::string& s) {
  std::string_view v(s);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

// Text for the trace: valid UTF-8 is kept, control bytes and anything else
// (a compressed block, say) show as ".", cut after `limit` bytes.
std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size() && i < limit) {
    auto u = static_cast<unsigned char>(s[i]);
    std::size_t len = u < 0x80 ? 1 : (u >> 5) == 0x6 ? 2 : (u >> 4) == 0xE ? 3 : (u >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 1 && (u < 0x20 || u == 0x7F)) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += '.';
      ++i;
    }
  }
  if (i < s.size()) out += "...";
  return out;
}

std::string describe(const Request& r, bool whole) {
  std::string out = "seq " + std::to_string(r.sequence) + ", " + std::to_string(r.raw.size()) + " bytes: ";
  if (r.command() == "EnviarDadosVenda" && r.fields.size() >= 3) {
    out += printable(r.fields[0] + "|" + r.fields[1] + "|" + r.fields[2] + "|", whole ? std::string::npos : 120);
    if (!r.sale_inflated) return out + "<venda ilegível>";
    return out + (whole ? printable(r.sale_xml, std::string::npos)
                        : "<venda, " + std::to_string(r.sale_xml.size()) + " bytes de XML>");
  }
  return out + printable(std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()),
                         whole ? std::string::npos : 160);
}

std::string describe_frame(const Bytes& f, bool whole) {
  if (f.size() >= 13 && f[0] == 0x01) {
    std::size_t m = f.size() - 14;
    return std::to_string(f.size()) + " bytes: " +
           printable(std::string_view(reinterpret_cast<const char*>(f.data() + 13), m), whole ? std::string::npos : 160);
  }
  char type[8];
  std::snprintf(type, sizeof type, "0x%02X", f.empty() ? 0 : f[0]);
  return std::to_string(f.size()) + " bytes, tipo " + type;
}

}  // namespace

// ---- Steps and faults ------------------------------------------------------

Step Step::raw(Bytes b) {
  Step s;
  s.kind = Kind::Bytes;
  s.bytes = std::move(b);
  return s;
}
Step Step::text(std::string_view payload, uint8_t seq) { return raw(reply_frame(payload, seq)); }
Step Step::pause(int ms) {
  Step s;
  s.kind = Kind::Pause;
  s.ms = ms;
  return s;
}
Step Step::answer() { return Step{}; }
Step Step::hang_up() {
  Step s;
  s.kind = Kind::HangUp;
  return s;
}

namespace {
struct FaultName {
  Fault fault;
  std::string_view name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::Delay, "delay"},
    {Fault::Silence, "silence"},
    {Fault::OtherTypeFirst, "other-type"},
    {Fault::BadChecksumFirst, "bad-checksum"},
    {Fault::OtherSessionFirst, "other-session"},
    {Fault::ShortHeader, "short-header"},
    {Fault::LongLength, "long-length"},
    {Fault::Busy, "busy"},
    {Fault::HangUp, "hang-up"},
    {Fault::Chatter, "chatter"},
    {Fault::OtherSessionRepeated, "other-sessions"},
    {Fault::SplitReply, "split-reply"},
    {Fault::LateReply, "late-reply"},
    {Fault::NoiseThenReply, "noise"},
    {Fault::FalseStartThenReply, "false-start"},
};
}  // namespace

std::string_view fault_name(Fault fault) {
  for (const auto& f : kFaultNames)
    if (f.fault == fault) return f.name;
  return "none";
}

std::optional<Fault> parse_fault(std::string_view name) {
  for (const auto& f : kFaultNames)
    if (f.name == name) return f.fault;
  return std::nullopt;
}

Script fault_script(Fault fault, const Request& request, std::string_view reply, int delay_ms, int interval_ms) {
  const uint8_t seq = request.sequence;
  Bytes good = reply_frame(reply, seq);
  const int gap = delay_ms > 0 ? delay_ms : kDefaultGapMs;
  auto other_session = [&] {
    char session[24];
    std::snprintf(session, sizeof session, "%06lld", static_cast<long long>(request.session()) + 1);
    // The last fiscal session's reply carries that session's number, not
    // the query's: what another session leaves on the line is the answer to
    // some other command.
    if (request.command() == "ConsultarUltimaSessaoFiscal") return std::string(session) + "|08000|SAT em operação";
    std::string other(reply);
    other.replace(0, std::min(other.find('|'), other.size()), session);
    return other;
  };
  // Something every `every` ms for `total` ms, then the reply.
  auto repeated = [&](int total, int every, const std::function<Bytes()>& what) {
    Script out;
    for (int t = 0; t < total; t += every) {
      out.push_back(Step::raw(what()));
      out.push_back(Step::pause(std::min(every, total - t)));
    }
    out.push_back(Step::raw(good));
    return out;
  };
  switch (fault) {
    case Fault::None:
      return {Step::raw(good)};
    case Fault::Delay:
      return {Step::pause(delay_ms > 0 ? delay_ms : kDefaultDelayMs), Step::raw(good)};
    case Fault::Silence:
      return {};
    case Fault::OtherTypeFirst:
      return {Step::raw(control_frame(0x06)), Step::pause(gap), Step::raw(good)};
    case Fault::BadChecksumFirst: {
      Bytes bad = good;
      bad.back() = static_cast<uint8_t>(bad.back() + 1);
      return {Step::raw(bad), Step::pause(gap), Step::raw(good)};
    }
    case Fault::OtherSessionFirst:
      return {Step::text(other_session(), seq), Step::raw(good)};
    case Fault::ShortHeader:
      return {Step::raw(Bytes(good.begin(), good.begin() + 7))};
    case Fault::LongLength: {
      // The header promises 64 bytes more than the payload that follows.
      Bytes f = good;
      auto declared = static_cast<uint32_t>(reply.size() + 64);
      for (int i = 0; i < 4; ++i) f[9 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(declared >> (8 * i));
      f.back() = checksum(f.data() + 1, f.size() - 2);
      return {Step::raw(f)};
    }
    case Fault::Busy:
      return {Step::text(busy_reply(request), seq)};
    case Fault::HangUp:
      return {Step::hang_up()};
    case Fault::Chatter: {
      std::mt19937 random(static_cast<uint32_t>(request.session()) * 2654435761u + seq);
      std::uniform_int_distribution<int> byte(0x02, 0xFF);  // never 0x01
      return repeated(delay_ms > 0 ? delay_ms : kDefaultChatterMs, interval_ms > 0 ? interval_ms : kDefaultChatterEveryMs,
                      [&] {
                        Bytes b(32);
                        for (auto& x : b) x = static_cast<uint8_t>(byte(random));
                        return b;
                      });
    }
    case Fault::OtherSessionRepeated: {
      const Bytes other = reply_frame(other_session(), seq);
      return repeated(delay_ms > 0 ? delay_ms : kDefaultChatterMs, interval_ms > 0 ? interval_ms : kDefaultRepeatEveryMs,
                      [&] { return other; });
    }
    case Fault::SplitReply: {
      const int pause = delay_ms > 0 ? delay_ms : kDefaultPieceGapMs;
      const std::size_t m = good.size() - 14;
      const std::size_t cuts[] = {7, 13, 13 + m / 2, good.size()};
      Script out;
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        if (cut <= from) continue;
        if (from) out.push_back(Step::pause(pause));
        out.push_back(Step::raw(Bytes(good.begin() + static_cast<std::ptrdiff_t>(from),
                                      good.begin() + static_cast<std::ptrdiff_t>(cut))));
        from = cut;
      }
      return out;
    }
    case Fault::LateReply:
      return {Step::pause(delay_ms > 0 ? delay_ms : library_timeout_s(request.command()) * 1000 + 1000),
              Step::raw(good)};
    case Fault::NoiseThenReply: {
      std::mt19937 random(static_cast<uint32_t>(request.session()) * 2246822519u + seq);
      std::uniform_int_distribution<int> byte(0x00, 0xFF);
      return repeated(delay_ms > 0 ? delay_ms : 2000, interval_ms > 0 ? interval_ms : 10, [&] {
        Bytes b(64);
        for (auto& x : b) x = static_cast<uint8_t>(byte(random));
        return b;
      });
    }
    case Fault::FalseStartThenReply: {
      Bytes out(32, 0x5A);
      const Bytes start = control_frame(0x01, 0x7FFFFFFF);  // a whole 13-byte header
      out.insert(out.end(), start.begin(), start.end());
      out.insert(out.end(), 32, 0xA5);
      return {Step::raw(out), Step::pause(delay_ms > 0 ? delay_ms : 100), Step::raw(good)};
    }
  }
  return {};
}

// ---- The serving thread ----------------------------------------------------

struct Simulator::Impl {
  // Guarded by `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  std::size_t request_limit = 0;  // 0: keep them all
  std::deque<Script> scripts;
  FaultRule rule;
  std::deque<Exchange> exchanges;
  bool trace_whole = false;
  int hang_countdown = 0;
  std::size_t discarded = 0;
  bool hung = false;
  bool line_open = false;  // between start and stop
  std::string slave_path;
  std::chrono::milliseconds frame_timeout{200};
  std::function<void(const std::string&)> trace;
  bool share_exclusive = false;
  std::string link;  // --link: made for every new line
  std::function<void(const std::string&)> line_callback;

  std::mutex life_mu;  // start, stop, unplug and replug, one at a time
  bool unplugged = false;  // guarded by `mu`

  std::mutex state_mu;
  DeviceState state;
  // Guarded by `state_mu`.
  std::unique_ptr<StateStore> store;
  std::string documents_dir;
  // Called under `state_mu` after the model answered a request.
  std::function<void(const Request&)> after_answer;
  void save_state();  // with `state_mu` held
  void write_document(const Document& d);  // with `state_mu` held
  bool start_line();
  void stop_line();
  void make_link();
  void remove_link();
  // The line: used by the serving thread only while it runs.
  int master = -1;
  int slave = -1;  // kept open only in the shared-exclusive mode
  int wake[2] = {-1, -1};
  int watch = -1;  // inotify on the slave's node: its opens and closes
  std::thread thread;
  std::atomic<bool> stopping{false};

  bool open_line();
  void close_line();
  void serve();
  void line_event();
  bool wait_for_slave();  // false when stopping
  bool handle(const Bytes& frame);
  bool run(const Script& script, const Request& r, const std::function<const ModelReply&()>& model);
  void write_frame(const Bytes& f);
  bool sleep_ms(int ms);  // false when stopping
  void hang_up();
  std::chrono::milliseconds current_frame_timeout() const {
    std::lock_guard lock(mu);
    return frame_timeout;
  }
  bool whole_trace() const {
    std::lock_guard lock(mu);
    return trace_whole;
  }
  void discard(std::size_t n) {
    std::lock_guard lock(mu);
    discarded += n;
  }
  void say(const std::string& line) {
    std::function<void(const std::string&)> t;
    {
      std::lock_guard lock(mu);
      t = trace;
    }
    if (t) t(line);
  }
};

bool Simulator::Impl::open_line() {
  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
  char name[64] = {};
  if (ttyname_r(s, name, sizeof name) != 0) {
    close(m);
    close(s);
    return false;
  }
  // Raw from the start, so nothing is echoed or translated even before the
  // host configures the line.
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(m);
    close(s);
    return false;
  }
  bool share;
  {
    std::lock_guard lock(mu);
    slave_path = name;
    hung = false;
    share = share_exclusive;
  }
  master = m;
  watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE) < 0) {
    close(watch);
    watch = -1;
  }
  if (share) {
    slave = s;
  } else {
    // The host's own open and close of the slave are then what the line sees.
    close(s);
  }
  return true;
}

void Simulator::Impl::close_line() {
  for (int* fd : {&master, &slave, &wake[0], &wake[1], &watch}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool Simulator::Impl::sleep_ms(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stopping) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd w{wake[0], POLLIN, 0};
    if (poll(&w, 1, static_cast<int>(left)) > 0) return false;
  }
}

void Simulator::Impl::write_frame(const Bytes& f) {
  say("-> " + describe_frame(f, whole_trace()));
  std::size_t done = 0;
  auto deadline = Clock::now() + kWriteLimit;
  while (done < f.size()) {
    // One write puts the whole frame in the pseudo-terminal whenever it fits
    // its buffer; only a very large frame goes in several.
    ssize_t n = write(master, f.data() + done, f.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stopping) break;
    pollfd fds[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  if (done < f.size()) say("   resposta não entregue: " + std::to_string(f.size() - done) + " bytes ficaram");
}

void Simulator::Impl::hang_up() {
  say("-- linha desligada");
  {
    // Marked first, so that whoever sees the line die also sees hung_up().
    std::lock_guard lock(mu);
    hung = true;
    cv.notify_all();
  }
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
  master = slave = -1;
}

bool Simulator::Impl::run(const Script& script, const Request& r,
                          const std::function<const ModelReply&()>& model) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Bytes:
        write_frame(step.bytes);
        break;
      case Step::Kind::Pause:
        if (!sleep_ms(step.ms)) return false;
        break;
      case Step::Kind::Answer: {
        const ModelReply& m = model();
        write_frame(reply_frame(std::string_view(reinterpret_cast<const char*>(m.wire.data()), m.wire.size()),
                                r.sequence));
        break;
      }
      case Step::Kind::HangUp:
        hang_up();
        return false;
    }
  }
  return true;
}

bool Simulator::Impl::handle(const Bytes& frame) {
  Request r = parse_request(frame);
  {
    std::lock_guard lock(mu);
    requests.push_back(r);
    if (request_limit && requests.size() > request_limit)
      requests.erase(requests.begin(), requests.end() - static_cast<std::ptrdiff_t>(request_limit));
    cv.notify_all();
  }
  say("<- " + describe(r, whole_trace()));
  if (!r.checksum_ok) {
    say("   soma de verificação errada: quadro descartado");
    return true;
  }
  if (r.fields.empty() || !strict_int(r.fields[0])) {
    say("   sem número de sessão: não há a quem responder");
    return true;
  }

  enum class Mode { Scripted, Faulted, HangUp } mode;
  Script script;
  FaultRule chosen;
  {
    std::lock_guard lock(mu);
    if (hang_countdown > 0 && --hang_countdown == 0) {
      mode = Mode::HangUp;
    } else if (!scripts.empty()) {
      mode = Mode::Scripted;
      script = std::move(scripts.front());
      scripts.pop_front();
    } else {
      mode = Mode::Faulted;
      if (rule.fault != Fault::None && (rule.command.empty() || rule.command == r.command())) {
        chosen = rule;
        if (rule.count > 0 && --rule.count == 0) rule = FaultRule{};
      }
    }
  }

  std::optional<ModelReply> reply;
  auto model = [&]() -> const ModelReply& {
    if (!reply) {
      std::lock_guard lock(state_mu);
      reply = answer(state, r);
      if (after_answer) after_answer(r);
    }
    return *reply;
  };
  if (mode == Mode::HangUp) {
    model();
    script = {Step::hang_up()};
  } else if (mode == Mode::Faulted) {
    if (chosen.fault == Fault::Busy) {
      script = fault_script(chosen.fault, r, {});
    } else {
      const ModelReply& m = model();
      script = fault_script(chosen.fault, r, std::string_view(reinterpret_cast<const char*>(m.wire.data()), m.wire.size()),
                            chosen.delay_ms, chosen.interval_ms);
    }
  }

  Exchange x;
  x.at = std::time(nullptr);
  x.sequence = r.sequence;
  x.session = r.fields[0];
  x.command = r.command().substr(0, 64);
  x.fault = mode == Mode::Scripted ? "script" : mode == Mode::HangUp ? "hang-up" : std::string(fault_name(chosen.fault));
  if (chosen.fault == Fault::Busy) x.reply = busy_reply(r);
  else if (reply) x.reply = reply->text.substr(0, 300);
  bool whole;
  {
    std::lock_guard lock(mu);
    exchanges.push_back(x);
    if (exchanges.size() > kExchangesKept) exchanges.pop_front();
    whole = trace_whole;
  }
  if (whole && reply) say("   resposta do modelo (" + std::to_string(reply->text.size()) + " bytes): " +
                          printable(reply->text, std::string::npos));
  return run(script, r, model);
}

// Opens and closes of the slave: in the shared mode a close clears the
// exclusive mode the host set, so that its next open succeeds.
void Simulator::Impl::line_event() {
  char events[4096];
  while (read(watch, events, sizeof events) > 0) {
  }
  if (slave >= 0) ioctl(slave, TIOCNXCL);
}

bool Simulator::Impl::wait_for_slave() {
  for (;;) {
    if (stopping) return false;
    if (watch < 0) return sleep_ms(kNoWatchPauseMs);
    // Events of earlier opens and closes are dropped first; an open that
    // comes after that leaves an event, one that came before ends the
    // hang-up, so the check below sees either.
    line_event();
    pollfd m{master, POLLIN, 0};
    if (poll(&m, 1, 0) >= 0 && !(m.revents & (POLLHUP | POLLERR))) return true;
    pollfd fds[2] = {{watch, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return sleep_ms(kNoWatchPauseMs);
    if (fds[1].revents) return false;
  }
}

void Simulator::Impl::serve() {
  Bytes buf;
  bool discarding = false;  // after an impossible header: until the line is silent
  auto last_rx = Clock::now();
  std::vector<uint8_t> chunk(64 * 1024);

  auto drop_pending = [&] {
    if (!buf.empty()) discard(buf.size());
    buf.clear();
    discarding = false;
  };

  while (!stopping) {
    const auto gap = current_frame_timeout();
    bool pending = !buf.empty() || discarding;
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(gap - (Clock::now() - last_rx));
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    if (slave >= 0 && watch < 0) timeout = timeout < 0 ? kNoWatchPauseMs : std::min(timeout, kNoWatchPauseMs);

    pollfd fds[3] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}, {watch, POLLIN, 0}};
    int rc = poll(fds, watch >= 0 ? 3 : 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      say("-- poll falhou: " + std::to_string(errno));
      return;
    }
    if (fds[1].revents) return;
    if (watch >= 0 && fds[2].revents) line_event();
    if (slave >= 0) ioctl(slave, TIOCNXCL);

    bool no_slave = false;
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master, chunk.data(), chunk.size());
      if (n > 0) {
        last_rx = Clock::now();
        if (discarding) discard(static_cast<std::size_t>(n));
        else buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        no_slave = true;  // EIO: the last slave descriptor was closed
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      no_slave = true;
    } else if (fds[0].revents & POLLNVAL) {
      return;
    }
    if (no_slave) {
      // A closed line ends whatever frame was under way; serving goes on as
      // soon as the host opens the port again.
      drop_pending();
      if (!wait_for_slave()) return;
      continue;
    }
    if (pending && Clock::now() - last_rx >= gap) {
      if (!buf.empty()) say("   quadro incompleto descartado (" + std::to_string(buf.size()) + " bytes)");
      drop_pending();
      continue;
    }

    while (!discarding && !buf.empty()) {
      // A request frame starts with 0x01; anything before one is noise.
      std::size_t start = 0;
      while (start < buf.size() && buf[start] != 0x01) ++start;
      if (start) {
        discard(start);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
      }
      if (buf.size() < 8) break;
      uint32_t n = static_cast<uint32_t>(buf[4]) | static_cast<uint32_t>(buf[5]) << 8 |
                   static_cast<uint32_t>(buf[6]) << 16 | static_cast<uint32_t>(buf[7]) << 24;
      if (n > kMaxRequest) {
        say("   cabeçalho com comprimento impossível (" + std::to_string(n) + "): descartando até o silêncio");
        discard(buf.size());
        buf.clear();
        discarding = true;
        break;
      }
      if (buf.size() < 9 + static_cast<std::size_t>(n)) break;
      Bytes frame(buf.begin(), buf.begin() + 9 + n);
      buf.erase(buf.begin(), buf.begin() + 9 + n);
      bool go_on = true;
      try {
        go_on = handle(frame);
      } catch (const std::exception& e) {
        // A request the model cannot take goes unanswered; serving goes on.
        say(std::string("   erro interno, sem resposta: ") + e.what());
      }
      if (!go_on) return;
      last_rx = Clock::now();
    }
  }
}

// ---- Simulator -------------------------------------------------------------

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(impl_->state_mu);
  DeviceState& s = impl_->state;
  s.log.push_back(cfe::timestamp(cfe::now(s)) + "|SAT|info|equipamento iniciado");
  ++s.log_total;
}

Simulator::~Simulator() { stop(); }

bool Simulator::Impl::start_line() {
  if (thread.joinable()) return true;
  if (!open_line()) return false;
  stopping = false;
  std::function<void(const std::string&)> callback;
  std::string port;
  {
    std::lock_guard lock(mu);
    unplugged = false;
    line_open = true;
    callback = line_callback;
    port = slave_path.rfind("/dev/", 0) == 0 ? slave_path.substr(5) : slave_path;
  }
  make_link();
  thread = std::thread([this] { serve(); });
  if (callback) callback(port);
  return true;
}

void Simulator::Impl::stop_line() {
  if (thread.joinable()) {
    stopping = true;
    char b = 1;
    if (write(wake[1], &b, 1) < 0) {
      // The pipe is never full here; the flag alone stops the loop otherwise.
    }
    thread.join();
  }
  remove_link();
  close_line();
  std::lock_guard lock(mu);
  line_open = false;
}

void Simulator::Impl::make_link() {
  std::string target, at;
  {
    std::lock_guard lock(mu);
    target = slave_path;
    at = link;
  }
  if (at.empty() || target.empty()) return;
  // A new link under a temporary name, renamed over the old one: whoever
  // opens the path finds either line, never none.
  const std::string tmp = at + ".new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), at.c_str()) != 0) {
    say("-- ligação " + at + " não criada: " + std::strerror(errno));
    unlink(tmp.c_str());
    return;
  }
  say("-- " + at + " -> " + target);
}

void Simulator::Impl::remove_link() {
  std::string target, at;
  {
    std::lock_guard lock(mu);
    target = slave_path;
    at = link;
  }
  if (at.empty()) return;
  char buf[256] = {};
  ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
  // Only our own link: the path may have been taken over meanwhile.
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(at.c_str());
}

void Simulator::Impl::save_state() {
  if (!store) return;
  std::string error;
  if (!store->save(state, error)) say("-- estado não gravado: " + error);
}

void Simulator::Impl::write_document(const Document& d) {
  if (documents_dir.empty()) return;
  const std::string path = documents_dir + "/" + d.key + ".xml";
  const std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(d.xml.data(), 1, d.xml.size(), f) == d.xml.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
    say("-- documento gravado em " + path);
    return;
  }
  say("-- documento não gravado em " + path + ": " + std::strerror(errno));
  std::remove(tmp.c_str());
}

bool Simulator::start() {
  std::lock_guard life(impl_->life_mu);
  return impl_->start_line();
}

void Simulator::stop() {
  std::lock_guard life(impl_->life_mu);
  impl_->stop_line();
}

bool Simulator::reopen() {
  std::lock_guard life(impl_->life_mu);
  impl_->stop_line();
  return impl_->start_line();
}

bool Simulator::unplug() {
  std::lock_guard life(impl_->life_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->unplugged) return false;
  }
  impl_->say("-- desconectado");
  impl_->stop_line();
  std::lock_guard lock(impl_->mu);
  impl_->unplugged = true;
  impl_->hung = false;
  return true;
}

bool Simulator::replug() {
  std::lock_guard life(impl_->life_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->unplugged) return false;
  }
  impl_->say("-- reconectado");
  return impl_->start_line();
}

bool Simulator::plugged() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->unplugged && !impl_->hung && impl_->line_open;
}

bool Simulator::set_link(const std::string& path, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = path + ": exists and is not a symbolic link; not replaced";
    return false;
  }
  std::lock_guard life(impl_->life_mu);
  {
    std::lock_guard lock(impl_->mu);
    impl_->link = path;
  }
  if (impl_->thread.joinable()) impl_->make_link();
  return true;
}

std::string Simulator::link_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->link;
}

void Simulator::on_line(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->line_callback = std::move(callback);
}

bool Simulator::use_state_file(const std::string& path, std::string& error) {
  bool created = false;
  auto store = StateStore::open(path, created, error);
  if (!store) return false;
  std::lock_guard lock(impl_->state_mu);
  if (!created) {
    if (!store->load(impl_->state, error)) return false;
    // The loaded log replaced this run's first line: the restart shows in it.
    DeviceState& s = impl_->state;
    s.log.push_back(cfe::timestamp(cfe::now(s)) + "|SAT|info|equipamento iniciado");
    ++s.log_total;
    if (s.log.size() > 10000) s.log.erase(s.log.begin());
  }
  if (!store->save(impl_->state, error)) return false;
  impl_->store = std::move(store);
  impl_->after_answer = [this](const Request&) { impl_->save_state(); };
  return true;
}

void Simulator::update_state(const std::function<void(DeviceState&)>& change) {
  std::lock_guard lock(impl_->state_mu);
  change(impl_->state);
  impl_->save_state();
}

bool Simulator::set_documents_dir(const std::string& dir, std::string& error) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      error = dir + ": " + std::strerror(errno);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = dir + ": not a directory";
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(impl_->state_mu);
  impl_->documents_dir = dir;
  impl_->state.issued = [this](const Document& d) { impl_->write_document(d); };
  return true;
}

bool Simulator::hung_up() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hung;
}

std::string Simulator::slave_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->slave_path;
}

std::string Simulator::port_name() const {
  std::string p = slave_path();
  return p.rfind("/dev/", 0) == 0 ? p.substr(5) : p;
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool Simulator::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

void Simulator::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void Simulator::set_request_limit(std::size_t limit) {
  std::lock_guard lock(impl_->mu);
  impl_->request_limit = limit;
}

void Simulator::script(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

void Simulator::set_fault(Fault f, int delay_ms, int interval_ms) {
  FaultRule r;
  r.fault = f;
  r.delay_ms = delay_ms;
  r.interval_ms = interval_ms;
  set_fault_rule(r);
}

void Simulator::set_fault_rule(const FaultRule& rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rule = rule.fault == Fault::None ? FaultRule{} : rule;
}

FaultRule Simulator::fault_rule() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rule;
}

std::vector<Exchange> Simulator::recent_exchanges() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->exchanges.begin(), impl_->exchanges.end()};
}

void Simulator::set_trace_whole(bool whole) {
  std::lock_guard lock(impl_->mu);
  impl_->trace_whole = whole;
}

void Simulator::hang_up_after(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->hang_countdown = n > 0 ? n : 0;
}

void Simulator::set_frame_timeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->frame_timeout = t;
}

std::size_t Simulator::discarded_bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->discarded;
}

void Simulator::set_trace(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(impl_->mu);
  impl_->trace = std::move(trace);
}

void Simulator::set_share_exclusive(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->share_exclusive = on;
}

DeviceState& Simulator::state() { return impl_->state; }
std::mutex& Simulator::state_mutex() { return impl_->state_mu; }

}  // namespace satsim
