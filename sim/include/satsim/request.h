// SPDX-License-Identifier: LGPL-2.1-or-later
// One request frame as the simulated device received it: what the device
// model answers and what the line hands it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace satsim {

using Bytes = std::vector<uint8_t>;

struct Request {
  Bytes raw;  // every byte of the frame, header and checksum included
  uint8_t type = 0;
  uint8_t sequence = 0;
  Bytes payload;  // the request bytes
  bool checksum_ok = false;
  // Text fields of the request split at "|"; for EnviarDadosVenda the
  // compressed sale is inflated into `sale_xml` instead.
  std::vector<std::string> fields;
  std::string sale_xml;
  bool sale_inflated = false;   // false also when the zlib stream was broken
  int session() const;          // first field as a number (0 when none)
  std::string command() const;  // second field
};

// Splits a request frame into its Request fields (and inflates a sale).
Request parse_request(const Bytes& frame);

}  // namespace satsim
