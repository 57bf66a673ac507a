// SPDX-License-Identifier: LGPL-2.1-or-later
// Sale documents of a chosen size that the simulated device accepts: a
// shop's items with product notes, deterministic, compressing about as well
// as real sales do.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// The issuer CNPJ matches the simulator's default activation. No delivery
// group, so the library sends the text exactly as given.
std::string sale_xml(std::size_t target_bytes);

}  // namespace bench
