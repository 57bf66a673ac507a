// SPDX-License-Identifier: LGPL-2.1-or-later
#include "extrato_route.h"

#include <array>

#include "replies.h"

#ifdef SATLINK_HAVE_EXTRATO
#include "satlink_extrato.h"
#endif

namespace hub {

namespace {

// Strict base64 (the unit's): nothing for a character outside the alphabet.
std::optional<std::string> from_base64(std::string_view in) {
  // The table is built once, on the first call, and maps each byte to its 6-bit value or to -1 for
  // a byte outside the alphabet.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // acc gathers 6 bits a character and gives up a byte once 8 are there. For "TWFu", T is 19 and W
  // is 22: acc is 1238 with 12 bits, and 1238 >> 4 is 77, 'M'. Older bits shift out at the top
  // harmlessly, since at most 13 are still needed.
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the data: "TQ==" gives 'M', and the 4 bits left over are dropped.
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> issued_document(std::string_view reply) {
  const auto f = satlink::replies::split_fields(reply);
  // The size is tested first so that f[1] and f[6] exist when they are read.
  if (f.size() < 7 || (f[1] != "06000" && f[1] != "07000") || f[6].empty()) return std::nullopt;
  return from_base64(f[6]);
}

#ifdef SATLINK_HAVE_EXTRATO

ExtratoPage extrato_page(const std::string& xml, const std::string& format, const std::string& width,
                         const std::string& name) {
  struct Format {
    const char* name;
    int code;
    const char* type;
    const char* extension;
  };
  static constexpr Format formats[] = {
      {"pdf", SATLINK_EXTRATO_PDF, "application/pdf", "pdf"},
      {"png", SATLINK_EXTRATO_PNG, "image/png", "png"},
      {"escpos", SATLINK_EXTRATO_ESCPOS, "application/octet-stream", "bin"},
      {"texto", SATLINK_EXTRATO_TEXT, "text/plain; charset=utf-8", "txt"},
  };
  const std::string wanted = format.empty() ? "pdf" : format;
  const Format* f = nullptr;
  for (const Format& x : formats)
    if (wanted == x.name) f = &x;
  // A refusal carries its reason in the body and leaves the type and file name empty.
  if (!f) return {400, "formato desconhecido: use pdf, png, escpos ou texto", "", ""};
  if (!width.empty() && width != "80" && width != "58") return {400, "largura do papel: use 80 ou 58", "", ""};

  satlink_extrato_options o;
  satlink_extrato_options_init(&o);
  // Only "58" selects the narrow paper; empty and "80" both give 80.
  o.paper_mm = width == "58" ? 58 : 80;
  unsigned char* out = nullptr;
  std::size_t len = 0;
  // A cancellation is drawn without the cancelled sale's QR code: the
  // journal keeps replies by session, not by key.
  if (satlink_extrato_render(xml.data(), xml.size(), nullptr, 0, &o, f->code, &out, &len) != SATLINK_EXTRATO_OK)
    return {500, std::string("o extrato não pôde ser gerado: ") + satlink_extrato_last_error(), "", ""};
  ExtratoPage page{200, std::string(reinterpret_cast<char*>(out), len), f->type,
                   "extrato-" + name + "." + f->extension};
  // The page holds its own copy of the bytes by now, so the library's buffer can go.
  satlink_extrato_free(out);
  return page;
}

#else

// Same signature as the real one, so callers need no conditional code of their own.
ExtratoPage extrato_page(const std::string&, const std::string&, const std::string&, const std::string&) {
  return {501, "este hub foi compilado sem a biblioteca do extrato (satlink-extrato)", "", ""};
}

#endif

}  // namespace hub
