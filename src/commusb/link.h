// SPDX-License-Identifier: LGPL-2.1-or-later
// The exchange of one command with the device, and port control.
#pragma once

#include <cstddef>

#include "commusb/context.h"
#include "satlink.h"  // SATLINK_API

namespace satlink {

inline constexpr std::size_t kPortNameSize = 20;

struct PortRecord {
  char name[kPortNameSize];  // relative to /dev/, always terminated
  int fd;                    // -1 while no port is open
};

extern PortRecord comm_config;

// Results of an exchange. 0 is success.
namespace link {
inline constexpr int kOk = 0;
inline constexpr int kNoPort = -1;  // closed and could not be opened
inline constexpr int kWriteFailed = 1;
inline constexpr int kShort = 2;     // short write, short header or short payload
inline constexpr int kProtocol = 3;  // reply without a session number
inline constexpr int kTooLong = 4;   // request larger than a frame can carry
inline constexpr int kTimeout = 0x8000;

// The longest a purge of the port (the load's drain) runs: long enough for
// the largest reply a device may still be sending when we start listening
// (2 MiB cross a USB CDC-ACM line in about two seconds) and the second of
// silence after it; a device that talks on past it is chattering.
inline constexpr int kPurgeCapMs = 3000;

inline constexpr const char* kErrOpen = "Erro ao tentar abrir a porta";
inline constexpr const char* kErrTimeout = "Timeout durante a comunicação com o SAT.";
inline constexpr const char* kErrTooLong = "Requisição maior que o limite do SAT (1048567 bytes); nada foi enviado.";

// The failure log text of a result, and the error text the caller returns.
const char* log_text(int result);
const char* error_text(int result);

// Bytes of the last exchange's reply payload that stand in the context's
// response (0 after a failed exchange). The payload may hold zeros, so a
// reader of binary reply data goes by this, never beyond it. A reply text
// fills at most kResponseSize - 1 bytes, so that a zero always ends it.
std::size_t reply_length();

// Why the last exchange (or the command around it) failed, for
// satlink_last_error. Written under the command lock: cleared as each
// command begins and by each exchange, set where the failure is seen.
struct Failure {
  int cause;       // a SATLINK_* code; SATLINK_OK after a reply
  bool sent;       // bytes of the request reached the line
  char text[320];  // Portuguese, with the path and the system's reason
};
// After a failed open, one more log line: the path tried and the system's
// reason (or that no device was found, or no port named).
void log_open_failure();
// As the library loads anew: the port of the last load, if open, is closed
// without a log line, and the port record reads as no port chosen.
void reset_port();
// In the child of a fork: the parent's descriptor is let go of (the record
// reads as no port open), so the child opens a port of its own.
void after_fork_in_child();

const Failure& last_failure();
void clear_failure();
void set_failure(int cause, bool sent, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
}  // namespace link

}  // namespace satlink

extern "C" {
// One exchange: discards input already waiting on the line, writes the
// request of `length` bytes and reads frames until the reply that belongs to
// the command, all within ctx->timeout seconds counted from the write. A
// reply belongs to the command when it begins with the session number at the
// head of the request; ConsultarNumeroSessao also takes the reply of the
// session asked about (ctx->session), ConsultarUltimaSessaoFiscal the first
// good reply. 0 with the reply text in ctx->response, or the failure code
// with ctx->error_code and ctx->error_text set; -1 for a null context.
SATLINK_API int sendto_serial(satlink::CommandContext* ctx, std::size_t length);
SATLINK_API int set_comm(const char* name);
SATLINK_API int init_comm(const char* name);
SATLINK_API int find_comm(void);
SATLINK_API int close_comm(void);
// Discards the open port's input until a second of silence, for at most
// kPurgeCapMs (then logs that the line did not fall silent).
SATLINK_API void purge_comm(void);
SATLINK_API char* list_comm(void);
}
