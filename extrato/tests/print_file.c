/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A plain C program over the extrato's public header (it must be clean C):
 *
 *   extrato_print XML FORMAT PAPER [DEST]
 *
 * FORMAT is escpos, pdf, png or texto. Without DEST the extrato goes to
 * standard output. Status 0 when printed, 2 when the document was refused
 * (and nothing was sent), 3 when the destination failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "satlink_extrato.h"

int main(int argc, char** argv) {
  static const char* formats[] = {"escpos", "pdf", "png", "texto"};
  satlink_extrato_options o;
  unsigned char* out = NULL;
  size_t len = 0, got;
  char* xml;
  long size;
  int format = -1, i, rc;
  FILE* f;
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "uso: %s XML FORMATO LARGURA [DESTINO]\n", argv[0]);
    return 2;
  }
  for (i = 0; i < 4; ++i)
    if (strcmp(argv[2], formats[i]) == 0) format = i;
  f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 2;
  }
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  xml = malloc((size_t)size + 1);
  got = fread(xml, 1, (size_t)size, f);
  fclose(f);
  satlink_extrato_options_init(&o);
  o.paper_mm = atoi(argv[3]);
  rc = satlink_extrato_render(xml, got, NULL, 0, &o, format, &out, &len);
  free(xml);
  if (rc != SATLINK_EXTRATO_OK) {
    fprintf(stderr, "%s: %s\n", satlink_extrato_strerror(rc), satlink_extrato_last_error());
    return 2;
  }
  if (argc == 5) {
    rc = satlink_extrato_send(out, len, argv[4]);
    if (rc != SATLINK_EXTRATO_OK) fprintf(stderr, "%s\n", satlink_extrato_last_error());
  } else {
    rc = fwrite(out, 1, len, stdout) == len ? SATLINK_EXTRATO_OK : SATLINK_EXTRATO_E_DESTINATION;
  }
  satlink_extrato_free(out);
  return rc == SATLINK_EXTRATO_OK ? 0 : 3;
}
