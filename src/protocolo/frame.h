// SPDX-License-Identifier: LGPL-2.1-or-later
// Link frames: pure functions over bytes, no I/O.
//
// Request (host to device):  01 seq 00 00 len[4] request[len] sum
// Reply   (device to host):  01 seq b2 b3 b4 b5..b8 len[4] payload[len] sum
// Lengths are little-endian; the checksum is the low byte of the sum of every
// byte after the type byte and before the checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "satlink.h"  // SATLINK_API

namespace satlink {

inline constexpr std::size_t kMaxPayload = 0x200000;  // 2 MiB, both directions
inline constexpr std::size_t kRequestHeader = 8;
inline constexpr std::size_t kReplyHeader = 13;
inline constexpr std::size_t kRequestFraming = kRequestHeader + 1;  // + checksum

inline constexpr uint8_t kTypeData = 0x01;  // SOH
inline constexpr uint8_t kTypeAck = 0x06;   // ACK
inline constexpr uint8_t kTypeDc1 = 0x11;   // DC1
inline constexpr uint8_t kTypeNak = 0x15;   // NAK
inline constexpr uint8_t kTypeSyn = 0x16;   // SYN

inline constexpr int kChecksumMismatch = -2;
inline constexpr int kUnknownType = -1;
inline constexpr int kEncodeFailed = -1;

#pragma pack(push, 1)
struct LinkPayload {
  uint8_t reserved[2];
  uint32_t length;
  uint8_t data[kMaxPayload];
};

struct LinkFrame {
  uint8_t type;
  uint8_t sequence;
  LinkPayload out;
  uint8_t rx_byte2;
  uint8_t rx_byte3;
  uint8_t rx_byte4;
  uint8_t rx_bytes5_8[4];
  uint32_t rx_length;
  uint8_t rx_payload[kMaxPayload];
  uint8_t rx_checksum;
};
#pragma pack(pop)

// The encoder and the checksum test over caller's bytes, without the
// records: the exchange frames the request straight from the context and
// tests a reply where it was read, so no byte is copied more than once.
// Writes the request frame of `n` bytes at `data` into `out`; returns n + 9.
int encode_request(uint8_t sequence, const uint8_t reserved[2], const void* data, uint32_t n, uint8_t* out);
// True when the checksum of a raw reply frame with an `m`-byte payload
// (header at offset 0) matches.
bool reply_checksum_ok(const uint8_t* raw, uint32_t m);

}  // namespace satlink

extern "C" {
// Null pointers get the failure value of each routine.
// Writes the request frame of frame->out into out; returns its length, n + 9
// (-1 for a null pointer).
SATLINK_API int encode(satlink::LinkFrame* frame, uint8_t* out);
// Decodes a 13-byte reply header; returns the type (1, 6, 17, 21, 22) or -1.
SATLINK_API int decode_header(const uint8_t* raw, satlink::LinkFrame* frame);
// Copies the payload and checksum of a raw reply frame whose header was
// decoded; returns the payload length, or -2 when the checksum is wrong (or
// a pointer is null).
SATLINK_API int decode_payload(const uint8_t* raw, satlink::LinkFrame* frame);
}
