// SPDX-License-Identifier: LGPL-2.1-or-later
#include "trace.h"

#include <algorithm>
#include <cstdio>

namespace satsim::trace {

namespace {

// Turns requests and written frames into single-line text for the trace, with the activation codes
// starred out and long bodies cut. request() joins the fields through fields_text, which asks
// is_code_field what to mask, and printable then makes the result displayable. Masking works on
// separate fields, so it has to happen before the joining and the cut. frame() masks nothing.
constexpr std::size_t kCut = 160;
constexpr std::size_t kMaskedMax = 20;  // the length of a code shows no further

std::string masked(const std::string& code) { return std::string(std::min(code.size(), kMaskedMax), '*'); }

std::string fields_text(const Request& r, std::size_t count, bool reveal_codes) {
  std::string out;
  for (std::size_t i = 0; i < count && i < r.fields.size(); ++i) {
    if (i) out += '|';
    out += !reveal_codes && is_code_field(r.command(), i) ? masked(r.fields[i]) : r.fields[i];
  }
  return out;
}

}  // namespace

bool is_code_field(std::string_view command, std::size_t index) {
  if (command == "ConsultarSAT") return false;
  if (command == "AtivarSAT") return index == 3;
  // The current code, then the new one and its confirmation.
  if (command == "TrocarCodigoDeAtivacao" || command == "TrocarCodigoDeAtivacaoSAT")
    return index == 2 || index == 4 || index == 5;
  // Also the rule for a command not named above: its third field is masked.
  return index == 2;
}

std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size() && i < limit) {
    auto u = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 shifted right by 5 is 6, so two
    // bytes. 0 marks a byte that cannot start a character.
    std::size_t len = u < 0x80 ? 1 : (u >> 5) == 0x6 ? 2 : (u >> 4) == 0xE ? 3 : (u >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 1 && (u < 0x20 || u == 0x7F)) ok = false;
    if (ok) {
      // The limit is tested only where a character starts, so one begun below it is kept whole and
      // the text may run up to three bytes over.
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += '.';
      ++i;
    }
  }
  if (i < s.size()) out += "...";
  return out;
}

std::string request(const Request& r, bool whole, bool reveal_codes) {
  std::string out = "seq " + std::to_string(r.sequence) + ", " + std::to_string(r.raw.size()) + " bytes: ";
  const std::size_t limit = whole ? std::string::npos : kCut;
  if (r.command() == "EnviarDadosVenda" && r.fields.size() >= 3) {
    // Only the first three fields are printed as text; the sale data after them is shown as its
    // XML or just its size.
    out += printable(fields_text(r, 3, reveal_codes) + "|", whole ? std::string::npos : 120);
    if (!r.sale_inflated) return out + "<venda ilegível>";
    return out + (whole ? printable(r.sale_xml, std::string::npos)
                        : "<venda, " + std::to_string(r.sale_xml.size()) + " bytes de XML>");
  }
  if (r.fields.empty() && !r.payload.empty()) {
    // Not split (a bad checksum, say): split here, so that a code in it is
    // masked all the same.
    Request split;
    std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    for (std::size_t from = 0;;) {
      auto bar = text.find('|', from);
      // Without another bar, npos as the length takes the rest of the text.
      split.fields.emplace_back(text.substr(from, bar == std::string_view::npos ? bar : bar - from));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    return out + printable(fields_text(split, split.fields.size(), reveal_codes), limit);
  }
  return out + printable(fields_text(r, r.fields.size(), reveal_codes), limit);
}

std::string frame(const Bytes& f, bool whole) {
  if (f.size() >= 14 && f[0] == 0x01) {
    // 13 bytes precede the text and one follows it: a 20-byte frame shows the 6 bytes from offset
    // 13 to 18.
    std::size_t m = f.size() - 14;
    return std::to_string(f.size()) + " bytes: " +
           printable(std::string_view(reinterpret_cast<const char*>(f.data() + 13), m),
                     whole ? std::string::npos : kCut);
  }
  char type[8];
  // An empty frame shows as type 0x00.
  std::snprintf(type, sizeof type, "0x%02X", f.empty() ? 0 : f[0]);
  return std::to_string(f.size()) + " bytes, tipo " + type;
}

}  // namespace satsim::trace
