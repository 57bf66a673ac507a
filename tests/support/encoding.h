// Encodings the tests build replies with, written independently of the
// library's decoder.
#pragma once

#include <string>

#include "satsim/simulator.h"

namespace testsupport {

// Standard base64 with "=" padding.
std::string base64(const std::string& in);
// The bytes of a request or reply as text.
inline std::string text_of(const satsim::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace testsupport
