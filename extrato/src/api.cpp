// SPDX-License-Identifier: LGPL-2.1-or-later
// The C interface: every entry catches what the C++ inside throws and turns
// it into a result code and the thread's error text.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "document.h"
#include "layout.h"
#include "render.h"
#include "satlink_extrato.h"
#include "send.h"

namespace {

using namespace satlink::extrato;

// Each thread has its own text: guarded() empties it when a call starts and failed() fills it.
// satlink_extrato_last_error() hands out a pointer into this string, so the next guarded call on
// the same thread invalidates that pointer.
thread_local std::string last_error;

// Returns the code it is given, so that a handler can store the reason and return in one
// statement.
int failed(int code, std::string why) {
  last_error = std::move(why);
  return code;
}

// Runs an entry's body and passes its result through. No exception may cross into a C caller, so
// the last handler takes whatever the others did not. std::bad_alloc has to come before
// std::exception, its base class, or running out of memory would be reported as E_RENDER.
template <typename F>
int guarded(F&& f) {
  try {
    last_error.clear();
    return f();
  } catch (const Error& e) {
    return failed(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    return failed(SATLINK_EXTRATO_E_MEMORY, "sem memória");
  } catch (const std::exception& e) {
    return failed(SATLINK_EXTRATO_E_RENDER, std::string("erro interno: ") + e.what());
  } catch (...) {
    return failed(SATLINK_EXTRATO_E_RENDER, "erro interno");
  }
}

// The caller's options over the defaults, as far as its struct reaches.
Settings settings_from(const satlink_extrato_options* given) {
  // Start from the defaults, so that a field the caller's struct does not reach already has its
  // value.
  satlink_extrato_options o;
  satlink_extrato_options_init(&o);
  if (given) {
    // The size must cover at least the fields up to paper_mm; a struct zeroed by hand, with size
    // 0, is refused here.
    if (given->size < offsetof(satlink_extrato_options, paper_mm) + sizeof(int))
      throw Error(SATLINK_EXTRATO_E_ARGUMENT, "opções sem tamanho (use satlink_extrato_options_init)");
    // Copies the shorter of the two structs. Where pointers take 8 bytes and int 4, a size of 40
    // ends after escpos_cut, so png_scale keeps its default of 2; the extra tail of a larger
    // struct is ignored.
    std::memcpy(&o, given, std::min(given->size, sizeof o));
    // The copy also brought in the caller's size.
    o.size = sizeof o;
  }
  if (o.paper_mm != 80 && o.paper_mm != 58)
    throw Error(SATLINK_EXTRATO_E_ARGUMENT, "largura do papel " + std::to_string(o.paper_mm) + " mm: use 80 ou 58");
  if (o.uf != SATLINK_EXTRATO_UF_SP && o.uf != SATLINK_EXTRATO_UF_CE)
    throw Error(SATLINK_EXTRATO_E_ARGUMENT,
                "UF " + std::to_string(o.uf) + " sem mensagem do QR Code: use 35 (SP) ou 23 (CE)");
  if (o.png_scale < 1 || o.png_scale > 8)
    throw Error(SATLINK_EXTRATO_E_ARGUMENT, "escala do PNG " + std::to_string(o.png_scale) + ": use de 1 a 8");
  Settings s;
  s.paper_mm = o.paper_mm;
  s.summary = o.summary != 0;
  s.show_anonymous = o.show_anonymous != 0;
  // Only NULL selects the state's message; an empty string counts as a given text. uf is checked
  // above even when it goes unused here.
  s.qr_message = o.qr_message ? o.qr_message : qr_message_for(o.uf);
  s.escpos_raster = o.escpos_raster != 0;
  s.escpos_cut = o.escpos_cut != 0;
  s.png_scale = o.png_scale;
  return s;
}

}  // namespace

extern "C" {

// settings_from() builds on these values too, so a default changed here also changes calls with
// NULL options. Zeroing covers the flags that start off and the null qr_message; only the other
// defaults are set by hand.
SATLINK_EXTRATO_EXPORT void satlink_extrato_options_init(satlink_extrato_options* o) {
  if (!o) return;
  std::memset(o, 0, sizeof *o);
  o->size = sizeof *o;
  o->paper_mm = 80;
  o->uf = SATLINK_EXTRATO_UF_SP;
  o->escpos_cut = 1;
  o->png_scale = 2;
}

SATLINK_EXTRATO_EXPORT int satlink_extrato_render(const char* xml, size_t xml_len, const char* sale_xml,
                                                  size_t sale_xml_len, const satlink_extrato_options* options,
                                                  int format, unsigned char** out, size_t* out_len) {
  // Cleared before anything can fail, so that every error path leaves them empty.
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  return guarded([&] {
    if (!xml || !out || !out_len) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "argumento nulo");
    // Relies on the formats being numbered without gaps from ESCPOS to TEXT. After this check the
    // switch's default case can only mean TEXT.
    if (format < SATLINK_EXTRATO_ESCPOS || format > SATLINK_EXTRATO_TEXT)
      throw Error(SATLINK_EXTRATO_E_ARGUMENT, "formato desconhecido: " + std::to_string(format));
    const Settings s = settings_from(options);
    const Document doc = read_document({xml, xml_len}, sale_xml ? std::string_view(sale_xml, sale_xml_len) : "");
    const Layout layout = lay_out(doc, s);
    std::string bytes;
    switch (format) {
      case SATLINK_EXTRATO_ESCPOS:
        bytes = render_escpos(layout, s);
        break;
      case SATLINK_EXTRATO_PDF:
        bytes = render_cairo(layout, s, true);
        break;
      case SATLINK_EXTRATO_PNG:
        bytes = render_cairo(layout, s, false);
        break;
      default:
        bytes = render_text(layout);
        break;
    }
    // malloc, because satlink_extrato_free() releases with free(). The extra byte is not counted
    // in *out_len, and it keeps the request above zero, so a null result can only mean failure.
    auto* buf = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, bytes.data(), bytes.size());
    buf[bytes.size()] = 0;  // a text format can be read as a C string
    *out = buf;
    *out_len = bytes.size();
    return SATLINK_EXTRATO_OK;
  });
}

SATLINK_EXTRATO_EXPORT int satlink_extrato_render_page(const char* xml, size_t xml_len, const char* sale_xml,
                                                       size_t sale_xml_len, const satlink_extrato_options* options,
                                                       int format, int page, unsigned char** out, size_t* out_len,
                                                       int* pages) {
  if (pages) *pages = 0;
  // Formats other than PNG count as one page here, even a PDF cut into several sheets, so they go
  // through satlink_extrato_render().
  if (format != SATLINK_EXTRATO_PNG) {
    if (page != 1) {
      if (out) *out = nullptr;
      if (out_len) *out_len = 0;
      return failed(SATLINK_EXTRATO_E_ARGUMENT, "página " + std::to_string(page) + " de 1 do extrato");
    }
    const int rc = satlink_extrato_render(xml, xml_len, sale_xml, sale_xml_len, options, format, out, out_len);
    if (rc == SATLINK_EXTRATO_OK && pages) *pages = 1;
    return rc;
  }
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  return guarded([&] {
    if (!xml || !out || !out_len) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "argumento nulo");
    // Page 0 must not get through: render_cairo() takes it as the request for a single image at a
    // reduced scale.
    if (page < 1) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "página " + std::to_string(page) + ": a primeira é 1");
    const Settings s = settings_from(options);
    const Document doc = read_document({xml, xml_len}, sale_xml ? std::string_view(sale_xml, sale_xml_len) : "");
    int count = 0;
    std::string bytes;
    // render_cairo() stores the count before it refuses a page past the last. Asking for page 4 of
    // 3 thus sets *pages to 3, and the rethrown error still reaches guarded() as E_ARGUMENT. A
    // failure before the count is known leaves 0.
    try {
      bytes = render_cairo(lay_out(doc, s), s, false, page, &count);
    } catch (...) {
      if (pages) *pages = count;  // also past the last page: the caller learns how many there are
      throw;
    }
    auto* buf = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, bytes.data(), bytes.size());
    buf[bytes.size()] = 0;
    *out = buf;
    *out_len = bytes.size();
    if (pages) *pages = count;
    return SATLINK_EXTRATO_OK;
  });
}

SATLINK_EXTRATO_EXPORT void satlink_extrato_free(void* buffer) { std::free(buffer); }

SATLINK_EXTRATO_EXPORT int satlink_extrato_send(const unsigned char* data, size_t len, const char* destination) {
  return guarded([&] {
    // Null data is accepted when len is 0.
    if ((!data && len) || !destination) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "argumento nulo");
    const Destination d = parse_destination(destination);
    send(d, data, len);
    return SATLINK_EXTRATO_OK;
  });
}

SATLINK_EXTRATO_EXPORT int satlink_extrato_check_destination(const char* destination) {
  return guarded([&] {
    if (!destination) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "argumento nulo");
    // The parsed result is dropped; what matters is whether parsing throws.
    parse_destination(destination);
    return SATLINK_EXTRATO_OK;
  });
}

SATLINK_EXTRATO_EXPORT int satlink_extrato_probe_destination(const char* destination) {
  return guarded([&] {
    if (!destination) throw Error(SATLINK_EXTRATO_E_ARGUMENT, "argumento nulo");
    probe(parse_destination(destination));
    return SATLINK_EXTRATO_OK;
  });
}

// Stays outside guarded(), which would clear the text before it could be read.
SATLINK_EXTRATO_EXPORT const char* satlink_extrato_last_error(void) { return last_error.c_str(); }

// Returns string literals, which stay valid for good, and leaves the thread's error text alone.
// Unknown codes get a text too.
SATLINK_EXTRATO_EXPORT const char* satlink_extrato_strerror(int code) {
  switch (code) {
    case SATLINK_EXTRATO_OK:
      return "sucesso";
    case SATLINK_EXTRATO_E_ARGUMENT:
      return "argumento inválido";
    case SATLINK_EXTRATO_E_XML:
      return "XML malformado";
    case SATLINK_EXTRATO_E_DOCUMENT:
      return "o XML não é um CF-e emitido nem um cancelamento";
    case SATLINK_EXTRATO_E_RENDER:
      return "falha ao gerar o extrato";
    case SATLINK_EXTRATO_E_DESTINATION:
      return "falha ao enviar à impressora";
    case SATLINK_EXTRATO_E_MEMORY:
      return "sem memória";
    default:
      return "código desconhecido";
  }
}

SATLINK_EXTRATO_EXPORT const char* satlink_extrato_version(void) { return SATLINK_EXTRATO_VERSION; }

}  // extern "C"
