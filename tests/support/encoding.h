// SPDX-License-Identifier: LGPL-2.1-or-later
// Encodings the tests build replies with, written independently of the
// library's decoder.
#pragma once

#include <cstdint>
#include <string>

#include "satsim/simulator.h"

namespace testsupport {

// Standard base64 with "=" padding.
std::string base64(const std::string& in);
// The zlib stream of `text` at the given level (the library's is 2).
std::string deflated(const std::string& text, int level = 2);
// Four bytes, little-endian.
std::string le32(uint32_t v);
// The first six fields of an accepted sale's reply, each with its "|".
inline const std::string kAcceptedHead = "77|06000|0000|Emitido com sucesso + conteudo notas.|20170101120000|CFe3517|";
// An accepted sale's reply: the six fields, then the length and the zlib
// stream of `tail`.
std::string accepted(const std::string& tail);
// The bytes of a request or reply as text.
inline std::string text_of(const satsim::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace testsupport
