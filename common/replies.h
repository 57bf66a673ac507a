// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the reply texts of a SAT device: splitting a reply into its
// fields, the names and Portuguese labels of each command's fields, and
// rendering of the device's dates.
//
// Shared by the programs around the library (the command-line tool, the
// hub). It knows only the reply texts themselves, never the library; the
// layouts and code prefixes are those of the command catalogue
// (satlink_catalogue.h).
#ifndef SATLINK_COMMON_REPLIES_H
#define SATLINK_COMMON_REPLIES_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace satlink::replies {

// How a field's value reads.
enum class Kind {
  Text,
  DateTime,  // AAAAMMDDHHMMSS
  Date,      // AAAAMMDD
  Payload,   // base64 data (a CF-e, a log, a certificate request): long, not for a table
  State,     // ESTADO_OPERACAO: a number with a meaning
};

struct Field {
  std::string_view name;   // the field's name in the SAT standard (JSON key)
  std::string_view label;  // Portuguese label for people
  Kind kind;
};

// The reply text split at every "|": "a||b" gives "a", "", "b". An empty
// text gives one empty field; a trailing "|" gives a last empty field.
std::vector<std::string> split_fields(std::string_view reply);

// The two-digit prefix of a command's reply codes (ConsultarSAT: 8, so its
// codes read 08xxx), or -1 for a name that is not a device command. Accepts
// the exported function name and the name sent to the device
// (TrocarCodigoDeAtivacao and TrocarCodigoDeAtivacaoSAT).
// ConsultarUltimaSessaoFiscal: 19.
int code_prefix(std::string_view command);

// The fields of a command's reply, in order. For a command that returns
// the stored reply of another (ConsultarNumeroSessao,
// ConsultarUltimaSessaoFiscal), this is only the
// layout of its own refusals; use layout_for_code with the reply's code.
std::span<const Field> layout_for_command(std::string_view command);

// The fields of a reply with this code (EEEEE), chosen by its prefix:
// 06xxx reads as a sale, 10xxx as the operational status. Empty for an
// unknown prefix.
std::span<const Field> layout_for_code(int code);

// A reply as read. A text that is not "session|EEEEE|..." (an error text
// of the library, such as "Erro ao tentar abrir a porta") is not a reply.
struct Reply {
  bool is_reply = false;
  std::string text;                 // the text as given
  std::vector<std::string> values;  // its fields
  std::span<const Field> layout;    // names of the values; may be shorter or longer
  int session = -1;
  int code = -1;  // EEEEE as a number (6000 for "06000")

  // The value of a named field, or nothing when the reply has no such field.
  // The view points into this Reply, so a temporary one is refused.
  std::optional<std::string_view> get(std::string_view name) const&;
  std::optional<std::string_view> get(std::string_view name) const&& = delete;
  // The device's message ("mensagem"), empty when none.
  std::string_view message() const&;
  std::string_view message() const&& = delete;
};

// Reads the text a command returned. The layout comes from the reply's code
// where its prefix is known, else from the command.
Reply parse_reply(std::string_view command, std::string_view text);

// Whether the code means the device did what it was asked: xx000 for every
// command; 04006 (certificate request created) for AtivarSAT too. For
// ConsultarNumeroSessao and ConsultarUltimaSessaoFiscal any stored reply
// counts, whatever its own code.
bool accepted(std::string_view command, int code);

// "20250131142305" -> "31/01/2025 14:23:05", "20250131" -> "31/01/2025".
// Anything else (wrong length, not digits, month 13) comes back unchanged.
std::string format_datetime(std::string_view value);

// ESTADO_OPERACAO in words ("0" -> "desbloqueado"); empty for an unknown value.
std::string_view operation_state(std::string_view value);

// A value as a person reads it: dates as dates, the operation state with
// its meaning ("2 (bloqueado pelo contribuinte)"), other values unchanged.
std::string render_value(const Field& field, std::string_view value);

// The text encoded in the QR code of an issued CF-e: the 44 digits of the
// access key, timeStamp, valorTotalCFe, CPFCNPJValue and assinaturaQRCODE,
// separated by "|". Nothing when the reply lacks those fields.
std::optional<std::string> qr_code_data(const Reply& reply);

}  // namespace satlink::replies

#endif  // SATLINK_COMMON_REPLIES_H
