// SPDX-License-Identifier: LGPL-2.1-or-later
/* The command catalogue from plain C: the header compiles as strict C99 and
 * its data reads as a C application would read it. */
#include <stdio.h>
#include <string.h>

#include "satlink_catalogue.h"

int main(void) {
  size_t i;
  const struct satlink_command *status = NULL;
  for (i = 0; i < SATLINK_COMMAND_COUNT; ++i) {
    const struct satlink_command *c = &satlink_commands[i];
    if (strlen(c->code_prefix) != 2 || c->reply_field_count < 5 || (c->argument_count > 0) != (c->arguments != NULL)) {
      printf("%s: malformed entry\n", c->function);
      return 1;
    }
    if (strcmp(c->function, "ConsultarStatusOperacional") == 0) status = c;
  }
  if (status == NULL || strcmp(status->code_prefix, "10") != 0 || status->default_timeout != 10 ||
      strcmp(status->arguments[0].name, "codigoDeAtivacao") != 0 ||
      strcmp(status->reply_fields[status->reply_field_count - 1].name, "ESTADO_OPERACAO") != 0) {
    printf("ConsultarStatusOperacional reads wrong\n");
    return 1;
  }
  return 0;
}
