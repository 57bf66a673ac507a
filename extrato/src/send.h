// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace satlink::extrato {

struct Destination {
  enum class Kind { Path, Network, Cups } kind = Kind::Path;
  std::string name;  // path, host or queue
  std::string port;  // Network
};

// Reads a destination as satlink_extrato_send() documents it; throws Error.
Destination parse_destination(std::string_view text);
// Sends the bytes; throws Error (SATLINK_EXTRATO_E_DESTINATION) saying why not.
void send(const Destination& d, const unsigned char* data, std::size_t len);
// Whether the destination can take a job now (node writable, folder
// writable, host resolves, queue accepts jobs); throws Error saying why not.
void probe(const Destination& d);

}  // namespace satlink::extrato
