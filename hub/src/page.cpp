// SPDX-License-Identifier: LGPL-2.1-or-later
#include "page.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "replies.h"

namespace hub {

namespace {

using json = nlohmann::json;

// A fixed HTML page and the JSON state it polls are produced here. state_json takes the unit's
// state and the journal's records, turns them into notices, till rows and recent calls, and has
// unit_json decode the unit's last status reply. The page's script fetches that JSON and redraws
// its tables, so the JSON keys and state names are a contract between the C++ code and the script.
// The flag below is the only state that changes between calls; it is a plain bool, so it has to be
// set before other threads start calling state_json.
bool identities_configured = false;

// Fields of the status reply that name a sale: with its key, a till could
// cancel another's sale, so the open page leaves them out.
bool names_sale(std::string_view field) {
  // Decides both which parts of the raw reply are blanked and which decoded fields are dropped, so
  // a further field that names a sale needs adding only here.
  return field == "ULTIMO_CF_E_SAT" || field == "LISTA_INICIAL" || field == "LISTA_FINAL";
}

// The unit's state as the page shows it: every field of the status reply
// with its name, its label and its value as people read it.
json unit_json(const UnitState& s, bool admin) {
  namespace r = satlink::replies;
  r::Reply reply = r::parse_reply("ConsultarStatusOperacional", s.reply);
  std::string text = s.reply;
  // The raw reply goes out next to the decoded fields, so it has to be redacted as well; leaving
  // the fields out of the list alone would still show them in the text.
  if (!admin) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      auto bar = text.find('|', from);
      // Empty parts are kept, so "a||b" gives "a", "" and "b". Positions must not shift, because a
      // part is matched to its layout field by index.
      parts.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // Bounded by both sizes, since a reply can have more or fewer parts than its layout. Clearing
    // a part instead of removing it keeps the later ones in place.
    for (std::size_t i = 0; i < parts.size() && i < reply.layout.size(); ++i)
      if (names_sale(reply.layout[i].name)) parts[i].clear();
    text.clear();
    // Joins with the same number of bars as before: "a|b|c" with the middle part cleared becomes
    // "a||c".
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "|" : "") + parts[i];
  }
  json u = {{"retorno", text},
            {"hora_ms", s.time_ms},
            {"responde", s.responding},
            {"erro", s.error},
            {"erro_hora_ms", s.error_ms}};
  // The code is the second value, after the session number. An empty string stands for no usable
  // reply, and the page then says that the unit gave none.
  u["codigo"] = reply.is_reply && reply.values.size() > 1 ? reply.values[1] : "";
  u["mensagem"] = std::string(reply.message());
  json fields = json::array();
  // Fields of the reply's header are left out of the table; the code and message already have keys
  // of their own.
  static const std::vector<std::string_view> head = {"numeroSessao", "EEEEE", "mensagem", "cod", "mensagemSEFAZ"};
  for (std::size_t i = 0; i < reply.values.size() && i < reply.layout.size(); ++i) {
    const r::Field& f = reply.layout[i];
    // Payload fields are skipped too, so the table holds only the remaining status values.
    if (std::find(head.begin(), head.end(), f.name) != head.end() || f.kind == r::Kind::Payload) continue;
    if (!admin && names_sale(f.name)) continue;
    // The script finds the serial number by looking for "nome" equal to NSERIE, so the layout's
    // own name goes out beside the readable label.
    fields.push_back({{"nome", f.name}, {"rotulo", f.label}, {"valor", r::render_value(f, reply.values[i])}});
  }
  u["campos"] = fields;
  return u;
}

// The raw string needs its HTML delimiter because the script itself contains a parenthesis
// followed by a quote, which would end a plain one. The script asks for the state again one second
// after the previous request has ended, well or badly, so requests do not pile up behind a slow
// hub. Values are placed with textContent, so markup inside a unit's message or an error shows as
// text. Table bodies are built aside and swapped in whole.
const char kPage[] = R"HTML(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>satlink-hub</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .3em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em 0; }
table { border-collapse: collapse; }
td, th { border-bottom: 1px solid #ddd; padding: .2em .8em .2em 0; text-align: left; vertical-align: top; }
th { font-weight: 600; }
#serie { font-size: 1.3em; font-weight: 600; }
.erro { color: #a00; }
.pendente { color: #a60; }
#atualizado { color: #777; font-size: .9em; }
.aviso { padding: .5em .8em; margin: 0 0 .5em 0; border-radius: 4px; }
.aviso.grave { background: #c00; color: #fff; font-weight: 600; }
.aviso.leve { background: #fd4; color: #222; }
</style>
</head>
<body>
<h1>satlink-hub</h1>
<div id="avisos"></div>
<div>Unidade SAT nº de série <span id="serie">—</span> <span id="situacao"></span></div>
<div id="atualizado">carregando…</div>
<h2>Estado da unidade</h2>
<table id="unidade"><tbody></tbody></table>
<h2>Caixas</h2>
<table id="caixas"><thead><tr><th>Caixa</th><th>Última chamada</th><th>Função</th><th>Código</th><th>Situação</th><th>Vendas hoje</th><th>Cancelamentos hoje</th><th>Pendentes</th><th>Último erro</th></tr></thead><tbody></tbody></table>
<h2>Últimas chamadas</h2>
<table id="journal"><thead><tr><th>Hora</th><th>Caixa</th><th>Função</th><th>Sessão</th><th>Código</th><th>Situação</th><th>Duração</th><th>Erro</th></tr></thead><tbody></tbody></table>
<form id="entrar"><h2>Administrador</h2><input type="password" id="token" autocomplete="off" placeholder="token de administrador"> <button>usar</button></form>
<script>
"use strict";
function hora(ms) { return ms ? new Date(ms).toLocaleString("pt-BR") : "—"; }
function caixa(n) { return n < 0 ? "hub" : String(n).padStart(3, "0"); }
function sessao(n) { return n < 0 ? "—" : String(n).padStart(6, "0"); }
function linhas(tabela, lista, celulas) {
  var corpo = document.querySelector("#" + tabela + " tbody");
  var novo = document.createElement("tbody");
  lista.forEach(function (item) {
    var tr = document.createElement("tr");
    celulas(item).forEach(function (texto, i) {
      var td = document.createElement("td");
      td.textContent = texto;
      tr.appendChild(td);
    });
    // Rows that did not end with the unit's reply stand out.
    if (item.estado === "pendente" || item.estado === "a_conferir") tr.className = "pendente";
    else if (item.estado === "falha" || item.estado === "nao_recebida" || item.estado === "interrompida") tr.className = "erro";
    novo.appendChild(tr);
  });
  corpo.parentNode.replaceChild(novo, corpo);
}
function mostra(e) {
  var avisos = document.getElementById("avisos");
  var novos = document.createElement("div");
  novos.id = "avisos";
  (e.avisos || []).forEach(function (a) {
    var d = document.createElement("div");
    d.className = "aviso " + (a.grave ? "grave" : "leve");
    d.dataset.motivo = a.motivo;
    d.textContent = a.texto + (a.desde_ms ? " (desde " + hora(a.desde_ms) + ")" : "");
    novos.appendChild(d);
  });
  avisos.parentNode.replaceChild(novos, avisos);
  var u = e.unidade;
  var serie = "—";
  u.campos.forEach(function (c) { if (c.nome === "NSERIE") serie = c.valor; });
  document.getElementById("serie").textContent = serie;
  var situacao = document.getElementById("situacao");
  if (!u.responde) {
    situacao.textContent = "NÃO RESPONDE desde " + hora(u.erro_hora_ms) + ": " + u.erro;
    situacao.className = "erro";
  } else {
    situacao.textContent = u.codigo ? "(" + u.codigo + " " + u.mensagem + ")" : "(sem resposta da unidade)";
    situacao.className = "";
  }
  linhas("unidade", u.campos, function (c) { return [c.rotulo, c.valor]; });
  linhas("caixas", e.caixas, function (c) {
    return [caixa(c.numero_caixa), hora(c.hora_ms), c.funcao, c.codigo || "—", c.estado, String(c.vendas_hoje),
            String(c.cancelamentos_hoje), String(c.pendentes), c.ultimo_erro ? hora(c.ultimo_erro_ms) + ": " + c.ultimo_erro : "—"];
  });
  linhas("journal", e.journal, function (j) {
    return [hora(j.hora_ms), caixa(j.numero_caixa), j.funcao, sessao(j.numero_sessao), j.codigo || "—", j.estado, j.duracao_ms + " ms",
            j.erro || ""];
  });
  document.getElementById("atualizado").textContent = "atualizado às " + new Date().toLocaleTimeString("pt-BR") +
    (u.hora_ms ? "; estado da unidade de " + hora(u.hora_ms) : "");
  document.getElementById("atualizado").className = "";
}
// The administrator's token, typed here and kept for this tab only: with it
// the state includes the fields that name sales.
document.getElementById("entrar").addEventListener("submit", function (ev) {
  ev.preventDefault();
  var t = document.getElementById("token").value;
  if (t) sessionStorage.setItem("token", t); else sessionStorage.removeItem("token");
  document.getElementById("token").value = "";
});
function atualiza() {
  var t = sessionStorage.getItem("token");
  fetch("/hub/v1/estado", {cache: "no-store", headers: t ? {"Authorization": "Bearer " + t} : {}}).then(function (r) { return r.json(); }).then(mostra).catch(function () {
    var a = document.getElementById("atualizado");
    a.textContent = "sem contato com o hub";
    a.className = "erro";
  }).finally(function () { setTimeout(atualiza, 1000); });
}
atualiza();
</script>
</body>
</html>
)HTML";

}  // namespace

const std::string& page_html() {
  // Copied from the literal on the first call and kept for the whole run, so the returned
  // reference stays valid.
  static const std::string page(kPage);
  return page;
}

void set_identities_configured(bool configured) { identities_configured = configured; }

// Builds the whole state afresh on each call. The admin flag reaches only unit_json; notices,
// tills and recent calls are the same for both kinds of reader.
std::string state_json(Unit& unit, Journal& journal, bool admin) {
  json out;
  out["pronto"] = unit.ready();
  // One snapshot serves both the unit section and the notice below, so the two cannot disagree
  // about whether the unit responds.
  UnitState us = unit.state();
  out["unidade"] = unit_json(us, admin);
  // Every reason sales are refused right now, with since when; and the
  // warning of a hub whose tills have no identities.
  json notices = json::array();
  // A lost journal and any other fault differ only in "motivo"; both are shown as grave, with the
  // cause at the head of the text.
  if (auto f = journal.fault())
    notices.push_back({{"motivo", f->lost ? "journal_perdido" : "journal"},
                       {"texto", f->cause + ": vendas e cancelamentos recusados"},
                       {"desde_ms", f->since_ms},
                       {"grave", true}});
  // Independent of the other checks, so several notices can stand at once, in the order of these
  // tests.
  if (!us.responding)
    notices.push_back({{"motivo", "unidade"},
                       {"texto", "a unidade não responde: " + us.error},
                       {"desde_ms", us.error_ms},
                       {"grave", true}});
  // Zero means that the hub is not stopping; any other value is the time shown as the start.
  if (int64_t since = unit.stopping_since())
    notices.push_back({{"motivo", "parando"}, {"texto", "o hub está parando"}, {"desde_ms", since}, {"grave", true}});
  // A warning about configuration, not a refusal, so it is not grave and gets the light colour. It
  // has no starting time: the script leaves out the "desde" part when "desde_ms" is 0.
  if (!identities_configured)
    notices.push_back({{"motivo", "sem_identidades"},
                       {"texto",
                        "nenhum caixa tem identidade (--tokens-caixas ou --caixa): qualquer máquina das redes "
                        "permitidas pode agir como qualquer caixa"},
                       {"desde_ms", 0},
                       {"grave", false}});
  out["avisos"] = notices;
  // Starts as an array so that a journal without tills gives [] and not null, on which the
  // script's forEach would fail.
  json tills = json::array();
  for (const TillSummary& t : journal.tills())
    tills.push_back({{"numero_caixa", t.till},
                     {"hora_ms", t.time_ms},
                     {"funcao", t.function},
                     {"codigo", t.code},
                     {"estado", t.state},
                     {"vendas_hoje", t.sales_today},
                     {"cancelamentos_hoje", t.cancellations_today},
                     {"pendentes", t.pending},
                     {"ultimo_erro", t.last_error},
                     {"ultimo_erro_ms", t.last_error_ms}});
  out["caixas"] = tills;
  json entries = json::array();
  // Asks for at most 30 entries, which bounds the size of a reply that open pages fetch about once
  // a second. The rows keep the order in which the journal returns them.
  for (const Entry& e : journal.recent(30))
    entries.push_back({{"hora_ms", e.time_ms},
                       {"numero_caixa", e.till},
                       {"funcao", e.function},
                       {"numero_sessao", e.session},
                       {"estado", state_name(e.state)},
                       {"codigo", e.code},
                       {"duracao_ms", e.duration_ms},
                       {"erro", e.error}});
  out["journal"] = entries;
  // Writes compact JSON without indentation. Bytes that are not valid UTF-8, which text from the
  // unit or an error could contain, become the replacement character; the default handler would
  // throw and the page would get no state at all.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace hub
