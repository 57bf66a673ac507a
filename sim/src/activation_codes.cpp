// SPDX-License-Identifier: LGPL-2.1-or-later
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "satsim/device.h"

namespace satsim {

namespace {

// Slow enough that a stolen state file does not give the codes away cheaply,
// quick enough for a unit that checks a code once per restart.
constexpr int kIterations = 20000;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// Writes two lowercase digits per byte, high half first, so 0x0A becomes "0a". Lowercase matters
// because code_matches compares hash texts character by character.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

// Returns the hash as 64 hex characters, or an empty string when OpenSSL reports a failure. Both
// callers must test for empty before using the result.
std::string derive(const std::string& code, const unsigned char* salt, std::size_t salt_n, int iterations) {
  unsigned char hash[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt, static_cast<int>(salt_n), iterations,
                        EVP_sha256(), kHashBytes, hash) != 1)
    return {};
  return hex(hash, kHashBytes);
}

bool unhex(const std::string& text, std::string& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

// Each call draws a new salt, so the same code gives a different verifier every time and only
// code_matches can compare them. The iteration count is stored in the text, so changing
// kIterations leaves existing verifiers usable.
std::string code_verifier(const std::string& code) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) return {};
  const std::string hash = derive(code, salt, kSaltBytes, kIterations);
  if (hash.empty()) return {};
  return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + hex(salt, kSaltBytes) + "$" + hash;
}

bool code_matches(const std::string& verifier, const std::string& code) {
  const std::string tag = "pbkdf2-sha256$";
  if (verifier.rfind(tag, 0) != 0) return false;
  const auto a = verifier.find('$', tag.size());
  // Passes npos on when the first separator is absent. Adding 1 to npos would wrap to 0 and
  // restart the search at the front.
  const auto b = a == std::string::npos ? a : verifier.find('$', a + 1);
  if (b == std::string::npos) return false;
  int iterations = 0;
  // The upper bound keeps a damaged count from tying up the unit in the derivation.
  if (std::sscanf(verifier.c_str() + tag.size(), "%d", &iterations) != 1 || iterations < 1 || iterations > 10000000)
    return false;
  std::string salt;
  if (!unhex(verifier.substr(a + 1, b - a - 1), salt)) return false;
  const std::string want = verifier.substr(b + 1);
  const std::string got = derive(code, reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), iterations);
  // Compared whole, whatever differs first.
  if (got.empty() || got.size() != want.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned>(got[i] ^ want[i]);
  return diff == 0;
}

}  // namespace satsim
