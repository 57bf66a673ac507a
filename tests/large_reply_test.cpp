// SPDX-License-Identifier: LGPL-2.1-or-later
// ctest: timing, whole file
// The largest reply frames: whole, terminated within the response area, and
// complete however their bytes are spread in time. Each moves megabytes
// through a pseudo-terminal, so these tests run alone (see
// tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commusb/link.h"
#include "satlink.h"
#include "support/hostile_peer.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Bytes;
using satsim::Step;
using testsupport::HostilePeer;
using testsupport::Rig;
using testsupport::RigOptions;

namespace {

TEST(LargeReply, ArrivesWholeAndTerminatedWithinTheResponse) {
  Rig rig;
  std::string payload = "7|08000|";
  payload.resize(kMaxPayload, 'z');
  payload.back() = 'L';  // the one byte the response has no room for
  // The largest payload a frame may declare; one that declares more is no
  // frame at all (resync_test).
  const Bytes frame = satsim::reply_frame(payload);
  rig.sim().script({Step::raw(frame)});
  const char* reply = ConsultarSAT(7);
  ASSERT_NE(reply, nullptr);
  // The response is 2 MiB: its last byte is the zero that ends the text.
  EXPECT_EQ(std::strlen(reply), kResponseSize - 1);
  EXPECT_EQ(link::reply_length(), kResponseSize - 1);
  EXPECT_EQ(std::string(reply, 8), "7|08000|");
  EXPECT_EQ(std::string(reply + kResponseSize - 4, 3), "zzz");
}

// A device under load pauses inside a long reply: the frame still completes.
TEST(LargeReply, CompletesThroughPausesOnTheWay) {
  HostilePeer peer;
  ASSERT_TRUE(peer.ok());
  RigOptions o;
  o.port = peer.port_name();
  Rig rig(o);
  std::string payload = "000007|08000|";
  payload.resize(kMaxPayload / 2, 'q');
  const Bytes frame = satsim::reply_frame(payload);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 5; at < frame.size(); at += 128 * 1024) cuts.push_back(at);
  peer.then([frame, cuts](const satsim::Request&, HostilePeer& p) { p.send_in_pieces(frame, cuts, 20); });
  peer.then([](const satsim::Request&, HostilePeer& p) { p.send(satsim::reply_frame("000008|08000|ok")); });
  const char* reply = ConsultarSAT(7);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::strlen(reply), payload.size());
  EXPECT_TRUE(reply == payload) << "the reply differs from what was sent";
  EXPECT_STREQ(ConsultarSAT(8), "000008|08000|ok");
}

}  // namespace
