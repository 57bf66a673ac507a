// SPDX-License-Identifier: LGPL-2.1-or-later
// The command context record as an application lays it out from the
// published description, handed to the exported sendto_serial: the library
// reads and writes inside it and nowhere else.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/rig.h"

namespace {

// Written from the published layout alone, not from the library's header.
struct PublishedContext {
  char request[1024 * 1024];
  char response[2 * 1024 * 1024];
  uint8_t out_frame[1024 * 1024];
  char command[64];
  int32_t session;
  int32_t timeout;
  int32_t error_code;
  char error_text[256];
};

constexpr std::size_t kGuard = 4096;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kFill = 0x5C;

struct Guarded {
  uint8_t before[kGuard];
  PublishedContext ctx;
  uint8_t after[kGuard];
};

}  // namespace

extern "C" int sendto_serial(PublishedContext* ctx, std::size_t length);

namespace {

using satsim::Bytes;
using satsim::Step;
using testsupport::Rig;

bool all_bytes(const uint8_t* p, std::size_t n, uint8_t v) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// A record filled with a pattern everywhere, the request and the fields
// the link reads set as a command would set them.
std::unique_ptr<Guarded> prepared(const std::string& request, int session, int timeout) {
  auto g = std::make_unique<Guarded>();
  std::memset(g->before, kGuardByte, kGuard);
  std::memset(g->after, kGuardByte, kGuard);
  std::memset(&g->ctx, kFill, sizeof g->ctx);
  std::memcpy(g->ctx.request, request.data(), request.size());
  std::snprintf(g->ctx.command, sizeof g->ctx.command, "%s", "ConsultarSAT");
  g->ctx.session = session;
  g->ctx.timeout = timeout;
  g->ctx.error_code = 0;
  std::memset(g->ctx.error_text, 0, sizeof g->ctx.error_text);
  return g;
}

TEST(PublishedContext, TheLinkStaysInsideTheRecord) {
  struct Case {
    const char* name;
    satsim::Script script;
    int result;
    const char* response;    // when the exchange succeeds
    const char* error_text;  // when it fails
  } cases[] = {
      {"a reply", {Step::text("000042|08000|SAT em operação||")}, 0, "000042|08000|SAT em operação||", ""},
      {"no reply", {Step::pause(0)}, 0x8000, nullptr, "Timeout durante a comunicação com o SAT."},
      {"no session number", {Step::text("sem número")}, 3, nullptr, "Timeout durante a comunicação com o SAT."},
  };
  Rig rig;
  const std::string request = "000042|ConsultarSAT";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = prepared(request, 42, 1);
    rig.sim().script(c.script);
    EXPECT_EQ(sendto_serial(&g->ctx, request.size()), c.result);
    EXPECT_TRUE(all_bytes(g->before, kGuard, kGuardByte)) << "written before the record";
    EXPECT_TRUE(all_bytes(g->after, kGuard, kGuardByte)) << "written past the record";
    EXPECT_EQ(g->ctx.error_code, c.result);
    EXPECT_STREQ(g->ctx.error_text, c.error_text);
    if (c.response != nullptr) {
      EXPECT_STREQ(g->ctx.response, c.response);
    } else {
      EXPECT_TRUE(all_bytes(reinterpret_cast<uint8_t*>(g->ctx.response), 64, kFill))
          << "a failed exchange leaves the response alone";
    }
    // The request frame fills the start of out_frame and nothing more.
    const std::size_t frame = request.size() + 9;
    EXPECT_EQ(g->ctx.out_frame[0], 0x01);
    EXPECT_TRUE(all_bytes(g->ctx.out_frame + frame, sizeof g->ctx.out_frame - frame, kFill));
    EXPECT_STREQ(g->ctx.command, "ConsultarSAT") << "the fields the link reads are left as they were";
    EXPECT_EQ(g->ctx.session, 42);
  }
}

// An application that reuses its record: a short reply after a long one is
// followed by zeros to the end of the response, as after a clear.
TEST(PublishedContext, AShortReplyAfterALongOneLeavesNoTail) {
  Rig rig;
  const std::string request = "000042|ConsultarSAT";
  auto g = prepared(request, 42, 3);
  const std::string long_reply = "000042|08000|" + std::string(300 * 1024, 'L');
  const std::string short_reply = "000042|08000|ok";
  for (const std::string* reply : {&long_reply, &short_reply}) {
    rig.sim().script({Step::text(*reply)});
    ASSERT_EQ(sendto_serial(&g->ctx, request.size()), 0);
    EXPECT_EQ(std::string(g->ctx.response), *reply);
  }
  const std::size_t n = short_reply.size();
  EXPECT_TRUE(all_bytes(reinterpret_cast<uint8_t*>(g->ctx.response) + n, sizeof g->ctx.response - n, 0))
      << "the long reply shows behind the short one";
}

}  // namespace
