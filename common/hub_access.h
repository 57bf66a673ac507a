// SPDX-License-Identifier: LGPL-2.1-or-later
// Which of satlink-hub's function routes (POST /hub/v1/<function in lower
// case>) a till may call without the administrator's token: the hub's rule,
// which the tool follows when it goes through a hub. Every other function
// (activation, certificate, blocking, the code, software, network,
// signature, and any command added later) is the administrator's.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace satlink::hub_access {

// What a till needs for its sales and to know the unit's state.
inline constexpr std::string_view kOpenRoutes[] = {
    "consultarsat", "consultarstatusoperacional", "extrairlogs",           "enviardadosvenda",
    "testefimafim", "cancelarultimavenda",        "consultarnumerosessao", "consultarultimasessaofiscal",
};

inline bool open_to_tills(std::string_view route) {
  return std::find(std::begin(kOpenRoutes), std::end(kOpenRoutes), route) != std::end(kOpenRoutes);
}

}  // namespace satlink::hub_access
