// SPDX-License-Identifier: LGPL-2.1-or-later
/* An application whose own functions carry the names of routines inside the
 * library (value, logger, encode, ...), as plain C programs often do. It
 * activates the device, sells once and prints the document it gets back.
 *
 *   clash_app CODE CNPJ SALE.xml
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "satlink.h"

/* The application's own helpers. Were the library to call them instead of
 * its own routines, the sale's document would decode to nothing and no log
 * line would be written. */
int value(int c) { return c == '+' ? 1 : 0; }
void logger(const char *destination, const char *line) { (void)destination, (void)line; }
int encode(const char *in, char *out) {
  (void)in, (void)out;
  return 0;
}
int decode_base64(char *out, const char *in, unsigned long n) {
  (void)out, (void)in, (void)n;
  return 0;
}
int isbase64(int c) { return c == '?'; }
char *GetTimeStamp(void) { return "sempre"; }
int open_serial(const char *name) {
  (void)name;
  return -1;
}
int purge_serial(int fd) {
  (void)fd;
  return -1;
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
  if (text != NULL) text[fread(text, 1, (size_t)size, f)] = '\0';
  fclose(f);
  return text;
}

int main(int argc, char **argv) {
  char *sale, *reply;
  if (argc != 4) return 2;
  sale = read_text(argv[3]);
  if (sale == NULL) return 2;
  /* Its own helpers are used too. */
  if (value('+') != 1 || isbase64('?') != 1 || strcmp(GetTimeStamp(), "sempre") != 0) return 3;

  reply = AtivarSAT(GeraNumeroSessao(), 1, argv[1], argv[2], 35);
  fprintf(stderr, "AtivarSAT: %s\n", reply ? reply : "(null)");
  reply = EnviarDadosVenda(GeraNumeroSessao(), argv[1], sale);
  fprintf(stderr, "EnviarDadosVenda: %.200s\n", reply ? reply : "(null)");
  /* The data symbol is the very buffer the library fills. */
  if (Base64ToAscii() != lastbase64EncData) return 4;
  fputs(lastbase64EncData, stdout);
  DLLFree();
  free(sale);
  return 0;
}
