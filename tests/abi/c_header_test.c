// SPDX-License-Identifier: LGPL-2.1-or-later
/* The public header from plain C: every function is declared with C linkage
 * and links against the shared library. The command functions are the
 * catalogue's, listed by the build (satlink_catalogue_functions.h). */
#include <stdio.h>
#include <string.h>

#include "satlink.h"
#include "satlink_catalogue.h"

typedef void (*any_fn)(void);

int main(void) {
  /* Taking each address makes the linker resolve every name. */
  /* clang-format off */
  const any_fn functions[] = {
      (any_fn)DLLloadConfig,
      (any_fn)DLLFree,
      (any_fn)VersaoLib,
#define SATLINK_CATALOGUE_FUNCTION(f) (any_fn)f,
#include "satlink_catalogue_functions.h"
#undef SATLINK_CATALOGUE_FUNCTION
      (any_fn)Base64ToAscii,
      (any_fn)GetMapaPortasSAT,
      (any_fn)GetPortaSAT,
      (any_fn)SetPortaSAT,
      (any_fn)CloseSerial,
      (any_fn)GeraNumeroSessao,
      (any_fn)satlink_last_error,
      (any_fn)satlink_settings_report,
  };
  /* clang-format on */
  static const char *const listed[] = {
#define SATLINK_CATALOGUE_FUNCTION(f) #f,
#include "satlink_catalogue_functions.h"
#undef SATLINK_CATALOGUE_FUNCTION
  };
  size_t i;
  int n;
  /* The build's list is the catalogue's, row for row. */
  if (sizeof listed / sizeof listed[0] != SATLINK_COMMAND_COUNT) {
    printf("the build lists %u command functions, the catalogue has %u\n", (unsigned)(sizeof listed / sizeof listed[0]),
           (unsigned)SATLINK_COMMAND_COUNT);
    return 1;
  }
  for (i = 0; i < SATLINK_COMMAND_COUNT; ++i) {
    if (strcmp(listed[i], satlink_commands[i].function) != 0) {
      printf("command %u: the build lists %s, the catalogue %s\n", (unsigned)i, listed[i],
             satlink_commands[i].function);
      return 1;
    }
  }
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
