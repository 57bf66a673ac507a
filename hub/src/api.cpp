// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "extrato_route.h"
#include "metrics.h"
#include "page.h"

namespace hub {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
// Seconds a till is told to wait on a 409 before it asks again.
constexpr int kRetryAfterSeconds = 2;

// The value of one hexadecimal digit in either case, or -1 for any other character, which decode()
// takes as a broken escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the form encoding of one name or value: '+' becomes a space and %XX one byte. The input
// must already be split at '&' and '=', since a decoded separator looks like a real one. The bytes
// are not checked further, so %00 gives a null byte, which check_fields refuses later.
std::optional<std::string> decode(std::string_view s, std::string& error) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text before either is read; a '%' with fewer than two
      // characters after it yields -1 and fails like a wrong digit.
      int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "corpo mal codificado: '%' sem dois dígitos hexadecimais";
        return std::nullopt;
      }
      // For %C3 this is 12 * 16 + 3 = 195, one byte of a UTF-8 sequence.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step then passes the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// JSON of texts that come from the unit: bytes that are not UTF-8 become
// U+FFFD instead of failing the answer.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// localtime_r fills the caller's own struct, so threads logging at the same time do not share a
// buffer.
std::string local_time() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// What a request names (an unknown function, its Origin) goes into the log
// without the bytes that would start a line of its own.
std::string printable(std::string_view s) {
  // The cut at 200 bytes keeps a long name or reason from flooding the log. Bytes from 0x80 up
  // pass unchanged, so accented UTF-8 text stays readable.
  std::string out(s.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// One line per call on standard error. Never the activation code: nothing
// of the request's fields is written, only what identifies the call.
void log_call(const std::string& till, std::string_view function_name, int session, int status, const std::string& code,
              int64_t ms, const std::string& reason = {}) {
  // The reason is filtered too, because it can repeat text from the request, such as the name of
  // an unknown function.
  std::string function = printable(function_name), why = printable(reason);
  // A negative session means the call never got one and prints as "-"; session 42 prints as
  // 000042.
  char sess[16] = "-";
  if (session >= 0) std::snprintf(sess, sizeof sess, "%06d", session);
  std::fprintf(stderr, "%s caixa %s %.*s sessao %s codigo %s status %d %lld ms%s%s\n", local_time().c_str(),
               till.c_str(), static_cast<int>(function.size()), function.data(), sess,
               code.empty() ? "-" : code.c_str(), status, static_cast<long long>(ms), why.empty() ? "" : ": ",
               why.c_str());
}

// A sale or cancellation declared in an encoding other than UTF-8 would be
// read by the unit as that encoding, while the hub checked it as UTF-8.
bool declared_utf8(const std::string& xml) {
  // A document that does not open with an XML declaration names no encoding, and XML then defaults
  // to UTF-8. The same holds for a declaration without "encoding" below.
  if (xml.rfind("<?xml", 0) != 0) return true;
  std::string decl = xml.substr(0, xml.find("?>"));
  auto at = decl.find("encoding");
  if (at == std::string::npos) return true;
  // XML allows single or double quotes, so the closing one is searched for with the same character
  // that opened the value. A value with no quotes, or with no closing quote, is refused.
  auto q = decl.find_first_of("\"'", at);
  if (q == std::string::npos) return false;
  auto end = decl.find(decl[q], q + 1);
  if (end == std::string::npos) return false;
  std::string enc = decl.substr(q + 1, end - q - 1);
  // Encoding names ignore case, so "UTF-8" and "utf-8" both pass. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return enc == "utf-8" || enc == "utf8";
}

// Accepts only digits with an optional leading minus, so " 5", "+5" and "5x" fail where stoll
// alone would take them. At most 18 characters always fit a long long, so stoll cannot overflow.
// The bounds are inclusive, and `out` may be set even when the range test fails.
bool strict_int(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

// The fields of one function: present, of their kind, and safe to put in a
// pipe-separated request.
std::optional<Args> check_fields(const Function& fn, const std::map<std::string, std::string>& form, int& status,
                                 std::string& error) {
  Args args;
  // Returns null for an absent field and a pointer into the form otherwise, so callers can tell
  // absent from empty.
  auto take = [&](std::string_view name) -> const std::string* {
    auto it = form.find(std::string(name));
    return it == form.end() ? nullptr : &it->second;
  };
  // Copies one required field into args, or sets the error and returns false. An empty value
  // counts as missing.
  auto need = [&](std::string_view name, FieldKind kind) -> bool {
    const std::string* v = take(name);
    if (!v || v->empty()) {
      error = "campo obrigatório ausente: " + std::string(name);
      return false;
    }
    if (kind == FieldKind::Integer) {
      long long n = 0;
      // A session has at most six digits; other integers are kept within 32 bits.
      long long hi = name == "numero_sessao" ? 999999 : 2147483647;
      long long lo = name == "numero_sessao" ? 0 : -2147483647;
      if (!strict_int(*v, lo, hi, n)) {
        error = name == "numero_sessao" ? "campo numero_sessao deve ser um número de 0 a 999999"
                                        : "campo " + std::string(name) + " deve ser um número inteiro";
        return false;
      }
    }
    // The text is stored as it came, not the parsed number, so the leading zeros of "000042" are
    // kept.
    args[std::string(name)] = *v;
    return true;
  };
  // Only fields the function declares, and those added below, enter args; other form fields are
  // left out of the request.
  for (const Field& f : fn.fields)
    if (!need(f.name, f.kind)) return std::nullopt;

  if (fn.standard == "TrocarCodigoDeAtivacao") {
    // atoi gives 0 for empty text, which the next test refuses along with every value other than 1
    // and 2.
    int option = std::atoi(args["opcao"].c_str());
    if (option != 1 && option != 2) {
      error = "campo opcao deve ser 1 (código de ativação) ou 2 (código de emergência)";
      return std::nullopt;
    }
    if (option == 2 && !need("codigo_emergencia", FieldKind::Text)) return std::nullopt;
    // Clients in use send the new code under either name.
    const std::string* a = take("novo_codigo_ativacao");
    const std::string* b = take("novo_codigo");
    // When both names are present they must match exactly, even if one is empty, so that neither
    // value is dropped without notice.
    if (a && b && *a != *b) {
      error = "novo_codigo_ativacao e novo_codigo diferem";
      return std::nullopt;
    }
    const std::string* chosen = (a && !a->empty()) ? a : b;
    if (!chosen || chosen->empty()) {
      error = "campo obrigatório ausente: novo_codigo_ativacao (ou novo_codigo)";
      return std::nullopt;
    }
    const std::string* confirm = take("novo_codigo_confirmacao");
    args["novo_codigo"] = *chosen;
    // A client that sends no confirmation gets the new code repeated in its place. One that was
    // sent is passed on without being compared here.
    args["novo_codigo_confirmacao"] = confirm && !confirm->empty() ? *confirm : *chosen;
  }

  // This runs after all fields are gathered, so the codes chosen above are checked as well.
  for (const auto& [name, value] : args) {
    if (value.find('\0') != std::string::npos) {
      error = "campo " + name + " contém um byte nulo";
      return std::nullopt;
    }
    // A sale travels compressed; every other field is a field of the
    // pipe-separated request, where a '|' would start another one.
    bool compressed = fn.standard == "EnviarDadosVenda" && name == "dados_venda";
    if (!compressed && value.find('|') != std::string::npos) {
      error = "campo " + name + " contém '|', que separa os campos do pedido à unidade";
      return std::nullopt;
    }
  }
  for (const char* xml : {"dados_venda", "dados_cancelamento"}) {
    if (auto it = args.find(xml); it != args.end() && !declared_utf8(it->second)) {
      error = std::string("campo ") + xml + " declara uma codificação que não é UTF-8";
      return std::nullopt;
    }
  }
  // Only this failure changes the status, to 413; the others leave the caller's 400 in place.
  if (auto it = args.find("dados_venda"); it != args.end() && it->second.size() > kMaxSale) {
    status = 413;
    error = "dados_venda tem " + std::to_string(it->second.size()) + " bytes; a unidade aceita até " +
            std::to_string(kMaxSale) + " (1500 KB)";
    return std::nullopt;
  }
  return args;
}

// Takes one call from request to answer: finds the function, settles the till, checks the fields,
// reads the Idempotency-Key, then waits for the unit and turns the outcome into an HTTP status.
// Nothing reaches the unit before all checks pass. Each way out writes one log line, either
// through `fail` or in the Done case.
void call_function(Unit& unit, const Request& req, Response& res) {
  auto t0 = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); };
  const std::string& route = req.matches.at(0);
  // Logs and answers in one step, with no session; till is "-" until its number is known to be
  // valid.
  auto fail = [&](int status, const std::string& till, const std::string& why) {
    log_call(till, route, -1, status, "", elapsed(), why);
    res.json_error(status, why);
  };
  const Function* fn = find_function(route);
  if (!fn) return fail(404, "-", "função desconhecida: " + route.substr(0, 64));
  // Gives the reference something lasting to bind to when the request has no form; the checks
  // below then report the missing fields as usual.
  static const std::map<std::string, std::string> kNoFields;
  const auto& form = req.form ? *req.form : kNoFields;

  std::string till_text;
  auto in_form = form.find("numero_caixa");
  if (in_form != form.end()) till_text = in_form->second;
  // The till may come in the header, the form or both. Both are compared as text before parsing,
  // so "7" and "007" count as different.
  if (req.headers.count("numero_caixa")) {
    std::string header = req.header("numero_caixa");
    if (in_form != form.end() && header != till_text)
      return fail(400, "-", "numero_caixa do cabeçalho difere do campo");
    till_text = header;
  }
  if (till_text.empty()) return fail(400, "-", "campo obrigatório ausente: numero_caixa");
  auto till = parse_till(till_text);
  if (!till) return fail(400, "-", "numero_caixa deve ser um número de 0 a 999");
  char till_name[8];
  // Log lines and messages show three digits: till 7 is 007.
  std::snprintf(till_name, sizeof till_name, "%03d", *till);
  if (*till > unit.last_till())
    return fail(400, till_name,
                "numero_caixa acima do último caixa configurado (--ultimo-caixa " + std::to_string(unit.last_till()) +
                    ")");

  // The status for a refused field, unless check_fields replaces it.
  int status = 400;
  std::string error;
  auto args = check_fields(*fn, form, status, error);
  if (!args) return fail(status, till_name, error);

  // A client's retry of a sale or cancellation names the first request by
  // its Idempotency-Key; the key is the till's, and a digest of the fields
  // tells a repeat from another request under the same key.
  Unit::Caller caller;
  caller.admin = req.admin;
  if (req.headers.count("Idempotency-Key")) {
    std::string key = req.header("Idempotency-Key");
    // Spaces, control characters and bytes outside ASCII are refused. The key is checked for every
    // function that sends one, even where it is then ignored.
    bool printable_key = !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!printable_key) return fail(400, till_name, "Idempotency-Key deve ter de 1 a 128 caracteres ASCII visíveis");
    if (fn->call && is_fiscal(std::string(fn->standard))) {
      caller.idem_key = key;
      std::string canon(fn->standard);
      // Each field adds a null byte, its name, the length of its value and the value, for example
      // numero_sessao=6:000042. The length marks where a value ends, so two different sets of
      // fields cannot run together into the same text. This must come before args is moved into
      // submit.
      for (const auto& [name, value] : *args) canon += '\0' + name + '=' + std::to_string(value.size()) + ':' + value;
      caller.idem_digest = request_digest(canon);
    }
  }

  // A function without a `call` sends no new request here; it asks for the till's last fiscal
  // result. Args is moved from and must not be used after this line.
  Unit::Result r = fn->call ? unit.submit(*fn, *till, std::move(*args), caller) : unit.last_fiscal(*till);
  std::string code = reply_code(r.reply);
  char sess[16];
  std::snprintf(sess, sizeof sess, "%06d", r.session);
  // For refusals that waiting may clear: the Retry-After header tells the till when to ask again.
  // The Review outcome also answers 409 but goes through `fail`, as it waits for a person.
  auto conflict = [&](int code_409, const std::string& why) {
    res.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
    fail(code_409, till_name, why);
  };
  switch (r.outcome) {
    case Unit::Outcome::Done:
      // The answer is 200 whatever code the unit's reply holds; the client has to read `retorno`
      // to learn the result. The code itself goes only to the log.
      res.body = dump({{"funcao", r.function}, {"retorno", r.reply}});
      if (r.repeated) res.headers.emplace_back("Idempotent-Replayed", "true");
      log_call(till_name, r.function, r.session, 200, code, elapsed(),
               r.repeated ? "repetição da Idempotency-Key" : "");
      return;
    case Unit::Outcome::InFlight:
      return conflict(409, "o pedido com esta Idempotency-Key ainda está em andamento: pergunte de novo depois");
    // Unlike InFlight this has no Retry-After, since the same request under the same key would be
    // refused again.
    case Unit::Outcome::KeyMismatch:
      return fail(422, till_name,
                  "esta Idempotency-Key já foi usada pelo caixa " + std::string(till_name) +
                      " para outro pedido: cada venda ou cancelamento leva uma chave própria");
    case Unit::Outcome::Unsettled:
      // An earlier entry waiting for a person gets its own message; otherwise the till is told to
      // look up its last fiscal session and try again.
      if (r.why == "review")
        return conflict(409, "a venda ou cancelamento anterior do caixa " + std::string(till_name) + " (sessão " +
                                 sess + ") não pôde ser confirmada e aguarda um responsável: nada foi enviado");
      return conflict(409, "a venda ou cancelamento anterior do caixa " + std::string(till_name) +
                               (r.session >= 0 ? " (sessão " + std::string(sess) + ")" : std::string()) +
                               " ainda está em andamento ou com resultado desconhecido: nada foi enviado; consulte "
                               "consultarultimasessaofiscal e tente de novo");
    case Unit::Outcome::NotOwnSale:
      return fail(403, till_name,
                  "cancelarultimavenda aceita só a chave da última venda emitida pelo caixa " + std::string(till_name) +
                      "; outra chave exige o token de administrador");
    case Unit::Outcome::Stopping:
      return fail(503, till_name, "o hub está parando");
    case Unit::Outcome::NotFound:
      return fail(404, till_name, "nenhuma venda ou cancelamento do caixa " + std::string(till_name) + " no journal");
    // A repeated key needs the advice to use another one, because a further try with it would name
    // the same request that never arrived.
    case Unit::Outcome::NotReceived:
      if (r.repeated)
        return fail(404, till_name,
                    "o pedido com esta Idempotency-Key (sessão " + std::string(sess) +
                        ") não chegou à unidade: nada foi emitido; envie a venda de novo com outra chave");
      return fail(404, till_name,
                  "a última venda ou cancelamento do caixa " + std::string(till_name) + " (sessão " + sess +
                      ") não chegou à unidade: nada foi emitido");
    case Unit::Outcome::Review:
      return fail(409, till_name,
                  "a última venda ou cancelamento do caixa " + std::string(till_name) + " (sessão " + sess +
                      ") não pôde ser confirmada: a unidade guarda para esse número uma "
                      "resposta que pode ser de outra venda; um responsável deve conferir");
    case Unit::Outcome::QueueFull:
      return fail(503, till_name, "fila da unidade cheia: tente novamente");
    case Unit::Outcome::Expired:
      // Without a `call` the till was asking about an earlier session, so the message speaks of
      // that result and not of a new request that timed out.
      if (!fn->call)
        return fail(503, till_name,
                    "o resultado da última sessão fiscal ainda não é conhecido: a unidade não respondeu");
      return fail(503, till_name, "tempo de espera pela unidade esgotado: tente novamente");
    case Unit::Outcome::NoJournal:
      return fail(503, till_name,
                  "o journal não pôde ser gravado" + (r.why.empty() ? std::string() : " (" + r.why + ")") +
                      ": nada foi enviado à unidade");
  }
}

}  // namespace

// Splits at '&' and at the first '=' before decoding, so an encoded %26 or %3D inside a value
// stays data. Empty pairs are skipped, a name without '=' gets an empty value, and one broken
// escape fails the whole body.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body, std::string& error) {
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  // The bound includes the end of the text: for "a=1&" the last pass sees an empty pair and leaves
  // at the break, and an empty body does the same at once.
  while (from <= body.size()) {
    auto amp = body.find('&', from);
    std::string_view pair = body.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto name = decode(pair.substr(0, eq), error);
      if (!name) return std::nullopt;
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(pair.substr(eq + 1), error);
      if (!value) return std::nullopt;
      out.emplace(std::move(*name), std::move(*value));  // the first one stays
    }
    if (amp == std::string_view::npos) break;
    from = amp + 1;
  }
  return out;
}

// Takes one to three digits and nothing else, so the result is from 0 to 999 and cannot overflow:
// "007" gives 7. The limit of configured tills is checked by call_function.
std::optional<int> parse_till(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

// A request without an Origin passes, as clients other than browsers usually send none. Otherwise
// the origin must be this host over plain http, or match a listed origin exactly, scheme and port
// included.
bool origin_allowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins) {
  if (origin.empty()) return true;
  if (origin == "http://" + host) return true;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Registers the handlers. They hold unit and journal by reference, so both must outlive the
// server's use of them.
void install_routes(HttpServer& server, Unit& unit, Journal& journal, std::function<void()> collect_metrics) {
  // Refusals reported by the server itself get the same log format, with no till, no session and
  // zero time.
  server.on_refusal(
      [](const std::string& path, int status, const std::string& why) { log_call("-", path, -1, status, "", 0, why); });

  // Every route, with who may use it. A new one is a line here: its method,
  // its path (groups reach the handler as req.matches), its access rule, and
  // Runs::Worker when it may wait.
  server.add(
      "POST", R"(/hub/v1/([^/]+))",
      [](const Request& req) { return needs_admin(req.matches.at(0)) ? Access::Admin : Access::Till; },
      [&unit](const Request& req, Response& res) { call_function(unit, req, res); }, Runs::Worker);
  server.add("GET", R"(/hub/v1/sessao/(\d{1,6}))", Access::Admin, [&unit, &journal](const Request& req, Response& res) {
    // The route allows one to six digits, so stoi can neither fail nor overflow.
    int session = std::stoi(req.matches.at(0));
    auto e = unit.unwritten(session);
    // The journal is searched only when the unit holds no entry of its own for the session.
    if (!e) e = journal.by_session(session);
    if (!e) return res.json_error(404, "nenhuma resposta registrada para a sessão " + req.matches.at(0));
    res.body = dump({{"funcao", e->function},
                     {"retorno", e->reply},
                     {"numero_caixa", e->till},
                     {"numero_sessao", e->session},
                     {"estado", state_name(e->state)},
                     {"hora_ms", e->time_ms}});
  });
  // A person settles an entry left a_conferir: the reply kept in it is the
  // sale's ("emitida") or not ("nao_emitida").
  server.add("POST", R"(/hub/v1/conferir/(\d{1,6}))", Access::Admin, [&journal](const Request& req, Response& res) {
    int session = std::stoi(req.matches.at(0));
    std::string verdict;
    if (req.form)
      if (auto it = req.form->find("estado"); it != req.form->end()) verdict = it->second;
    // A missing form or field leaves the verdict empty and is refused here, so nothing is settled
    // by default.
    if (verdict != "emitida" && verdict != "nao_emitida")
      return res.json_error(400, "campo estado deve ser emitida ou nao_emitida");
    auto e = journal.in_review(session);
    if (!e) return res.json_error(404, "nenhuma entrada a_conferir com a sessão " + req.matches.at(0));
    bool issued = verdict == "emitida";
    // "emitida" keeps the stored code and reply; "nao_emitida" clears both, as that reply belongs
    // to another sale. The log line and the answer come only after the journal has taken the
    // change.
    if (!journal.finish(e->id, issued ? State::Resolved : State::NotReceived, issued ? e->code : std::string(),
                        issued ? e->reply : std::string(), e->error, e->duration_ms))
      return res.json_error(503, "o journal não pôde ser gravado");
    std::fprintf(stderr, "satlink-hub: caixa %03d %s sessao %06d conferida por um responsável: %s\n", e->till,
                 e->function.c_str(), e->session, verdict.c_str());
    res.body =
        dump({{"numero_sessao", e->session}, {"estado", state_name(issued ? State::Resolved : State::NotReceived)}});
  });
  // The extrato of a sale or cancellation the unit issued, under the same
  // rule as sessao/N: it shows a customer's document.
  server.add(
      "GET", R"(/hub/v1/extrato/(\d{1,6}))", Access::Admin,
      [&unit, &journal](const Request& req, Response& res) {
        const std::string session = req.matches.at(0);
        auto e = unit.unwritten(std::stoi(session));
        if (!e) e = journal.by_session(std::stoi(session));
        if (!e) return res.json_error(404, "nenhuma resposta registrada para a sessão " + session);
        // Functions that are not fiscal are ruled out before their reply is read as a document.
        auto xml = is_fiscal(e->function) ? issued_document(e->reply) : std::nullopt;
        if (!xml) return res.json_error(404, "a sessão " + session + " não emitiu CF-e de venda nem de cancelamento");
        // A missing parameter becomes empty text, which leaves its handling to extrato_page.
        auto arg = [&req](const char* name) {
          auto it = req.query.find(name);
          return it == req.query.end() ? std::string() : it->second;
        };
        ExtratoPage page = extrato_page(*xml, arg("formato"), arg("largura"), session);
        // For any status but 200 the page's body holds the error text, not a document.
        if (page.status != 200) return res.json_error(page.status, page.body);
        // Keeps browsers and proxies from storing a customer's document.
        res.headers.emplace_back("Cache-Control", "no-store");
        res.headers.emplace_back("Content-Disposition", "inline; filename=\"" + page.file_name + "\"");
        res.content_type = page.content_type;
        res.body = std::move(page.body);
      },
      Runs::Worker);
  server.add("GET", "/hub/v1/estado", Access::Open, [&unit, &journal](const Request& req, Response& res) {
    unit.watched();
    res.headers.emplace_back("Cache-Control", "no-store");
    // The route is open, so state_json is told whether the caller is an administrator.
    res.body = state_json(unit, journal, req.admin);
  });
  server.add("GET", "/metrics", Access::AdminIfSet, [collect_metrics](const Request&, Response& res) {
    // The collector may be empty, and calling an empty std::function throws. It runs before render
    // so that its updates are in the same answer.
    if (collect_metrics) collect_metrics();
    res.headers.emplace_back("Cache-Control", "no-store");
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = metrics().render();
  });
  server.add("GET", "/", Access::Open, [](const Request&, Response& res) {
    res.headers.emplace_back("Cache-Control", "no-store");
    // The inline allowances let script and style written inside the page run; the default of
    // 'self' would block them. Everything else may load only from the hub.
    res.headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
    res.content_type = "text/html; charset=utf-8";
    res.body = page_html();
  });
}

}  // namespace hub
