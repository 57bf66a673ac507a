// SPDX-License-Identifier: LGPL-2.1-or-later
#include "extrato.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Turns a format name into the library's constant. run_extrato and check_print_destination also
// call it and drop the result, so an unknown name throws BadInput before anything is rendered or
// sent. A name added here must also go into kFormats and into the IsMember lists of both option
// functions, or the command line refuses it.
int format_code(const std::string& f) {
  if (f == "escpos") return SATLINK_EXTRATO_ESCPOS;
  if (f == "pdf") return SATLINK_EXTRATO_PDF;
  if (f == "png") return SATLINK_EXTRATO_PNG;
  if (f == "texto") return SATLINK_EXTRATO_TEXT;
  throw BadInput("formato desconhecido: " + f + " (use " + kFormats + ")");
}

satlink_extrato_options options_of(const ExtratoArgs& a) {
  satlink_extrato_options o;
  // The init call has to come first: the lines below overwrite only some fields, and the others
  // keep what the library put there.
  satlink_extrato_options_init(&o);
  o.paper_mm = a.largura;
  o.summary = a.resumido;
  o.show_anonymous = a.anonimo;
  o.escpos_raster = a.raster;
  // Only the exact text "CE" selects Ceará's message; any other value, the empty one included,
  // falls back to SP.
  o.uf = a.uf == "CE" ? SATLINK_EXTRATO_UF_CE : SATLINK_EXTRATO_UF_SP;
  return o;
}

// Owns the bytes the library allocates for one page, so they are released on each way out of the
// loop in render_and_send, a throw included. It must not be copied: both copies would free the
// same pointer.
struct Buffer {
  unsigned char* data = nullptr;
  std::size_t len = 0;
  ~Buffer() { satlink_extrato_free(data); }
};

// Whether a destination is a file or device path rather than a queue or a
// network printer, read as the extrato library reads it.
bool is_path(const std::string& d) {
  // The prefixes are tested before the slash, because a queue name such as cups:a/b would
  // otherwise pass for a path.
  if (d.rfind("cups:", 0) == 0 || d.rfind("tcp:", 0) == 0) return false;
  // A slash makes it a path even when there is a colon too. Without a slash, a colon means host
  // and port: out.pdf is a path, printer:9100 is not.
  return d.find('/') != std::string::npos || d.find(':') == std::string::npos;
}

// The format: --formato, else a file's extension, else ESC/POS for a
// printer (and text on the screen).
std::string format_for(const std::string& chosen, const std::string& destination) {
  // An explicit format wins over the extension, so x.pdf with escpos chosen receives ESC/POS
  // bytes.
  if (!chosen.empty()) return chosen;
  if (destination.empty()) return "texto";
  if (!is_path(destination)) return "escpos";
  // The extension is looked for in the last path component only. For /tmp/v1.pdf/lp0 the base is
  // lp0, which has no dot, so the result is escpos and not pdf.
  const auto slash = destination.rfind('/');
  const std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  // Lowering the case lets NOTA.PDF count as pdf. The lambda takes unsigned char because tolower
  // is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "pdf") return "pdf";
  if (ext == "png") return "png";
  if (ext == "txt") return "texto";
  return "escpos";
}

// x.png -> x-N.png: the Nth page of a PNG cut to the image limit.
std::string page_name(const std::string& path, int page) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash with at least one character between them. With page 2,
  // a/b.png (slash 1, dot 3) becomes a/b-2.png, dir.d/out becomes dir.d/out-2, and /tmp/.png keeps
  // its whole name as the stem and becomes /tmp/.png-2.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  return stem + "-" + std::to_string(page) + (has_ext ? path.substr(dot) : std::string());
}

std::string folder_of(const std::string& path) {
  // dirname may write into its argument and may return a pointer into it, so it works on a copy;
  // the result becomes a std::string before that copy is destroyed. A bare file name gives ".".
  std::string copy = path;
  return dirname(copy.data());
}

// The key a CFe carries in its infCFe Id (44 digits, "CFe" in front), or a
// cancellation in chCanc; empty when the text is neither.
std::string cancelled_key_of(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  // pugixml returns null nodes for missing children and "" for a missing attribute, so a sale or
  // an unrelated document ends up as an empty string here and fails the length test.
  std::string ch = doc.child("CFeCanc").child("infCFe").attribute("chCanc").value();
  // 47 is the 3 letters of CFe plus 44 digits, and the digit search starts at position 3, just
  // after them. The key later becomes a file name in find_sale, and this check keeps slashes and
  // dots out of it.
  if (ch.size() != 47 || ch.rfind("CFe", 0) != 0 || ch.find_first_not_of("0123456789", 3) != std::string::npos)
    return "";
  return ch;
}

// The Id is returned without any check of its shape, since the caller compares it with a key that
// cancelled_key_of has already validated. Text that does not parse or is not a CFe gives "", which
// never equals such a key.
std::string sale_key_of(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  return doc.child("CFe").child("infCFe").attribute("Id").value();
}
#endif

}  // namespace

std::string find_sale(const std::string& key, const std::vector<std::string>& folders) {
  // The key is accepted with or without its CFe prefix, and both forms lead to the same file name.
  const std::string name = (key.rfind("CFe", 0) == 0 ? key : "CFe" + key) + ".xml";
  for (const auto& f : folders) {
    // The current folder must be given as "."; it adds no prefix, so the path shown to the user is
    // just the file name. An empty string would turn into "/" and search the root.
    const std::string candidate = (f == "." ? std::string() : f + "/") + name;
    struct stat st {};
    // The first folder with a match wins. Symbolic links are followed, and a directory that
    // happens to bear the name is passed over.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

namespace {

#ifdef SATLINK_HAVE_EXTRATO
// A cancellation's sale: --venda, else CFe<key>.xml beside the
// cancellation, in the current folder (where the tool saves a CF-e with no
// input file) or beside the output. Without it the extrato would lack the
// sale's QR code: refused unless --sem-venda.
std::string cancellation_sale(const ExtratoArgs& a, const std::string& key, std::string& path) {
  // Returning "" here leaves path empty as well; render_and_send then passes the library a null
  // sale, and run_extrato reports no sale file.
  if (a.sem_venda) {
    if (!a.venda.empty()) throw BadInput("--venda e --sem-venda juntos: escolha um");
    return "";
  }
  if (!a.venda.empty()) {
    path = a.venda;
  } else {
    std::vector<std::string> folders = {folder_of(a.file), "."};
    if (!a.impressora.empty() && is_path(a.impressora)) folders.push_back(folder_of(a.impressora));
    // Repeated folders are dropped with the order kept, so none is searched or named twice. For
    // canc.xml in the current folder both initial entries are ".", and one remains.
    std::vector<std::string> unique;
    for (const auto& f : folders)
      if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
    path = find_sale(key, unique);
    if (path.empty()) {
      std::string where;
      // Builds the list for the message, with commas and a final " e ": three folders read as "a,
      // b e c".
      for (std::size_t i = 0; i < unique.size(); ++i)
        where += (i == 0 ? "" : i + 1 == unique.size() ? " e " : ", ") + unique[i];
      throw BadInput("a venda cancelada (" + key + ".xml) não foi encontrada em " + where +
                     ": sem ela o extrato do cancelamento sai sem o QR Code da venda; dê o XML com --venda ARQUIVO, "
                     "ou use --sem-venda");
    }
  }
  // The content is checked whether the file was named with --venda or found by its name, because
  // neither proves that it holds the cancelled sale. Both sides of the comparison carry the CFe
  // prefix.
  std::string sale = read_file(path, "venda");
  if (sale_key_of(sale) != key)
    throw BadInput(path + " não é a venda cancelada " + key + " (infCFe Id " +
                   (sale_key_of(sale).empty() ? std::string("ausente") : sale_key_of(sale)) + ")");
  return sale;
}

// Renders and sends the extrato: a PNG taller than an image can be goes as
// numbered pages (x-1.png, x-2.png) beside the name given. Returns where
// it went, or throws BadInput (rendering) / sets `error` (sending).
std::vector<std::string> render_and_send(const std::string& xml, const std::string& sale, const ExtratoArgs& a,
                                         const std::string& format, const std::string& destination, std::size_t& bytes,
                                         std::string& error) {
  const satlink_extrato_options o = options_of(a);
  const int code = format_code(format);
  std::vector<std::string> sent;
  // The real page count is known only after the first render, which stores it through &pages.
  // Starting at 1 lets the loop run once; if that render reports 3, the loop goes on to pages 2
  // and 3.
  int pages = 1;
  for (int page = 1; page <= pages; ++page) {
    Buffer b;
    // The library is given a null pointer, not an empty string, when there is no sale.
    const int rc = satlink_extrato_render_page(xml.data(), xml.size(), sale.empty() ? nullptr : sale.data(),
                                               sale.size(), &o, code, page, &b.data, &b.len, &pages);
    if (rc != SATLINK_EXTRATO_OK)
      throw BadInput((a.central.empty() ? a.file : a.chave) + ": " + satlink_extrato_last_error());
    bytes += b.len;
    if (destination.empty()) {
      // Pages cannot be told apart on standard output, so a document of several is refused. The
      // count is known after page 1 is rendered, which is before any byte is written.
      if (pages > 1)
        throw BadInput("o PNG tem " + std::to_string(pages) +
                       " páginas (a imagem tem um limite de altura): use --impressora ARQUIVO.png");
      if (std::fwrite(b.data, 1, b.len, stdout) != b.len) {
        error = "erro ao escrever na saída padrão";
        return sent;
      }
      std::fflush(stdout);
      sent.push_back("-");
      continue;
    }
    // Only paths get numbered names, since each page would otherwise overwrite the one before. A
    // queue or network printer receives the pages one after another at the same destination, and a
    // single page keeps the name given.
    const std::string to = pages > 1 && is_path(destination) ? page_name(destination, page) : destination;
    if (satlink_extrato_send(b.data, b.len, to.c_str()) != SATLINK_EXTRATO_OK) {
      // Pages sent before the failure stay sent. Both callers look at error first and then do not
      // report the returned list.
      error = satlink_extrato_last_error();
      return sent;
    }
    sent.push_back(to);
  }
  return sent;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}
#endif

}  // namespace

// CLI11 keeps references to the fields of a, so it must outlive the parsing. A field whose option
// is absent keeps its default from ExtratoArgs. The empty validator descriptions keep the lists of
// allowed values from being repeated in the help.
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
  c.add_option("--formato", a.formato,
               "escpos, pdf, png ou texto (padrão: pela extensão do arquivo .pdf, .png, .txt; escpos para uma "
               "impressora; texto na tela)")
      ->type_name("FORMATO")
      ->check(CLI::IsMember({"escpos", "pdf", "png", "texto"}).description(""));
  c.add_option("--largura", a.largura, "largura do papel em mm: 80 (48 colunas, padrão) ou 58 (32 colunas)")
      ->type_name("MM")
      ->check(CLI::IsMember({80, 58}).description(""));
  c.add_option("--impressora", a.impressora,
               "para onde vai: /dev/usb/lp0, um arquivo, HOST:PORTA (rede, porta 9100) ou cups:FILA")
      ->type_name("DESTINO");
  c.add_option("--venda", a.venda,
               "num cancelamento, o XML da venda cancelada, para o seu QR Code (padrão: CFe<chave>.xml ao lado "
               "do cancelamento ou na pasta atual)")
      ->type_name("ARQUIVO.xml");
  c.add_flag("--sem-venda", a.sem_venda, "num cancelamento, imprime sem a venda cancelada (sem o QR Code dela)");
  c.add_option("--uf", a.uf, "a mensagem do QR Code: SP (padrão) ou CE")
      ->type_name("UF")
      ->check(CLI::IsMember({"SP", "CE"}).description(""));
  c.add_flag("--resumido", a.resumido, "extrato resumido, sem os itens (vendas longas)");
  c.add_flag("--raster", a.raster, "QR Code e códigos de barras como imagem, para impressoras sem esses comandos");
  c.add_flag("--anonimo", a.anonimo, "imprime CONSUMIDOR NÃO IDENTIFICADO quando a venda não tem CPF/CNPJ");
}

// The format and width share their fields with the extrato command, but the destination goes into
// imprimir, not impressora. Fields with no option here, such as uf, still reach the library
// through options_of with the values they hold.
void add_venda_print_options(CLI::App& v, ExtratoArgs& a) {
  v.add_option("--imprimir", a.imprimir,
               "imprime o extrato do CF-e emitido em DESTINO (como extrato --impressora), conferido antes da venda")
      ->type_name("DESTINO");
  v.add_option("--formato", a.formato, "formato do extrato: escpos, pdf, png ou texto (padrão: pela extensão)")
      ->type_name("FORMATO")
      ->check(CLI::IsMember({"escpos", "pdf", "png", "texto"}).description(""));
  v.add_option("--largura", a.largura, "largura do papel do extrato em mm: 80 (padrão) ou 58")
      ->type_name("MM")
      ->check(CLI::IsMember({80, 58}).description(""));
}

#ifdef SATLINK_HAVE_EXTRATO

int run_extrato(const ExtratoArgs& a, bool json, Output& out) {
  out.object()["comando"] = "extrato";
  // Equal emptiness means that neither source or both were given, and either case is an error. The
  // next test uses the same idea: --central and --chave must both be present or both absent.
  if (a.central.empty() == a.file.empty())
    throw BadInput(a.file.empty() ? "falta o arquivo do CF-e (ou --central com --chave)"
                                  : "o arquivo do CF-e ou --central, não os dois");
  if (a.central.empty() != a.chave.empty()) throw BadInput("--central e --chave vão juntos");
  std::string central_sale;
  // The sale kept in the central record is requested only when --venda is absent, because a named
  // file takes its place.
  const std::string xml = a.central.empty() ? read_file(a.file, "CF-e")
                                            : central_document({a.central, a.central_password_file}, a.chave,
                                                               a.venda.empty() ? &central_sale : nullptr);
  const std::string format = format_for(a.formato, a.impressora);
  // Called only for its check, so that a bad format stops the command before the destination is
  // touched.
  format_code(format);
  if (a.impressora.empty()) {
    // The extrato itself takes up standard output here, which leaves no room for a JSON object.
    if (json) throw BadInput("--json só com --impressora: sem ela o extrato vai para a saída padrão");
    // Formats other than text are refused only on a terminal; redirected to a file or a pipe they
    // are written as they are.
    if (format != "texto" && isatty(STDOUT_FILENO))
      throw BadInput("o formato " + format + " não é para a tela: use --impressora ARQUIVO ou redirecione a saída");
  } else if (satlink_extrato_check_destination(a.impressora.c_str()) != SATLINK_EXTRATO_OK ||
             satlink_extrato_probe_destination(a.impressora.c_str()) != SATLINK_EXTRATO_OK) {
    throw BadInput(satlink_extrato_last_error());
  }
  std::string sale_path, sale;
  const std::string cancelled = cancelled_key_of(xml);
  bool sale_from_central = false;
  // With --venda or --sem-venda, a cancellation from the central record goes to cancellation_sale
  // instead. That function then never searches folders, which matters because a.file is empty in
  // this mode.
  if (!cancelled.empty() && !a.central.empty() && a.venda.empty() && !a.sem_venda) {
    // The central record keeps the cancelled sale beside its cancellation.
    if (central_sale.empty())
      throw BadInput("o registro central não tem a venda cancelada " + cancelled +
                     ": sem ela o extrato do cancelamento sai sem o QR Code da venda; dê o XML com --venda ARQUIVO, "
                     "ou use --sem-venda");
    sale = central_sale;
    sale_from_central = true;
  } else if (!cancelled.empty()) {
    sale = cancellation_sale(a, cancelled, sale_path);
  } else if (a.sem_venda || !a.venda.empty()) {
    // The option is ignored with a warning, and sale stays empty, so the document prints as an
    // ordinary sale.
    warn(std::string(a.sem_venda ? "--sem-venda" : "--venda") + " vale só para o extrato de um cancelamento");
  }

  std::size_t bytes = 0;
  std::string error;
  const auto sent = render_and_send(xml, sale, a, format, a.impressora, bytes, error);
  // Only sending failures arrive through error; rendering failures leave as BadInput and never
  // reach this line.
  if (!error.empty()) return fail(out, error, kNoDevice);
  // The extrato has just gone to standard output, so no report rows are added after it.
  if (a.impressora.empty()) return kAccepted;
  out.row("impressora", "Extrato enviado a", joined(sent));
  if (sent.size() > 1) out.object()["paginas"] = sent;
  if (sale_from_central) out.row("venda", "Venda cancelada lida do", "registro central");
  out.object()["formato"] = format;
  out.object()["bytes"] = bytes;
  // At most one of the three venda rows is written: sale_path is filled only by cancellation_sale,
  // which is not called for a sale taken from the central record and leaves it empty with
  // --sem-venda.
  if (!sale_path.empty()) out.row("venda", "Venda cancelada lida de", sale_path);
  if (!cancelled.empty() && a.sem_venda) out.row("venda", "Venda cancelada", "sem o QR Code da venda (--sem-venda)");
  return kAccepted;
}

// Must run before the sale is sent: it stops the command by throwing, and its message states that
// nothing went to the SAT.
void check_print_destination(const ExtratoArgs& a) {
  if (a.imprimir.empty()) return;
  format_code(format_for(a.formato, a.imprimir));
  if (satlink_extrato_check_destination(a.imprimir.c_str()) != SATLINK_EXTRATO_OK ||
      satlink_extrato_probe_destination(a.imprimir.c_str()) != SATLINK_EXTRATO_OK)
    throw BadInput(std::string("--imprimir: ") + satlink_extrato_last_error() + "; nada foi enviado ao SAT");
}

int print_issued(const ExtratoArgs& a, const std::string& cfe_xml, Output& out) {
  if (a.imprimir.empty()) return kAccepted;
  std::string error;
  std::vector<std::string> sent;
  std::size_t bytes = 0;
  // The sale is already issued at this point, so a BadInput from rendering must not escape and
  // look like a refused command. It becomes the same kind of error text as a failed send, and both
  // end in kNotPrinted.
  try {
    if (cfe_xml.empty()) error = "o SAT não devolveu o CF-e";
    else sent = render_and_send(cfe_xml, "", a, format_for(a.formato, a.imprimir), a.imprimir, bytes, error);
  } catch (const BadInput& e) {
    error = e.what();
  }
  if (!error.empty()) {
    // The sale stands as the device issued it; only the paper is missing,
    // and that is said whatever -q says.
    alert("a venda foi emitida, mas o extrato não foi impresso: " + error +
          " (imprima-o com satlink extrato ARQUIVO.xml --impressora " + a.imprimir + ")");
    out.object()["extrato_erro"] = error;
    out.object()["extrato"] = "não impresso";
    return kNotPrinted;
  }
  out.row("extrato", "Extrato impresso em", joined(sent));
  return kAccepted;
}

#else

int run_extrato(const ExtratoArgs&, bool, Output& out) {
  return fail(out, "este satlink foi compilado sem a biblioteca do extrato (satlink-extrato)", kBadInput);
}
// Without the extrato library, --imprimir is refused here, before the sale; a sale without that
// option goes on as usual.
void check_print_destination(const ExtratoArgs& a) {
  if (!a.imprimir.empty())
    throw BadInput("este satlink foi compilado sem a biblioteca do extrato: --imprimir indisponível");
}
// Returns success without printing, which is right only after check_print_destination has turned
// away any use of --imprimir.
int print_issued(const ExtratoArgs&, const std::string&, Output&) { return kAccepted; }

#endif

}  // namespace tool
