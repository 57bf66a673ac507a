// SPDX-License-Identifier: LGPL-2.1-or-later
#include "net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace hub {

// Textual addresses become 16-byte arrays, with IPv4 stored in IPv4-mapped form, and the rest of
// the code works on those bytes. parse_network adds a prefix counted over all 128 bits, contains
// compares an address with it, and allowed and is_loopback_host apply that test to lists of
// networks. parse_listen checks a host and port through the same address parser. The functions
// keep no shared state, and bad text comes back as an empty result or false, with a message where
// the caller passes one.
std::optional<std::array<uint8_t, 16>> parse_address(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<Network> parse_network(std::string_view text, std::string& error) {
  auto slash = text.find('/');
  // Without a slash the position is npos, and substr then yields the whole text.
  std::string_view host = text.substr(0, slash);
  auto address = parse_address(host);
  if (!address) {
    error = "endereço inválido em '" + std::string(text) + "'";
    return std::nullopt;
  }
  // A colon marks IPv6 notation, so an IPv4-mapped address written with colons takes a prefix out
  // of 128, not 32.
  bool v4 = host.find(':') == std::string_view::npos;
  int max = v4 ? 32 : 128;
  int prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // from_chars accepts a minus sign and stops at the first character it cannot use, hence the
    // range check and the end check: "24x" is refused.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > max) {
      error = "prefixo inválido em '" + std::string(text) + "'";
      return std::nullopt;
    }
  }
  // The IPv4 part starts at bit 96 of the mapped form, so /24 is stored as 120.
  Network net{*address, v4 ? prefix + 96 : prefix};
  for (int bit = net.prefix; bit < 128; ++bit) {
    if (net.address[bit / 8] & (0x80 >> (bit % 8))) {
      error = "'" + std::string(text) + "' tem bits de máquina além do prefixo";
      return std::nullopt;
    }
  }
  return net;
}

bool contains(const Network& net, const std::array<uint8_t, 16>& address) {
  int full = net.prefix / 8;
  if (std::memcmp(net.address.data(), address.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = net.prefix % 8;
  // Also keeps a prefix of 128 from reading index 16, one past the array.
  if (rest == 0) return true;
  // For an IPv4 /20, stored as 116, 14 bytes match whole and 4 bits remain, giving the mask 0xf0.
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (net.address[full] & mask) == (address[full] & mask);
}

bool allowed(const std::vector<Network>& list, std::string_view client) {
  auto address = parse_address(client);
  // A client whose address cannot be read is refused, and an empty list admits nobody.
  if (!address) return false;
  for (const Network& net : list)
    if (contains(net, *address)) return true;
  return false;
}

std::vector<Network> loopback_networks() {
  std::string ignored;
  return {*parse_network("127.0.0.0/8", ignored), *parse_network("::1/128", ignored)};
}

std::optional<ListenAddress> parse_listen(std::string_view text, std::string& error) {
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "endereço de escuta inválido: '" + std::string(text) + "' (use [ENDEREÇO]:PORTA)";
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // More than one colon means IPv6 without brackets, where the port could not be told from the
    // address.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      error = "endereço de escuta inválido: '" + std::string(text) + "' (use ENDEREÇO:PORTA)";
      return std::nullopt;
    }
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    error = "porta de escuta inválida em '" + std::string(text) + "'";
    return std::nullopt;
  }
  // Also refuses an empty host, as in ":5000".
  if (!parse_address(out.host)) {
    error = "endereço de escuta inválido: '" + out.host + "' (um endereço IP, não um nome)";
    return std::nullopt;
  }
  return out;
}

bool is_loopback_host(const std::string& host) {
  auto address = parse_address(host);
  if (!address) return false;
  for (const Network& net : loopback_networks())
    if (contains(net, *address)) return true;
  return false;
}

std::array<uint8_t, 16> connection_key(std::string_view address) {
  auto a = parse_address(address).value_or(std::array<uint8_t, 16>{});
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Anything outside the mapped IPv4 range loses its last 8 bytes, so fd00::1 and fd00::2 share a
  // key while IPv4 addresses keep all of theirs.
  if (!std::equal(kMapped, kMapped + 12, a.begin())) std::fill(a.begin() + 8, a.end(), 0);
  return a;
}

}  // namespace hub
