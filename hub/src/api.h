// SPDX-License-Identifier: LGPL-2.1-or-later
// The HTTP API the tills call, and the status page's routes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "journal.h"
#include "net.h"
#include "unit.h"

namespace hub {

// The largest sale the unit takes: 1500 KB of XML.
constexpr std::size_t kMaxSale = 1500 * 1024;
// A body holds at most one sale, percent-encoded (three bytes for each of
// its bytes at worst), and a few short fields.
constexpr std::size_t kMaxBody = 3 * kMaxSale + 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxHeaders = 64;

// Decodes an application/x-www-form-urlencoded body. The first of repeated
// fields counts. nullopt (with `error`) for a broken percent escape.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body, std::string& error);

// A till number as sent: 1 to 3 decimal digits, 0 to 999.
std::optional<int> parse_till(std::string_view text);

// Whether a request may come from the browser page it names in Origin: no
// Origin (not a browser), the hub's own page, or a configured origin.
bool origin_allowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins);

// Installs every route on `server`. `collect_metrics` refreshes the gauges
// read at scrape time (queue, journal, unit, central) before GET /metrics
// renders the registry.
void install_routes(HttpServer& server, Unit& unit, Journal& journal, std::function<void()> collect_metrics = {});

}  // namespace hub
