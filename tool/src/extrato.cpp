// SPDX-License-Identifier: LGPL-2.1-or-later
#include "extrato.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>
#include <pugixml.hpp>

#include "central.h"
#include "inputs.h"
#include "output.h"

#ifdef SATLINK_HAVE_EXTRATO
#include "satlink_extrato.h"
#endif

namespace tool {

namespace {

#ifdef SATLINK_HAVE_EXTRATO
const char kFormats[] = "escpos, pdf, png ou texto";

int format_code(const std::string& f) {
  if (f == "escpos") return SATLINK_EXTRATO_ESCPOS;
  if (f == "pdf") return SATLINK_EXTRATO_PDF;
  if (f == "png") return SATLINK_EXTRATO_PNG;
  if (f == "texto") return SATLINK_EXTRATO_TEXT;
  throw BadInput("formato desconhecido: " + f + " (use " + kFormats + ")");
}

satlink_extrato_options options_of(const ExtratoArgs& a) {
  satlink_extrato_options o;
  satlink_extrato_options_init(&o);
  o.paper_mm = a.largura;
  o.summary = a.resumido;
  o.show_anonymous = a.anonimo;
  o.escpos_raster = a.raster;
  o.uf = a.uf == "CE" ? SATLINK_EXTRATO_UF_CE : SATLINK_EXTRATO_UF_SP;
  return o;
}

struct Buffer {
  unsigned char* data = nullptr;
  std::size_t len = 0;
  ~Buffer() { satlink_extrato_free(data); }
};

// A cancellation's sale, as `satlink venda` saved it: beside the
// cancellation, named by the key it cancels.
std::string sale_beside(const std::string& path, const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  std::string ch = doc.child("CFeCanc").child("infCFe").attribute("chCanc").value();
  if (ch.size() != 47 || ch.find_first_not_of("CFe0123456789") != std::string::npos) return "";
  std::string copy = path;
  const std::string candidate = std::string(dirname(copy.data())) + "/" + ch + ".xml";
  struct stat st {};
  return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? candidate : "";
}
#endif

}  // namespace

void add_extrato_options(CLI::App& c, ExtratoArgs& a) {
  c.add_option("arquivo", a.file, "XML do CF-e emitido (venda) ou do cancelamento (CFeCanc)")->type_name("ARQUIVO.xml");
  c.add_option("--central", a.central,
               "em vez do arquivo, lê o CF-e do registro central da rede (string de conexão da libpq, sem a senha)")
      ->type_name("CONNINFO");
  c.add_option("--central-senha-arquivo", a.central_password_file,
               "arquivo com a senha do registro central (legível só pelo dono)")
      ->type_name("ARQUIVO");
  c.add_option("--chave", a.chave, "com --central, a chave de acesso do CF-e (44 dígitos, com ou sem CFe)")
      ->type_name("CHAVE");
  c.add_option("--formato", a.formato, "escpos, pdf, png ou texto (padrão: escpos para --impressora, texto na tela)")
      ->type_name("FORMATO")
      ->check(CLI::IsMember({"escpos", "pdf", "png", "texto"}).description(""));
  c.add_option("--largura", a.largura, "largura do papel em mm: 80 (48 colunas, padrão) ou 58 (32 colunas)")
      ->type_name("MM")
      ->check(CLI::IsMember({80, 58}).description(""));
  c.add_option("--impressora", a.impressora,
               "para onde vai: /dev/usb/lp0, um arquivo, HOST:PORTA (rede, porta 9100) ou cups:FILA")
      ->type_name("DESTINO");
  c.add_option("--venda", a.venda,
               "num cancelamento, o XML da venda cancelada, para o seu QR Code (padrão: CFe<chave>.xml ao lado)")
      ->type_name("ARQUIVO.xml");
  c.add_option("--uf", a.uf, "a mensagem do QR Code: SP (padrão) ou CE")
      ->type_name("UF")
      ->check(CLI::IsMember({"SP", "CE"}).description(""));
  c.add_flag("--resumido", a.resumido, "extrato resumido, sem os itens (vendas longas)");
  c.add_flag("--raster", a.raster, "QR Code e códigos de barras como imagem, para impressoras sem esses comandos");
  c.add_flag("--anonimo", a.anonimo, "imprime CONSUMIDOR NÃO IDENTIFICADO quando a venda não tem CPF/CNPJ");
}

void add_venda_print_options(CLI::App& v, ExtratoArgs& a) {
  v.add_option("--imprimir", a.imprimir, "imprime o extrato do CF-e emitido em DESTINO (como extrato --impressora)")
      ->type_name("DESTINO");
  v.add_option("--largura", a.largura, "largura do papel do extrato em mm: 80 (padrão) ou 58")
      ->type_name("MM")
      ->check(CLI::IsMember({80, 58}).description(""));
}

#ifdef SATLINK_HAVE_EXTRATO

int run_extrato(const ExtratoArgs& a, bool json, Output& out) {
  out.object()["comando"] = "extrato";
  if (a.central.empty() == a.file.empty())
    throw BadInput(a.file.empty() ? "falta o arquivo do CF-e (ou --central com --chave)"
                                  : "o arquivo do CF-e ou --central, não os dois");
  if (a.central.empty() != a.chave.empty()) throw BadInput("--central e --chave vão juntos");
  std::string central_sale;
  const std::string xml = a.central.empty() ? read_file(a.file, "CF-e")
                                            : central_document({a.central, a.central_password_file}, a.chave,
                                                               a.venda.empty() ? &central_sale : nullptr);
  const std::string format = a.formato.empty() ? (a.impressora.empty() ? "texto" : "escpos") : a.formato;
  if (a.impressora.empty()) {
    if (json) throw BadInput("--json só com --impressora: sem ela o extrato vai para a saída padrão");
    if (format != "texto" && isatty(STDOUT_FILENO))
      throw BadInput("o formato " + format + " não é para a tela: use --impressora ARQUIVO ou redirecione a saída");
  } else if (satlink_extrato_check_destination(a.impressora.c_str()) != SATLINK_EXTRATO_OK) {
    throw BadInput(satlink_extrato_last_error());
  }
  const std::string sale_path = a.venda.empty() ? (a.central.empty() ? sale_beside(a.file, xml) : "") : a.venda;
  const std::string sale = sale_path.empty() ? central_sale : read_file(sale_path, "venda");

  const satlink_extrato_options o = options_of(a);
  Buffer b;
  int rc = satlink_extrato_render(xml.data(), xml.size(), sale.empty() ? nullptr : sale.data(), sale.size(), &o,
                                  format_code(format), &b.data, &b.len);
  if (rc != SATLINK_EXTRATO_OK)
    throw BadInput((a.central.empty() ? a.file : a.chave) + ": " + satlink_extrato_last_error());
  if (a.impressora.empty()) {
    if (std::fwrite(b.data, 1, b.len, stdout) != b.len) return fail(out, "erro ao escrever na saída padrão", kNoDevice);
    std::fflush(stdout);
    return kAccepted;
  }
  if (satlink_extrato_send(b.data, b.len, a.impressora.c_str()) != SATLINK_EXTRATO_OK)
    return fail(out, satlink_extrato_last_error(), kNoDevice);
  out.row("impressora", "Extrato enviado a", a.impressora);
  out.object()["formato"] = format;
  out.object()["bytes"] = b.len;
  if (!sale_path.empty()) out.row("venda", "Venda cancelada lida de", sale_path);
  return kAccepted;
}

void check_print_destination(const ExtratoArgs& a) {
  if (a.imprimir.empty()) return;
  if (satlink_extrato_check_destination(a.imprimir.c_str()) != SATLINK_EXTRATO_OK)
    throw BadInput(std::string("--imprimir: ") + satlink_extrato_last_error());
}

void print_issued(const ExtratoArgs& a, const std::string& cfe_xml, Output& out) {
  if (a.imprimir.empty()) return;
  const satlink_extrato_options o = options_of(a);
  Buffer b;
  int rc =
      satlink_extrato_render(cfe_xml.data(), cfe_xml.size(), nullptr, 0, &o, SATLINK_EXTRATO_ESCPOS, &b.data, &b.len);
  if (rc == SATLINK_EXTRATO_OK) rc = satlink_extrato_send(b.data, b.len, a.imprimir.c_str());
  if (rc != SATLINK_EXTRATO_OK) {
    // The sale stands as the device issued it; only the paper is missing.
    const std::string why = satlink_extrato_last_error();
    warn("a venda foi emitida, mas o extrato não foi impresso: " + why);
    out.object()["extrato_erro"] = why;
    return;
  }
  out.row("extrato", "Extrato impresso em", a.imprimir);
}

#else

int run_extrato(const ExtratoArgs&, bool, Output& out) {
  return fail(out, "este satlink foi compilado sem a biblioteca do extrato (satlink-extrato)", kBadInput);
}
void check_print_destination(const ExtratoArgs& a) {
  if (!a.imprimir.empty())
    throw BadInput("este satlink foi compilado sem a biblioteca do extrato: --imprimir indisponível");
}
void print_issued(const ExtratoArgs&, const std::string&, Output&) {}

#endif

}  // namespace tool
