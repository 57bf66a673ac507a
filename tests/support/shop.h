// SPDX-License-Identifier: LGPL-2.1-or-later
// What a shop's day needs from the application's side: the taxpayer and
// software house, a sale the simulated device accepts, a cancellation of it,
// and the fields of a reply.
#pragma once

#include <string>

namespace testsupport {

inline constexpr const char* kShopCnpj = "61099008000141";      // the sale's issuer
inline constexpr const char* kSoftwareCnpj = "16716114000172";  // the AC's maker

// A two-item sale for kShopCnpj, paid in cash.
std::string shop_sale();
// The cancellation of the sale whose access key is `key` ("CFe" + 44 digits).
std::string shop_cancellation(const std::string& key);
// Field n (1-based) of a "|"-separated reply; empty when it has fewer.
std::string reply_field(const std::string& reply, int n);

}  // namespace testsupport
