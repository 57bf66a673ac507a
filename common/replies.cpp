// SPDX-License-Identifier: LGPL-2.1-or-later
#include "replies.h"

#include <satlink_catalogue.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iterator>
#include <utility>

namespace satlink::replies {
namespace {

// The reply layouts and code prefixes are the command catalogue's, turned
// into this module's Field once, at compile time.

constexpr Kind kind_of(satlink_field_kind k) {
  switch (k) {
    case SATLINK_FIELD_DATETIME:
      return Kind::DateTime;
    case SATLINK_FIELD_DATE:
      return Kind::Date;
    case SATLINK_FIELD_PAYLOAD:
      return Kind::Payload;
    case SATLINK_FIELD_STATE:
      return Kind::State;
    case SATLINK_FIELD_TEXT:
      break;
  }
  // Text is also the fallback: a catalogue kind without a case above is shown as plain text.
  return Kind::Text;
}

constexpr std::size_t kCommandCount = std::size(satlink_commands);

template <std::size_t N>
constexpr std::array<Field, N> fields_of(const satlink_reply_field* source) {
  std::array<Field, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = Field{source[i].name, source[i].label, kind_of(source[i].kind)};
  return out;
}
// One array per command with static storage, because the spans in kLayouts point into these arrays
// for the whole run.
template <std::size_t I>
constexpr auto kFieldsOf = fields_of<satlink_commands[I].reply_field_count>(satlink_commands[I].reply_fields);

template <std::size_t... I>
constexpr std::array<std::span<const Field>, kCommandCount> layouts(std::index_sequence<I...>) {
  // Expands to one span per command in catalogue order, the order layout_of relies on.
  return {std::span<const Field>(kFieldsOf<I>)...};
}
// By the command's place in the catalogue.
constexpr auto kLayouts = layouts(std::make_index_sequence<kCommandCount>());

// What a reply of an unknown command reads as: the fields every reply has.
constexpr auto kPlainFields = fields_of<std::size(satlink_reply_plain)>(satlink_reply_plain);
constexpr std::span<const Field> kPlain = kPlainFields;

// Expects two digit characters: "06" gives 6, the same number that code / 1000 gives for 06000.
constexpr int prefix_of(const satlink_command& c) { return (c.code_prefix[0] - '0') * 10 + (c.code_prefix[1] - '0'); }

// Either name: the exported function's or the one sent to the device.
const satlink_command* find_command(std::string_view name) {
  for (const auto& c : satlink_commands)
    if (name == c.function || name == c.request) return &c;
  return nullptr;
}

std::span<const Field> layout_of(const satlink_command& c) {
  // The index is the distance from the start of the catalogue, so c must be a reference to an
  // element of satlink_commands, never to a copy.
  return kLayouts[static_cast<std::size_t>(&c - satlink_commands)];
}

bool all_digits(std::string_view s) {
  // Empty text does not count as digits, which lets callers skip a separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A session number as the device writes it: digits, or "-" and digits.
bool read_session(std::string_view s, int& out) {
  std::string_view digits = s.substr(0, 1) == "-" ? s.substr(1) : s;
  if (!all_digits(digits)) return false;
  // Parses the sign together with the digits. A number too large for int is an error here, so such
  // a session is refused rather than wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int number(std::string_view s) {
  int v = 0;
  // On failure v stays 0, so callers check for digits first when 0 would mislead.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// Empty fields are kept, because layouts match values by position: "a||b" gives three fields, a
// closing bar adds an empty one, and empty text gives a single empty field.
std::vector<std::string> split_fields(std::string_view reply) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto bar = reply.find('|', from);
    out.emplace_back(reply.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return out;
}

int code_prefix(std::string_view command) {
  const satlink_command* c = find_command(command);
  return c ? prefix_of(*c) : -1;
}

std::span<const Field> layout_for_command(std::string_view command) {
  const satlink_command* c = find_command(command);
  return c ? layout_of(*c) : std::span<const Field>{};
}

std::span<const Field> layout_for_code(int code) {
  // Division truncates toward zero, so -500 would otherwise come out as prefix 0.
  if (code < 0) return {};
  const int prefix = code / 1000;
  for (const auto& c : satlink_commands)
    if (prefix_of(c) == prefix) return layout_of(c);
  return {};
}

std::optional<std::string_view> Reply::get(std::string_view name) const& {
  // A reply may have fewer values than its layout or more; only positions present in both can be
  // looked up. The view returned points into values and must not outlive them.
  const std::size_t n = std::min(layout.size(), values.size());
  for (std::size_t i = 0; i < n; ++i)
    if (layout[i].name == name) return std::string_view(values[i]);
  return std::nullopt;
}

std::string_view Reply::message() const& { return get("mensagem").value_or(std::string_view{}); }

// A reply needs at least two fields: a session number and a code of exactly five digits. Text that
// fails this still comes back with text and values filled. Since a session may itself be negative,
// is_reply, not session -1, tells the two cases apart.
Reply parse_reply(std::string_view command, std::string_view text) {
  Reply r;
  r.text = std::string(text);
  r.values = split_fields(text);
  if (r.values.size() < 2 || r.values[1].size() != 5 || !all_digits(r.values[1]) ||
      !read_session(r.values[0], r.session)) {
    r.session = -1;
    return r;
  }
  r.is_reply = true;
  r.code = number(r.values[1]);
  // The code decides first, because a query may return another command's stored reply, whose
  // fields follow that command's layout. The command asked for serves when the code's prefix is
  // unknown, and the common fields serve when both are.
  r.layout = layout_for_code(r.code);
  if (r.layout.empty()) r.layout = layout_for_command(command);
  if (r.layout.empty()) r.layout = kPlain;
  return r;
}

// For a command absent from the catalogue, only a code ending in 000 counts. A query for a stored
// reply succeeds with any code of another prefix, even one reporting a failure: with prefix 11,
// 06099 is accepted and 11003 is not. Other commands need their own prefix.
bool accepted(std::string_view command, int code) {
  if (code < 0) return false;
  const satlink_command* c = find_command(command);
  if (c == nullptr) return code % 1000 == 0;
  const int prefix = prefix_of(*c);
  // A query that returns the stored reply of another command: finding it is the success.
  if (c->session_rule != SATLINK_SESSION_OWN) return code / 1000 != prefix || code % 1000 == 0;
  if (code / 1000 != prefix) return false;
  // Besides 000, a command may have one more good ending: with prefix 6 and also_accepted 10, both
  // 06000 and 06010 pass.
  return code % 1000 == 0 || code % 1000 == c->also_accepted;
}

// "20240305143000" becomes "05/03/2024 14:30:00", and eight digits give the date alone. Anything
// of another length or out of range is returned unchanged. Days are checked only against 31,
// whatever the month.
std::string format_datetime(std::string_view v) {
  if (!all_digits(v) || (v.size() != 14 && v.size() != 8)) return std::string(v);
  const int month = number(v.substr(4, 2)), day = number(v.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::string(v);
  std::string out = std::string(v.substr(6, 2)) + "/" + std::string(v.substr(4, 2)) + "/" + std::string(v.substr(0, 4));
  if (v.size() == 14) {
    // Second 60 is let through, as a leap second has it.
    if (number(v.substr(8, 2)) > 23 || number(v.substr(10, 2)) > 59 || number(v.substr(12, 2)) > 60)
      return std::string(v);
    out += " " + std::string(v.substr(8, 2)) + ":" + std::string(v.substr(10, 2)) + ":" + std::string(v.substr(12, 2));
  }
  return out;
}

std::string_view operation_state(std::string_view value) {
  static constexpr std::array<std::string_view, 5> kStates = {"desbloqueado", "bloqueado pela SEFAZ",
                                                              "bloqueado pelo contribuinte", "bloqueado autonomamente",
                                                              "bloqueado para desativação"};
  // Guards the index below. The empty result tells render_value to show the raw value without
  // words.
  if (value.size() != 1 || value[0] < '0' || value[0] > '4') return {};
  return kStates[static_cast<std::size_t>(value[0] - '0')];
}

std::string render_value(const Field& field, std::string_view value) {
  // Money as the extrato prints it: "42.80" reads "42,80".
  if (field.name == "valorTotalCFe") {
    const auto dot = value.find('.');
    // Only digits on both sides of a single dot are rewritten; "42.", ".80" and "1.234.56" stay as
    // they came.
    if (dot != std::string_view::npos && dot > 0 && all_digits(value.substr(0, dot)) &&
        all_digits(value.substr(dot + 1)))
      return std::string(value.substr(0, dot)) + "," + std::string(value.substr(dot + 1));
    return std::string(value);
  }
  switch (field.kind) {
    case Kind::DateTime:
    case Kind::Date:
      return format_datetime(value);
    case Kind::State: {
      const auto words = operation_state(value);
      // A known state keeps its number beside the words: "1 (bloqueado pela SEFAZ)".
      return words.empty() ? std::string(value) : std::string(value) + " (" + std::string(words) + ")";
    }
    default:
      return std::string(value);
  }
}

std::optional<std::string> qr_code_data(const Reply& reply) {
  const auto key = reply.get("chaveConsulta");
  const auto stamp = reply.get("timeStamp");
  const auto total = reply.get("valorTotalCFe");
  const auto buyer = reply.get("CPFCNPJValue");
  const auto signature = reply.get("assinaturaQRCODE");
  // The fields must exist in the reply but may be empty: without a buyer's number, two bars stand
  // side by side and the later parts keep their places.
  if (!key || !stamp || !total || !buyer || !signature) return std::nullopt;
  // The key travels as "CFe" and its 44 digits; the QR code holds the digits.
  std::string_view digits = *key;
  if (digits.substr(0, 3) == "CFe") digits.remove_prefix(3);
  if (digits.size() != 44 || !all_digits(digits)) return std::nullopt;
  // The total goes in as the device sent it, with its dot, not in the comma form render_value
  // gives.
  return std::string(digits) + "|" + std::string(*stamp) + "|" + std::string(*total) + "|" + std::string(*buyer) + "|" +
         std::string(*signature);
}

}  // namespace satlink::replies
