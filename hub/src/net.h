// SPDX-License-Identifier: LGPL-2.1-or-later
// Client networks of the allow-list and the listen address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

// An IPv4 or IPv6 network. IPv4 addresses are kept as IPv4-mapped IPv6
// addresses, so one comparison serves both families.
struct Network {
  std::array<uint8_t, 16> address{};
  int prefix = 0;  // bits of `address` that must match, 0 to 128
};

// "192.168.1.0/24", "10.0.0.7" (a single host), "fd00::/8". Host bits set
// beyond the prefix are refused, as they usually mean a typing mistake.
std::optional<Network> parse_network(std::string_view text, std::string& error);

// The address of a client as the HTTP server reports it ("127.0.0.1",
// "::1", "::ffff:10.0.0.2"). Empty when it does not parse.
std::optional<std::array<uint8_t, 16>> parse_address(std::string_view text);

bool contains(const Network& net, const std::array<uint8_t, 16>& address);

// What a client's connections are counted under: its IPv4 address, or its
// IPv6 /64 (a host holds a whole /64 and picks addresses in it at will).
// All zeros when the address does not parse.
std::array<uint8_t, 16> connection_key(std::string_view address);
bool allowed(const std::vector<Network>& list, std::string_view client);

// The networks a hub without an allow-list serves: the loopback ones.
std::vector<Network> loopback_networks();

struct ListenAddress {
  std::string host;  // as given to bind(), without brackets
  int port = 0;
};
// "127.0.0.1:5000", "[::1]:5000", "0.0.0.0:8080"; port 0 takes any free one.
std::optional<ListenAddress> parse_listen(std::string_view text, std::string& error);
bool is_loopback_host(const std::string& host);

}  // namespace hub
