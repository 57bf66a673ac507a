// SPDX-License-Identifier: LGPL-2.1-or-later
// Lenient base64 decoder for the payloads of device replies.
#pragma once

#include <cstddef>

#include "satlink.h"  // SATLINK_API

namespace satlink::base64 {
// Bytes decode_base64 may write for an input of n characters, the
// terminating zero included: 3 * ceil(n / 4) + 1.
constexpr std::size_t max_output(std::size_t n) { return 3 * ((n + 3) / 4) + 1; }
}  // namespace satlink::base64

extern "C" {
SATLINK_API unsigned char isbase64(int c);
SATLINK_API unsigned char value(int c);
SATLINK_API int decode_base64(unsigned char* out, const char* text, std::size_t count);
}
