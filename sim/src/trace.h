// SPDX-License-Identifier: LGPL-2.1-or-later
// What the trace shows of requests and frames.
#pragma once

#include <string>
#include <string_view>

#include "satsim/request.h"

namespace satsim::trace {

// Text for the trace: valid UTF-8 is kept, control bytes and anything else
// (a compressed block, say) show as ".", cut after `limit` bytes.
std::string printable(std::string_view s, std::size_t limit);

// A request as the trace shows it: its sequence number, size and text, the
// activation codes masked unless `reveal_codes`; with `whole` the text is
// not cut (a sale's XML whole).
std::string request(const Request& r, bool whole, bool reveal_codes);

// A frame the simulator writes.
std::string frame(const Bytes& f, bool whole);

// The fields of `command`'s request that hold an activation code.
bool is_code_field(std::string_view command, std::size_t index);

}  // namespace satsim::trace
