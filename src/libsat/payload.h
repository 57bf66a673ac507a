// SPDX-License-Identifier: LGPL-2.1-or-later
// What the sale, cancellation and log commands share: the fields of a
// reply and the decoded-data buffer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "satlink.h"
#include "utils/base64.h"
#include "utils/used_area.h"

namespace satlink {

inline constexpr std::size_t kDecodedSize = 2 * 1024 * 1024;

// How far lastbase64EncData holds a decoded document.
extern UsedArea decoded_use;

// The reply code, the second field: "%*d|%d", 0 when the reply does not
// begin that way (a code written 06000 reads as 6000).
inline int reply_code(const char* reply) {
  int code = 0;
  if (std::sscanf(reply, "%*d|%d", &code) != 1) return 0;
  return code;
}

// The nth "|" of a reply, or null when it has fewer.
inline char* nth_separator(char* reply, int n) {
  char* p = reply;
  for (int i = 0; i < n; ++i) {
    p = std::strchr(i == 0 ? p : p + 1, '|');
    if (p == nullptr) return nullptr;
  }
  return p;
}

// The longest input whose decoding fits an output of `capacity` bytes: the
// decoder writes up to 3 * ceil(n / 4) + 1 bytes for n characters. A
// multiple of four, so a count cut to it ends decoding by itself.
constexpr std::size_t max_decodable(std::size_t capacity) { return 4 * ((capacity - 1) / 3); }
static_assert(base64::max_output(max_decodable(kDecodedSize)) <= kDecodedSize);
static_assert(base64::max_output(max_decodable(kDecodedSize) + 4) > kDecodedSize);

// Decodes the base64 field that begins at `text` into lastbase64EncData.
// The field ends at the next "|". Handed the rest of the reply, the decoder
// stops at a pad character, but a field without one (data of a multiple of
// three bytes) ends on a whole group: the separator would then open one
// more group and the next field would be decoded as part of the document.
// Text beyond what the buffer can take is left undecoded rather than written
// past its end. The new document replaces the previous one whole: nothing
// of a longer one is left behind it.
inline void decode_into_last(char* text) {
  static_assert(sizeof lastbase64EncData == kDecodedSize);
  char* end = text + std::strcspn(text, "|");
  const char separator = *end;
  *end = '\0';
  std::size_t n = static_cast<std::size_t>(end - text);
  if (n > max_decodable(kDecodedSize)) n = max_decodable(kDecodedSize);
  decoded_use.clear();
  const int written = decode_base64(reinterpret_cast<unsigned char*>(lastbase64EncData), text, n);
  decoded_use.mark(written < 0 ? 1 : static_cast<std::size_t>(written) + 1);
  *end = separator;
}

// Empties the decoded document.
inline void clear_last() {
  decoded_use.clear();
  lastbase64EncData[0] = '\0';
}

}  // namespace satlink
