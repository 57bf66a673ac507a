// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocolo/frame.h"

#include <cstring>

namespace {

// Multi-byte numbers travel least significant byte first.
void put_le32(uint8_t* p, uint32_t v) {
  // The value 0x00000102 is stored as 02 01 00 00; the cast keeps the low byte of each shift.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift: as an int, a top byte of 0x80 or more would
  // not fit after << 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

unsigned sum(const uint8_t* p, std::size_t n) {
  // Wrapping is harmless: callers keep only the low byte, which stays right modulo 256.
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

}  // namespace

namespace satlink {

// The caller provides n + 9 bytes at out; n is not checked here.
int encode_request(uint8_t sequence, const uint8_t reserved[2], const void* data, uint32_t n, uint8_t* out) {
  out[0] = kTypeData;
  out[1] = sequence;
  out[2] = reserved[0];
  out[3] = reserved[1];
  put_le32(out + 4, n);
  std::memcpy(out + kRequestHeader, data, n);
  // The type byte is never summed.
  out[kRequestHeader + n] = static_cast<uint8_t>(sum(out + 1, kRequestHeader - 1 + n));
  // For n = 3 the data fills offsets 8 to 10, the checksum sits at 11 and the result is 12.
  return static_cast<int>(n + kRequestFraming);
}

// Reads up to raw[13 + m], so m + 14 bytes must have been received.
bool reply_checksum_ok(const uint8_t* raw, uint32_t m) {
  const unsigned s = sum(raw + 1, kReplyHeader - 1 + m);
  return static_cast<uint8_t>(s) == raw[kReplyHeader + m];
}

}  // namespace satlink

extern "C" int encode(satlink::LinkFrame* frame, uint8_t* out) {
  if (frame == nullptr || out == nullptr) return satlink::kEncodeFailed;
  const satlink::LinkPayload& p = frame->out;
  return satlink::encode_request(frame->sequence, p.reserved, p.data, p.length, out);
}

extern "C" int decode_header(const uint8_t* raw, satlink::LinkFrame* frame) {
  if (raw == nullptr || frame == nullptr) return satlink::kUnknownType;
  frame->type = raw[0];
  switch (raw[0]) {
    case satlink::kTypeData: {
      frame->sequence = raw[1];
      frame->rx_byte2 = raw[2];
      frame->rx_byte3 = raw[3];
      frame->rx_byte4 = raw[4];
      std::memcpy(frame->rx_bytes5_8, raw + 5, 4);
      uint32_t len = get_le32(raw + 9);
      // The cap keeps the copy in decode_payload within rx_payload.
      frame->rx_length = len > satlink::kMaxPayload ? static_cast<uint32_t>(satlink::kMaxPayload) : len;
      return satlink::kTypeData;
    }
    case satlink::kTypeAck:
      return satlink::kTypeAck;
    case satlink::kTypeDc1:
    case satlink::kTypeNak:
      // These types carry the same fields three bytes earlier than a data reply; sequence and
      // rx_length keep their old values.
      frame->rx_byte4 = raw[1];
      std::memcpy(frame->rx_bytes5_8, raw + 2, 4);
      return raw[0];
    case satlink::kTypeSyn:
      frame->sequence = raw[1];
      return satlink::kTypeSyn;
    default:
      return satlink::kUnknownType;
  }
}

extern "C" int decode_payload(const uint8_t* raw, satlink::LinkFrame* frame) {
  if (raw == nullptr || frame == nullptr) return satlink::kChecksumMismatch;
  const uint32_t m = frame->rx_length;
  // Copied before the test, so a mismatch still leaves the rejected bytes in rx_payload.
  std::memcpy(frame->rx_payload, raw + satlink::kReplyHeader, m);
  frame->rx_checksum = raw[satlink::kReplyHeader + m];
  unsigned s = sum(raw + 1, satlink::kReplyHeader - 1) + sum(frame->rx_payload, m);
  // An empty payload with a matching checksum returns 0, which is success.
  return static_cast<uint8_t>(s) == frame->rx_checksum ? static_cast<int>(m) : satlink::kChecksumMismatch;
}
