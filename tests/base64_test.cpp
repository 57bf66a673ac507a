// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/base64.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;

struct Decoded {
  int result;
  Bytes bytes;        // the bytes reported as written
  bool terminated;    // a zero follows them
  bool guard_intact;  // nothing written past 3 * ceil(n / 4) + 1 bytes
};

// The text goes in a heap block of exactly its length plus the terminator,
// so that under AddressSanitizer any read past the terminator faults. The
// output area is exactly the documented size, followed by guard bytes.
Decoded decode(const std::string& text, std::optional<std::size_t> count = std::nullopt) {
  auto input = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(input.get(), text.c_str(), text.size() + 1);

  std::size_t room = satlink::base64::max_output(text.size());
  std::vector<unsigned char> out(room + kGuard, kGuardByte);
  int n = decode_base64(out.data(), input.get(), count.value_or(text.size()));

  Decoded d{n, {}, false, true};
  if (n >= 0 && static_cast<std::size_t>(n) < room) {
    d.bytes.assign(out.begin(), out.begin() + n);
    d.terminated = out[n] == 0;
  }
  for (std::size_t i = room; i < out.size(); ++i) d.guard_intact = d.guard_intact && out[i] == kGuardByte;
  return d;
}

struct Case {
  const char* name;
  std::string text;
  std::optional<std::size_t> count;  // the text's length when not given
  Bytes expected;
};

const Case kCases[] = {
    {"empty text", "", {}, {}},
    {"one full group", "QUJD", {}, {0x41, 0x42, 0x43}},
    {"several full groups", "SGVsbG8sIHdvcmxk", {}, Bytes{'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}},
    {"two pad characters", "QQ==", {}, {0x41}},
    {"one pad character", "QUI=", {}, {0x41, 0x42}},
    {"text ends after two characters", "QU", {}, {0x41}},
    {"text ends after three characters", "QUJ", {}, {0x41, 0x42}},
    {"lone final character", "QUJDQ", {}, {0x41, 0x42, 0x43, 0x40}},
    {"CR LF between groups", "QUJD\r\nQUJD", {}, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"CR LF between groups and at the end", "QUJD\r\nQUJD\r\n", {}, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"run of line breaks between groups", "QUJD\n\r\n\nQUJD", {}, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"CR LF at the start", "\r\nQUJD", {}, {0x00}},
    {"line break inside a group", "QU\r\nJD", {}, {0x41}},
    {"pad ends decoding before the separator", "QUJDQQ==|2017", {}, {0x41, 0x42, 0x43, 0x41}},
    {"separator opens a group", "QUJD|ABC", {}, {0x41, 0x42, 0x43, 0x00, 0x00, 0x42}},
    {"separator third in a group", "QUJDQQ|x", {}, {0x41, 0x42, 0x43, 0x41}},
    {"pad group ends decoding for good", "QQ==QUJD", {}, {0x41}},
    {"count smaller than the text", "QUJDQUJD", 4, {0x41, 0x42, 0x43}},
    {"line breaks not counted", "QUJD\r\nQUJD\r\nQUJD", 8, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"count of 0 leaves the end to the text", "QUJDQUJD", 0, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"count not a multiple of four", "QUJDQUJDQUJD", 6, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x41, 0x42, 0x43}},
    {"count beyond the text", "QUJDQ", 4096, {0x41, 0x42, 0x43, 0x40}},
    {"high-bit byte second in a group", "QUJDQ\xc3JD", {}, {0x41, 0x42, 0x43, 0x40}},
    {"high-bit byte fourth in a group", "QUJ\xe9", {}, {0x41, 0x42}},
    {"high-bit byte first in a group counts as 0", "\xc3UJD", {}, {0x01, 0x42, 0x43}},
    {"URL-safe characters are not base64", "QU-_", {}, {0x41}},
};

TEST(DecodeBase64, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.text, c.count);
    EXPECT_EQ(d.result, static_cast<int>(c.expected.size()));
    EXPECT_EQ(d.bytes, c.expected);
    EXPECT_TRUE(d.terminated);
    EXPECT_TRUE(d.guard_intact);
  }
}

// A plain RFC 4648 encoder, with the line breaks of a device reply.
std::string encode(const Bytes& in, std::size_t line = 76) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    if (line && (i / 3 + 1) % (line / 4) == 0) out += "\r\n";
  }
  return out;
}

TEST(DecodeBase64, RoundTripsEveryByteValueAtEveryPadding) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    Bytes in(all.begin(), all.end() - cut);
    for (std::size_t line : {std::size_t{0}, std::size_t{76}}) {
      SCOPED_TRACE("bytes " + std::to_string(in.size()) + ", line " + std::to_string(line));
      Decoded d = decode(encode(in, line));
      EXPECT_EQ(d.bytes, in);
      EXPECT_TRUE(d.terminated);
      EXPECT_TRUE(d.guard_intact);
    }
  }
}

// The output bound is tight for whole groups and a cut final group; decode
// texts of every length up to a few groups and check the guard each time.
TEST(DecodeBase64, NeverWritesPastTheDocumentedBound) {
  const std::string full = "QUJDREVGR0hJSktMTU5PUFFS";
  for (std::size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    Decoded d = decode(full.substr(0, len));
    EXPECT_TRUE(d.guard_intact);
    EXPECT_TRUE(d.terminated);
    EXPECT_LE(static_cast<std::size_t>(d.result) + 1, satlink::base64::max_output(len));
  }
}

TEST(DecodeBase64, NullPointersAreAFailureNotACrash) {
  unsigned char out[8];
  struct NullCase {
    const char* name;
    unsigned char* out;
    const char* text;
  } cases[] = {{"NoOutput", nullptr, "QUJD"}, {"NoText", out, nullptr}, {"Neither", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(decode_base64(c.out, c.text, 4), -1);
    // An output area that was given is left an empty text.
    EXPECT_EQ(out[0], c.out ? 0 : 'x');
  }
}

TEST(Base64Alphabet, ExactlyTheStandardSixtyFour) {
  for (int c = 0; c < 256; ++c) {
    const char* at = c == 0 ? nullptr : std::strchr(kAlphabet, c);
    SCOPED_TRACE("character " + std::to_string(c));
    EXPECT_EQ(isbase64(c), at ? 1 : 0);
    EXPECT_EQ(value(c), at ? at - kAlphabet : 0);
  }
}

TEST(Base64Alphabet, OnlyTheLowEightBitsCount) {
  EXPECT_EQ(isbase64(0x100 + 'A'), 1);
  EXPECT_EQ(value(0x100 + '/'), 63);
  EXPECT_EQ(isbase64(0x100), 0);  // low byte zero: a terminator
  // A high-bit char arrives as a negative int where char is signed.
  EXPECT_EQ(isbase64(static_cast<char>(0xc3)), 0);
  EXPECT_EQ(value(static_cast<char>(0xc3)), 0);
  EXPECT_EQ(value(-256 + 'z'), 51);
}

}  // namespace
