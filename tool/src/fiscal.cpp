// SPDX-License-Identifier: LGPL-2.1-or-later
// venda and cancelar: the outcome of a fiscal command is always the
// device's. Nothing local (a folder that cannot be written, a lost line, an
// interrupt) turns an issued sale into a failure: the folder is checked
// before sending, an accepted document that cannot be saved is handed over
// on standard output, and when the exchange failed after the request left,
// the device is asked what became of that session before anything is said.
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "inputs.h"
#include "satlink.h"

namespace tool {
namespace {

// The tool keeps asking the device about a session whose reply was lost for
// --apurar seconds (90 by default): long enough for a unit that was
// unplugged to come back, bounded so a script is not held forever.
constexpr int kPauseBetweenTriesMs = 1000;

enum class Settled { Issued, NotReceived, Unknown };

struct Settlement {
  Settled state = Settled::Unknown;
  Outcome reply;  // the stored reply, when Issued (which may be a refusal)
};

std::string what(const std::string& function) {
  return function == "CancelarUltimaVenda" ? "o cancelamento" : "a venda";
}

// Asks the device (or the hub) for the reply to `session` until it answers
// for it, the line stays away past the bound, or the user leaves.
Settlement settle(Link& link, const std::string& function, int session, const std::string& code, const Outcome& failed,
                  int seconds) {
  const std::string session_text = session >= 0 ? "sessão " + std::to_string(session) : "sessão escolhida pelo hub";
  std::fprintf(stderr, "satlink: %s: %s\n", function.c_str(), failure_text(failed).c_str());
  std::fprintf(stderr, "satlink: %s pode ter sido feita pelo SAT (%s); perguntando ao SAT o que houve...\n",
               what(function).c_str(), session_text.c_str());
  const int prefix = replies::code_prefix(function);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int last_cause = failed.cause;
  Settlement s;
  for (bool first = true; std::chrono::steady_clock::now() < until; first = false) {
    if (!first) pause_taking_interrupts(kPauseBetweenTriesMs);
    if (last_cause == SATLINK_E_HANGUP || last_cause == SATLINK_E_OPEN || last_cause == SATLINK_E_WRITE) link.reopen();
    Outcome q = link.ask_session(session, code);
    last_cause = q.cause;
    if (link.via_hub()) {
      if (q.hub_status == 200) {
        s.state = Settled::Issued;
        s.reply = q;
        return s;
      }
      if (q.hub_status == 404 && q.cause_text.find("não chegou") != std::string::npos) {
        s.state = Settled::NotReceived;
        return s;
      }
      continue;
    }
    const replies::Reply r = replies::parse_reply("ConsultarNumeroSessao", q.text);
    if (!r.is_reply) continue;
    if (r.code == 11003) {  // "Sessão não existe": the request never reached the device
      s.state = Settled::NotReceived;
      return s;
    }
    if (r.code / 1000 == prefix) {
      // The lost reply itself may arrive now, its document still
      // compressed and unreadable here: the stored copy is asked for again.
      const replies::Reply as_sent = replies::parse_reply(function, q.text);
      if (replies::accepted(function, as_sent.code) && !as_sent.get("chaveConsulta")) continue;
      s.state = Settled::Issued;
      s.reply = q;
      return s;
    }
    if (r.code % 1000 == 98) continue;  // busy: ask again
    // Any other answer (a wrong code, another command's reply) cannot tell.
    std::fprintf(stderr, "satlink: ConsultarNumeroSessao respondeu %s %s\n", r.values[1].c_str(),
                 std::string(r.message()).c_str());
    return s;
  }
  return s;
}

}  // namespace

int run_fiscal(Context& c) {
  const Options& o = c.options;
  Args& a = c.args;
  Output& out = c.out;
  const bool sale = std::string(c.command.function) == "EnviarDadosVenda";
  const std::string function = c.command.function;
  out.object()["comando"] = function;

  std::string doc, key;
  if (sale) {
    doc = read_file(a.file, "venda");
  } else if (!a.build_key.empty()) {
    if (!a.key.empty() || !a.file.empty())
      throw BadInput("use a CHAVE e o ARQUIVO.xml, ou --chave para montar o cancelamento; não os dois");
    key = access_key(a.build_key);
    check_digits(a.ac_cnpj, 14, "CNPJ da software house (--cnpj-ac)");
    if (a.ac_signature_file.empty())
      throw BadInput("falta a assinatura do AC: --assinatura-arquivo ARQUIVO ou SATLINK_ASSINATURA_ARQUIVO");
    std::string signature = read_file(a.ac_signature_file, "arquivo da assinatura");
    while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();
    if (signature.empty() || signature.find('\n') != std::string::npos)
      throw BadInput("a assinatura em " + a.ac_signature_file + " deve ser uma linha só");
    doc = build_cancellation(key, a.ac_cnpj, signature, o.caixa);
  } else {
    if (a.key.empty() || a.file.empty())
      throw BadInput("falta a CHAVE e o ARQUIVO.xml do cancelamento (ou --chave CHAVE para montá-lo)");
    key = access_key(a.key);
    doc = read_file(a.file, "cancelamento");
  }
  const std::string where = a.file.empty() ? "(cancelamento montado)" : a.file == "-" ? "(entrada padrão)" : a.file;
  if (doc.size() > kMaxSaleBytes)
    throw BadInput((sale ? "venda " : "cancelamento ") + where + " tem " + std::to_string(doc.size()) +
                   " bytes; o SAT aceita no máximo " + std::to_string(kMaxSaleBytes));
  check_xml(doc, where);
  if (!sale) {
    const std::string in_doc = cancelled_key(doc);
    if (in_doc.empty())
      throw BadInput("o cancelamento " + where + " não traz a chave da venda (atributo chCanc de infCFe)");
    if (in_doc != key)
      throw BadInput("a chave dada (" + key + ") difere da chave do cancelamento em " + where + " (chCanc " + in_doc +
                     ")");
  }
  if (a.show_only) {
    std::string ignored;
    write_file("-", doc, ignored);
    return kAccepted;
  }
  // A cancellation goes beside the sale it cancels, when that file is known.
  std::string sale_file;
  if (!sale) {
    if (!a.extrato.venda.empty()) {
      sale_file = a.extrato.venda;
      const std::string text = read_file(sale_file, "venda cancelada");
      if (text.find("Id=\"" + key + "\"") == std::string::npos)
        throw BadInput(sale_file + " não é a venda " + key + " (--venda)");
    } else {
      std::vector<std::string> folders = {output_folder(a.file, false)};
      if (folders.front() != ".") folders.push_back(".");
      sale_file = find_sale(key, folders);
    }
  }
  const std::string dir = output_folder(sale_file.empty() ? a.file : sale_file, true);
  if (sale) check_print_destination(a.extrato);
  const std::string code = o.hub.empty() ? activation_code(o) : std::string();

  Request r;
  r.function = function;
  r.fiscal = true;
  r.payload = true;
  if (sale) {
    r.form = {{"dados_venda", doc}};
    r.local = [code, doc](int s) { return EnviarDadosVenda(s, code.c_str(), doc.c_str()); };
  } else {
    r.form = {{"chave_cfe", key}, {"dados_cancelamento", doc}};
    r.local = [code, key, doc](int s) { return CancelarUltimaVenda(s, code.c_str(), key.c_str(), doc.c_str()); };
  }

  auto link = make_link(o, c.settings);
  if (int rc = link->open(out)) return rc;
  const int session = link->session();
  if (session >= 0) out.object()["sessao"] = session;
  FiscalGuard guard(function, session);
  Outcome res = link->call(r, session);
  const replies::Reply first = replies::parse_reply(function, res.text);
  if (!first.is_reply && !res.null && res.sent) {
    out.object()["falha_inicial"] = res.cause_text.empty() ? res.text : res.cause_text;
    const Settlement s = settle(*link, function, session, code, res, o.apurar);
    const std::string session_text = session >= 0 ? "sessão " + std::to_string(session) : "última sessão do caixa";
    if (s.state == Settled::NotReceived) {
      out.object()["apurado"] = "não recebido";
      return fail(out,
                  "o SAT não recebeu " + what(function) + " (" + session_text + "): nada foi feito; pode enviá-" +
                      (sale ? "la" : "lo") + " de novo",
                  kNoDevice);
    }
    if (s.state == Settled::Unknown) {
      const std::string check = session >= 0 ? "satlink sessao " + std::to_string(session) : "satlink --hub URL ultima";
      return fail(out,
                  "não foi possível saber se " + what(function) + " (" + session_text + ") foi feita: confira com '" +
                      check + "' antes de repetir",
                  kUnknown);
    }
    out.object()["apurado"] = "ConsultarNumeroSessao";
    std::fprintf(stderr, "satlink: o SAT respondeu pela %s: veja abaixo\n", session_text.c_str());
    res = s.reply;
  }
  const int rc = show_reply(out, function, res, {"arquivoCFeBase64"});
  if (rc == kAccepted && !sale) {
    out.row("venda_cancelada", "Venda cancelada", key);
    if (!sale_file.empty()) out.row("arquivo_venda", "Arquivo da venda", sale_file);
  }
  if (rc == kAccepted) keep_document(out, dir, function, res);
  if (rc == kAccepted && sale && !a.extrato.imprimir.empty()) {
    // The sale is issued whatever the printer does; a missing extrato has
    // its own exit code, and the sale's outcome stays as the device gave it.
    std::string document = res.payload;
    const replies::Reply issued = replies::parse_reply(function, res.text);
    const auto base64 = issued.get("arquivoCFeBase64");
    if (document.empty() && base64 && !base64->empty()) document = decode_base64_text(*base64);
    return print_issued(a.extrato, document, out);
  }
  return rc;
}

}  // namespace tool
