// SPDX-License-Identifier: LGPL-2.1-or-later
// The plain SAT commands: each passes its arguments through to the device
// and returns the reply unchanged. The catalogue says what each argument is,
// and plain_command checks, logs and sends them; only a departure from that
// is written here.
#include "libsat/command.h"
#include "satlink.h"

using namespace satlink;

extern "C" SATLINK_API char* AtivarSAT(int sessao, int subComando, const char* codigoDeAtivacao, const char* CNPJ,
                                       int cUF) {
  static constexpr CommandInfo kInfo = checked(command_info("AtivarSAT"), AtivarSAT);
  return plain_command(kInfo, sessao, {subComando, codigoDeAtivacao, CNPJ, cUF});
}

extern "C" SATLINK_API char* TesteFimAFim(int sessao, const char* codigoDeAtivacao, const char* dadosVenda) {
  static constexpr CommandInfo kInfo = checked(command_info("TesteFimAFim"), TesteFimAFim);
  return plain_command(kInfo, sessao, {codigoDeAtivacao, dadosVenda});
}

extern "C" SATLINK_API char* ConsultarStatusOperacional(int sessao, const char* codigoDeAtivacao) {
  static constexpr CommandInfo kInfo =
      checked(command_info("ConsultarStatusOperacional", /*reread_first=*/true), ConsultarStatusOperacional);
  return plain_command(kInfo, sessao, {codigoDeAtivacao});
}

extern "C" SATLINK_API char* ConfigurarInterfaceDeRede(int sessao, const char* codigoDeAtivacao,
                                                       const char* DadosConfiguracao) {
  static constexpr CommandInfo kInfo = checked(command_info("ConfigurarInterfaceDeRede"), ConfigurarInterfaceDeRede);
  return plain_command(kInfo, sessao, {codigoDeAtivacao, DadosConfiguracao});
}

extern "C" SATLINK_API char* ConsultarNumeroSessao(int sessao, const char* CodAtivacao, int numeroSessao) {
  static constexpr CommandInfo kInfo = checked(command_info("ConsultarNumeroSessao"), ConsultarNumeroSessao);
  Arguments args(kInfo, {CodAtivacao, numeroSessao});
  return run_command(kInfo, sessao, args, [&] {
    if (char* refused = args.refuse()) return refused;
    // The link's own lines name the session asked about; the device answers
    // with that session's stored reply.
    command_context.session = numeroSessao;
    args.log_line(sessao);
    return exchange(args.format(sessao));
  });
}

extern "C" SATLINK_API char* AssociarAssinatura(int sessao, const char* codativacao, const char* CNPJvalue,
                                                const char* assinaturaCNPJs) {
  static constexpr CommandInfo kInfo = checked(command_info("AssociarAssinatura"), AssociarAssinatura);
  return plain_command(kInfo, sessao, {codativacao, CNPJvalue, assinaturaCNPJs});
}

extern "C" SATLINK_API char* AtualizarSoftwareSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = checked(command_info("AtualizarSoftwareSAT"), AtualizarSoftwareSAT);
  return plain_command(kInfo, sessao, {CodigoAtivacao});
}

extern "C" SATLINK_API char* BloquearSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = checked(command_info("BloquearSAT"), BloquearSAT);
  return plain_command(kInfo, sessao, {CodigoAtivacao});
}

extern "C" SATLINK_API char* DesbloquearSAT(int sessao, const char* CodigoAtivacao) {
  static constexpr CommandInfo kInfo = checked(command_info("DesbloquearSAT"), DesbloquearSAT);
  return plain_command(kInfo, sessao, {CodigoAtivacao});
}

extern "C" SATLINK_API char* TrocarCodigoDeAtivacao(int sessao, const char* CodigoAtivacao, int opcao,
                                                    const char* novoCodigo, const char* confNovoCodigo) {
  static constexpr CommandInfo kInfo = checked(command_info("TrocarCodigoDeAtivacao"), TrocarCodigoDeAtivacao);
  return plain_command(kInfo, sessao, {CodigoAtivacao, opcao, novoCodigo, confNovoCodigo});
}

extern "C" SATLINK_API char* ComunicarCertificadoICPBRASIL(int sessao, const char* codigoDeAtivacao,
                                                           const char* certificado) {
  static constexpr CommandInfo kInfo =
      checked(command_info("ComunicarCertificadoICPBRASIL"), ComunicarCertificadoICPBRASIL);
  return plain_command(kInfo, sessao, {codigoDeAtivacao, certificado});
}

extern "C" SATLINK_API char* ConsultarUltimaSessaoFiscal(int numeroSessao, const char* codigoDeAtivacao) {
  // The device answers with the last sale or cancellation it issued, whose
  // reply carries that document's own session number.
  static constexpr CommandInfo kInfo =
      checked(command_info("ConsultarUltimaSessaoFiscal"), ConsultarUltimaSessaoFiscal);
  return plain_command(kInfo, numeroSessao, {codigoDeAtivacao});
}
