// SPDX-License-Identifier: LGPL-2.1-or-later
// The central record in a build without the PostgreSQL client: --central
// is refused at start with the reason, everything else works as usual.
#include "central.h"

#include <cstdio>

namespace hub {

extern const char kCentralSql[];

namespace {
constexpr const char* kMissing =
    "este satlink-hub foi construído sem o cliente PostgreSQL (libpq): --central indisponível";
}

bool central_supported() { return false; }
const char* central_schema() { return kCentralSql; }
int central_schema_version() { return 0; }

std::optional<std::string> read_password_file(const std::string&, std::string& error) {
  error = kMissing;
  return std::nullopt;
}

bool check_central_url(const std::string&, std::string& error) {
  error = kMissing;
  return false;
}

void central_disabled(const std::string& why) {
  std::fprintf(stderr, "satlink-hub: central: envio desativado, o hub segue atendendo os caixas: %s\n", why.c_str());
}

void central_wake() {}

int central_command(int, char**) {
  std::fprintf(stderr, "satlink-hub: %s\n", kMissing);
  return 1;
}

struct Central::Impl {};

Central::Central(Options, Poller&) {}
Central::~Central() = default;
bool Central::start(std::string& error) {
  error = kMissing;
  return false;
}
void Central::stop() {}
void Central::update_metrics() {}

}  // namespace hub
