// SPDX-License-Identifier: LGPL-2.1-or-later
// The status page: the unit's state, the tills seen and the last journal
// entries. The page itself is static; it polls the state as JSON.
#pragma once

#include <string>

#include "journal.h"
#include "unit.h"

namespace hub {

const std::string& page_html();
// `admin`: the request carries the administrator's token, and sees the
// fields that name sales (the unit's last CF-e and its list in memory).
std::string state_json(Unit& unit, Journal& journal, bool admin = false);
// Whether tills have identities (tokens or addresses); without, the page
// warns that any allowed host can act as any till.
void set_identities_configured(bool configured);

}  // namespace hub
