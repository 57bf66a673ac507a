// SPDX-License-Identifier: LGPL-2.1-or-later
// Session numbers for the application: six digits at most, never one of the
// last hundred handed out.
#pragma once

#include "satlink.h"  // SATLINK_API

extern "C" {
// Draws from the microseconds of the wall clock up to 999999 with the
// standard rand(), which the library never seeds. Safe to call from several
// threads: calls are serialised, so no two of any hundred in a row are equal.
SATLINK_API int GeraNumeroSessao(void);
}

namespace satlink::session {

// GeraNumeroSessao after the clock reading: u is the microseconds within the
// second (0 to 999999) and the lower bound of the draw. Not exported; it lets
// the tests choose the reading.
int next_number(int u);

// In the child of a fork: the history's lock starts free again.
void after_fork_in_child();

}  // namespace satlink::session
