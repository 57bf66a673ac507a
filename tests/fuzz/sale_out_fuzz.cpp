// SPDX-License-Identifier: LGPL-2.1-or-later
// A sale's way out, on any XML: EnviarDadosVenda touches it up, compresses
// it into the request and writes the frame to a peer that stands in for the
// device. Whatever the XML, the peer receives one well-formed frame whose
// request is the command's prefix, the compressed length and a zlib stream
// that expands to the sale as touched up (written here plainly from the
// rule: a delivery address with a number and no complement gets an empty
// one after the number, and the text ends with the document); or, for a
// sale too long for a frame, nothing at all.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "commusb/link.h"
#include "fuzz_support.h"
#include "satlink.h"
#include "utils/settings.h"

using namespace satlink;

namespace {

constexpr int kSession = 4242;
const std::string kPrefix = "004242|EnviarDadosVenda|12345678|";

std::string touched_up(std::string sale) {
  if (sale.find("<entrega>") == std::string::npos || sale.find("<nro>") == std::string::npos ||
      sale.find("<xCpl>") != std::string::npos) {
    return sale;
  }
  const std::size_t number_end = sale.find("</nro>");
  if (number_end == std::string::npos) return sale;
  sale.insert(number_end + 6, "\n<xCpl> </xCpl>");
  const std::size_t doc_end = sale.find("</CFe>");
  if (doc_end != std::string::npos) sale.resize(doc_end + 6);
  return sale;
}

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded once, without a settings file: the port is then the peer's,
  // given to the record before each run and kept open.
  DLLloadConfig();
  settings.file_found = 0;
  std::snprintf(settings.port, sizeof settings.port, "fuzz");
  settings.keep_open = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sale(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  // The device refuses the sale; the way in is another target's.
  fuzzsupport::LinePeer peer(fuzzsupport::reply_frame("004242|06001|1999|Rejeitado|||"));
  comm_config.fd = peer.library_fd();
  const std::string reply = EnviarDadosVenda(kSession, "12345678", sale.c_str());
  if (comm_config.fd < 0) peer.closed_by_library();
  comm_config.fd = -1;

  const std::string& frame = peer.request();
  FUZZ_CHECK(frame.size() >= 9);
  const auto* f = reinterpret_cast<const unsigned char*>(frame.data());
  const uint32_t n = le32(f + 4);
  FUZZ_CHECK(f[0] == 0x01 && f[2] == 0 && f[3] == 0 && frame.size() == n + 9u);
  unsigned sum = 0;
  for (std::size_t i = 1; i < n + 8u; ++i) sum += f[i];
  FUZZ_CHECK(f[n + 8] == static_cast<unsigned char>(sum));

  const std::string request = frame.substr(8, n);
  FUZZ_CHECK(request.compare(0, kPrefix.size(), kPrefix) == 0);
  FUZZ_CHECK(request.size() >= kPrefix.size() + 4);
  const uint32_t z = le32(reinterpret_cast<const unsigned char*>(request.data()) + kPrefix.size());
  FUZZ_CHECK(request.size() == kPrefix.size() + 4 + z);

  const std::string expected = touched_up(sale);
  std::string inflated(expected.size() + 1, '\0');
  uLongf out = inflated.size();
  FUZZ_CHECK(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &out,
                        reinterpret_cast<const Bytef*>(request.data() + kPrefix.size() + 4), z) == Z_OK);
  inflated.resize(out);
  FUZZ_CHECK(inflated == expected);
  FUZZ_CHECK(reply.compare(0, 13, "004242|06001|") == 0);
  return 0;
}
