// The largest reply frame. Reading paces itself with 1 ms pauses and ends
// at the first pause in which nothing new arrived, so 2 MiB through a
// pseudo-terminal needs the simulator's thread to keep up: these tests run
// alone (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commusb/link.h"
#include "satlink.h"
#include "support/rig.h"

using namespace satlink;
using satsim::Bytes;
using satsim::Step;
using testsupport::Rig;

namespace {

TEST(LargeReply, ArrivesWholeAndTerminatedWithinTheResponse) {
  Rig rig;
  std::string payload = "7|08000|";
  payload.resize(kMaxPayload, 'z');
  payload.back() = 'L';  // the one byte the response has no room for
  Bytes frame = satsim::reply_frame(payload);
  // Declare more than the largest payload: it is read as the largest.
  frame[11] = 0x30;
  frame.back() = static_cast<uint8_t>(frame.back() + 0x10);
  rig.sim().script({Step::raw(frame)});
  const char* reply = ConsultarSAT(7);
  ASSERT_NE(reply, nullptr);
  // The response is 2 MiB: its last byte is the zero that ends the text.
  EXPECT_EQ(std::strlen(reply), kResponseSize - 1);
  EXPECT_EQ(link::reply_length(), kResponseSize - 1);
  EXPECT_EQ(std::string(reply, 8), "7|08000|");
  EXPECT_EQ(std::string(reply + kResponseSize - 4, 3), "zzz");
}

}  // namespace
