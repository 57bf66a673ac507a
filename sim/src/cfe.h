// SPDX-License-Identifier: LGPL-2.1-or-later
// Issuing CF-e documents: a sale the AC sent becomes the authorised document
// with the fields the device fills; a cancellation document for a sale.
#pragma once

#include <string>
#include <vector>

#include "satsim/device.h"
#include "xml.h"

namespace satsim::cfe {

// A refusal: the reply code's detail (CCCC) and the message.
struct Rejection {
  std::string cccc;
  std::string message;
};

struct Issued {
  bool ok = false;
  Rejection rejection;            // when !ok
  Document doc;                   // when ok
  std::vector<Rejection> alerts;  // when ok: reported with the document
};

// Checks the sale, computes its totals and issues it with the next nCFe
// (for a test document, with the test counter). The state is changed only
// when the sale is issued.
Issued issue_sale(DeviceState& state, const xml::Node& sale, bool test);

// Issues the cancellation of `sale` from the AC's cancellation request; the
// key was checked (it is the last sale's, not yet cancelled).
Issued issue_cancellation(DeviceState& state, const Document& sale, const xml::Node& request);

// Whether a CNPJ has 14 digits with valid check digits.
bool valid_cnpj(const std::string& cnpj);

// The version the unit's documents carry ("0.08"), from its VER_LAYOUT.
std::string document_version(const DeviceState& state);

// "AAAAMMDDHHMMSS" in local time.
std::string timestamp(std::time_t t);
std::time_t now(const DeviceState& state);

}  // namespace satsim::cfe
