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
  static constexpr CommandInfo kInfo = command_info("CancelarUltimaVenda");
  return run_command(kInfo, sessao, {codigoDeAtivacao, chave, dadosCancelamento}, [&]() -> char* {
    if (char* refused = refuse_bad_args({{"codigoDeAtivacao", codigoDeAtivacao},
                                         {"chave", chave},
                                         {"dadosCancelamento", dadosCancelamento, ArgKind::FiscalDocument}})) {
      return refused;
    }
    {
      WorkingCopy data(dadosCancelamento);
      if (!data.ok()) return command_error(kErrNoMemory);
      if (data.cut()) return refuse_oversized(kErrCancellationTooLong, kWorkingCopy - 1);
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, chave=%.47s, dadosCancelamento=%s)\n",
                command_context.command, sessao, log::mask(codigoDeAtivacao).text, chave, data.text());
      // A request too long for the link comes back with its full length and
      // is refused there before anything is written.
      const std::size_t length =
          format_request("%06d|%s|%s|%s|%s", sessao, command_context.command, codigoDeAtivacao, chave, data.text());
      if (sendto_serial(&command_context, length) != 0) return command_context.error_text;
    }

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
  static constexpr CommandInfo kInfo = command_info("ExtrairLogs");
  return run_command(kInfo, sessao, {codigoDeAtivacao}, [&]() -> char* {
    if (char* refused = refuse_bad_args({{"codigoDeAtivacao", codigoDeAtivacao}})) return refused;
    log::line(kTagAcSat, "%s:%d (args=CodigoAtivacao=%.20s)\n", command_context.command, sessao,
              log::mask(codigoDeAtivacao).text);
    const std::size_t length = format_request("%06d|%s|%s", sessao, command_context.command, codigoDeAtivacao);
    if (sendto_serial(&command_context, length) != 0) return command_context.error_text;

    // Every answered extraction replaces the previous payload, with nothing
    // when the device sent no log.
    clear_last();
    char* fifth = nth_separator(command_context.response, 5);
    if (fifth != nullptr && reply_code(command_context.response) == kLogsExtracted) decode_into_last(fifth + 1);
    return command_context.response;
  });
}
