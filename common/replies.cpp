// SPDX-License-Identifier: LGPL-2.1-or-later
#include "replies.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace satlink::replies {
namespace {

using K = Kind;

// The first fields of every reply; sales and cancellations carry the detail
// code CCCC after EEEEE.
#define SATLINK_HEAD                                                              \
  Field{"numeroSessao", "Sessão", K::Text}, Field{"EEEEE", "Código", K::Text},
#define SATLINK_TAIL                                                              \
  Field{"mensagem", "Mensagem", K::Text}, Field{"cod", "Código SEFAZ", K::Text}, \
      Field{"mensagemSEFAZ", "Mensagem SEFAZ", K::Text}

constexpr Field kPlain[] = {SATLINK_HEAD SATLINK_TAIL};

constexpr Field kFiscalDocument[] = {
    SATLINK_HEAD Field{"CCCC", "Código de detalhe", K::Text},
    SATLINK_TAIL,
    Field{"arquivoCFeBase64", "CF-e (base64)", K::Payload},
    Field{"timeStamp", "Data e hora", K::DateTime},
    Field{"chaveConsulta", "Chave de acesso", K::Text},
    Field{"valorTotalCFe", "Valor total", K::Text},
    Field{"CPFCNPJValue", "CPF/CNPJ do consumidor", K::Text},
    Field{"assinaturaQRCODE", "Assinatura do QR Code", K::Text},
};

constexpr Field kActivation[] = {
    SATLINK_HEAD SATLINK_TAIL,
    Field{"CSR", "Requisição de certificado (CSR)", K::Payload},
};

constexpr Field kEndToEnd[] = {
    SATLINK_HEAD SATLINK_TAIL,
    Field{"arquivoCFeBase64", "CF-e de teste (base64)", K::Payload},
    Field{"timeStamp", "Data e hora", K::DateTime},
    Field{"numDocFiscal", "Número do CF-e", K::Text},
    Field{"chaveConsulta", "Chave de acesso", K::Text},
};

constexpr Field kStatus[] = {
    SATLINK_HEAD SATLINK_TAIL,
    Field{"NSERIE", "Número de série", K::Text},
    Field{"TIPO_LAN", "Tipo de rede", K::Text},
    Field{"LAN_IP", "Endereço IP", K::Text},
    Field{"LAN_MAC", "Endereço MAC", K::Text},
    Field{"LAN_MASK", "Máscara de rede", K::Text},
    Field{"LAN_GW", "Gateway", K::Text},
    Field{"LAN_DNS_1", "DNS primário", K::Text},
    Field{"LAN_DNS_2", "DNS secundário", K::Text},
    Field{"STATUS_LAN", "Estado da rede", K::Text},
    Field{"NIVEL_BATERIA", "Nível da bateria", K::Text},
    Field{"MT_TOTAL", "Memória total", K::Text},
    Field{"MT_USADA", "Memória usada", K::Text},
    Field{"DH_ATUAL", "Data e hora do SAT", K::DateTime},
    Field{"VER_SB", "Versão do software básico", K::Text},
    Field{"VER_LAYOUT", "Versão do leiaute", K::Text},
    Field{"ULTIMO_CF_E_SAT", "Último CF-e-SAT emitido", K::Text},
    Field{"LISTA_INICIAL", "Primeiro CF-e-SAT em memória", K::Text},
    Field{"LISTA_FINAL", "Último CF-e-SAT em memória", K::Text},
    Field{"DH_CFE", "Última transmissão à SEFAZ", K::DateTime},
    Field{"DH_ULTIMA", "Última comunicação com a SEFAZ", K::DateTime},
    Field{"CERT_EMISSAO", "Emissão do certificado", K::Date},
    Field{"CERT_VENCIMENTO", "Vencimento do certificado", K::Date},
    Field{"ESTADO_OPERACAO", "Estado de operação", K::State},
};

constexpr Field kLogs[] = {
    SATLINK_HEAD SATLINK_TAIL,
    Field{"arquivoLog", "Log (base64)", K::Payload},
};

#undef SATLINK_HEAD
#undef SATLINK_TAIL

struct Command {
  std::string_view name;
  int prefix;
  std::span<const Field> layout;
};

// The code prefixes of the SAT standard.
constexpr Command kCommands[] = {
    {"AtivarSAT", 4, kActivation},
    {"ComunicarCertificadoICPBRASIL", 5, kPlain},
    {"EnviarDadosVenda", 6, kFiscalDocument},
    {"CancelarUltimaVenda", 7, kFiscalDocument},
    {"ConsultarSAT", 8, kPlain},
    {"TesteFimAFim", 9, kEndToEnd},
    {"ConsultarStatusOperacional", 10, kStatus},
    {"ConsultarNumeroSessao", 11, kPlain},
    {"ConfigurarInterfaceDeRede", 12, kPlain},
    {"AssociarAssinatura", 13, kPlain},
    {"AtualizarSoftwareSAT", 14, kPlain},
    {"ExtrairLogs", 15, kLogs},
    {"BloquearSAT", 16, kPlain},
    {"DesbloquearSAT", 17, kPlain},
    {"TrocarCodigoDeAtivacao", 18, kPlain},
    {"TrocarCodigoDeAtivacaoSAT", 18, kPlain},
    {"ConsultarUltimaSessaoFiscal", 19, kPlain},
};

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A session number as the device writes it: digits, or "-" and digits.
bool read_session(std::string_view s, int& out) {
  std::string_view digits = s.substr(0, 1) == "-" ? s.substr(1) : s;
  if (!all_digits(digits)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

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
  const Command* c = find_command(command);
  return c ? c->prefix : -1;
}

std::span<const Field> layout_for_command(std::string_view command) {
  const Command* c = find_command(command);
  return c ? c->layout : std::span<const Field>{};
}

std::span<const Field> layout_for_code(int code) {
  if (code < 0) return {};
  const int prefix = code / 1000;
  for (const auto& c : kCommands)
    if (c.prefix == prefix) return c.layout;
  return {};
}

std::optional<std::string_view> Reply::get(std::string_view name) const& {
  const std::size_t n = std::min(layout.size(), values.size());
  for (std::size_t i = 0; i < n; ++i)
    if (layout[i].name == name) return std::string_view(values[i]);
  return std::nullopt;
}

std::string_view Reply::message() const& { return get("mensagem").value_or(std::string_view{}); }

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
  r.layout = layout_for_code(r.code);
  if (r.layout.empty()) r.layout = layout_for_command(command);
  if (r.layout.empty()) r.layout = kPlain;
  return r;
}

bool accepted(std::string_view command, int code) {
  if (code < 0) return false;
  const int prefix = code_prefix(command);
  // These two return a stored reply of another command: finding it is the success.
  if (prefix == 11 || prefix == 19) return code / 1000 != prefix || code % 1000 == 0;
  if (prefix >= 0 && code / 1000 != prefix) return false;
  if (code % 1000 == 0) return true;
  return prefix == 4 && code == 4006;
}

std::string format_datetime(std::string_view v) {
  if (!all_digits(v) || (v.size() != 14 && v.size() != 8)) return std::string(v);
  const int month = number(v.substr(4, 2)), day = number(v.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::string(v);
  std::string out = std::string(v.substr(6, 2)) + "/" + std::string(v.substr(4, 2)) + "/" + std::string(v.substr(0, 4));
  if (v.size() == 14) {
    if (number(v.substr(8, 2)) > 23 || number(v.substr(10, 2)) > 59 || number(v.substr(12, 2)) > 60)
      return std::string(v);
    out += " " + std::string(v.substr(8, 2)) + ":" + std::string(v.substr(10, 2)) + ":" + std::string(v.substr(12, 2));
  }
  return out;
}

std::string_view operation_state(std::string_view value) {
  static constexpr std::array<std::string_view, 5> kStates = {
      "desbloqueado", "bloqueado pela SEFAZ", "bloqueado pelo contribuinte", "bloqueado autonomamente",
      "bloqueado para desativação"};
  if (value.size() != 1 || value[0] < '0' || value[0] > '4') return {};
  return kStates[static_cast<std::size_t>(value[0] - '0')];
}

std::string render_value(const Field& field, std::string_view value) {
  switch (field.kind) {
    case Kind::DateTime:
    case Kind::Date:
      return format_datetime(value);
    case Kind::State: {
      const auto words = operation_state(value);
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
  if (!key || !stamp || !total || !buyer || !signature) return std::nullopt;
  // The key travels as "CFe" and its 44 digits; the QR code holds the digits.
  std::string_view digits = *key;
  if (digits.substr(0, 3) == "CFe") digits.remove_prefix(3);
  if (digits.size() != 44 || !all_digits(digits)) return std::nullopt;
  return std::string(digits) + "|" + std::string(*stamp) + "|" + std::string(*total) + "|" + std::string(*buyer) +
         "|" + std::string(*signature);
}

}  // namespace satlink::replies
