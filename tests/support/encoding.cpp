// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace testsupport {

// Builds the byte strings that test replies are made of. accepted() compresses its text with
// deflated(), puts le32() of the compressed size before it and the fixed head before that;
// base64() stands apart.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    // A last group of one or two bytes is padded: "M" gives "TQ==".
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string deflated(const std::string& text, int level) {
  // n goes in as the worst-case size and comes back as the length written, to which the resize
  // below cuts the string.
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), level),
            Z_OK);
  out.resize(n);
  return out;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string accepted(const std::string& tail) {
  const std::string z = deflated(tail);
  return kAcceptedHead + le32(static_cast<uint32_t>(z.size())) + z;
}

}  // namespace testsupport
