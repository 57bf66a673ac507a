// SPDX-License-Identifier: LGPL-2.1-or-later
// Link frames as bytes: the encoder and the two decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocolo/frame.h"

using namespace satlink;

namespace {

// The records are large (two 2 MiB areas): keep them off the stack.
std::unique_ptr<LinkFrame> cleared_frame() {
  auto f = std::make_unique<LinkFrame>();
  // Zero everywhere lets a test tell a field the decoder left alone from one it filled in.
  std::memset(f.get(), 0, sizeof *f);
  return f;
}

// Gives exactly the bytes encode reports as the frame. The text is copied into the record with no
// size check, so it must fit out.data.
std::vector<uint8_t> encode_request(const std::string& text, uint8_t seq) {
  auto f = cleared_frame();
  f->type = kTypeData;
  f->sequence = seq;
  f->out.length = static_cast<uint32_t>(text.size());
  std::memcpy(f->out.data, text.data(), text.size());
  // Sixteen spare bytes of 0xEE follow the largest frame expected, so a write past the end changes
  // a known value instead of leaving the vector.
  std::vector<uint8_t> out(text.size() + kRequestFraming + 16, 0xEE);
  const int n = encode(f.get(), out.data());
  EXPECT_EQ(out[static_cast<std::size_t>(n)], 0xEE) << "encode wrote past the frame";
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Byte 0 is the type, byte 1 the sequence number, bytes 4 to 7 the length (0x13, 19 characters),
// then the text and one checksum byte. The checksum leaves the type out: 19 plus the text's 1620
// is 1639, whose low 8 bits are 0x67.
TEST(Encode, ConsultarSatFrameIsTheKnown28Bytes) {
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x31, 0x32,
                                         0x33, 0x34, 0x35, 0x36, 0x7C, 0x43, 0x6F, 0x6E, 0x73, 0x75,
                                         0x6C, 0x74, 0x61, 0x72, 0x53, 0x41, 0x54, 0x67};
  EXPECT_EQ(encode_request("123456|ConsultarSAT", 0), expected);
}

TEST(Encode, EmptyRequestAndLittleEndianLength) {
  // Nothing but the header: the checksum is the sequence number itself.
  EXPECT_EQ(encode_request("", 0xA5), (std::vector<uint8_t>{0x01, 0xA5, 0, 0, 0, 0, 0, 0, 0xA5}));

  // The three low bytes of this length all differ, so a swapped byte order cannot pass.
  const std::string big(0x012345, 'a');
  const auto frame = encode_request(big, 7);
  ASSERT_EQ(frame.size(), big.size() + 9);
  EXPECT_EQ(frame[4], 0x45);
  EXPECT_EQ(frame[5], 0x23);
  EXPECT_EQ(frame[6], 0x01);
  EXPECT_EQ(frame[7], 0x00);
  // The sum is kept wide and cut to 8 bits only in the comparison.
  unsigned sum = 7 + 0x45 + 0x23 + 0x01 + static_cast<unsigned>(big.size()) * 'a';
  EXPECT_EQ(frame.back(), static_cast<uint8_t>(sum));
}

// A reply frame as a device sends it.
std::vector<uint8_t> reply(const std::string& payload, uint8_t type = kTypeData, bool good_sum = true) {
  // Bytes 1 to 8 all differ, so a test can tell which raw byte ended up in which field. The length
  // follows at bytes 9 to 12, low byte first, and the payload starts at byte 13.
  std::vector<uint8_t> f = {type, 0x09, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
  // One more than the right sum differs in the low 8 bits whatever the payload, so the bad frame
  // can never match by chance.
  f.push_back(static_cast<uint8_t>(sum + (good_sum ? 0 : 1)));
  return f;
}

// A known type comes back as its own number and an unknown one as -1, but the type byte is stored
// in both cases.
TEST(DecodeHeader, StoresWhatEachTypeCarries) {
  struct Case {
    uint8_t type;
    int result;
  } cases[] = {{0x01, 1}, {0x06, 6}, {0x11, 17}, {0x15, 21}, {0x16, 22}, {0x42, -1}, {0x00, -1}};
  for (const auto& c : cases) {
    auto f = cleared_frame();
    // Each type gets the same full frame, with 14 in its length bytes, so a type that should
    // ignore them is really put to the test.
    auto raw = reply("000001|08000|x", c.type);
    EXPECT_EQ(decode_header(raw.data(), f.get()), c.result) << "type " << int(c.type);
    EXPECT_EQ(f->type, c.type);
    // Only a data frame has a length; the others never make the link read a payload.
    EXPECT_EQ(uint32_t{f->rx_length}, c.type == 0x01 ? 14u : 0u) << "type " << int(c.type);
    switch (c.type) {
      case 0x01:
        EXPECT_EQ(f->sequence, 0x09);
        EXPECT_EQ(f->rx_byte2, 0x02);
        EXPECT_EQ(f->rx_byte4, 0x04);
        EXPECT_EQ(f->rx_bytes5_8[3], 0x08);
        break;
      case 0x11:
      case 0x15:
        // These two types have no sequence number: the fields are filled from raw byte 1 onwards,
        // where a data frame would take them from byte 4.
        EXPECT_EQ(f->rx_byte4, 0x09);
        EXPECT_EQ(f->rx_bytes5_8[0], 0x02);
        EXPECT_EQ(f->rx_bytes5_8[3], 0x05);
        break;
      case 0x16:
        EXPECT_EQ(f->sequence, 0x09);
        break;
      default:
        EXPECT_EQ(f->sequence, 0);
    }
  }
}

TEST(DecodeHeader, LengthAboveTwoMebibytesIsCapped) {
  auto f = cleared_frame();
  // The array ends with the length bytes, so decoding the header has to manage without a payload
  // or checksum behind it.
  uint8_t raw[13] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x30, 0x00};  // 0x300001
  EXPECT_EQ(decode_header(raw, f.get()), 1);
  EXPECT_EQ(uint32_t{f->rx_length}, kMaxPayload);
  raw[11] = 0x20;
  raw[9] = 0x00;  // exactly 0x200000 stays
  EXPECT_EQ(decode_header(raw, f.get()), 1);
  EXPECT_EQ(uint32_t{f->rx_length}, kMaxPayload);
}

TEST(DecodePayload, ChecksumCoversHeaderBytesOneToTwelveAndThePayload) {
  for (const std::string& payload : {std::string("123|08000|SAT em operação"), std::string()}) {
    for (bool good : {true, false}) {
      auto f = cleared_frame();
      auto raw = reply(payload, kTypeData, good);
      // The header goes first because it puts the payload's length into the record that
      // decode_payload is then given.
      ASSERT_EQ(decode_header(raw.data(), f.get()), 1);
      // The result counts bytes, not characters, and a good empty payload gives 0.
      EXPECT_EQ(decode_payload(raw.data(), f.get()), good ? static_cast<int>(payload.size()) : kChecksumMismatch)
          << "payload '" << payload << "' good=" << good;
      // Payload and received checksum are stored even when the sum is wrong, so the return value
      // alone tells whether they can be used.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(f->rx_payload), payload.size()), payload);
      EXPECT_EQ(f->rx_checksum, raw.back());
    }
  }
}

}  // namespace

namespace {

TEST(FrameRoutines, NullPointersGetTheFailureValue) {
  auto f = cleared_frame();
  uint8_t area[64] = {};
  // A well-formed frame, so the null pointer is the only reason for a call to fail.
  const auto raw = reply("000001|08000|x");
  struct Case {
    const char* call;
    int result;
    int expected;
  } cases[] = {
      {"encode(null frame)", encode(nullptr, area), -1},
      {"encode(null area)", encode(f.get(), nullptr), -1},
      {"decode_header(null raw)", decode_header(nullptr, f.get()), kUnknownType},
      {"decode_header(null frame)", decode_header(raw.data(), nullptr), kUnknownType},
      {"decode_payload(null raw)", decode_payload(nullptr, f.get()), kChecksumMismatch},
      {"decode_payload(null frame)", decode_payload(raw.data(), nullptr), kChecksumMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
  EXPECT_EQ(f->type, 0) << "the record is left alone";
}

}  // namespace
