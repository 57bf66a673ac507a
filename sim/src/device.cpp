// SPDX-License-Identifier: LGPL-2.1-or-later
// The device model: one handler per SAT command, with the reply codes and
// layouts of the SAT standard. Replies are
//   numeroSessao|EEEEE|mensagem|cod|mensagemSEFAZ[|fields of the command]
// and, for EnviarDadosVenda and CancelarUltimaVenda, with the detail code
// CCCC after EEEEE. EEEEE is the command's two-digit prefix and three digits:
// 000 success, 001 wrong activation code, 098 busy, 099 unknown error.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "cfe.h"
#include "layout.h"
#include "xml.h"

namespace satsim {

namespace {

// Turns one parsed request into one reply. answer() looks the command up in kCommands, wraps
// state, request and reply prefix in a Context, and runs the handler, which checks its arguments
// in a fixed order, changes the DeviceState if it accepts them and builds its reply through the
// Context helpers. Replies exist twice: as plain text, which is stored for replay, and as wire
// bytes, which differ from the text for an accepted sale. Handlers share the activation code, the
// condition, the document lists and the log in DeviceState, so the order of their checks decides
// which code a client sees. ReplyStore keeps the latest reply of each session number up to a fixed
// capacity.
constexpr std::size_t kMaxLogLines = 10000;
constexpr std::size_t kMaxDocuments = 1000;

// Appends and, past the limit, drops the oldest: with 1000 documents stored, the 1001st pushes out
// the first, so back() stays the newest. Both steps can move the elements, so no pointer or
// reference into the list may be held across a call. The document is taken by value, and the
// caller's own copy stays usable.
void keep(std::vector<Document>& list, Document doc) {
  list.push_back(std::move(doc));
  if (list.size() > kMaxDocuments) list.erase(list.begin());
}
constexpr std::size_t kMaxSaleXml = 1500 * 1024;  // 1500 KB, the standard's limit
constexpr int kUnknownCommand = 99999;

const char* const kBusy = "SAT em processamento. Tente novamente.";
const char* const kWrongCode = "Código de ativação inválido";
const char* const kNotActivated = "SAT ainda não ativado";

// ---- The unit's states ----------------------------------------------------

constexpr ConditionInfo kConditionInfo[] = {
    {Condition::Normal, "normal", "em operação"},
    {Condition::BlockedByAuthority, "blocked-authority", "bloqueado pela SEFAZ: não emite nem cancela"},
    {Condition::BlockedNoContact, "blocked-no-contact",
     "bloqueado por falta de comunicação com a SEFAZ: não emite nem cancela"},
    {Condition::BlockedWrongCodes, "blocked-wrong-codes",
     "bloqueado depois de códigos de ativação incorretos: não emite nem cancela"},
    {Condition::Ceased, "ceased", "uso cessado: não emite, não cancela nem se ativa de novo"},
    {Condition::CertificateExpired, "certificate-expired",
     "certificado ICP-Brasil vencido: não emite nem cancela até um novo (AtivarSAT 3)"},
    {Condition::MemoryFull, "memory-full", "memória de trabalho cheia: não emite nem cancela"},
};

// How a unit in each state answers. The codes are the standard's where it
// has one for the state (06007 to 06009, 07004 to 07006, 04004); xx099, its
// unknown error, where it has none.
struct ConditionRule {
  // The key that rule_of() searches by. A new state needs its own row here, or it is handled as
  // the first row, Normal, and refuses nothing.
  Condition condition;
  const char* operation_state;  // ESTADO_OPERACAO: 1 SEFAZ, 3 autonomous block, 4 ceased
  // Last three digits of the refusal, joined to the command's prefix by Context::code(): 8 becomes
  // 06008 for a sale, 5 becomes 07005 for a cancellation.
  int sale_sub, cancel_sub;     // 0: not refused
  std::string_view message;
};
// Normal must stay the first row, because rule_of() falls back to it. The messages that already
// begin with "Erro desconhecido: " are recognised by refused_unknown(), which adds that prefix
// only where it is absent.
constexpr ConditionRule kConditionRules[] = {
    {Condition::Normal, "0", 0, 0, ""},
    {Condition::BlockedByAuthority, "1", 7, 4, "SAT bloqueado pela SEFAZ"},
    {Condition::BlockedNoContact, "3", 8, 5, "SAT bloqueado por falta de comunicação"},
    {Condition::BlockedWrongCodes, "3", 9, 6, "SAT bloqueado, código de ativação incorreto"},
    {Condition::Ceased, "4", 99, 99, "Erro desconhecido: SAT com uso cessado"},
    {Condition::CertificateExpired, "0", 99, 99, "Erro desconhecido: certificado digital do SAT vencido"},
    {Condition::MemoryFull, "0", 99, 99, "Erro desconhecido: memória de trabalho do SAT cheia"},
};

const ConditionRule& rule_of(Condition c) {
  for (const auto& r : kConditionRules)
    if (r.condition == c) return r;
  return kConditionRules[0];
}

// Covers only the states that count as a block for BloquearSAT and DesbloquearSAT. Ceased,
// CertificateExpired and MemoryFull also refuse sales, but through kConditionRules, and are not
// blocks here.
bool blocked_by_state(Condition c) {
  return c == Condition::BlockedByAuthority || c == Condition::BlockedNoContact || c == Condition::BlockedWrongCodes;
}

// Whether `given` is the code: the code itself, or after a restart from a
// state file the code's verifier; a code that matches it is known again.
bool is_code(std::string& code, const std::string& verifier, const std::string& given) {
  // The verifier is consulted only while the plain code is unknown. Once a code is held, a plain
  // comparison decides and the verifier is ignored.
  if (!code.empty() || verifier.empty()) return given == code;
  if (!code_matches(verifier, given)) return false;
  // Remembering the matched code is why the parameter is a non-const reference: later checks take
  // the plain comparison above. A wrong guess leaves the code empty, so the next attempt goes to
  // the verifier again.
  code = given;
  return true;
}

// What a handler gets to work with during one answer() call. It holds references, so it must not
// outlive the request or the state. Its methods are const yet still change the device: log()
// appends to the log, and check_code() may fill in the activation code.
struct Context {
  DeviceState& s;
  const Request& r;
  int prefix;
  bool detail;  // the layout has CCCC after EEEEE

  // Needs at least one field in the request; answer() returns early on an empty request before any
  // Context is built.
  const std::string& session() const { return r.fields[0]; }
  const std::string& field(std::size_t i) const {
    // A static empty string lets a missing argument be returned by reference without dangling.
    // Handlers therefore see a missing argument and an empty one alike.
    static const std::string empty;
    return i < r.fields.size() ? r.fields[i] : empty;
  }

  // Prefix 6 with sub 10 gives "06010", and prefix 13 with sub 0 gives "13000". The zero padding
  // keeps the code at five digits for every prefix in kCommands.
  std::string code(int sub) const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%03d", prefix, sub);
    return buf;
  }

  // The first fields of a reply, each followed by "|" but the last.
  std::string head(int sub, std::string_view message, std::string_view cccc = "0000") const {
    // The closing "||" leaves both cod and mensagemSEFAZ empty. A sale refused with sub 10 and
    // detail 1999 reads session|06010|1999|message||, while a command without detail drops the
    // 1999 part even if a caller passes one.
    std::string out = session() + "|" + code(sub) + "|";
    if (detail) out += std::string(cccc) + "|";
    return out + std::string(message) + "||";
  }

  // Adds one line of the form time|SAT|level|text, timed by the device's own clock. ExtrairLogs
  // joins these lines with newlines.
  void log(std::string_view level, std::string_view text) const {
    s.log.push_back(cfe::timestamp(cfe::now(s)) + "|SAT|" + std::string(level) + "|" + std::string(text));
    // Counts every line ever added, while the log itself is trimmed from the front, so after 10001
    // calls on a fresh state the total is 10001 and the log holds 10000 lines.
    ++s.log_total;
    if (s.log.size() > kMaxLogLines) s.log.erase(s.log.begin());
  }

  // Builds the complete reply of a command that has no further fields, and writes the log line for
  // it: level "info" for sub 0, "alerta" for the rest. Text and wire are the same bytes, and the
  // true at the end marks the reply to be stored under its session number.
  ModelReply reply(int sub, std::string_view message, std::string_view cccc = "0000") const {
    log(sub == 0 ? "info" : "alerta",
        r.command() + " sessao " + session() + ": " + code(sub) + " " + std::string(message));
    std::string text = head(sub, message, cccc);
    return ModelReply{Bytes(text.begin(), text.end()), text, true};
  }

  // A reply whose fields go on after the five (or six) first ones.
  ModelReply reply_with(int sub, std::string_view message, const std::string& rest) const {
    // The text from reply() already ends in two empty fields, so one more "|" opens the first
    // extra field. The wire bytes have to be rebuilt afterwards, since reply() filled them from
    // the shorter text.
    ModelReply m = reply(sub, message);
    m.text += "|" + rest;
    m.wire.assign(m.text.begin(), m.text.end());
    return m;
  }

  // The activation code check of every command that needs one. A device
  // that was never activated has no code, so nothing matches it.
  // A unit in a state that issues nothing refuses a sale (or cancellation)
  // with the state's code; `sub` picks which.
  std::optional<ModelReply> refused_by_state(int ConditionRule::*sub) const {
    // The pointer to member picks the column of kConditionRules, sale_sub or cancel_sub, so one
    // function serves both commands. An empty result means the handler may go on.
    const ConditionRule& rule = rule_of(s.condition);
    if (rule.*sub == 0) return std::nullopt;
    return reply(rule.*sub, rule.message);
  }
  // For the commands whose layout has no code for the state: xx099.
  std::optional<ModelReply> refused_unknown(std::string_view why) const {
    if (s.condition == Condition::Normal) return std::nullopt;
    std::string message(rule_of(s.condition).message);
    // Avoids a doubled prefix: the Ceased message already starts with these words and stays as it
    // is, whereas "SAT bloqueado pela SEFAZ" becomes "Erro desconhecido: SAT bloqueado pela
    // SEFAZ".
    if (message.rfind("Erro desconhecido: ", 0) != 0) message = "Erro desconhecido: " + message;
    if (!why.empty()) message += why;
    return reply(99, message);
  }

  // Gives back a ready refusal, or nothing when the code is right. Activation is tested first.
  // Commands with their own code for a unit not yet activated pass 2, so a sale answers 06002; the
  // default of 1 makes the others answer as for a wrong code, such as 07001 for a cancellation.
  std::optional<ModelReply> check_code(std::size_t field_index, int not_activated_sub = 1) const {
    if (!s.activated) return reply(not_activated_sub, not_activated_sub == 1 ? kWrongCode : kNotActivated);
    if (!is_code(s.activation_code, s.activation_code_verifier, field(field_index))) return reply(1, kWrongCode);
    return std::nullopt;
  }
};

// Reads a decimal number that must fill the whole string after optional leading spaces and one
// "+": " +12" gives 12, while "", "12a" and a value too large for int fail.
bool parse_int(const std::string& s, int& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  // std::from_chars accepts neither leading white space nor a plus sign, so both are stepped over
  // by hand.
  if (b < e && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && end == e && b < e;
}

// A test of shape only, nothing is decoded: letters, digits, "+" and "/" count, "=" and white
// space are tolerated but not counted, and anything else fails at once. At least four counted
// characters are needed, so "====" is refused.
bool is_base64_text(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '+' || c == '/') ++n;
    else if (c != '=' && !std::isspace(u)) return false;
  }
  return n >= 4;
}

// A certificate as the AC passes it: base64, possibly with PEM armour lines.
bool is_certificate(const std::string& text) {
  std::string body;
  std::size_t from = 0;
  // Joins the lines that do not start with five dashes, so armoured and bare base64 end up as the
  // same body. A last line without a newline is still added before the loop stops.
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.rfind("-----", 0) != 0) body += line;
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return body.size() >= 16 && is_base64_text(body);
}

bool is_ipv4(const std::string& s) {
  int parts = 0;
  std::size_t from = 0;
  for (;;) {
    auto dot = s.find('.', from);
    std::string part = s.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    int v = 0;
    // The digit test on the first character is needed because parse_int() lets a leading space or
    // "+" through, and a minus sign too, so "+1" would otherwise count as a valid part.
    if (part.empty() || part.size() > 3 || !parse_int(part, v) || v > 255 ||
        !std::isdigit(static_cast<unsigned char>(part[0])))
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return parts == 4;
}

// IBGE codes of the federative units.
bool known_uf(int uf) {
  static constexpr int codes[] = {11, 12, 13, 14, 15, 16, 17, 21, 22, 23, 24, 25, 26, 27,
                                  28, 29, 31, 32, 33, 35, 41, 42, 43, 50, 51, 52, 53};
  return std::find(std::begin(codes), std::end(codes), uf) != std::end(codes);
}

// The certificate request the unit hands over for the certificate
// authority: base64 of a PEM text, as clients decode it into text. The body
// is made up (DER-like bytes), the same for the same unit and taxpayer.
std::string csr(const DeviceState& s) {
  std::string seed = s.serial + s.cnpj;
  std::string der = "\x30\x82\x02\x9a\x30\x82\x01\x82\x02\x01\x00";
  uint32_t x = 2166136261u;
  // Folds serial and CNPJ into 32 bits as the start value of the generator below. The arithmetic
  // is unsigned, so overflow wraps in a defined way and the same unit and taxpayer yield the same
  // bytes.
  for (char c : seed) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, since the lowest bits of a generator of this kind, modulo
    // a power of two, repeat after very few steps.
    der += static_cast<char>((x >> 16) & 0xFF);
  }
  const std::string body = base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
  // PEM bodies are broken into lines of 64 characters; substr() shortens the last line by itself
  // when fewer are left.
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  pem += "-----END CERTIFICATE REQUEST-----\n";
  return base64_encode(pem);
}

// ---- The commands --------------------------------------------------------

ModelReply consultar_sat(const Context& c) { return c.reply(0, "SAT em operação"); }

// Subcommand 1 activates at once. Subcommand 2 stores code, CNPJ and UF but leaves the unit
// inactive until ComunicarCertificadoICPBRASIL. Subcommand 3 renews the certificate of an active
// unit and needs its present code. All arguments are checked before the first field is written, so
// a refused activation leaves code, CNPJ and UF as they were.
ModelReply ativar_sat(const Context& c) {
  DeviceState& s = c.s;
  int sub = 0, uf = 0;
  // Comes before the subcommand is read, so a ceased unit answers 04004 whatever the arguments, a
  // certificate renewal included.
  if (s.condition == Condition::Ceased) return c.reply(4, "SAT com uso cessado");
  if (!parse_int(c.field(2), sub) || sub < 1 || sub > 3)
    return c.reply(99, "Erro desconhecido na ativação: subcomando inválido");
  if (sub == 3) {  // renewal of the ICP-Brasil certificate of an active unit
    if (!s.activated) return c.reply(99, "Erro desconhecido na ativação: SAT não ativado");
    if (!is_code(s.activation_code, s.activation_code_verifier, c.field(3)))
      return c.reply(99, "Erro desconhecido na ativação: código de ativação inválido");
    s.awaiting_certificate = true;
    return c.reply_with(6, "CSR ICP-BRASIL criado com sucesso", csr(s));
  }
  if (s.activated) return c.reply(3, "SAT já ativado");
  if (c.field(3).empty()) return c.reply(99, "Erro desconhecido na ativação: código de ativação vazio");
  if (!cfe::valid_cnpj(c.field(4))) return c.reply(2, "SEFAZ não reconhece este SAT (CNPJ inválido)");
  if (!parse_int(c.field(5), uf) || !known_uf(uf)) return c.reply(99, "Erro desconhecido na ativação: cUF inválido");
  s.activation_code = c.field(3);
  // The verifier belongs to an earlier code. is_code() would turn back to it if the plain code
  // were ever empty, so it goes as soon as a new code is set.
  s.activation_code_verifier.clear();
  s.cnpj = c.field(4);
  s.uf = uf;
  if (sub == 2) {  // ICP-Brasil: active once the certificate is sent
    s.awaiting_certificate = true;
    return c.reply_with(6, "CSR ICP-BRASIL criado com sucesso", csr(s));
  }
  s.activated = true;
  s.activated_at = cfe::timestamp(cfe::now(s));
  // Starts the new activation without a fiscal session: ConsultarUltimaSessaoFiscal answers 19003
  // until a sale or cancellation is issued.
  s.last_fiscal_reply.clear();
  return c.reply_with(0, "Ativado corretamente", csr(s));
}

// Second half of both certificate paths of AtivarSAT. It completes a first activation begun with
// subcommand 2, or ends a renewal begun with subcommand 3. A refused certificate leaves
// awaiting_certificate set, so the client can send another without asking for a new CSR.
ModelReply comunicar_certificado(const Context& c) {
  DeviceState& s = c.s;
  if (!s.awaiting_certificate)
    return c.reply(99, "Erro desconhecido: o SAT não aguarda certificado (nenhum certificado foi solicitado)");
  if (!is_code(s.activation_code, s.activation_code_verifier, c.field(2))) return c.reply(1, kWrongCode);
  if (!is_certificate(c.field(3))) return c.reply(2, "Certificado inválido");
  s.awaiting_certificate = false;
  // A new certificate lifts only the expired state; a blocked, ceased or full unit stays as it is.
  if (s.condition == Condition::CertificateExpired) s.condition = Condition::Normal;
  // Skipped for a renewal, which therefore keeps the activation time and the last fiscal reply of
  // the active unit.
  if (!s.activated) {
    s.activated = true;
    s.activated_at = cfe::timestamp(cfe::now(s));
    s.last_fiscal_reply.clear();
  }
  return c.reply(0, "Certificado transmitido com sucesso");
}

// Builds the reply of an issued sale or cancellation. The text is always the plain form, which is
// what gets stored for replay; only the wire bytes differ when `compressed` is set. It writes its
// own log line instead of going through reply(), so that the line carries the document's key.
ModelReply sale_reply(const Context& c, const Document& doc, int sub, std::string_view message, bool compressed,
                      std::string_view cccc = "0000") {
  std::string head = c.head(sub, message, cccc) + "|";
  std::string rest = base64_encode(doc.xml) + "|" + doc.timestamp + "|" + doc.key + "|" + doc.total + "|" +
                     doc.cpf_cnpj + "|" + doc.qr_signature;
  c.log("info", c.r.command() + " sessao " + c.session() + ": " + c.code(sub) + " CF-e " + doc.key);
  ModelReply m;
  m.text = head + rest;
  m.wire.assign(head.begin(), head.end());
  if (compressed) {
    // What follows the sixth "|" of an accepted sale travels as a zlib stream
    // behind its 4-byte little-endian length.
    Bytes z = zlib_compress(rest);
    auto n = static_cast<uint32_t>(z.size());
    // Lowest byte first, whatever the host's byte order: a stream of 300 bytes is announced as 2C
    // 01 00 00.
    for (int i = 0; i < 4; ++i) m.wire.push_back(static_cast<uint8_t>(n >> (8 * i)));
    m.wire.insert(m.wire.end(), z.begin(), z.end());
  } else {
    m.wire.insert(m.wire.end(), rest.begin(), rest.end());
  }
  return m;
}

// Checks run from the unit to the content: activation code, condition, the taxpayer's block, size,
// encoding, XML, then the binding to the AC. The first failure decides the code, so swapping two
// checks changes what a client sees. The XML is read from the request's already inflated sale_xml,
// which is why kCommands asks for only three fields here.
ModelReply enviar_dados_venda(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2, 2)) return *refused;
  if (auto refused = c.refused_by_state(&ConditionRule::sale_sub)) return *refused;
  if (s.blocked) return c.reply(6, "SAT bloqueado pelo contribuinte");
  if (!c.r.sale_inflated)
    return c.reply(10, "Erro de validação do conteúdo: dados da venda não descomprimem (zlib)", "1999");
  // Measured on the inflated XML, in bytes. Exactly 1,536,000 bytes still pass.
  if (c.r.sale_xml.size() > kMaxSaleXml) return c.reply(5, "Tamanho do CF-e-SAT superior a 1.500KB");
  // Runs ahead of the parser so that bad encoding is reported with its own detail code and not
  // with the general 1999 of malformed XML.
  if (auto bad = layout::check_utf8(c.r.sale_xml))
    return c.reply(10, "Erro de validação do conteúdo: " + bad->message, bad->cccc);
  xml::Node sale;
  std::string error;
  if (!xml::parse(c.r.sale_xml, sale, error))
    return c.reply(10, "Erro de validação do conteúdo: XML mal formado: " + error, "1999");
  // Stays null when infCFe or ide is absent, which the binding check below counts as a mismatch.
  const xml::Node* ide = sale.child("infCFe") ? sale.child("infCFe")->child("ide") : nullptr;
  if (!s.ac_signature.empty()) {
    // ac_cnpjs holds 28 characters, as AssociarAssinatura stored them: the first 14 are the
    // software house's CNPJ, the last 14 the taxpayer's. Only the first half is compared with the
    // sale's ide/CNPJ.
    if (!ide || ide->child_text("CNPJ") != s.ac_cnpjs.substr(0, 14) || ide->child_text("signAC") != s.ac_signature)
      return c.reply(4, "Vinculação do AC não confere");
  } else if (s.require_association) {
    return c.reply(3, "SAT não vinculado ao AC");
  }
  // The last argument tells a sale from a test: false here, true in teste_fim_a_fim().
  cfe::Issued issued = cfe::issue_sale(s, sale, false);
  if (!issued.ok)
    return c.reply(10, "Erro de validação do conteúdo: " + issued.rejection.message, issued.rejection.cccc);
  // Stores a copy; issued.doc is still needed for the reply below. It has to come before the
  // s.issued call, which is handed the stored element.
  keep(s.sales, issued.doc);
  // An alert goes with the document: the first one's code in CCCC, every
  // one's text after the message. Where a real unit puts it is not known for
  // certain; this is where a client that reads CCCC finds it.
  std::string message = "Emitido com sucesso + conteúdo notas.";
  for (const auto& a : issued.alerts) message += " " + a.message;
  // With two alerts, CCCC carries the first one's code and the message carries both texts; with
  // none, CCCC is 0000.
  ModelReply m = sale_reply(c, issued.doc, 0, message, true, issued.alerts.empty() ? "0000" : issued.alerts[0].cccc);
  // The plain text is kept, not the wire bytes, so a later ConsultarUltimaSessaoFiscal returns it
  // uncompressed.
  s.last_fiscal_reply = m.text;
  // The callback is optional. It receives a reference into s.sales, which the next stored sale may
  // invalidate, so whoever needs the document longer has to copy it.
  if (s.issued) s.issued(s.sales.back());
  return m;
}

// "CFe" and the 44 digits of an access key, its check digit right.
bool well_formed_key(const std::string& key) {
  // 47 characters are the three letters and 44 digits.
  if (key.size() != 47 || key.rfind("CFe", 0) != 0) return false;
  const std::string digits = key.substr(3);
  // A key of 44 zeros is refused before its check digit is looked at; consultar_status() reports
  // that same value when there is no document.
  if (digits.find_first_not_of('0') == std::string::npos) return false;
  return access_key_check_digit(digits.substr(0, 43)) == digits[43] - '0';
}

// Cancels the latest sale and no other. The key in the command is judged first, then the XML, then
// the key repeated inside it, and the sale is marked only after issue_cancellation() has
// succeeded. A refused request therefore leaves the sale open to another attempt.
ModelReply cancelar_ultima_venda(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2)) return *refused;
  if (auto refused = c.refused_by_state(&ConditionRule::cancel_sub)) return *refused;
  if (s.blocked) return c.reply(3, "SAT bloqueado pelo contribuinte");
  // Copies of the standard's table disagree between 07007 and 07010 for the
  // validation error; the simulator keeps the 07007 it always answered.
  auto invalid = [&](layout::Rule rule, const std::string& where) {
    const layout::Refusal r = layout::refusal(rule, where);
    return c.reply(7, "Erro de validação do conteúdo: " + r.message, r.cccc);
  };
  // The key first: which sale, and whether it can still be cancelled.
  const std::string& key = c.field(3);
  if (!well_formed_key(key)) return invalid(layout::Rule::CancelKey, "chave = " + key);
  const Document* last = s.last_sale();
  // An older sale still present in s.sales is refused here as well; the message names the latest
  // key so that the client can see the difference.
  if (!last || last->key != key)
    return invalid(layout::Rule::CancelNotRecent,
                   "chave = " + key + ", última venda: " + (last ? last->key : std::string("nenhuma")));
  // Reached by a second request for the same sale, since a successful cancellation sets the flag
  // below and leaves the sale in the list.
  if (last->cancelled) return invalid(layout::Rule::CancelDone, "chave = " + key);
  if (auto bad = layout::check_utf8(c.field(4)))
    return c.reply(7, "Erro de validação do conteúdo: " + bad->message, bad->cccc);
  xml::Node request;
  std::string error;
  if (!xml::parse(c.field(4), request, error))
    return c.reply(7, "Erro de validação do conteúdo: XML mal formado: " + error, "1999");
  if (const xml::Node* inf = request.child("infCFe")) {
    // The attribute may be absent. If present, it must be well formed and equal to the key given
    // in the command.
    if (const std::string* ch = inf->attr("chCanc")) {
      if (!well_formed_key(*ch)) return invalid(layout::Rule::CancelKey, "infCFe/@chCanc = " + *ch);
      if (*ch != key) return invalid(layout::Rule::CancelNotRecent, "infCFe/@chCanc = " + *ch + ", chave = " + key);
    }
    // The same AC as the sales': the cancellation's layout has no code of its
    // own for the binding, so the signature's rule says it.
    const xml::Node* ide = inf->child("ide");
    if (!s.ac_signature.empty() && ide &&
        (ide->child_text("CNPJ") != s.ac_cnpjs.substr(0, 14) || ide->child_text("signAC") != s.ac_signature))
      return invalid(layout::Rule::CancelSignature, "infCFe/ide/signAC: vinculação do AC não confere");
  }
  cfe::Issued issued = cfe::issue_cancellation(s, s.sales.back(), request);
  if (!issued.ok)
    return c.reply(7, "Erro de validação do conteúdo: " + issued.rejection.message, issued.rejection.cccc);
  // Written before the reply is built, so a repeated request meets CancelDone. Cancellations go to
  // a list of their own, and storing one does not move the sales.
  s.sales.back().cancelled = true;
  keep(s.cancellations, issued.doc);
  // The fields of a cancellation travel as plain base64 text; only an accepted sale uses the zlib
  // form.
  ModelReply m = sale_reply(c, issued.doc, 0, "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado.", false);
  s.last_fiscal_reply = m.text;
  if (s.issued) s.issued(s.cancellations.back());
  return m;
}

// Goes through issuing like a sale but leaves s.sales and last_fiscal_reply untouched, so a test
// can be neither cancelled nor returned by ConsultarUltimaSessaoFiscal. Faults in state, encoding,
// XML or content all answer 09099 and differ only in the message.
ModelReply teste_fim_a_fim(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2, 2)) return *refused;
  if (auto refused = c.refused_unknown("")) return *refused;
  if (auto bad = layout::check_utf8(c.field(3))) return c.reply(99, "Erro desconhecido: " + bad->message);
  xml::Node sale;
  std::string error;
  if (!xml::parse(c.field(3), sale, error)) return c.reply(99, "Erro desconhecido: XML mal formado: " + error);
  // A test document is issued like a sale but not kept, and counts apart.
  cfe::Issued issued = cfe::issue_sale(s, sale, true);
  if (!issued.ok) return c.reply(99, "Erro desconhecido: " + issued.rejection.message);
  char number[16];
  // Pads the number to six digits: 42 becomes 000042.
  std::snprintf(number, sizeof number, "%06d", issued.doc.number);
  return c.reply_with(0, "Emitido com sucesso",
                      base64_encode(issued.doc.xml) + "|" + issued.doc.timestamp + "|" + number + "|" + issued.doc.key);
}

// Puts the status together from the state, with fixed values for the hardware fields. The fields
// are positional, so their order in the vector is the layout itself.
ModelReply consultar_status(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2)) return *refused;
  std::string now = cfe::timestamp(cfe::now(s));
  const Document* last = nullptr;  // the last document issued, sale or cancellation
  // Sales and cancellations live in separate lists, and the document whose number equals
  // last_number is the newest of the two. If neither matches, the key is reported as zeros and the
  // time as now.
  for (const auto* list : {&s.sales, &s.cancellations})
    if (!list->empty() && list->back().number == s.last_number) last = &list->back();
  std::string zeros(44, '0');
  // Drops the leading "CFe", as the status carries only the 44 digits.
  std::string last_key = last ? last->key.substr(3) : zeros;
  std::string activated = s.activated_at;
  int year = 0;
  // An activation time that is too short or has no readable year is replaced by the present time,
  // so the substr() calls below have their eight characters. The year is then read again from
  // whichever value was kept.
  if (activated.size() < 8 || !parse_int(activated.substr(0, 4), year)) activated = now;
  parse_int(activated.substr(0, 4), year);
  std::string cert_from = activated.substr(0, 8);
  // Characters 4 to 7 are month and day, carried over unchanged: a certificate from 2024 runs to
  // the same day of 2029.
  std::string cert_to = std::to_string(year + 5) + activated.substr(4, 4);  // valid for five years
  // 86400 seconds are one day, so an expired unit reports a certificate that ended yesterday.
  if (s.condition == Condition::CertificateExpired) cert_to = cfe::timestamp(cfe::now(s) - 86400).substr(0, 8);
  // Sums the XML of the stored documents in bytes. The field below rounds by adding one, so no
  // documents give 1 KB and 3000 bytes give 3 KB.
  std::size_t used = 0;
  for (const auto* list : {&s.sales, &s.cancellations})
    for (const auto& d : *list) used += d.xml.size();
  const NetworkSettings& n = s.network;
  // For the last field the condition comes first and the taxpayer's block second: a unit blocked
  // by SEFAZ shows 1 even if `blocked` is set, while a full memory, whose operation_state is "0",
  // lets the 2 of the taxpayer's block show.
  std::vector<std::string> f = {
      s.serial,                                                                                 // NSERIE
      n.lan_type,                                                                               // TIPO_LAN
      n.ip,                                                                                     // LAN_IP
      "00:1a:2b:3c:4d:5e",                                                                      // LAN_MAC
      n.mask,                                                                                   // LAN_MASK
      n.gateway,                                                                                // LAN_GW
      n.dns1,                                                                                   // LAN_DNS_1
      n.dns2,                                                                                   // LAN_DNS_2
      "CONECTADO",                                                                              // STATUS_LAN
      "ALTO",                                                                                   // NIVEL_BATERIA
      "4 GB",                                                                                   // MT_TOTAL
      s.condition == Condition::MemoryFull ? "4 GB" : std::to_string(used / 1024 + 1) + " KB",  // MT_USADA
      now,                                                                                      // DH_ATUAL
      s.software_version,                                                                       // VER_SB
      s.layout_version,                                                                         // VER_LAYOUT
      last_key,                                                                                 // ULTIMO_CF_E_SAT
      s.sales.empty() ? zeros : s.sales.front().key.substr(3),                                  // LISTA_INICIAL
      last_key,                                                                                 // LISTA_FINAL
      last ? last->timestamp : now,                                                             // DH_CFE
      now,                                                                                      // DH_ULTIMA
      cert_from,                                                                                // CERT_EMISSAO
      cert_to,                                                                                  // CERT_VENCIMENTO
      // ESTADO_OPERACAO: 0 unlocked, 1 blocked by SEFAZ, 2 by the taxpayer,
      // 3 by itself, 4 ceased.
      s.condition != Condition::Normal && std::string(rule_of(s.condition).operation_state) != "0"
          ? rule_of(s.condition).operation_state
      : s.blocked ? "2"
                  : "0",
  };
  std::string rest;
  for (std::size_t i = 0; i < f.size(); ++i) rest += (i ? "|" : "") + f[i];
  return c.reply_with(0, "Resposta com Sucesso.", rest);
}

// Returns the stored reply of an earlier session unchanged, so it begins with that session's
// number and not with the asking one. None of its outcomes is stored, refusals included, so a
// query does not take a place in the store.
ModelReply consultar_numero_sessao(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2, 2)) {
    refused->keep = false;
    return *refused;
  }
  int asked = 0;
  ModelReply m;
  // A session number that cannot be read is handled like one that is not stored: both answer
  // 11003.
  const std::string* found = parse_int(c.field(3), asked) ? s.replies.find(asked) : nullptr;
  if (!found) {
    m = c.reply(3, "Sessão não existe");
  } else {
    m.text = *found;
    m.wire.assign(m.text.begin(), m.text.end());
    c.log("info", "ConsultarNumeroSessao sessao " + c.session() + ": resposta da sessao " + c.field(3));
  }
  m.keep = false;  // a replay is not itself replayed
  return m;
}

ModelReply configurar_rede(const Context& c) {
  DeviceState& s = c.s;
  // Before activation the unit has no code yet and takes its network set-up
  // from anyone, as a unit fresh out of the box does.
  if (s.activated && !is_code(s.activation_code, s.activation_code_verifier, c.field(2))) return c.reply(1, kWrongCode);
  xml::Node config;
  std::string error;
  auto bad = [&](const std::string& why) { return c.reply(2, "Dados fora do padrão a ser informado: " + why); };
  if (!xml::parse(c.field(3), config, error)) return bad("XML mal formado: " + error);
  if (config.name != "config") return bad("elemento raiz não é config");
  // Works on a copy that replaces s.network only after the last check, so a refused configuration
  // leaves the present one whole.
  NetworkSettings n = s.network;
  // Starting from the present settings would otherwise carry over the old interface type; a
  // missing element means ETHE, and a missing tipoLan below means DHCP.
  n.interface_type = config.has("tipoInter") ? config.child_text("tipoInter") : "ETHE";
  if (n.interface_type != "ETHE" && n.interface_type != "WIFI") return bad("tipoInter inválido");
  if (n.interface_type == "WIFI" && config.child_text("SSID").empty()) return bad("SSID ausente");
  n.lan_type = config.has("tipoLan") ? config.child_text("tipoLan") : "DHCP";
  if (n.lan_type != "DHCP" && n.lan_type != "IPFIX" && n.lan_type != "PPPoE") return bad("tipoLan inválido");
  // Ties each XML element to the setting it fills, so one loop can check them all. The flag marks
  // those that IPFIX cannot do without; the DNS addresses are optional.
  struct Address {
    const char* tag;
    std::string NetworkSettings::*field;
    bool required_fixed;
  };
  for (const Address& a :
       {Address{"lanIP", &NetworkSettings::ip, true}, Address{"lanMask", &NetworkSettings::mask, true},
        Address{"lanGW", &NetworkSettings::gateway, true}, Address{"lanDNS1", &NetworkSettings::dns1, false},
        Address{"lanDNS2", &NetworkSettings::dns2, false}}) {
    std::string v = config.child_text(a.tag);
    if (v.empty()) {
      if (n.lan_type == "IPFIX" && a.required_fixed) return bad(std::string(a.tag) + " ausente para IPFIX");
      // An element left out keeps the value configured before, as the copy started from s.network.
      continue;
    }
    if (!is_ipv4(v)) return bad(std::string(a.tag) + " inválido (" + v + ")");
    n.*a.field = v;
  }
  if (n.lan_type == "PPPoE" && (config.child_text("usuario").empty() || config.child_text("senha").empty()))
    return bad("usuário e senha PPPoE ausentes");
  n.xml = c.field(3);
  s.network = n;
  return c.reply(0, "Rede configurada com sucesso");
}

// Registers the AC's signature that later sales and cancellations are compared with. The argument
// is two CNPJs of 14 characters in a row, software house then taxpayer, and the second must be the
// one the unit was activated for. Nothing is stored until all checks have passed.
ModelReply associar_assinatura(const Context& c) {
  DeviceState& s = c.s;
  if (auto refused = c.check_code(2)) return *refused;
  const std::string& cnpjs = c.field(3);
  if (cnpjs.size() != 28 || !cfe::valid_cnpj(cnpjs.substr(0, 14)) || !cfe::valid_cnpj(cnpjs.substr(14)))
    return c.reply(3, "Assinatura fora do padrão informado: CNPJs inválidos");
  if (!is_base64_text(c.field(4))) return c.reply(3, "Assinatura fora do padrão informado");
  if (cnpjs.substr(14) != s.cnpj)
    return c.reply(4, "CNPJ da Software House + CNPJ do emitente assinado no campo \"signAC\" difere do informado");
  s.ac_cnpjs = cnpjs;
  s.ac_signature = c.field(4);
  return c.reply(0, "Assinatura do AC registrada");
}

ModelReply atualizar_software(const Context& c) {
  if (auto refused = c.check_code(2)) return *refused;
  return c.reply(0, "Software atualizado com sucesso");
}

ModelReply extrair_logs(const Context& c) {
  if (auto refused = c.check_code(2)) return *refused;
  // Must come before the log is collected: reply() writes this command's own line, which is then
  // part of the extract. reply_with() would need the extract before that line exists.
  ModelReply m = c.reply(0, "Transferência completa");
  std::string text;
  for (const auto& line : c.s.log) text += line + "\n";
  m.text += "|" + base64_encode(text);
  m.wire.assign(m.text.begin(), m.text.end());
  return m;
}

// Sets the taxpayer's own block, a flag apart from the condition. A unit already blocked in either
// way answers 16002. An expired certificate or a full memory does not stand in the way.
ModelReply bloquear(const Context& c) {
  if (auto refused = c.check_code(2)) return *refused;
  if (c.s.blocked || blocked_by_state(c.s.condition)) return c.reply(2, "Equipamento SAT já está bloqueado");
  // Dereferencing is sound because refused_unknown() returns nothing only for Normal, and the
  // condition is Ceased here.
  if (c.s.condition == Condition::Ceased) return *c.refused_unknown("");
  c.s.blocked = true;
  return c.reply(0, "Equipamento SAT bloqueado com sucesso");
}

ModelReply desbloquear(const Context& c) {
  if (auto refused = c.check_code(2)) return *refused;
  // A block that comes from the condition is not the taxpayer's to lift, so it is refused even
  // when `blocked` is also set.
  if (blocked_by_state(c.s.condition) || c.s.condition == Condition::Ceased)
    return *c.refused_unknown("; o contribuinte não o desbloqueia");
  if (!c.s.blocked) return c.reply(99, "Erro desconhecido: equipamento SAT não está bloqueado");
  c.s.blocked = false;
  return c.reply(0, "Equipamento SAT desbloqueado com sucesso");
}

// Option 1 proves the right to change with the present code, option 2 with the emergency code,
// which itself stays unchanged. The proof is checked before the new code, so a wrong code is
// reported ahead of an empty or mismatched new one.
ModelReply trocar_codigo(const Context& c) {
  DeviceState& s = c.s;
  if (!s.activated) return c.reply(1, kWrongCode);
  int option = 0;
  parse_int(c.field(3), option);
  if (option == 1) {
    if (!is_code(s.activation_code, s.activation_code_verifier, c.field(2))) return c.reply(1, kWrongCode);
  } else if (option == 2) {
    if (!is_code(s.emergency_code, s.emergency_code_verifier, c.field(2)))
      return c.reply(2, "Código de ativação de emergência incorreto");
  } else {
    return c.reply(99, "Erro desconhecido: opção inválida");
  }
  if (c.field(4).empty()) return c.reply(99, "Erro desconhecido: novo código de ativação vazio");
  if (c.field(4) != c.field(5)) return c.reply(99, "Erro desconhecido: novo código e confirmação diferem");
  s.activation_code = c.field(4);
  // As on activation, the verifier of the replaced code must not outlive it.
  s.activation_code_verifier.clear();
  return c.reply(0, "Código de ativação alterado com sucesso");
}

// The reply of the last sale or cancellation, whole and in plain text, with
// the session number it was issued under.
ModelReply consultar_ultima_sessao_fiscal(const Context& c) {
  DeviceState& s = c.s;
  ModelReply m;
  if (auto refused = c.check_code(2, 2)) {
    m = *refused;
  } else if (s.last_fiscal_reply.empty()) {
    m = c.reply(3, "Não existe sessão fiscal");
  } else {
    m.text = s.last_fiscal_reply;
    m.wire.assign(m.text.begin(), m.text.end());
    c.log("info", "ConsultarUltimaSessaoFiscal sessao " + c.session() + ": última sessão fiscal devolvida");
  }
  m.keep = false;  // a replay is not itself replayed
  return m;
}

// One row of the command table. `fields` counts from the session number, and handlers read their
// first argument at index 2, so a command without arguments asks for 2. `detail` must agree with
// the reply layout, since head() and busy_reply() both decide by it whether CCCC is written.
struct Command {
  std::string_view name;
  int prefix;
  std::size_t fields;  // at least this many in the request
  bool detail;
  ModelReply (*run)(const Context&);
};

// The two names for changing the activation code share handler and prefix, so their replies are
// alike. answer() checks the field count before the handler runs; a new command needs just a row
// here and its function.
constexpr Command kCommands[] = {
    {"AtivarSAT", 4, 6, false, ativar_sat},
    {"ComunicarCertificadoICPBRASIL", 5, 4, false, comunicar_certificado},
    {"EnviarDadosVenda", 6, 3, true, enviar_dados_venda},
    {"CancelarUltimaVenda", 7, 5, true, cancelar_ultima_venda},
    {"ConsultarSAT", 8, 2, false, consultar_sat},
    {"TesteFimAFim", 9, 4, false, teste_fim_a_fim},
    {"ConsultarStatusOperacional", 10, 3, false, consultar_status},
    {"ConsultarNumeroSessao", 11, 4, false, consultar_numero_sessao},
    {"ConfigurarInterfaceDeRede", 12, 4, false, configurar_rede},
    {"AssociarAssinatura", 13, 5, false, associar_assinatura},
    {"AtualizarSoftwareSAT", 14, 3, false, atualizar_software},
    {"ExtrairLogs", 15, 3, false, extrair_logs},
    {"BloquearSAT", 16, 3, false, bloquear},
    {"DesbloquearSAT", 17, 3, false, desbloquear},
    {"TrocarCodigoDeAtivacaoSAT", 18, 6, false, trocar_codigo},
    {"TrocarCodigoDeAtivacao", 18, 6, false, trocar_codigo},
    {"ConsultarUltimaSessaoFiscal", 19, 3, false, consultar_ultima_sessao_fiscal},
};

// Names must match exactly, case included. The pointer refers to the static table and stays valid;
// null means an unknown command.
const Command* find_command(const std::string& name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// A view of a static table, valid for the life of the program.
std::span<const ConditionInfo> condition_catalogue() { return kConditionInfo; }

std::string_view condition_name(Condition c) {
  for (const auto& i : kConditionInfo)
    if (i.condition == c) return i.name;
  return "normal";
}

// The counterpart of condition_name(), by exact match. An unknown name gives an empty result
// rather than Normal, so the caller can tell a typing error from a choice.
std::optional<Condition> parse_condition(std::string_view name) {
  for (const auto& i : kConditionInfo)
    if (i.name == name) return i.condition;
  return std::nullopt;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

// The entry point for a request. A known command with too few fields is refused with xx099 before
// its handler runs. Replies to unknown commands and to empty requests are not stored.
ModelReply answer(DeviceState& state, const Request& request) {
  if (request.fields.empty()) return ModelReply{{}, {}, false};  // no session: nothing to say
  const Command* cmd = find_command(request.command());
  if (!cmd) {
    // No prefix to build a code from: the unit says it does not know the
    // command, in the five-field layout.
    Context c{state, request, 0, false};
    std::string text = request.fields[0] + "|" + std::to_string(kUnknownCommand) +
                       "|Comando não reconhecido pelo SAT||";
    // The name comes from the client and may be of any length, so only its first 64 characters go
    // into the log.
    c.log("alerta", "comando desconhecido sessao " + request.fields[0] + ": " + request.command().substr(0, 64));
    return ModelReply{Bytes(text.begin(), text.end()), text, false};
  }
  Context c{state, request, cmd->prefix, cmd->detail};
  ModelReply m = request.fields.size() < cmd->fields ? c.reply(99, "Erro desconhecido: parâmetros incompletos")
                                                     : cmd->run(c);
  // Stores the plain text, refusals included, under the request's session number. A later request
  // with the same number replaces it.
  if (m.keep) state.replies.put(request.session(), m.text);
  return m;
}

// Needs only the request and neither reads nor changes the device's state, so it writes no log
// line and stores nothing. A sale gets session|06098|0000|message||, a command without detail
// leaves out the 0000, and an unknown one uses 99 as its prefix, giving 99098.
std::string busy_reply(const Request& request) {
  const Command* cmd = find_command(request.command());
  char code[16];
  std::snprintf(code, sizeof code, "%02d098", cmd ? cmd->prefix : 99);
  std::string session = request.fields.empty() ? std::string("000000") : request.fields[0];
  return session + "|" + code + "|" + (cmd && cmd->detail ? "0000|" : "") + kBusy + "||";
}

// A new reply takes the next sequence number, which makes it the youngest entry.
void ReplyStore::put(int session, std::string text) { restore(session, std::move(text), next_); }

// Puts back an entry with its sequence number, so the order of age survives. by_session_ and
// by_age_ must describe the same entries: each change to one is matched in the other.
void ReplyStore::restore(int session, std::string text, std::uint64_t seq) {
  // The old age entry has to go when a session is replaced; left behind, it would later reach the
  // front and evict the newer reply of the same session.
  if (auto old = by_session_.find(session); old != by_session_.end()) by_age_.erase({old->second.seq, session});
  by_session_[session] = Entry{std::move(text), seq};
  by_age_.insert({seq, session});
  // Keeps the counter above every number seen, in whatever order entries are restored: after 7 and
  // then 3, the next is 8.
  next_ = std::max(next_, seq + 1);
  while (by_session_.size() > kCapacity) {
    // The session is read from the front of by_age_, so this must happen before that front entry
    // is erased.
    by_session_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
  }
}

// The pointer leads into the store and holds only until that session's reply is replaced or
// evicted; callers copy the text at once.
const std::string* ReplyStore::find(int session) const {
  auto it = by_session_.find(session);
  return it == by_session_.end() ? nullptr : &it->second.text;
}

}  // namespace satsim
