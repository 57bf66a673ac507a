// SPDX-License-Identifier: LGPL-2.1-or-later
// The status page: the unit's state, the tills seen and the last journal
// entries. The page itself is static; it polls the state as JSON.
#pragma once

#include <string>

#include "journal.h"
#include "unit.h"

namespace hub {

const std::string& page_html();
std::string state_json(Unit& unit, Journal& journal);

}  // namespace hub
