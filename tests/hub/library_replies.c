// SPDX-License-Identifier: LGPL-2.1-or-later
/* Asks the unit, through the library, for the reply it keeps for each
 * session number given: what the library itself returns for it. Reads
 * "sattervo.ini" in the working directory like any AC.
 *
 *   library_replies CODE SESSION...
 *
 * Prints one line per session: the number, a space, the reply in hex. */
#include <stdio.h>
#include <stdlib.h>

#include "satlink.h"

int main(int argc, char **argv) {
  int i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s CODE SESSION...\n", argv[0]);
    return 2;
  }
  DLLloadConfig();
  for (i = 2; i < argc; ++i) {
    int asked = atoi(argv[i]);
    const unsigned char *p = (const unsigned char *)ConsultarNumeroSessao(GeraNumeroSessao(), argv[1], asked);
    printf("%d ", asked);
    for (; p && *p; ++p) printf("%02x", *p);
    printf("\n");
  }
  DLLFree();
  return 0;
}
