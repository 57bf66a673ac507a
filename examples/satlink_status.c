// SPDX-License-Identifier: LGPL-2.1-or-later
/* satlink_status: brings a SAT device into operation and shows its state.
 *
 *   satlink_status ACTIVATION_CODE [CNPJ [cUF]]
 *
 * Activates the device with the code when it is not active yet, then asks
 * for its operational status and prints the fields of each reply. Settings
 * (which port, the log) come from "sattervo.ini" in the working directory,
 * or from the file that SATLINK_CONFIG names.
 *
 * Exit status: 0 when the device is in operation, 1 when a reply says
 * otherwise, 2 for a wrong command line. */
#include <satlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FIELD_SIZE 512

/* Field n (1-based) of a reply, cut to FIELD_SIZE - 1 characters. */
static const char *field(const char *reply, int n, char out[FIELD_SIZE]) {
  const char *p = reply;
  size_t len;
  int i;
  out[0] = '\0';
  for (i = 1; i < n; ++i) {
    p = strchr(p, '|');
    if (p == NULL) return out;
    ++p;
  }
  len = strcspn(p, "|");
  if (len >= FIELD_SIZE) len = FIELD_SIZE - 1;
  memcpy(out, p, len);
  out[len] = '\0';
  return out;
}

/* The reply's code (field 2) is one of the expected ones. A reply that is no
 * reply (an error text of the library, or NULL) never is. */
static int has_code(const char *reply, const char *a, const char *b) {
  char code[FIELD_SIZE];
  if (reply == NULL || strchr(reply, '|') == NULL) return 0;
  field(reply, 2, code);
  return strcmp(code, a) == 0 || (b != NULL && strcmp(code, b) == 0);
}

int main(int argc, char **argv) {
  static const char *status_fields[] = {"NSERIE",        "TIPO_LAN",        "LAN_IP",         "LAN_MAC",
                                        "LAN_MASK",      "LAN_GW",          "LAN_DNS_1",      "LAN_DNS_2",
                                        "STATUS_LAN",    "NIVEL_BATERIA",   "MT_TOTAL",       "MT_USADA",
                                        "DH_ATUAL",      "VER_SB",          "VER_LAYOUT",     "ULTIMO_CF_E_SAT",
                                        "LISTA_INICIAL", "LISTA_FINAL",     "DH_CFE",         "DH_ULTIMA",
                                        "CERT_EMISSAO",  "CERT_VENCIMENTO", "ESTADO_OPERACAO"};
  const char *code, *cnpj, *reply;
  char f[FIELD_SIZE], g[FIELD_SIZE];
  int uf, i;

  if (argc < 2 || argc > 4 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: %s ACTIVATION_CODE [CNPJ [cUF]]\n", argv[0]);
    return 2;
  }
  code = argv[1];
  cnpj = argc > 2 ? argv[2] : "61099008000141";
  uf = argc > 3 ? atoi(argv[3]) : 35;

  printf("library: %s\n", VersaoLib());
  DLLloadConfig();

  /* Every reply begins: session|code|message|SEFAZ code|SEFAZ message. */
  reply = ConsultarSAT(GeraNumeroSessao());
  printf("ConsultarSAT: %s\n", reply != NULL ? reply : "(null)");
  if (!has_code(reply, "08000", NULL)) {
    DLLFree();
    return 1;
  }

  /* 04000: activated now (the CSR follows); 04003: it already was. */
  reply = AtivarSAT(GeraNumeroSessao(), 1, code, cnpj, uf);
  if (!has_code(reply, "04000", "04003")) {
    printf("AtivarSAT: %s\n", reply != NULL ? reply : "(null)");
    DLLFree();
    return 1;
  }
  printf("AtivarSAT: %s %s\n", field(reply, 2, f), field(reply, 3, g));

  reply = ConsultarStatusOperacional(GeraNumeroSessao(), code);
  if (!has_code(reply, "10000", NULL)) {
    printf("ConsultarStatusOperacional: %s\n", reply != NULL ? reply : "(null)");
    DLLFree();
    return 1;
  }
  printf("ConsultarStatusOperacional: %s\n", field(reply, 3, f));
  for (i = 0; i < (int)(sizeof status_fields / sizeof status_fields[0]); ++i)
    printf("  %-16s %s\n", status_fields[i], field(reply, 6 + i, f));

  DLLFree();
  return 0;
}
