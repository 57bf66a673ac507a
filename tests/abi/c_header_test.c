// SPDX-License-Identifier: LGPL-2.1-or-later
/* The public header from plain C: every function is declared with C linkage
 * and links against the shared library. */
#include <stdio.h>
#include <string.h>

#include "satlink.h"

typedef void (*any_fn)(void);

int main(void) {
  /* Taking each address makes the linker resolve every name. */
  const any_fn functions[] = {
      (any_fn)DLLloadConfig,
      (any_fn)DLLFree,
      (any_fn)VersaoLib,
      (any_fn)ConsultarSAT,
      (any_fn)AtivarSAT,
      (any_fn)TesteFimAFim,
      (any_fn)ConsultarStatusOperacional,
      (any_fn)ConfigurarInterfaceDeRede,
      (any_fn)ConsultarNumeroSessao,
      (any_fn)AssociarAssinatura,
      (any_fn)AtualizarSoftwareSAT,
      (any_fn)BloquearSAT,
      (any_fn)DesbloquearSAT,
      (any_fn)TrocarCodigoDeAtivacao,
      (any_fn)ComunicarCertificadoICPBRASIL,
      (any_fn)EnviarDadosVenda,
      (any_fn)CancelarUltimaVenda,
      (any_fn)ExtrairLogs,
      (any_fn)ConsultarUltimaSessaoFiscal,
      (any_fn)Base64ToAscii,
      (any_fn)GetMapaPortasSAT,
      (any_fn)GetPortaSAT,
      (any_fn)SetPortaSAT,
      (any_fn)CloseSerial,
      (any_fn)GeraNumeroSessao,
      (any_fn)satlink_last_error,
      (any_fn)satlink_settings_report,
  };
  size_t i;
  int n;
  const char *report;
  for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
    if (functions[i] == NULL) {
      printf("function %u is not linked\n", (unsigned)i);
      return 1;
    }
  }
  if (strcmp(VersaoLib(), "TERVO LIB SAT Versão: 4.4.0 gerada em 28/11/2017") != 0) {
    printf("unexpected version text: %s\n", VersaoLib());
    return 1;
  }
  if (sizeof lastbase64EncData != 2097152) {
    printf("lastbase64EncData has %u bytes\n", (unsigned)sizeof lastbase64EncData);
    return 1;
  }
  /* Needs no DLLloadConfig and no device. */
  n = GeraNumeroSessao();
  if (n < 0 || n > 999999) {
    printf("session number out of range: %d\n", n);
    return 1;
  }
  /* Plain C reads the settings report as text; it needs no load either. */
  report = satlink_settings_report();
  if (report == NULL || strncmp(report, "format=1\npath=", 14) != 0 || strstr(report, "\nstate=") == NULL) {
    printf("unexpected settings report: %s\n", report ? report : "(NULL)");
    return 1;
  }
  if (CloseSerial(-1) != 0) {
    printf("CloseSerial(-1) failed\n");
    return 1;
  }
  return 0;
}
