// SPDX-License-Identifier: LGPL-2.1-or-later
// The command context: one command at a time travels through it from the
// exported function to the device link and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocolo/frame.h"
#include "utils/used_area.h"

namespace satlink {

inline constexpr std::size_t kRequestSize = 1024 * 1024;
inline constexpr std::size_t kResponseSize = 2 * 1024 * 1024;
inline constexpr std::size_t kOutFrameSize = 1024 * 1024;
inline constexpr std::size_t kCommandSize = 64;
inline constexpr std::size_t kErrorTextSize = 256;
// Longest request the link accepts: its frame must fit out_frame.
inline constexpr std::size_t kMaxRequest = kOutFrameSize - kRequestFraming;

// Applications that call sendto_serial lay this record out themselves, as
// published: nothing may be added to it, nor any area resized. What the link
// needs beyond it (the raw frame being read, the length of the reply) it
// keeps in storage of its own.
struct CommandContext {
  char request[kRequestSize];
  char response[kResponseSize];
  uint8_t out_frame[kOutFrameSize];
  char command[kCommandSize];
  int32_t session;
  int32_t timeout;
  int32_t error_code;
  char error_text[kErrorTextSize];
};
static_assert(offsetof(CommandContext, response) == kRequestSize);
static_assert(offsetof(CommandContext, out_frame) == kRequestSize + kResponseSize);
static_assert(offsetof(CommandContext, command) == kRequestSize + kResponseSize + kOutFrameSize);
static_assert(offsetof(CommandContext, session) == offsetof(CommandContext, command) + kCommandSize);
static_assert(offsetof(CommandContext, timeout) == offsetof(CommandContext, session) + 4);
static_assert(offsetof(CommandContext, error_code) == offsetof(CommandContext, timeout) + 4);
static_assert(offsetof(CommandContext, error_text) == offsetof(CommandContext, error_code) + 4);
static_assert(sizeof(CommandContext) == offsetof(CommandContext, error_text) + kErrorTextSize);

extern CommandContext command_context;

// How far the library's own context has been written since its last clear.
// Whoever writes one of its large areas marks what it wrote, so that the
// next command clears exactly that: the context then reads as cleared whole,
// nothing of the previous command survives, and untouched pages stay so.
struct ContextUse {
  UsedArea request{command_context.request, kRequestSize};
  UsedArea response{command_context.response, kResponseSize};
  UsedArea out_frame{command_context.out_frame, kOutFrameSize};
};
extern ContextUse context_use;

// Clears the library's context as a command begins: the used part of each
// large area and the small fields after them.
void clear_context();

}  // namespace satlink
