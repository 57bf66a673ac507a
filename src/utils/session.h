// Session numbers for the application: six digits at most, never one of the
// last hundred handed out.
#pragma once

#include "export.h"

extern "C" {
SATLINK_EXPORT int GeraNumeroSessao(void);
}
