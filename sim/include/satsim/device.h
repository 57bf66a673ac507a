// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device's state and its model of the fifteen SAT commands.
//
// The model is plain functions over a DeviceState: the simulator calls
// `answer` for every well-formed request and puts the reply it returns on the
// line (or lets a fault or a script decide otherwise). Tests may read or
// change the state through Simulator::state() while holding
// Simulator::state_mutex().
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "satsim/request.h"

namespace satsim {

// What ConfigurarInterfaceDeRede last stored; ConsultarStatusOperacional
// reports it.
struct NetworkSettings {
  std::string interface_type = "ETHE";  // tipoInter
  std::string lan_type = "DHCP";        // tipoLan: DHCP, IPFIX, PPPoE
  std::string ip = "192.168.0.10";
  std::string mask = "255.255.255.0";
  std::string gateway = "192.168.0.1";
  std::string dns1 = "192.168.0.1";
  std::string dns2 = "0.0.0.0";
  std::string xml;  // the configuration as the AC sent it
};

// One CF-e the device issued: a sale or a cancellation.
struct Document {
  std::string key;        // "CFe" + 44 digits
  int number = 0;         // nCFe
  std::string xml;        // the document as issued (not base64)
  std::string timestamp;  // AAAAMMDDHHMMSS of issue
  std::time_t issued_at = 0;
  std::string total;         // vCFe, e.g. "51.65"
  std::string cpf_cnpj;      // the customer's CPF or CNPJ, empty when none
  std::string qr_signature;  // assinaturaQRCODE, base64
  bool cancelled = false;    // sales only: a cancellation was issued for it
};

// The states a unit can be put in besides working normally (`ctl state`):
// each command then answers as a unit in that state does.
enum class Condition {
  Normal,
  BlockedByAuthority,  // blocked by the tax authority (SEFAZ)
  BlockedNoContact,    // blocked by itself for lack of contact with the authority
  BlockedWrongCodes,   // blocked after too many wrong activation codes
  Ceased,              // its use ceased: it issues nothing any more
  CertificateExpired,  // its ICP-Brasil certificate is past its end
  MemoryFull,          // its working memory is full of documents not yet sent
};
struct ConditionInfo {
  Condition condition;
  std::string_view name;         // as `ctl state` takes it
  std::string_view description;  // what the status page and --help show
};
std::span<const ConditionInfo> condition_catalogue();
std::string_view condition_name(Condition c);
std::optional<Condition> parse_condition(std::string_view name);

// The rules a unit applies to a sale (EnviarDadosVenda, TesteFimAFim) and a
// cancellation (CancelarUltimaVenda), each with the unit's code (CCCC) and
// text; a refusal comes under the command's validation error (06010,
// 07007). An alert is reported with a CF-e issued all the same.
struct RuleInfo {
  std::string_view code;  // 4 digits
  std::string_view text;  // after "Rejeição: " or "Alerta: "
  std::string_view when;  // what breaks it
  bool alert;
};
std::span<const RuleInfo> rule_catalogue();
// The rules, one a line, as --help lists them.
std::string rule_help();

// The names of the commands the unit knows, in the order of their codes.
std::vector<std::string_view> command_names();

// The replies a unit keeps by session number: at most kCapacity, the oldest
// stored making room for a new one (a session number stored again counts as
// new).
class ReplyStore {
 public:
  static constexpr std::size_t kCapacity = 10000;
  struct Entry {
    std::string text;
    std::uint64_t seq = 0;  // the order of storing: a higher one is newer
    bool operator==(const Entry&) const = default;
  };

  void put(int session, std::string text);
  // As a state file kept it, with its place in the order.
  void restore(int session, std::string text, std::uint64_t seq);
  const std::string* find(int session) const;
  std::size_t size() const { return by_session_.size(); }
  const std::map<int, Entry>& entries() const { return by_session_; }
  bool operator==(const ReplyStore& other) const { return by_session_ == other.by_session_; }

 private:
  std::map<int, Entry> by_session_;
  std::set<std::pair<std::uint64_t, int>> by_age_;  // (seq, session), oldest first
  std::uint64_t next_ = 1;
};

struct DeviceState {
  // Identity of the unit.
  std::string serial = "900004019";         // nserieSAT, 9 digits
  std::string emergency_code = "12345678";  // for TrocarCodigoDeAtivacao option 2
  std::string software_version = "01.00.00";
  // The layout the unit issues its documents in and reports (VER_LAYOUT);
  // it accepts sales in any layout it supports.
  std::string layout_version = "00.08";

  // Activation.
  bool activated = false;
  bool awaiting_certificate = false;  // AtivarSAT 2 done, certificate not yet sent
  std::string activation_code;
  std::string cnpj;  // the taxpayer (issuer) the unit was activated for
  // The taxpayer's state registration (IE) and tax regime (CRT: 1 Simples
  // Nacional, 2 its excess of gross revenue, 3 normal), as the authority
  // registered them: a sale must carry this IE, and its ICMS groups should
  // fit this regime.
  std::string ie = "111111111111";
  std::string regime = "3";
  int uf = 35;               // cUF
  std::string activated_at;  // AAAAMMDDHHMMSS

  bool blocked = false;  // BloquearSAT by the taxpayer
  Condition condition = Condition::Normal;

  // What a state file keeps of the two codes: a salted verifier
  // (code_verifier below), never the code. After a restart from the file the
  // codes above are empty and a code given is checked against these; once
  // one matches, the running unit knows it again.
  std::string activation_code_verifier;
  std::string emergency_code_verifier;

  // AssociarAssinatura: software house CNPJ + issuer CNPJ (28 digits) and the
  // AC's signature. While none is stored, sales are accepted from any AC
  // unless `require_association` is set (then they get 06003).
  std::string ac_cnpjs;
  std::string ac_signature;
  bool require_association = false;

  NetworkSettings network;

  int last_number = 0;  // nCFe of the last document issued (sales and cancellations)
  // Authorised sales and cancellations, oldest first; the last 1000 of each
  // are kept.
  std::vector<Document> sales;
  std::vector<Document> cancellations;
  int test_number = 0;  // TesteFimAFim documents count on their own

  // Device log, one line each: "AAAAMMDDHHMMSS|SAT|info|text" ("alerta" for
  // refusals); the last 10000 lines are kept. `log_total` counts every line
  // ever written, so log[i] is line number log_total - log.size() + i.
  std::vector<std::string> log;
  std::uint64_t log_total = 0;

  // Reply text by session number, for ConsultarNumeroSessao. A sale is kept
  // with its twelve fields in plain text.
  ReplyStore replies;

  // The whole reply text (plain, twelve fields) of the last sale or
  // cancellation issued since activation, for ConsultarUltimaSessaoFiscal;
  // empty while there is none.
  std::string last_fiscal_reply;

  // Clock and random source; tests may fix both.
  std::function<std::time_t()> clock;  // empty: the system's clock
  // Seconds added to the system's clock (ignored while `clock` is set): the
  // device's clock moved forward or back without fixing it.
  long long clock_offset = 0;
  std::mt19937 random{0x5a7u};

  // Called with every sale and cancellation the moment it is issued (while
  // the caller holds the state lock).
  std::function<void(const Document&)> issued;

  const Document* last_sale() const { return sales.empty() ? nullptr : &sales.back(); }
};

// The model's answer to one request.
struct ModelReply {
  Bytes wire;        // the reply payload as it goes in the data frame
  std::string text;  // the same reply in plain text (what a replay returns)
  bool keep = true;  // stored for ConsultarNumeroSessao
};

// Answers one request and updates the state. The reply begins with the
// request's first field as it came (the session number); unknown commands get
// code 99999, a request without fields an empty reply.
ModelReply answer(DeviceState& state, const Request& request);

// The "busy" reply (xx098) for the request's command, in its layout.
std::string busy_reply(const Request& request);

// Modulo-11 check digit of an access key: weights 2 to 9 from the right,
// 11 minus the remainder, 0 when that gives 10 or 11. `first43` must be 43
// digits; anything else gives -1.
int access_key_check_digit(std::string_view first43);

// A salted, slow verifier of a code: "pbkdf2-sha256$<iterations>$<salt>$<hash>"
// (hex); code_matches tells whether `code` is the one it was made from.
std::string code_verifier(const std::string& code);
bool code_matches(const std::string& verifier, const std::string& code);

// Encodings the model uses (RFC 4648 base64 with padding; zlib streams).
std::string base64_encode(std::string_view bytes);
Bytes zlib_compress(std::string_view bytes);
// Inflates a zlib stream of at most `limit` output bytes. Empty optional when
// the stream is damaged, truncated or larger than the limit.
std::optional<std::string> zlib_inflate(const uint8_t* data, std::size_t n, std::size_t limit);

}  // namespace satsim
