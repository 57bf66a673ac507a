// SPDX-License-Identifier: LGPL-2.1-or-later
// CancelarUltimaVenda and ExtrairLogs: plain requests whose replies carry a
// base64 payload (the cancellation document, the device's log) decoded for
// Base64ToAscii. Both return the reply text unchanged.
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "libsat/payload.h"
#include "satlink.h"
#include "utils/log.h"

namespace satlink {
namespace {
constexpr int kLogsExtracted = 15000;
}  // namespace
}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API char* CancelarUltimaVenda(int sessao, const char* codigoDeAtivacao, const char* chave,
                                                 const char* dadosCancelamento) {
  static constexpr CommandInfo kInfo = checked(command_info("CancelarUltimaVenda"), CancelarUltimaVenda);
  Arguments args(kInfo, {codigoDeAtivacao, chave, dadosCancelamento});
  return run_command(kInfo, sessao, args, [&]() -> char* {
    if (char* refused = args.refuse()) return refused;
    if (char* no_memory = args.copy_document()) return no_memory;
    // A cut cancellation would be another document.
    if (args.document_cut()) {
      args.release_document();
      return refuse_oversized(kErrCancellationTooLong, kWorkingCopy - 1);
    }
    args.log_line(sessao);
    // A request too long for the link comes back with its full length and
    // is refused there before anything is written.
    if (sendto_serial(&command_context, args.format(sessao)) != 0) return command_context.error_text;
    args.release_document();

    // The document follows the sixth separator whatever the reply code.
    if (char* sixth = nth_separator(command_context.response, 6)) decode_into_last(sixth + 1);

    if (log::verbose()) {
      log::line(kTagSatAc, "%s:%d:lvl 2 mensagem recebida (%s)\n", command_context.command, command_context.session,
                command_context.response);
    }
    return command_context.response;
  });
}

extern "C" SATLINK_API char* ExtrairLogs(int sessao, const char* codigoDeAtivacao) {
  static constexpr CommandInfo kInfo = checked(command_info("ExtrairLogs"), ExtrairLogs);
  const Arguments args(kInfo, {codigoDeAtivacao});
  return run_command(kInfo, sessao, args, [&]() -> char* {
    if (char* refused = args.refuse()) return refused;
    args.log_line(sessao);
    if (sendto_serial(&command_context, args.format(sessao)) != 0) return command_context.error_text;

    // Every answered extraction replaces the previous payload, with nothing
    // when the device sent no log.
    clear_last();
    char* fifth = nth_separator(command_context.response, 5);
    if (fifth != nullptr && reply_code(command_context.response) == kLogsExtracted) decode_into_last(fifth + 1);
    return command_context.response;
  });
}
