// SPDX-License-Identifier: LGPL-2.1-or-later
// The reply loop fed any bytes as the device's answer to one request: the
// real exchange (sendto_serial) and the real serial routines read them from
// a socket that stands in for the port. Whatever arrives, the exchange ends
// with one of its known results; a success returns the payload of a frame
// that was really on the line and belongs to the request: its session
// number, or for a session query that number or the one asked about, or
// for the last fiscal session a sale's or cancellation's reply under any
// number; a failure returns the timeout text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "commusb/context.h"
#include "commusb/link.h"
#include "fuzz_support.h"
#include "utils/settings.h"

using namespace satlink;

namespace {

// The reply log line differs for the sale and the cancellation; a session
// query accepts its own number or the one asked about, the last fiscal
// session its own or a fiscal reply's.
const char* const kCommands[] = {"ConsultarSAT", "ConsultarNumeroSessao", "EnviarDadosVenda", "CancelarUltimaVenda",
                                 "ConsultarUltimaSessaoFiscal"};
constexpr int kCommandCount = sizeof kCommands / sizeof kCommands[0];
constexpr int kSession = 4242;
constexpr int kQueried = 5;  // the session a ConsultarNumeroSessao asks about

bool starts_with_session(const char* text, std::size_t n, int session) {
  // "%d|" as the link reads it: white space and a sign may come first.
  std::size_t i = 0;
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  std::size_t digits = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (v < 1000000000000LL) v = v * 10 + (text[i] - '0');
  }
  return digits > 0 && (negative ? -v : v) == session;
}

// A sale's or cancellation's reply: the second field is 06 or 07 and three
// more digits.
bool fiscal_code(std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view code = text.substr(bar + 1, text.find('|', bar + 1) - bar - 1);
  return code.size() == 5 && code[0] == '0' && (code[1] == '6' || code[1] == '7') &&
         code.find_first_not_of("0123456789") == std::string_view::npos;
}

// True when the line carried a whole data frame with this payload: type
// 0x01, its length, the payload and a checksum that matches.
bool frame_on_line(const std::string& line, std::string_view payload) {
  const std::size_t n = payload.size();
  for (std::size_t q = line.find(payload, 13); q != std::string::npos; q = line.find(payload, q + 1)) {
    if (q < 13 || q + n >= line.size() || line[q - 13] != 0x01) continue;
    const auto* h = reinterpret_cast<const unsigned char*>(line.data() + q - 13);
    if ((h[9] | h[10] << 8 | h[11] << 16 | static_cast<std::size_t>(h[12]) << 24) != n) continue;
    unsigned sum = 0;
    for (std::size_t i = 1; i < 13 + n; ++i) sum += h[i];
    if (static_cast<unsigned char>(sum) == h[13 + n]) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_conf();
  log::settings.log_enable = 1;
  std::snprintf(log::settings.log_file, sizeof log::settings.log_file, "/dev/null");
  std::snprintf(settings.port, sizeof settings.port, "fuzz");
  settings.keep_open = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const char* command = kCommands[pick % kCommandCount];
  const bool query = std::strcmp(command, "ConsultarNumeroSessao") == 0;
  log::settings.log_level = (pick & 0x10) ? 2 : 1;
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

  command_context.error_code = 0;
  command_context.error_text[0] = '\0';
  // As the commands fill the context: a session query carries the session
  // asked about in the context and its own number at the head of the request.
  command_context.session = query ? kQueried : kSession;
  command_context.timeout = 1;
  std::snprintf(command_context.command, sizeof command_context.command, "%s", command);
  const int length =
      query ? std::snprintf(command_context.request, sizeof command_context.request, "%06d|%s|12345678|%d", kSession,
                            command, kQueried)
            : std::snprintf(command_context.request, sizeof command_context.request, "%06d|%s", kSession, command);

  fuzzsupport::LinePeer peer(answer);
  comm_config.fd = peer.library_fd();
  const int r = sendto_serial(&command_context, static_cast<std::size_t>(length));
  if (comm_config.fd < 0) peer.closed_by_library();
  comm_config.fd = -1;

  FUZZ_CHECK(r == link::kOk || r == link::kShort || r == link::kProtocol || r == link::kTimeout);
  if (r != link::kOk) {
    FUZZ_CHECK(command_context.error_code == r);
    FUZZ_CHECK(std::strcmp(command_context.error_text, "Timeout durante a comunicação com o SAT.") == 0);
    return 0;
  }
  const std::size_t n = link::reply_length();
  FUZZ_CHECK(n <= answer.size());
  FUZZ_CHECK(command_context.error_code == 0 && command_context.error_text[0] == '\0');
  // The reply text is followed by a zero, and its bytes came off the line.
  FUZZ_CHECK(command_context.response[n] == '\0');
  FUZZ_CHECK(frame_on_line(answer, std::string_view(command_context.response, n)));
  if (query) {
    FUZZ_CHECK(starts_with_session(command_context.response, n, kSession) ||
               starts_with_session(command_context.response, n, kQueried));
  } else if (std::strcmp(command, "ConsultarUltimaSessaoFiscal") == 0) {
    FUZZ_CHECK(starts_with_session(command_context.response, n, kSession) ||
               fiscal_code(std::string_view(command_context.response, n)));
  } else {
    FUZZ_CHECK(starts_with_session(command_context.response, n, kSession));
  }
  return 0;
}
