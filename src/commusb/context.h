// The command context: one command at a time travels through it from the
// exported function to the device link and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocolo/frame.h"

namespace satlink {

inline constexpr std::size_t kRequestSize = 1024 * 1024;
inline constexpr std::size_t kResponseSize = 2 * 1024 * 1024;
// The raw reply frame is read into the response area before its text is
// moved to the start, so the area also holds the largest frame (header,
// 2 MiB payload, checksum) and a zero behind a 2 MiB reply text.
inline constexpr std::size_t kResponseArea = kReplyHeader + kMaxPayload + 1 + 2;
inline constexpr std::size_t kOutFrameSize = 1024 * 1024;
inline constexpr std::size_t kCommandSize = 64;
inline constexpr std::size_t kErrorTextSize = 256;
// Longest request the link accepts: its frame must fit out_frame.
inline constexpr std::size_t kMaxRequest = kOutFrameSize - kRequestFraming;

struct CommandContext {
  char request[kRequestSize];
  char response[kResponseArea];
  uint8_t out_frame[kOutFrameSize];
  char command[kCommandSize];
  int32_t session;
  int32_t timeout;
  int32_t error_code;
  char error_text[kErrorTextSize];
  // Bytes of the reply payload received, which may hold zeros: a reader of
  // binary reply data never reads beyond them.
  uint32_t response_length;
};

extern CommandContext buffer;

}  // namespace satlink
