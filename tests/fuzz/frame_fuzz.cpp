// SPDX-License-Identifier: LGPL-2.1-or-later
// Frame decoding on any bytes: the header decoder stores what each type
// carries and nothing else, the payload decoder reads no further than the
// frame it was given and checks the sum as the wire format defines it, and
// a request frame encodes to its documented layout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "protocolo/frame.h"

namespace {

using satlink::LinkFrame;

// Static like the library's own record: 4 MiB is too much to clear per run
// on the stack, and the decoders rely on a cleared record.
LinkFrame frame;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void check_header(const uint8_t* raw) {
  // As the library clears it before each header; the 2 MiB areas are left
  // alone for speed, as only their first bytes are ever looked at here.
  frame.type = frame.sequence = 0;
  std::memset(&frame.rx_byte2, 0, offsetof(LinkFrame, rx_payload) - offsetof(LinkFrame, rx_byte2));
  const int type = decode_header(raw, &frame);
  FUZZ_CHECK(frame.type == raw[0]);
  switch (raw[0]) {
    case 0x01:
      FUZZ_CHECK(type == 1);
      FUZZ_CHECK(frame.sequence == raw[1] && frame.rx_byte2 == raw[2] && frame.rx_byte3 == raw[3] &&
                 frame.rx_byte4 == raw[4] && std::memcmp(frame.rx_bytes5_8, raw + 5, 4) == 0);
      FUZZ_CHECK(frame.rx_length == (le32(raw + 9) > 0x200000 ? 0x200000 : le32(raw + 9)));
      break;
    case 0x06:
      FUZZ_CHECK(type == 6 && frame.rx_length == 0 && frame.sequence == 0);
      break;
    case 0x11:
    case 0x15:
      FUZZ_CHECK(type == raw[0] && frame.rx_byte4 == raw[1] && std::memcmp(frame.rx_bytes5_8, raw + 2, 4) == 0);
      FUZZ_CHECK(frame.rx_length == 0 && frame.sequence == 0);
      break;
    case 0x16:
      FUZZ_CHECK(type == 0x16 && frame.sequence == raw[1] && frame.rx_length == 0);
      break;
    default:
      FUZZ_CHECK(type == -1 && frame.rx_length == 0 && frame.sequence == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  check_header(data);

  if (data[0] == 0x01) {
    // The payload decoder is handed exactly the frame the header announces,
    // in an area of that size, so any read beyond it is caught.
    const std::size_t m = frame.rx_length;
    if (size >= 13 + m + 1) {
      const std::size_t n = 13 + m + 1;
      auto raw = std::make_unique<uint8_t[]>(n);
      std::memcpy(raw.get(), data, n);
      const int r = decode_payload(raw.get(), &frame);
      unsigned sum = 0;
      for (std::size_t i = 1; i < 13 + m; ++i) sum += raw[i];
      const bool good = static_cast<uint8_t>(sum) == raw[13 + m];
      FUZZ_CHECK(r == (good ? static_cast<int>(m) : -2));
      FUZZ_CHECK(frame.rx_checksum == raw[13 + m]);
      FUZZ_CHECK(std::memcmp(frame.rx_payload, raw.get() + 13, m) == 0);
    }
  }

  // The same bytes as a request: 01 seq 00 00 len[4] bytes sum.
  const std::size_t n = size - 13 < 4096 ? size - 13 : 4096;
  std::memset(&frame, 0, offsetof(LinkFrame, out.data));
  frame.sequence = data[1];
  frame.out.length = static_cast<uint32_t>(n);
  std::memcpy(frame.out.data, data + 13, n);
  auto out = std::make_unique<uint8_t[]>(n + 9);
  FUZZ_CHECK(encode(&frame, out.get()) == static_cast<int>(n + 9));
  FUZZ_CHECK(out[0] == 0x01 && out[1] == data[1] && out[2] == 0 && out[3] == 0 && le32(out.get() + 4) == n);
  FUZZ_CHECK(std::memcmp(out.get() + 8, data + 13, n) == 0);
  unsigned sum = 0;
  for (std::size_t i = 1; i < n + 8; ++i) sum += out[i];
  FUZZ_CHECK(out[n + 8] == static_cast<uint8_t>(sum));
  return 0;
}
