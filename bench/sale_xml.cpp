// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sale_xml.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace bench {
namespace {

// Generates CF-e sale documents as XML text of about a requested size. sale_xml picks an item
// count from the target, builds the items once without notes to measure them, and builds them
// again with notes when enough room is left. item writes one det element and takes its barcode,
// price, name and notes from the generator it is handed, so the order of the draws decides the
// content. The generator starts from a fixed state, so the same target gives the same text each
// time.
constexpr std::size_t kMaxItems = 500;  // the most a CF-e may carry
// An estimate used only to choose the item count; notes make up the difference when the items come
// out short of the target.
constexpr std::size_t kBytesPerPlainItem = 700;
// The layout's limits on an item's notes: infAdProd holds 500 characters,
// and up to 10 obsFiscoDet of 60 take what is left.
constexpr std::size_t kMaxNote = 500;
constexpr std::size_t kMaxObs = 10;
constexpr std::size_t kMaxObsText = 60;
// sizeof counts the terminating zero, hence the - 1. The tags cost 67 bytes, so a full
// 60-character text takes 127.
constexpr std::size_t kObsTags = sizeof "<obsFiscoDet xCampoDet=\"nota\"><xTextoDet></xTextoDet></obsFiscoDet>" - 1;

constexpr const char* kWords[] = {"caixa",     "pacote",    "garrafa",   "lata",        "unidade",  "integral",
                                  "desnatado", "refinado",  "organico",  "tradicional", "light",    "zero",
                                  "grande",    "pequeno",   "familia",   "promocao",    "sabor",    "morango",
                                  "chocolate", "baunilha",  "limao",     "laranja",     "uva",      "natural",
                                  "congelado", "resfriado", "fresco",    "importado",   "nacional", "lote",
                                  "validade",  "fabricado", "embalagem", "reciclavel",  "peso",     "liquido",
                                  "gramas",    "litros",    "conservar", "local",       "seco",     "arejado",
                                  "apos",      "aberto",    "consumir",  "dias",        "produto",  "contem",
                                  "gluten",    "lactose"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

struct Lcg {
  uint32_t state = 12345;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after few steps, so they are dropped. A draw is
    // below 2^24; the first one is 342300.
    return state >> 8;
  }
};

std::string note(Lcg& rng, std::size_t length) {
  std::string out;
  while (out.size() < length) {
    if (!out.empty()) out += ' ';
    if (rng.next() % 7 == 0) {
      out += std::to_string(rng.next() % 100000);
    } else {
      out += kWords[rng.next() % kWordCount];
    }
  }
  // The loop stops at or past the length, so this cuts the last word and the result has exactly
  // the length asked for. The cut may fall just after a separator, and a closing space is
  // replaced.
  out.resize(length);
  if (!out.empty() && out.back() == ' ') out.back() = 'x';
  return out;
}

// note_length is the room for notes, counting the obsFiscoDet tags but not those of infAdProd,
// which the caller has already taken off. An item holds at most 500 + 10 * 127 = 1770 of it;
// anything beyond is dropped.
std::string item(std::size_t n, Lcg& rng, std::size_t note_length) {
  // Beyond what infAdProd holds, the notes go into obsFiscoDet.
  std::string obs;
  std::size_t extra = note_length > kMaxNote ? note_length - kMaxNote : 0;
  // With 200 bytes extra, the first pass writes 60 characters and leaves 73, the second writes 6
  // and leaves none. A rest of 67 or less could hold only tags and is left out.
  for (std::size_t i = 0; i < kMaxObs && extra > kObsTags; ++i) {
    const std::size_t len = std::min(kMaxObsText, extra - kObsTags);
    obs += "<obsFiscoDet xCampoDet=\"nota\"><xTextoDet>" + note(rng, len) + "</xTextoDet></obsFiscoDet>";
    extra -= std::min(extra, len + kObsTags);
  }
  note_length = std::min(note_length, kMaxNote);
  // A GTIN-13 of the Brazilian prefix with its check digit right: a unit
  // refuses any other.
  char ean[16];
  std::snprintf(ean, sizeof ean, "789%09u", static_cast<unsigned>(rng.next() % 1000000000u));
  int sum = 0;
  // Weights 1 and 3 alternate from the left over twelve digits. 789000342300 sums to 66, so the
  // check digit is 4; the outer % 10 turns a 10 into 0 when the sum ends in 0.
  for (int i = 0; i < 12; ++i) sum += (ean[i] - '0') * (i % 2 == 0 ? 1 : 3);
  ean[12] = static_cast<char>('0' + (10 - sum % 10) % 10);
  ean[13] = '\0';
  const unsigned cents = 100 + rng.next() % 9900;
  char price[32];
  std::snprintf(price, sizeof price, "%u.%02u", cents / 100, cents % 100);
  std::string x = "<det nItem=\"" + std::to_string(n) + "\"><prod><cProd>" + ean + "</cProd><cEAN>" + ean +
                  "</cEAN><xProd>" + note(rng, 20 + rng.next() % 30) +
                  "</xProd><NCM>09012100</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>" + price +
                  "</vUnCom><indRegra>A</indRegra>" + obs +
                  "</prod><imposto><ICMS><ICMS00><Orig>0</Orig><CST>00</CST>"
                  "<pICMS>18.00</pICMS></ICMS00></ICMS><PIS><PISAliq><CST>01</CST><vBC>" +
                  price + "</vBC><pPIS>0.0165</pPIS></PISAliq></PIS><COFINS><COFINSAliq><CST>01</CST><vBC>" + price +
                  "</vBC><pCOFINS>0.0760</pCOFINS></COFINSAliq></COFINS></imposto>";
  if (note_length > 0) x += "<infAdProd>" + note(rng, note_length) + "</infAdProd>";
  return x + "</det>";
}

}  // namespace

std::string sale_xml(std::size_t target_bytes) {
  const std::string head =
      "<CFe><infCFe versaoDadosEnt=\"0.08\"><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E "
      "RETAGUARDA DO SAT</signAC><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>61099008000141</CNPJ><IE>"
      "111111111111</IE><IM>123123</IM><cRegTribISSQN>3</cRegTribISSQN><indRatISSQN>N</indRatISSQN></emit>"
      "<dest><CPF>11122233396</CPF><xNome>Maria da Silva</xNome></dest>";
  // Payment far above any total these items reach.
  const std::string tail =
      "<total/><pgto><MP><cMP>01</cMP><vMP>99999999.00</vMP></MP></pgto><infAdic><infCpl>Obrigado, volte "
      "sempre!</infCpl></infAdic></infCFe></CFe>";
  const std::size_t frame = head.size() + tail.size();
  std::size_t items = target_bytes > frame ? (target_bytes - frame) / kBytesPerPlainItem : 1;
  if (items < 1) items = 1;
  // A target too large for 500 items with full notes gives a shorter document.
  if (items > kMaxItems) items = kMaxItems;

  Lcg rng;
  std::string body;
  for (std::size_t i = 1; i <= items; ++i) body += item(i, rng, 0);
  // What is left to the target goes into product notes, shared by the items.
  std::size_t left = target_bytes > frame + body.size() ? target_bytes - frame - body.size() : 0;
  constexpr std::size_t kNoteTags = sizeof "<infAdProd></infAdProd>" - 1;
  // Leaves each item at least one character of note after its 23 bytes of tags, and keeps the
  // subtraction below from wrapping. Ten items need more than 240 bytes; with 5000 left each gets
  // 500 - 23 = 477.
  if (left > items * (kNoteTags + 1)) {
    const std::size_t per_item = left / items - kNoteTags;
    // Starts from the same state as the first pass, but the notes now take draws in between, so
    // later names differ in length. The result lands near the target, not exactly on it.
    Lcg again;
    body.clear();
    for (std::size_t i = 1; i <= items; ++i) body += item(i, again, per_item);
  }
  return head + body + tail;
}

}  // namespace bench
