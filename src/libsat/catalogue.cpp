// SPDX-License-Identifier: LGPL-2.1-or-later
// The plain SAT commands: each passes its arguments through to the device
// and returns the reply unchanged. Only what is a command's own is here;
// run_command supplies the rest.
#include <cstring>

#include "libsat/command.h"
#include "satlink.h"
#include "utils/log.h"

namespace satlink {
namespace {

// A command that sends one activation code and nothing else; `label` is the
// code's name in the argument line.
char* code_only(const CommandInfo& info, int session, const char* code, const char* label) {
  // A null code ends here: run_command returns nullptr before the body runs. Otherwise the body
  // runs under the command lock, with session, timeout and command name already in the context.
  return run_command(info, session, {code}, [&] {
    // The refusal text lives in the shared context; run_command copies it into the calling
    // thread's reply area before the lock is released.
    if (char* refused = refuse_bad_args({{label, code}})) return refused;
    log::line(kTagAcSat, "%s:%d (args=%s=%.20s)\n", command_context.command, session, label, log::mask(code).text);
    // Session 42 with code abcd gives 000042, the command name and abcd, joined by '|'.
    // format_request returns the full length even when the text did not fit, and the link refuses
    // by that length.
    return exchange(format_request("%06d|%s|%s", session, command_context.command, code));
  });
}

// A command that sends an activation code and a data text, both the
// argument line and the request taking the data from a working copy.
char* code_and_data(const CommandInfo& info, int session, const char* code, const char* data, const char* data_label,
                    const char* data_name, ArgKind data_kind) {
  // The null check on data has to come first: the working copy below measures the text without
  // testing the pointer.
  return run_command(info, session, {code, data}, [&] {
    // data_kind decides what is refused: a Document may hold line breaks but no '|', a
    // FiscalDocument is not scanned at all. data_name appears in the refusal, data_label in the
    // argument line.
    if (char* refused = refuse_bad_args({{"codigoDeAtivacao", code}, {data_name, data, data_kind}})) return refused;
    // No test of cut() is needed: a text cut at 1048575 characters, with the session, command and
    // code before it, still exceeds the link's 1048567 bytes, so the request is refused whole.
    WorkingCopy copy(data);
    if (!copy.ok()) return command_error(kErrNoMemory);
    log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, %s=%s)\n", command_context.command, session,
              log::mask(code).text, data_label, copy.text());
    // The request is formatted into the context, so the copy is not read again once the exchange
    // begins; it is released when the body returns.
    return exchange(format_request("%06d|%s|%s|%s", session, command_context.command, code, copy.text()));
  });
}

}  // namespace
}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API char* AtivarSAT(int sessao, int subComando, const char* codigoDeAtivacao, const char* CNPJ,
                                       int cUF) {
  // command_info is consteval, so the catalogue entry is found while compiling and a call does no
  // lookup by name.
  static constexpr CommandInfo kInfo = command_info("AtivarSAT");
  // Only pointers are listed for the null check; subComando and cUF go to the device with whatever
  // value the caller gave.
  return run_command(kInfo, sessao, {codigoDeAtivacao, CNPJ}, [&] {
    if (char* refused = refuse_bad_args({{"codigoDeAtivacao", codigoDeAtivacao}, {"CNPJ", CNPJ}})) return refused;
    log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, CNPJ=%.20s, cUF=%d)\n", command_context.command, sessao,
              log::mask(codigoDeAtivacao).text, CNPJ, cUF);
    // cUF takes at least two digits: 5 is sent as 05, 35 as 35.
    return exchange(format_request("%06d|%s|%i|%s|%s|%02d", sessao, command_context.command, subComando,
                                   codigoDeAtivacao, CNPJ, cUF));
  });
}

extern "C" SATLINK_API char* TesteFimAFim(int sessao, const char* codigoDeAtivacao, const char* dadosVenda) {
  static constexpr CommandInfo kInfo = command_info("TesteFimAFim");
  // The argument line says dadosVenda_s, while the null and content checks know the argument as
  // dadosVenda.
  return code_and_data(kInfo, sessao, codigoDeAtivacao, dadosVenda, "dadosVenda_s", "dadosVenda",
                       ArgKind::FiscalDocument);
}

extern "C" SATLINK_API char* ConsultarStatusOperacional(int sessao, const char* codigoDeAtivacao) {
  // begin_command copies the timeout before its own re-read, so an edited timeout normally counts
  // from the next command. The earlier re-read makes it count for this call; the second is skipped
  // when the file was unchanged.
  static constexpr CommandInfo kInfo = command_info("ConsultarStatusOperacional", /*reread_first=*/true);
  return code_only(kInfo, sessao, codigoDeAtivacao, "codigoDeAtivacao");
}

extern "C" SATLINK_API char* ConfigurarInterfaceDeRede(int sessao, const char* codigoDeAtivacao,
                                                       const char* DadosConfiguracao) {
  static constexpr CommandInfo kInfo = command_info("ConfigurarInterfaceDeRede");
  // Document lets the text span several lines, but a '|' in it is refused because it would add
  // fields to the request.
  return code_and_data(kInfo, sessao, codigoDeAtivacao, DadosConfiguracao, "DadosConfiguracao", "DadosConfiguracao",
                       ArgKind::Document);
}

extern "C" SATLINK_API char* ConsultarNumeroSessao(int sessao, const char* CodAtivacao, int numeroSessao) {
  static constexpr CommandInfo kInfo = command_info("ConsultarNumeroSessao");
  return run_command(kInfo, sessao, {CodAtivacao}, [&] {
    // Checked before the context's session is replaced, so that a refusal is logged under this
    // call's own session number.
    if (char* refused = refuse_bad_args({{"CodAtivacao", CodAtivacao}})) return refused;
    // The link's own lines name the session asked about; the device answers
    // with that session's stored reply.
    command_context.session = numeroSessao;
    // Uses sessao, since command_context.session now holds the session asked about.
    log::line(kTagAcSat, "%s:%d (args=CodAtivacao=%.20s, numeroSessao=%d)\n", command_context.command, sessao,
              log::mask(CodAtivacao).text, numeroSessao);
    // With sessao 7 and numeroSessao 42 the request starts with 000007 and ends with 42, unpadded.
    // The link accepts a reply that begins with either session.
    return exchange(format_request("%06d|%s|%s|%d", sessao, command_context.command, CodAtivacao, numeroSessao));
  });
}

extern "C" SATLINK_API char* AssociarAssinatura(int sessao, const char* codativacao, const char* CNPJvalue,
                                                const char* assinaturaCNPJs) {
  static constexpr CommandInfo kInfo = command_info("AssociarAssinatura");
  return run_command(kInfo, sessao, {codativacao, CNPJvalue, assinaturaCNPJs}, [&] {
    if (char* refused = refuse_bad_args(
            {{"codativacao", codativacao}, {"CNPJvalue", CNPJvalue}, {"assinaturaCNPJs", assinaturaCNPJs}})) {
      return refused;
    }
    // Only the argument line stops at 400 characters of the signature; the request below carries
    // all of it.
    log::line(kTagAcSat, "%s:%d (args=codativacao=%.20s, CNPJvalue=%.20s, assinaturaCNPJs=%.400s)\n",
              command_context.command, sessao, log::mask(codativacao).text, CNPJvalue, assinaturaCNPJs);
    return exchange(
        format_request("%06d|%s|%s|%s|%s", sessao, command_context.command, codativacao, CNPJvalue, assinaturaCNPJs));
  });
}

extern "C" SATLINK_API char* AtualizarSoftwareSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = command_info("AtualizarSoftwareSAT");
  // The label names the code in both the argument line and the refusal text, so it follows this
  // function's own parameter name.
  return code_only(kInfo, sessao, CodigoAtivacao, "CodigoAtivacao");
}

extern "C" SATLINK_API char* BloquearSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = command_info("BloquearSAT");
  return code_only(kInfo, sessao, CodigoAtivacao, "CodigoAtivacao");
}

extern "C" SATLINK_API char* DesbloquearSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = command_info("DesbloquearSAT");
  return code_only(kInfo, sessao, CodigoAtivacao, "CodigoAtivacao");
}

extern "C" SATLINK_API char* TrocarCodigoDeAtivacao(int sessao, const char* CodigoAtivacao, int opcao,
                                                    const char* novoCodigo, const char* confNovoCodigo) {
  static constexpr CommandInfo kInfo = command_info("TrocarCodigoDeAtivacao");
  return run_command(kInfo, sessao, {CodigoAtivacao, novoCodigo, confNovoCodigo}, [&] {
    // The two new codes are checked for forbidden characters but not compared with each other;
    // both are sent as given.
    if (char* refused = refuse_bad_args(
            {{"CodigoAtivacao", CodigoAtivacao}, {"novoCodigo", novoCodigo}, {"confNovoCodigo", confNovoCodigo}})) {
      return refused;
    }
    // All three codes are masked, the new ones included, since the new code is the secret once the
    // change succeeds.
    log::line(kTagAcSat, "%s:%d (args=CodigoAtivacao=%.20s, opcao=%d, novoCodigo=%.20s, confNovoCodigo=%.20s)\n",
              command_context.command, sessao, log::mask(CodigoAtivacao).text, opcao, log::mask(novoCodigo).text,
              log::mask(confNovoCodigo).text);
    // The option goes between the current code and the two copies of the new one.
    return exchange(format_request("%06d|%s|%s|%i|%s|%s", sessao, command_context.command, CodigoAtivacao, opcao,
                                   novoCodigo, confNovoCodigo));
  });
}

extern "C" SATLINK_API char* ComunicarCertificadoICPBRASIL(int sessao, const char* codigoDeAtivacao,
                                                           const char* certificado) {
  static constexpr CommandInfo kInfo = command_info("ComunicarCertificadoICPBRASIL");
  return run_command(kInfo, sessao, {codigoDeAtivacao, certificado}, [&] {
    // Document, because a certificate text may hold line breaks, which a plain field refuses.
    if (char* refused = refuse_bad_args(
            {{"codigoDeAtivacao", codigoDeAtivacao}, {"certificado", certificado, ArgKind::Document}})) {
      return refused;
    }
    // The line shows the certificate's length, taken only when it is written.
    if (log::on()) {
      // strlen is safe from null here, as run_command has already turned a null certificate away.
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, Certificado_s=%ld)\n", command_context.command, sessao,
                log::mask(codigoDeAtivacao).text, static_cast<long>(std::strlen(certificado)));
    }
    // Formatted straight from the caller's text with no working copy, so the caller must leave it
    // unchanged until the call returns.
    return exchange(format_request("%06d|%s|%s|%s", sessao, command_context.command, codigoDeAtivacao, certificado));
  });
}

extern "C" SATLINK_API char* ConsultarUltimaSessaoFiscal(int numeroSessao, const char* codigoDeAtivacao) {
  // The device answers with the last sale or cancellation it issued, whose
  // reply carries that document's own session number.
  static constexpr CommandInfo kInfo = command_info("ConsultarUltimaSessaoFiscal");
  // numeroSessao is this call's own session, placed at the head of the request. The reply may
  // begin with another number, so for this command the link takes the first good reply instead of
  // matching the session.
  return code_only(kInfo, numeroSessao, codigoDeAtivacao, "codigoDeAtivacao");
}
