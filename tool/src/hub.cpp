// SPDX-License-Identifier: LGPL-2.1-or-later
// The device through a satlink-hub: for shops where the hub holds the port.
// Each call is one POST /hub/v1/<function in lower case> with the till's
// number and the function's fields; the hub keeps the activation code and
// chooses the session numbers.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "device.h"
#include "hub_access.h"
#include "inputs.h"
#include "satlink.h"

namespace tool {
namespace {

// The functions the hub serves only with its administrator token: all but
// those it opens to tills.
bool needs_token(const std::string& route) { return !satlink::hub_access::open_to_tills(route); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The token file: the first line, readable by its owner only.
std::string read_token(const std::string& path) {
  struct stat st {};
  if (path != "-" && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    throw BadInput("o arquivo do token " + path +
                   " pode ser lido por outros usuários: deixe-o só para o dono "
                   "(chmod 600 " +
                   path + ")");
  std::string text = read_file(path, "arquivo do token");
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (text.empty()) throw BadInput("o arquivo do token " + path + " está vazio");
  return text;
}

class HubDevice : public Link {
 public:
  explicit HubDevice(const Options& o) : o_(o) {
    if (o_.hub.rfind("http://", 0) != 0 && o_.hub.rfind("https://", 0) != 0)
      throw BadInput("--hub " + o_.hub + ": um endereço http:// ou https://MÁQUINA:PORTA de um satlink-hub");
    if (!o_.hub_ca.empty() && o_.hub.rfind("https://", 0) != 0) throw BadInput("--hub-ca só vale com --hub https://");
    if (o_.sessao) throw BadInput("--sessao não vale com --hub: o hub escolhe os números de sessão de cada caixa");
    if (!o_.porta.empty()) throw BadInput("--porta não vale com --hub: a porta é a do hub");
    if (!o_.hub_token_arquivo.empty()) token_ = read_token(o_.hub_token_arquivo);
    std::string base = o_.hub;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base_ = base;
  }

  int open(Output&) override { return kAccepted; }
  int session() override { return -1; }
  int side_session() override { return -1; }
  bool via_hub() const override { return true; }

  Outcome call(const Request& r, int) override {
    const std::string route = lower(r.function);
    // What the till's last fiscal session is before a sale or cancellation
    // goes out: should the request never reach the hub, settling finds that
    // same answer, which is then an earlier document, not this one.
    if (route == "enviardadosvenda" || route == "cancelarultimavenda") {
      const Outcome before = last_fiscal();
      if (before.hub_status == 200) {
        baseline_ = before.text;
      } else if (before.hub_status == 404) {
        baseline_ = std::string();
      } else {
        baseline_.reset();
      }
    }
    std::map<std::string, std::string> form = r.form;
    form["numero_caixa"] = std::to_string(o_.caixa);
    // One key per sale or cancellation: should the request be sent again,
    // the hub answers with the first one's outcome instead of a second CF-e.
    std::string key;
    if (route == "enviardadosvenda" || route == "cancelarultimavenda") key = fresh_key();
    return post(r.function, route, form, key);
  }

  Outcome ask_session(int, const std::string&) override {
    Outcome q = last_fiscal();
    if (q.hub_status == 200 && !(baseline_ && q.text != *baseline_)) {
      if (baseline_) {
        q.hub_status = 404;
        q.cause_text = "a última sessão fiscal do caixa ainda é a de antes: o pedido não chegou ao hub";
      } else {
        // Nothing to tell this document from an earlier one: not settled.
        q.hub_status = 0;
      }
    }
    return q;
  }

 private:
  Outcome last_fiscal() {
    return post("ConsultarUltimaSessaoFiscal", "consultarultimasessaofiscal",
                {{"numero_caixa", std::to_string(o_.caixa)}});
  }

  static std::string fresh_key() {
    std::random_device rd;
    char buf[48];
    std::snprintf(buf, sizeof buf, "satlink-%08x%08x%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()),
                  static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    return buf;
  }

  Outcome post(const std::string& function, const std::string& route, const std::map<std::string, std::string>& form,
               const std::string& idempotency_key = {}) {
    return run_on_worker(function, [&] {
      Outcome o;
      httplib::Client client(base_);
      // https://: the hub's certificate is checked, against --hub-ca when given.
      if (!o_.hub_ca.empty()) client.set_ca_cert_path(o_.hub_ca.c_str());
      client.enable_server_certificate_verification(true);
      // The hub waits for the unit itself; this only bounds a hub that
      // stopped answering.
      const int wait = std::max(o_.timeout.value_or(0), 1800) + 60;
      client.set_read_timeout(wait, 0);
      client.set_connection_timeout(10, 0);
      httplib::Headers headers;
      if (needs_token(route)) {
        if (token_.empty()) {
          o.text = "Erro ao tentar abrir a porta";
          o.cause = SATLINK_E_ARGUMENT;
          o.cause_text = "o hub pede o token de administrador para " + function +
                         ": use --hub-token-arquivo ARQUIVO; nada foi enviado";
          return o;
        }
        headers.emplace("Authorization", "Bearer " + token_);
      }
      if (!idempotency_key.empty()) headers.emplace("Idempotency-Key", idempotency_key);
      httplib::Params params(form.begin(), form.end());
      auto res = client.Post(("/hub/v1/" + route).c_str(), headers, params);
      if (!res) {
        const httplib::Error e = res.error();
        // Connecting failed: nothing reached the hub. Any later failure may
        // come after the hub took the request.
        o.sent = !(e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout);
        o.cause = o.sent ? SATLINK_E_NO_ANSWER : SATLINK_E_OPEN;
        o.text = o.sent ? "Timeout durante a comunicação com o SAT." : "Erro ao tentar abrir a porta";
        o.cause_text = "o hub " + base_ + (o.sent ? " não respondeu: " : " não atende: ") + httplib::to_string(e);
        return o;
      }
      o.hub_status = res->status;
      nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
      if (res->status == 200 && body.is_object() && body.contains("retorno") && body["retorno"].is_string()) {
        o.text = body["retorno"].get<std::string>();
        if (o.text.empty()) {
          o.text = "Timeout durante a comunicação com o SAT.";
          o.cause = SATLINK_E_NO_ANSWER;
          o.cause_text = "o hub não obteve resposta da unidade";
          o.sent = true;
        }
        return o;
      }
      const std::string why = body.is_object() && body.contains("erro") && body["erro"].is_string()
                                  ? body["erro"].get<std::string>()
                                  : res->body.substr(0, 200);
      o.text = "Erro ao tentar abrir a porta";
      o.cause = SATLINK_E_OPEN;
      // 503 while the unit may still be working on it: only a full queue
      // and an unwritable journal say nothing was sent.
      o.sent = res->status == 503 && why.find("fila") == std::string::npos &&
               why.find("nada foi enviado") == std::string::npos && why != "o hub está parando";
      if (o.sent) {
        o.cause = SATLINK_E_NO_ANSWER;
        o.text = "Timeout durante a comunicação com o SAT.";
      }
      o.cause_text = "o hub respondeu " + std::to_string(res->status) + ": " + why;
      return o;
    });
  }

  Options o_;
  std::string base_;
  std::string token_;
  // The till's last fiscal reply before the sale or cancellation under way
  // ("" when it had none); empty optional when the hub could not tell.
  std::optional<std::string> baseline_;
};

}  // namespace

bool hub_needs_token(const std::string& function) { return needs_token(lower(function)); }

std::unique_ptr<Link> make_hub_link(const Options& options) { return std::make_unique<HubDevice>(options); }

}  // namespace tool
