// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commusb/link.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocolo/reply_scan.h"
#include "satlink.h"
#include "serial_linux/serial.h"
#include "utils/commands.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/timing.h"

namespace satlink {

PortRecord comm_config = {"", -1};

namespace link {

const char* log_text(int result) {
  switch (result) {
    case kWriteFailed:
      return "falha na conexao com o dispositivo.";
    case kShort:
      return "falha no recebimento dos dados do dispositivo.";
    case kProtocol:
      return "falha no protocolo de comunicacao.";
    case kTimeout:
      return "timeout na comunicacao com o dispositivo.";
    case kTooLong:
      return "requisicao maior que o quadro do dispositivo.";
    default:
      return "erro desconhecido.";
  }
}

const char* error_text(int result) {
  switch (result) {
    case kNoPort:
      return kErrOpen;
    case kTooLong:
      return kErrTooLong;
    default:
      return kErrTimeout;
  }
}

}  // namespace link

namespace {

link::Failure failure{SATLINK_OK, false, ""};
// What the exchange under way has seen, so a failure can say which kind it was.
struct Seen {
  bool request_on_line;  // the line took bytes of the request
  bool request_written;  // all of them
  bool write_expired;    // the deadline came while the line took no more
  unsigned taken;        // bytes of the request the line took
  unsigned frame;        // bytes of the request frame
  unsigned bytes;        // bytes read from the line
  unsigned other_sessions;
  unsigned other_commands;  // replies under the session's number with another command's code
  int64_t last_byte_us;     // when the last byte came
  bool arriving;            // a frame was still arriving at the deadline
} seen;
int open_errno = 0;        // of the last failed open
int holder_pid = 0;        // of the lock on the port, when that failed the open
bool none_found = false;   // the last search of the AUTO mode found no device
bool lock_let_go = false;  // keep-open 0: the port stayed open after a failure, its lock let go

// Why an open failed, in words: the system's, or ours where they say more.
struct Reason {
  char text[160];
};
Reason open_reason() {
  Reason r{};
  if (open_errno == 0) {
    std::snprintf(r.text, sizeof r.text, "nome de porta inválido");
  } else if (open_errno == ENOTTY) {
    std::snprintf(r.text, sizeof r.text, "não é um terminal (dispositivo de caracteres)");
  } else if (open_errno == EWOULDBLOCK || open_errno == EBUSY) {
    if (holder_pid > 0) {
      std::snprintf(r.text, sizeof r.text, "em uso por outro programa (processo %d)", holder_pid);
    } else {
      std::snprintf(r.text, sizeof r.text, "em uso por outro programa");
    }
  } else if (open_errno == EMFILE || open_errno == ENFILE) {
    std::snprintf(r.text, sizeof r.text, "limite de arquivos abertos atingido (%s)",
                  open_errno == EMFILE ? "EMFILE" : "ENFILE");
  } else {
    std::snprintf(r.text, sizeof r.text, "%s", std::strerror(open_errno));
  }
  return r;
}

// The record of the frame being read: its header fields. Requests are
// framed straight from the context and replies tested where they were read,
// so its payload areas stay untouched.
LinkFrame rx_frame;
uint8_t sequence = 0;  // never reset: it wraps from 255 to 0

// The bytes of the exchange's replies, as they came off the line, are read
// here, not into the caller's record: the largest frame (header, 2 MiB
// payload, checksum) is longer than the response area. Beside them, the
// running sum of those bytes, which the scanner keeps. Static and written
// only as far as the line's bytes reach, so they cost resident memory only
// for the replies that need it.
constexpr std::size_t kRxSize = kReplyHeader + kMaxPayload + 1;  // the largest frame
uint8_t rx_raw[kRxSize];
uint8_t rx_sum[kRxSize + 1];
// Cleared as each exchange begins: no frame of an earlier command stays.
UsedArea rx_use{rx_raw, sizeof rx_raw};
UsedArea rx_sum_use{rx_sum, sizeof rx_sum};
ReplyScanner scanner{rx_raw, rx_sum, kRxSize};
std::size_t reply_bytes = 0;

// The reply fields the reply log line shows; longer fields are cut.
char field_eeeee[6];
char field_cccc[5];
char field_mensagem[256];

// A port name must fit the record whole: a cut name would name another port.
bool fits_record(const char* name) { return strnlen(name, kPortNameSize) < kPortNameSize; }

// The path a port name stands for: relative to /dev/, or a whole path.
struct PortPath {
  char text[serial::kPathSize + 8];
};
PortPath port_path(const char* name) {
  PortPath p{};
  std::snprintf(p.text, sizeof p.text, "%s%s", name[0] == '/' ? "" : serial::kDevPrefix, name);
  return p;
}
// The name the last failed open tried, for its log line and its cause.
char failed_name[kPortNameSize] = "";

void record_name(const char* name) {
  if (comm_config.name == name) return;
  std::memset(comm_config.name, 0, kPortNameSize);
  std::memcpy(comm_config.name, name, strnlen(name, kPortNameSize - 1));
}

// Stores a failure in the context and logs it. A line that hung up (the
// device went away) is closed as well, so the next command opens the port
// afresh instead of reusing a dead descriptor.
// The cause a caller can ask for, from what the exchange saw.
void note_cause(int code, int result, bool hung_up) {
  const bool sent = seen.request_on_line;
  if (code == link::kTooLong) {
    link::set_failure(SATLINK_E_TOO_LONG, false, "A requisição não cabe num quadro do SAT; nada foi enviado.");
  } else if (result == link::kNoPort) {
    if (none_found && (open_errno == EMFILE || open_errno == ENFILE)) {
      link::set_failure(SATLINK_E_OPEN, false, "Não foi possível procurar o SAT em %s: %s; nada foi enviado.",
                        serial::kByIdDir, open_reason().text);
    } else if (none_found || comm_config.name[0] == '\0') {
      link::set_failure(SATLINK_E_OPEN, false, "Nenhum SAT encontrado; nada foi enviado.");
    } else {
      link::set_failure(SATLINK_E_OPEN, false, "Não foi possível abrir a porta %s: %s; nada foi enviado.",
                        port_path(failed_name[0] != '\0' ? failed_name : comm_config.name).text, open_reason().text);
    }
  } else if (hung_up && !seen.request_written) {
    link::set_failure(SATLINK_E_HANGUP, sent, "A linha do SAT desligou-se (dispositivo desconectado?)%s",
                      sent ? "." : "; nada foi enviado.");
  } else if (hung_up) {
    link::set_failure(SATLINK_E_HANGUP, sent, "A linha do SAT desligou-se (dispositivo desconectado?).");
  } else if (seen.write_expired) {
    link::set_failure(SATLINK_E_WRITE, sent,
                      "A porta %s não aceitou a requisição dentro do prazo (%u de %u bytes aceitos)%s",
                      port_path(comm_config.name).text, seen.taken, seen.frame, sent ? "." : "; nada foi enviado.");
  } else if (!seen.request_written || code == link::kWriteFailed) {
    link::set_failure(SATLINK_E_WRITE, sent, "Falha ao escrever a requisição na porta %s%s",
                      port_path(comm_config.name).text, sent ? "." : "; nada foi enviado.");
  } else if (code == link::kProtocol) {
    link::set_failure(SATLINK_E_PROTOCOL, true, "O SAT respondeu com um quadro sem número de sessão.");
  } else if (seen.arriving) {
    link::set_failure(SATLINK_E_NO_ANSWER, true,
                      "Tempo esgotado: a resposta do SAT ainda estava chegando no fim do prazo (%u bytes recebidos).",
                      seen.bytes);
  } else if (seen.other_sessions > 0 && seen.other_commands == 0) {
    link::set_failure(SATLINK_E_OTHER_SESSIONS, true,
                      "Só chegaram respostas de outras sessões (%u) antes do fim do prazo.", seen.other_sessions);
  } else if (seen.other_commands > 0) {
    link::set_failure(SATLINK_E_OTHER_SESSIONS, true,
                      "Só chegaram respostas que não são deste comando (%u de outras sessões, %u de outros comandos) "
                      "antes do fim do prazo.",
                      seen.other_sessions, seen.other_commands);
  } else if (seen.bytes > 0) {
    link::set_failure(SATLINK_E_GARBLED, true, "Chegaram %u bytes, mas nenhum quadro de resposta legível.", seen.bytes);
  } else {
    link::set_failure(SATLINK_E_NO_ANSWER, true, "O SAT não respondeu dentro do prazo.");
  }
}

int fail(CommandContext* ctx, int code, int result) {
  std::memset(ctx->error_text, 0, kErrorTextSize);
  ctx->error_code = code;
  std::snprintf(ctx->error_text, kErrorTextSize, "%s", link::error_text(result));
  log::line(kTagLib, "%s:%d %s\n", ctx->command, ctx->session, link::log_text(code));
  if (result == link::kNoPort) link::log_open_failure();
  const bool hung_up = comm_config.fd >= 0 && serial::line_hung_up(comm_config.fd);
  note_cause(code, result, hung_up);
  if (hung_up) {
    close_comm();
  } else if (settings.keep_open == 0 && comm_config.fd >= 0) {
    // The port stays open after a failure, but with keep-open 0 it is ours
    // only for the exchange: programs that take turns share the unit.
    serial::unlock_port(comm_config.fd);
    lock_let_go = true;
  }
  return result;
}

int can_open() {
  if (comm_config.fd < 0) return find_comm();
  if (lock_let_go) {
    // Kept open after a failed exchange with keep-open 0: the lock is taken
    // again for this exchange, unless another program took it meanwhile.
    if (!serial::lock_port(comm_config.fd)) {
      open_errno = EWOULDBLOCK;
      const PortPath path = port_path(comm_config.name);
      holder_pid = serial::lock_holder(path.text);
      std::memcpy(failed_name, comm_config.name, sizeof failed_name);
      close_serial(comm_config.fd);
      comm_config.fd = -1;
      lock_let_go = false;
      return 1;
    }
    lock_let_go = false;
  }
  return 0;
}

// The port record's descriptor is let go of without a log line: the line is
// dead, and the port is opened again at once.
void drop_dead_port() {
  close_serial(comm_config.fd);
  comm_config.fd = -1;
}

int send_data(uint8_t seq, CommandContext* ctx, std::size_t length, const timing::Deadline& deadline) {
  static constexpr uint8_t kReserved[2] = {0, 0};
  const int n = encode_request(seq, kReserved, ctx->request, static_cast<uint32_t>(length), ctx->out_frame);
  if (ctx == &command_context) context_use.out_frame.mark(static_cast<std::size_t>(n));
  // The line was cleared both ways just before.
  serial::Block how;
  int error = 0;
  const unsigned taken =
      serial::write_until(ctx->out_frame, comm_config.fd, static_cast<unsigned>(n), deadline, &how, &error);
  seen.frame = static_cast<unsigned>(n);
  seen.taken = taken;
  seen.request_on_line = taken > 0;
  seen.request_written = how == serial::Block::Complete;
  seen.write_expired = how == serial::Block::Expired;
  if (how == serial::Block::Complete) return link::kOk;
  return how == serial::Block::Expired ? link::kShort : link::kWriteFailed;
}

// Clears the header fields a received frame left in the record, so that
// every field a frame type does not carry reads as zero.
void clear_received(LinkFrame* frame) {
  frame->type = 0;
  frame->sequence = 0;
  frame->rx_byte2 = frame->rx_byte3 = frame->rx_byte4 = 0;
  std::memset(frame->rx_bytes5_8, 0, sizeof frame->rx_bytes5_8);
  frame->rx_length = 0;
}

// The reply text goes to the start of the response, cut so that a zero
// always follows it within the area, and nothing of an earlier, longer
// reply behind it. The library's own context is cleared as far as it was
// used; a caller's own context, whose use is not known here, whole.
void store_reply(const uint8_t* payload, std::size_t length, CommandContext* ctx) {
  const std::size_t n = length < kResponseSize - 1 ? length : kResponseSize - 1;
  if (ctx == &command_context) {
    context_use.response.clear();
    context_use.response.mark(n + 1);
  } else {
    std::memset(ctx->response, 0, kResponseSize);
  }
  std::memcpy(ctx->response, payload, n);
  ctx->response[n] = '\0';
  reply_bytes = n;
}

// Which replies answer the command, from the catalogue's facts of it.
ReplyRule rule_for(const CommandContext* ctx, std::size_t length) {
  ReplyRule r;
  r.queried = ctx->session;
  r.has_own = leading_number(reinterpret_cast<const uint8_t*>(ctx->request), length, &r.own);
  // A command the catalogue does not know (a caller's own context) is
  // answered under its own number only.
  const satlink_command* command = command_by_request(ctx->command);
  const satlink_session_rule kind = command != nullptr ? command->session_rule : SATLINK_SESSION_OWN;
  if (command != nullptr) r.prefix = command->code_prefix;
  if (kind == SATLINK_SESSION_OWN_OR_QUERIED) {
    // The context holds the session asked about; the device answers with
    // that session's stored reply, or with an error of the query's own.
    r.kind = ReplyRule::OwnOrQueried;
  } else if (kind == SATLINK_SESSION_OWN_OR_FISCAL) {
    // The device answers with the stored reply of its last sale or
    // cancellation, under that session's number, which is not known here;
    // its refusals carry the query's own number.
    r.kind = ReplyRule::OwnOrFiscal;
  } else {
    r.own = ctx->session;
    r.has_own = true;
  }
  return r;
}

// No reply in time. The context's timeout reads 0 afterwards, as after any
// wait that expired.
int timed_out(CommandContext* ctx) {
  ctx->timeout = 0;
  return link::kTimeout;
}

// The reply frame at `at`: its header goes to the frame record, its text to
// the context.
int take_reply(LinkFrame* frame, CommandContext* ctx, std::size_t at, uint32_t m) {
  decode_header(scanner.bytes() + at, frame);
  store_reply(scanner.bytes() + at + kReplyHeader, m, ctx);
  return link::kOk;
}

// The deadline came. A frame that was still arriving (its bytes kept coming
// up to the last second) is a reply too slow for the timeout: a timeout, with
// the bytes received. One that stopped arriving long before is a short one;
// with nothing begun, nothing came.
int at_deadline(CommandContext* ctx) {
  if (scanner.drained()) return timed_out(ctx);
  if (scanner.frame_arriving() && timing::now_us() - seen.last_byte_us <= int64_t{serial::kDrainSilenceMs} * 1000) {
    seen.arriving = true;
    return timed_out(ctx);
  }
  return link::kShort;
}

// Reads frames until the reply of the command's session, all within one
// deadline: bytes passed over and another session's reply never extend it.
int recv_data(LinkFrame* frame, CommandContext* ctx, const ReplyRule& rule, const timing::Deadline& deadline) {
  const int fd = comm_config.fd;
  for (;;) {
    clear_received(frame);
    std::size_t at = 0;
    uint32_t m = 0;
    switch (scanner.next(rule, &at, &m)) {
      case ReplyScanner::Step::Reply:
        return take_reply(frame, ctx, at, m);
      case ReplyScanner::Step::Protocol:
        return link::kProtocol;
      case ReplyScanner::Step::NeedMore:
        break;
    }

    // A line that never falls silent must not hold the command past its
    // deadline: whatever is whole has been looked at above.
    if (deadline.expired()) return at_deadline(ctx);
    serial::Block how;
    const auto room = static_cast<unsigned>(scanner.make_room());
    const unsigned got = serial::read_available(scanner.tail(), fd, room, deadline, &how);
    if (got == 0) {
      if (how == serial::Block::Expired) return at_deadline(ctx);
      return link::kShort;
    }
    scanner.added(got);
    rx_use.mark(scanner.filled());
    rx_sum_use.mark(scanner.filled() + 1);
    seen.bytes += got;
    seen.last_byte_us = timing::now_us();
  }
}

// Splits a reply as "%*d|%[^|]|%[^|]..." would: an empty or missing field
// ends the split, leaving it and the fields after it empty.
void split_reply(const char* text, char* const fields[], const std::size_t sizes[], int count) {
  for (int i = 0; i < count; ++i) fields[i][0] = '\0';
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  for (int i = 0; i < count; ++i) {
    if (*p != '|') return;
    ++p;
    std::size_t len = std::strcspn(p, "|");
    if (len == 0) return;
    std::size_t keep = len < sizes[i] - 1 ? len : sizes[i] - 1;
    std::memcpy(fields[i], p, keep);
    fields[i][keep] = '\0';
    p += len;
  }
}

void log_reply(const CommandContext* ctx) {
  if (!log::on()) return;
  const satlink_command* command = command_by_request(ctx->command);
  if (command != nullptr && reply_has_detail_code(*command)) {
    char* const fields[] = {field_eeeee, field_cccc, field_mensagem};
    const std::size_t sizes[] = {sizeof field_eeeee, sizeof field_cccc, sizeof field_mensagem};
    split_reply(ctx->response, fields, sizes, 3);
    // Above level 1 the command writes its own line once it has the whole reply.
    if (!log::verbose()) {
      log::line(kTagSatAc, "%s:%d mensagem recebida (EEEEE=%s; CCCC=%s; mensagem=%s)\n", ctx->command, ctx->session,
                field_eeeee, field_cccc, field_mensagem);
    }
    return;
  }
  char* const fields[] = {field_eeeee, field_mensagem};
  const std::size_t sizes[] = {sizeof field_eeeee, sizeof field_mensagem};
  split_reply(ctx->response, fields, sizes, 2);
  if (log::verbose()) {
    log::line(kTagSatAc, "%s:%d:(lvl 2) mensagem recebida (%s)\n", ctx->command, ctx->session, ctx->response);
  } else {
    log::line(kTagSatAc, "%s:%d mensagem recebida (EEEEE=%s; mensagem=%s)\n", ctx->command, ctx->session, field_eeeee,
              field_mensagem);
  }
}

}  // namespace

std::size_t link::reply_length() { return reply_bytes; }

void link::reset_port() {
  close_serial(comm_config.fd);
  std::memset(&comm_config, 0, sizeof comm_config);
  comm_config.fd = -1;
}

void link::log_open_failure() {
  if (none_found && open_errno != 0) {
    log::line(kTagLib, "não foi possível procurar o SAT em %s: %s.\n", serial::kByIdDir, open_reason().text);
    return;
  }
  if (none_found) {
    log::line(kTagLib, "nenhum SAT encontrado em %s.\n", serial::kByIdDir);
    return;
  }
  const char* name = failed_name[0] != '\0' ? failed_name : comm_config.name;
  if (name[0] == '\0') {
    log::line(kTagLib, "nenhuma porta escolhida.\n");
    return;
  }
  log::line(kTagLib, "porta de comunicação (%s): %s.\n", port_path(name).text, open_reason().text);
}

void link::after_fork_in_child() {
  // The parent's descriptor is the parent's: the child opens its own.
  if (comm_config.fd >= 0) close(comm_config.fd);
  comm_config.fd = -1;
}

const link::Failure& link::last_failure() { return failure; }

void link::clear_failure() {
  failure.cause = SATLINK_OK;
  failure.sent = false;
  failure.text[0] = '\0';
}

void link::set_failure(int cause, bool sent, const char* fmt, ...) {
  failure.cause = cause;
  failure.sent = sent;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(failure.text, sizeof failure.text, fmt, ap);
  va_end(ap);
}

}  // namespace satlink

using satlink::comm_config;

extern "C" int sendto_serial(satlink::CommandContext* ctx, std::size_t length) {
  using namespace satlink;
  // No record to carry an error text: the log says why.
  if (ctx == nullptr) {
    log::line(kTagLib, "%s (arg=NULL)\n", "sendto_serial");
    return link::kNoPort;
  }
  // Refused below before anything is framed or written: the frame would not
  // fit the outgoing area, and a cut request would be a different request.
  link::clear_failure();
  seen = Seen{};
  if (length > kMaxRequest) return fail(ctx, link::kTooLong, link::kTooLong);

  field_eeeee[0] = field_cccc[0] = field_mensagem[0] = '\0';
  reply_bytes = 0;
  clear_received(&rx_frame);
  rx_use.clear();
  rx_sum_use.clear();
  scanner.reset();
  // The link reads the request's bytes, so they count as used even when a
  // caller wrote them into the library's context itself.
  if (ctx == &command_context) context_use.request.mark(length);
  const uint8_t seq = sequence++;

  const bool was_open = comm_config.fd >= 0;
  if (int opened = can_open(); opened != 0) return fail(ctx, opened, link::kNoPort);
  // A port kept open that has gone since the last command (the device was
  // unplugged, and may be back): opened again before anything is written.
  if (was_open && serial::line_hung_up(comm_config.fd)) {
    drop_dead_port();
    if (int opened = find_comm(); opened != 0) return fail(ctx, opened, link::kNoPort);
  }
  const ReplyRule rule = rule_for(ctx, length);
  // The command's one deadline: the write and the wait for the reply both
  // end by it.
  const auto deadline = timing::Deadline::after_ms(static_cast<int64_t>(ctx->timeout) * 1000);
  int sent = link::kOk;
  for (int attempt = 0;; ++attempt) {
    // Whatever is still on the line belongs to an earlier exchange (a reply
    // that came after its command gave up): it must not answer this one.
    // Counted only for the verbose line that tells of them. Output not yet
    // sent goes in the same call, as a block write would discard it anyway.
    const bool verbose = log::verbose();
    if (const unsigned stale = serial::clear_line(comm_config.fd, verbose); verbose && stale > 0) {
      log::line(kTagLib, "%s:%d:(lvl 2) %u bytes pendentes na linha descartados antes do envio.\n", ctx->command,
                ctx->session, stale);
    }
    sent = send_data(seq, ctx, length, deadline);
    // A port that went away between commands takes none of the request:
    // in the AUTO mode the device may be back under another name. Sent
    // once more, on the port opened again, within the same deadline.
    if (sent != link::kWriteFailed || seen.request_on_line || attempt > 0 || !was_open || settings.keep_open != 1) {
      break;
    }
    drop_dead_port();
    if (int opened = find_comm(); opened != 0) return fail(ctx, opened, link::kNoPort);
  }
  if (sent != link::kOk) return fail(ctx, sent, sent);

  // The parent's id is asked for only when the line is written.
  if (log::on()) {
    log::line(kTagAcSat, "%s:%d mensagem enviada (from=%d)\n", ctx->command, ctx->session, static_cast<int>(getppid()));
  }

  const int received = recv_data(&rx_frame, ctx, rule, deadline);
  seen.other_sessions = scanner.other_sessions();
  seen.other_commands = scanner.other_commands();
  if ((scanner.skipped() > 0 || seen.other_sessions > 0 || seen.other_commands > 0) && log::verbose()) {
    log::line(kTagLib,
              "%s:%d:(lvl 2) %lu bytes ignorados na linha (nenhum quadro válido); %u respostas de outras sessões; "
              "%u respostas de outros comandos.\n",
              ctx->command, ctx->session, static_cast<unsigned long>(scanner.skipped()), seen.other_sessions,
              seen.other_commands);
  }
  if (received != link::kOk) return fail(ctx, received, received);

  log_reply(ctx);
  if (settings.keep_open == 0) close_comm();
  return link::kOk;
}

extern "C" int set_comm(const char* name) {
  using namespace satlink;
  if (name == nullptr) {
    log::line(kTagSatAc, "%s parãmetro inválido\n", "SetPortaSAT");
    return -1;
  }
  if (!fits_record(name)) {
    log::line(kTagLib, "nome de porta longo demais (%.64s...): até %u caracteres.\n", name,
              static_cast<unsigned>(kPortNameSize - 1));
    return -1;
  }
  close_serial(comm_config.fd);
  comm_config.fd = -1;
  record_name(name);
  return 0;
}

extern "C" int init_comm(const char* name) {
  using namespace satlink;
  close_serial(comm_config.fd);
  comm_config.fd = -1;
  if (name == nullptr || !fits_record(name)) {
    failed_name[0] = '\0';
    open_errno = 0;
    return 1;
  }
  char wanted[kPortNameSize];
  std::snprintf(wanted, sizeof wanted, "%s", name);  // name may be the record itself
  errno = 0;
  lock_let_go = false;
  comm_config.fd = open_serial(wanted);
  open_errno = errno;
  holder_pid = 0;
  if (comm_config.fd < 0) {
    comm_config.fd = -1;
    std::memcpy(failed_name, wanted, sizeof failed_name);
    if (open_errno == EWOULDBLOCK || open_errno == EBUSY) holder_pid = serial::lock_holder(port_path(wanted).text);
    if (open_errno == EMFILE || open_errno == ENFILE) note_fd_limit();
    return 1;
  }
  failed_name[0] = '\0';
  log::watch_port(comm_config.fd);
  record_name(wanted);
  log::line(kTagLib, "porta de comunicação (%s) aberta.\n", comm_config.name);
  return 0;
}

extern "C" int find_comm(void) {
  using namespace satlink;
  if (port_mode_auto()) {
    char found[serial::kFoundNameSize] = {};
    errno = 0;
    none_found = find_serial(found) < 0;
    if (none_found) {
      // A search that could not even read the directory found nothing for
      // want of descriptors, not for want of a device.
      open_errno = errno == EMFILE || errno == ENFILE ? errno : 0;
      if (open_errno != 0) note_fd_limit();
      close_serial(comm_config.fd);
      comm_config.fd = -1;
      return 1;
    }
    return init_comm(found);
  }
  none_found = false;
  return init_comm(comm_config.name);
}

extern "C" int close_comm(void) {
  using namespace satlink;
  const int result = close_serial(comm_config.fd);
  log::line(kTagLib, "porta de comunicação (%s) fechada.\n", comm_config.name);
  comm_config.fd = -1;
  return result;
}

extern "C" void purge_comm(void) {
  using namespace satlink;
  if (comm_config.fd <= 0) return;
  // Until a second of silence, as the line's drain does, but never longer
  // than the cap: a device that keeps talking must not hold the load (and so
  // the first command) for ever. Whatever it still sends is discarded before
  // each request, and no reply of another session answers a command.
  const auto cap = timing::Deadline::after_ms(link::kPurgeCapMs);
  if (serial::drain_until(comm_config.fd, cap) == serial::Block::Expired) {
    log::line(kTagLib, "porta de comunicação (%s): a linha não silenciou em %d s; entrada descartada.\n",
              comm_config.name, static_cast<int>(link::kPurgeCapMs / 1000));
  }
}

extern "C" char* list_comm(void) { return list_serial(); }
