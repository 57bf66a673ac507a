// SPDX-License-Identifier: LGPL-2.1-or-later
// The measuring stick: a client of its own that speaks the device's link
// frames with the line's pauses and does nothing else. It shares no code with
// the library; what it costs is what any client of this line must spend.
//
// Request: 01 seq 00 00 len[4] request[len] sum
// Reply:   01 seq b2..b8 len[4] payload[len] sum
// Lengths little-endian; the sum is the low byte of every byte after the type
// byte and before the sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench::floor {

inline constexpr std::size_t kReplyHeader = 13;
inline constexpr std::size_t kMaxPayload = 2 * 1024 * 1024;
// The line's pacing: a pause before every chunk written and before every
// read, and chunks of at most 512 bytes.
inline constexpr long kPauseUs = 1000;
inline constexpr std::size_t kChunk = 512;

// Opens /dev/<port> and sets the line up as the device wants it (raw,
// 115200 8N1, RTS/CTS, reads that never wait). -1 on failure.
int open_line(const std::string& port);
void close_line(int fd);

// Appends the request frame of `request` with sequence number `seq` to out.
void append_request_frame(std::vector<uint8_t>& out, std::string_view request, uint8_t seq);

// Receive area sized once for the largest reply frame.
struct ReplyArea {
  std::vector<uint8_t> raw = std::vector<uint8_t>(kReplyHeader + kMaxPayload + 1);
  std::size_t payload = 0;  // payload length the header declared
  std::size_t got = 0;      // bytes of the frame received
};

// Writes a frame: output flushed, then a pause before each chunk.
bool write_frame(int fd, const uint8_t* frame, std::size_t n);

// Reads one reply frame the way the library reads it: wait up to timeout_s
// for the first byte, then pause and read until the header is whole; then
// the payload and its sum, which follow the header, each read after its
// pause. A read that finds nothing waits (up to timeout_s) for more instead
// of ending the frame. False when the frame did not arrive whole.
bool read_reply(int fd, int timeout_s, ReplyArea& area);

// Discards input until the line has been silent for a second: what is left
// of a frame that did not arrive whole. Not part of any measured exchange.
void drain(int fd);

// After the clock stopped: a data frame with a good sum whose payload
// starts with `session_prefix`.
bool reply_valid(const ReplyArea& area, std::string_view session_prefix);
std::string_view reply_text(const ReplyArea& area);

}  // namespace bench::floor
