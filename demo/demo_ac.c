// SPDX-License-Identifier: LGPL-2.1-or-later
/* A shop's day against a SAT device: the sample AC of satlink.
 *
 *   demo_ac SALE.xml
 *
 * The activation code is read from the environment (SATLINK_DEMO_CODE), the
 * settings from "sattervo.ini" in the working directory. Every step prints
 * the device's reply; an unexpected reply stops the day with status 1. The
 * sale's and the cancellation's documents are kept in the working directory
 * ("cfe-venda.xml", "cfe-cancelamento.xml") for their extratos. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "satlink.h"

#define FIELD_SIZE 256

/* Field n (1-based) of a reply, cut to FIELD_SIZE - 1 characters. */
static void field(const char *reply, int n, char *out) {
  const char *p = reply;
  size_t len;
  int i;
  out[0] = '\0';
  for (i = 1; i < n; ++i) {
    p = strchr(p, '|');
    if (p == NULL) return;
    ++p;
  }
  len = strcspn(p, "|");
  if (len >= FIELD_SIZE) len = FIELD_SIZE - 1;
  memcpy(out, p, len);
  out[len] = '\0';
}

/* Prints a step's code and message and checks the code. Sales and
 * cancellations carry their message in field 4, behind a CCCC code. */
static int step(const char *what, const char *reply, const char *expected_code) {
  char code[FIELD_SIZE], message[FIELD_SIZE];
  if (reply == NULL) {
    printf("%-28s no reply (a required argument was missing)\n", what);
    return 0;
  }
  field(reply, 2, code);
  field(reply, (strcmp(expected_code, "06000") == 0 || strcmp(expected_code, "07000") == 0) ? 4 : 3, message);
  if (strcmp(code, expected_code) != 0) {
    printf("%-28s UNEXPECTED: %.300s\n", what, reply);
    return 0;
  }
  printf("%-28s %s %s\n", what, code, message);
  return 1;
}

static char *read_text(const char *path) {
  FILE *f = fopen(path, "rb");
  char *text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = malloc((size_t)size + 1);
  if (text != NULL) {
    size_t got = fread(text, 1, (size_t)size, f);
    text[got] = '\0';
  }
  fclose(f);
  return text;
}

/* Keeps an issued document in the working directory, for its extrato. */
static void save_text(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

int main(int argc, char **argv) {
  const char *code = getenv("SATLINK_DEMO_CODE");
  const char *shop_cnpj = "61099008000141";     /* the taxpayer: the sale's issuer */
  const char *software_cnpj = "16716114000172"; /* the software house that wrote the AC */
  char key[FIELD_SIZE], cancellation[1024];
  char *sale, *reply;
  int ok = 1;

  if (argc != 2 || code == NULL || code[0] == '\0') {
    fprintf(stderr, "usage: SATLINK_DEMO_CODE=<activation code> %s SALE.xml\n", argv[0]);
    return 2;
  }
  sale = read_text(argv[1]);
  if (sale == NULL) {
    fprintf(stderr, "cannot read the sale %s\n", argv[1]);
    return 2;
  }

  /* No DLLloadConfig: the first command loads the library, as the standard
   * SAT libraries do. DLLFree at the end closes the port. */
  printf("%s\n\n", VersaoLib());

  ok = ok && step("ConsultarSAT", ConsultarSAT(GeraNumeroSessao()), "08000");
  ok = ok && step("AtivarSAT", AtivarSAT(GeraNumeroSessao(), 1, code, shop_cnpj, 35), "04000");
  ok = ok && step("ConsultarStatusOperacional", ConsultarStatusOperacional(GeraNumeroSessao(), code), "10000");

  if (ok) {
    reply = EnviarDadosVenda(GeraNumeroSessao(), code, sale);
    ok = step("EnviarDadosVenda", reply, "06000");
    if (ok) {
      field(reply, 9, key);
      printf("  chave de consulta: %s\n  valor total: ", key);
      field(reply, 10, cancellation);
      printf("%s\n  CF-e autorizado:\n%s\n\n", cancellation, Base64ToAscii());
      save_text("cfe-venda.xml", Base64ToAscii());
    }
  }
  if (ok) {
    snprintf(cancellation, sizeof cancellation,
             "<CFeCanc><infCFe chCanc=\"%s\"><ide><CNPJ>%s</CNPJ>"
             "<signAC>SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT</signAC><numeroCaixa>001</numeroCaixa></ide>"
             "<emit/><dest/><total/><infAdic/></infCFe></CFeCanc>",
             key, software_cnpj);
    reply = CancelarUltimaVenda(GeraNumeroSessao(), code, key, cancellation);
    ok = step("CancelarUltimaVenda", reply, "07000");
    if (ok) {
      printf("  CF-e de cancelamento:\n%s\n\n", Base64ToAscii());
      save_text("cfe-cancelamento.xml", Base64ToAscii());
    }
  }
  if (ok) {
    ok = step("ExtrairLogs", ExtrairLogs(GeraNumeroSessao(), code), "15000");
    if (ok) printf("  log do SAT:\n%s\n", Base64ToAscii());
  }

  DLLFree();
  free(sale);
  printf("%s\n", ok ? "Dia encerrado sem erros." : "Dia interrompido: resposta inesperada.");
  return ok ? 0 : 1;
}
