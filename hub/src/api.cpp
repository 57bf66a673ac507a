// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "extrato_route.h"
#include "page.h"

namespace hub {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s, std::string& error) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "corpo mal codificado: '%' sem dois dígitos hexadecimais";
        return std::nullopt;
      }
      out += static_cast<char>(hi * 16 + lo);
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

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}
void refuse(httplib::Response& res, int status, const std::string& why) { answer(res, status, {{"erro", why}}); }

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
  std::string out(s.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// One line per call on standard error. Never the activation code: nothing
// of the request's fields is written, only what identifies the call.
void log_call(const std::string& till, std::string_view function_name, int session, int status,
              const std::string& code, int64_t ms, const std::string& reason = {}) {
  std::string function = printable(function_name), why = printable(reason);
  char sess[16] = "-";
  if (session >= 0) std::snprintf(sess, sizeof sess, "%06d", session);
  std::fprintf(stderr, "%s caixa %s %.*s sessao %s codigo %s status %d %lld ms%s%s\n", local_time().c_str(),
               till.c_str(), static_cast<int>(function.size()), function.data(), sess,
               code.empty() ? "-" : code.c_str(), status, static_cast<long long>(ms), why.empty() ? "" : ": ",
               why.c_str());
}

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
  auto take = [&](std::string_view name) -> const std::string* {
    auto it = form.find(std::string(name));
    return it == form.end() ? nullptr : &it->second;
  };
  auto need = [&](std::string_view name, FieldKind kind) -> bool {
    const std::string* v = take(name);
    if (!v || v->empty()) {
      error = "campo obrigatório ausente: " + std::string(name);
      return false;
    }
    if (kind == FieldKind::Integer) {
      long long n = 0;
      long long hi = name == "numero_sessao" ? 999999 : 2147483647;
      long long lo = name == "numero_sessao" ? 0 : -2147483647;
      if (!strict_int(*v, lo, hi, n)) {
        error = name == "numero_sessao" ? "campo numero_sessao deve ser um número de 0 a 999999"
                                        : "campo " + std::string(name) + " deve ser um número inteiro";
        return false;
      }
    }
    args[std::string(name)] = *v;
    return true;
  };
  for (const Field& f : fn.fields)
    if (!need(f.name, f.kind)) return std::nullopt;

  if (fn.standard == "TrocarCodigoDeAtivacao") {
    int option = std::atoi(args["opcao"].c_str());
    if (option != 1 && option != 2) {
      error = "campo opcao deve ser 1 (código de ativação) ou 2 (código de emergência)";
      return std::nullopt;
    }
    if (option == 2 && !need("codigo_emergencia", FieldKind::Text)) return std::nullopt;
    // Clients in use send the new code under either name.
    const std::string* a = take("novo_codigo_ativacao");
    const std::string* b = take("novo_codigo");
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
    args["novo_codigo_confirmacao"] = confirm && !confirm->empty() ? *confirm : *chosen;
  }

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
  if (auto it = args.find("dados_venda"); it != args.end() && it->second.size() > kMaxSale) {
    status = 413;
    error = "dados_venda tem " + std::to_string(it->second.size()) + " bytes; a unidade aceita até " +
            std::to_string(kMaxSale) + " (1500 KB)";
    return std::nullopt;
  }
  return args;
}

bool form_content(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/x-www-form-urlencoded";
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_form(std::string_view body, std::string& error) {
  std::map<std::string, std::string> out;
  std::size_t from = 0;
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

std::optional<int> parse_till(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

bool origin_allowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins) {
  if (origin.empty()) return true;
  if (origin == "http://" + host) return true;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

void install_routes(httplib::Server& server, Unit& unit, Journal& journal, const ApiConfig& config) {
  std::vector<Network> allow = config.allow.empty() ? loopback_networks() : config.allow;
  std::vector<std::string> origins = config.origins;

  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([allow, origins](const httplib::Request& req, httplib::Response& res) {
    if (!hub::allowed(allow, req.remote_addr)) {
      log_call("-", req.path, -1, 403, "", 0, "cliente " + req.remote_addr + " fora das redes permitidas");
      refuse(res, 403, "cliente fora das redes permitidas (--allow)");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A page of any web site that a till's browser shows could otherwise
    // post to the hub (a form needs no permission to be sent): browsers name
    // that page in Origin, and only the hub's own and the configured ones
    // are served.
    std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(origin, req.get_header_value("Host"), origins)) {
      log_call("-", req.path, -1, 403, "", 0, "origem " + origin.substr(0, 200) + " não permitida");
      refuse(res, 403, "página de origem não permitida (--origem)");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin.empty()) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      if (req.method == "OPTIONS") {
        res.set_header("Access-Control-Allow-Methods", "GET, POST");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, numero_caixa");
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    std::size_t bytes = 0;
    for (const auto& [k, v] : req.headers) bytes += k.size() + v.size() + 4;
    if (req.headers.size() > kMaxHeaders || bytes > kMaxHeaderBytes) {
      refuse(res, 431, "cabeçalhos grandes demais");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* why = res.status == 404   ? "não encontrado"
                      : res.status == 413 ? "corpo do pedido grande demais"
                      : res.status == 405 ? "método não permitido"
                                          : "pedido inválido";
    refuse(res, res.status, why);
  });

  server.Post(R"(/hub/v1/([^/]+))", [&unit](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content_reader) {
    auto t0 = Clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    std::string route = req.matches[1];
    std::string body;
    bool read = content_reader([&](const char* data, size_t n) {
      body.append(data, n);
      return body.size() <= kMaxBody;
    });
    auto fail = [&](int status, const std::string& till, const std::string& why) {
      log_call(till, route, -1, status, "", elapsed(), why);
      refuse(res, status, why);
    };
    if (!read) {
      fail(res.status == 413 || body.size() > kMaxBody ? 413 : 400, "-", "corpo do pedido grande demais ou incompleto");
      return;
    }
    const Function* fn = find_function(route);
    if (!fn) return fail(404, "-", "função desconhecida: " + route.substr(0, 64));
    if (!body.empty() && !form_content(req))
      return fail(400, "-", "o corpo deve ser application/x-www-form-urlencoded");
    std::string error;
    auto form = parse_form(body, error);
    if (!form) return fail(400, "-", error);

    std::string till_text;
    auto in_form = form->find("numero_caixa");
    if (in_form != form->end()) till_text = in_form->second;
    if (req.has_header("numero_caixa")) {
      std::string header = req.get_header_value("numero_caixa");
      if (in_form != form->end() && header != till_text)
        return fail(400, "-", "numero_caixa do cabeçalho difere do campo");
      till_text = header;
    }
    if (till_text.empty()) return fail(400, "-", "campo obrigatório ausente: numero_caixa");
    auto till = parse_till(till_text);
    if (!till) return fail(400, "-", "numero_caixa deve ser um número de 0 a 999");
    char till_name[8];
    std::snprintf(till_name, sizeof till_name, "%03d", *till);

    int status = 400;
    auto args = check_fields(*fn, *form, status, error);
    if (!args) return fail(status, till_name, error);

    Unit::Result r = fn->call ? unit.submit(*fn, *till, std::move(*args)) : unit.last_fiscal(*till);
    std::string code = reply_code(r.reply);
    switch (r.outcome) {
      case Unit::Outcome::Done:
        answer(res, 200, {{"funcao", r.function}, {"retorno", r.reply}});
        log_call(till_name, r.function, r.session, 200, code, elapsed());
        return;
      case Unit::Outcome::NotFound:
        return fail(404, till_name, "nenhuma venda ou cancelamento do caixa " + std::string(till_name) + " no journal");
      case Unit::Outcome::NotReceived: {
        char sess[16];
        std::snprintf(sess, sizeof sess, "%06d", r.session);
        return fail(404, till_name, "a última venda ou cancelamento do caixa " + std::string(till_name) + " (sessão " +
                                        sess + ") não chegou à unidade: nada foi emitido");
      }
      case Unit::Outcome::QueueFull:
        return fail(503, till_name, "fila da unidade cheia: tente novamente");
      case Unit::Outcome::Expired:
        if (!fn->call)
          return fail(503, till_name, "o resultado da última sessão fiscal ainda não é conhecido: a unidade não respondeu");
        return fail(503, till_name, "tempo de espera pela unidade esgotado: tente novamente");
      case Unit::Outcome::NoJournal:
        return fail(503, till_name, "o journal não pôde ser gravado: nada foi enviado à unidade");
    }
  });

  server.Get(R"(/hub/v1/sessao/(\d{1,6}))", [&journal](const httplib::Request& req, httplib::Response& res) {
    int session = std::stoi(req.matches[1]);
    auto e = journal.by_session(session);
    if (!e) return refuse(res, 404, "nenhuma resposta registrada para a sessão " + std::string(req.matches[1]));
    answer(res, 200, {{"funcao", e->function},
                      {"retorno", e->reply},
                      {"numero_caixa", e->till},
                      {"numero_sessao", e->session},
                      {"estado", state_name(e->state)},
                      {"hora_ms", e->time_ms}});
  });

  // --- extrato (satlink-extrato): under the same access rules as sessao/N ---
  server.Get(R"(/hub/v1/extrato/(\d{1,6}))", [&journal](const httplib::Request& req, httplib::Response& res) {
    const std::string session = req.matches[1];
    auto e = journal.by_session(std::stoi(session));
    if (!e) return refuse(res, 404, "nenhuma resposta registrada para a sessão " + session);
    auto xml = is_fiscal(e->function) ? issued_document(e->reply) : std::nullopt;
    if (!xml) return refuse(res, 404, "a sessão " + session + " não emitiu CF-e de venda nem de cancelamento");
    ExtratoPage page = extrato_page(*xml, req.get_param_value("formato"), req.get_param_value("largura"), session);
    if (page.status != 200) return refuse(res, page.status, page.body);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "inline; filename=\"" + page.file_name + "\"");
    res.set_content(std::move(page.body), page.content_type);
  });
  // --- end extrato ---

  server.Get("/hub/v1/estado", [&unit, &journal](const httplib::Request&, httplib::Response& res) {
    unit.watched();
    res.set_header("Cache-Control", "no-store");
    res.set_content(state_json(unit, journal), "application/json; charset=utf-8");
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
    res.set_content(page_html(), "text/html; charset=utf-8");
  });
}

}  // namespace hub
