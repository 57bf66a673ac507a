// SPDX-License-Identifier: LGPL-2.1-or-later
// The lenient base64 decoder on any text and any count: it stays inside the
// output size callers provide, never reads past the text's zero, and
// decodes exactly as the plain reference does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the count: 0 the text's length, as every caller
  // passes it; otherwise a count that may be short, long or not a multiple
  // of four.
  const uint8_t pick = data[0];
  // The text ends at its first zero, as a C text does; it lives in an area of
  // exactly its size so a read past the zero is caught.
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  auto area = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(area.get(), text.c_str(), text.size() + 1);
  const std::size_t count = pick == 0 ? text.size() : pick == 1 ? 0 : static_cast<std::size_t>(pick) - 1;

  const std::size_t room = satlink::base64::max_output(text.size());
  auto out = std::make_unique<unsigned char[]>(room);
  std::memset(out.get(), 0xAA, room);
  const int n = decode_base64(out.get(), area.get(), count);

  const std::string expected = fuzzsupport::reference_base64(text, count);
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) + 1 <= room);
  FUZZ_CHECK(static_cast<std::size_t>(n) == expected.size());
  FUZZ_CHECK(std::memcmp(out.get(), expected.data(), expected.size()) == 0);
  FUZZ_CHECK(out[static_cast<std::size_t>(n)] == 0);

  // Every byte's class and value, against the alphabet.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = static_cast<unsigned char>(text[i]);
    const char* at = std::strchr(alphabet, c);
    FUZZ_CHECK(isbase64(c) == (at != nullptr ? 1 : 0));
    FUZZ_CHECK(value(c) == (at != nullptr ? at - alphabet : 0));
    // Only the low 8 bits of the argument count.
    FUZZ_CHECK(isbase64(c + 256) == isbase64(c) && value(c - 256) == value(c));
  }
  return 0;
}
