// EnviarDadosVenda: the sale goes to the device zlib-compressed behind a
// short text prefix, and an accepted sale's document comes back compressed,
// as base64 text that is decoded for Base64ToAscii.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "libsat/payload.h"
#include "satlink.h"
#include "utils/log.h"

// All zero while the library is loaded and nothing was decoded yet.
char lastbase64EncData[satlink::kDecodedSize];

namespace satlink {
namespace {

// The most of a sale that is taken; longer sales are refused.
constexpr std::size_t kSaleText = 1024 * 1024 - 1;
// Added where the delivery group has a number but no complement.
constexpr char kComplement[] = "\n<xCpl> </xCpl>";
constexpr std::size_t kComplementLength = sizeof kComplement - 1;
static_assert(kComplementLength == 15);
// The copy keeps room for the complement behind the longest sale taken
// (kComplementLength spare bytes), so the insertion never has to give up
// characters or run past the copy.
constexpr std::size_t kWorkArea = 2 * 1024 * 1024;
constexpr int kCompressionLevel = 2;
constexpr int kAccepted = 6000;  // the sale was authorised; its document follows
constexpr int kLengthBytes = 4;

char compression_error[] = "Erro na compressão dos dados";

// The device rejects a delivery address with a number and no complement, so
// such a sale gets an empty (one space) complement after the number. The
// searches look at the whole text, not only at the delivery group.
void touch_up(char* sale) {
  if (std::strstr(sale, "<entrega>") == nullptr || std::strstr(sale, "<nro>") == nullptr ||
      std::strstr(sale, "<xCpl>") != nullptr) {
    return;
  }
  char* number_end = std::strstr(sale, "</nro>");
  if (number_end == nullptr) return;
  char* at = number_end + std::strlen("</nro>");
  std::memmove(at + kComplementLength, at, std::strlen(at) + 1);
  std::memcpy(at, kComplement, kComplementLength);
  // Whatever follows the document (a trailing line break, say) goes too.
  if (char* doc_end = std::strstr(sale, "</CFe>")) doc_end[std::strlen("</CFe>")] = '\0';
}

// Lengths on the line are little-endian, whatever the host.
void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < kLengthBytes; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get_le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < kLengthBytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Expands the compressed block that starts at `block` in the response into
// `work` (zero-filled). False when the block does not lie within the reply or
// does not expand; `work` then holds whatever was expanded before the fault.
bool expand_block(const char* block, char* work) {
  const std::size_t offset = static_cast<std::size_t>(block - buffer.response);
  // A block that claims to end beyond the bytes received was cut short.
  const std::size_t received = link::reply_length();
  if (offset + kLengthBytes > received) return false;
  const uint32_t length = get_le32(block);
  if (length > received - offset - kLengthBytes) return false;
  // One byte short of the area, so the text always keeps its zero.
  uLongf capacity = kWorkArea - 1;
  return uncompress(reinterpret_cast<Bytef*>(work), &capacity,
                    reinterpret_cast<const Bytef*>(block + kLengthBytes), length) == Z_OK;
}

// Appends to the reply text, cut where it would no longer fit the 2 MiB of
// the response with its zero.
void append_reply(const char* text) {
  const std::size_t have = strnlen(buffer.response, kResponseSize - 1);
  const std::size_t n = strnlen(text, kResponseSize - 1 - have);
  std::memcpy(buffer.response + have, text, n);
  buffer.response[have + n] = '\0';
}

}  // namespace
}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API char* EnviarDadosVenda(int sessao, const char* codigoDeAtivacao, const char* dadosVenda) {
  static constexpr CommandInfo kInfo{"EnviarDadosVenda", "EnviarDadosVenda",
                                     &SettingsRecord::timeout_EnviarDadosVenda};
  return run_command(kInfo, sessao, {codigoDeAtivacao, dadosVenda}, [&]() -> char* {
    HeapArea work = zeroed_area(kWorkArea);
    WorkingCopy sale(dadosVenda, kSaleText, kComplementLength);
    if (!work || !sale.ok()) return command_error(kErrNoMemory);
    if (sale.cut()) return refuse_oversized(kErrSaleTooLong, kSaleText);

    if (log::verbose()) {
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%s)\n", buffer.command, sessao,
                log::mask(codigoDeAtivacao).text, sale.text());
    } else {
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%ld)\n", buffer.command, sessao,
                log::mask(codigoDeAtivacao).text, static_cast<long>(sale.length()));
    }

    touch_up(sale.text());

    // A sale that does not compress into the work area is a compression
    // failure like any other (zlib reports a full buffer).
    uLongf compressed = kWorkArea;
    if (compress2(reinterpret_cast<Bytef*>(work.get()), &compressed, reinterpret_cast<const Bytef*>(sale.text()),
                  std::strlen(sale.text()), kCompressionLevel) != Z_OK) {
      return compression_error;
    }

    const std::size_t prefix = format_request("%06d|%s|%s|", sessao, buffer.command, codigoDeAtivacao);
    const std::size_t length = prefix + kLengthBytes + compressed;
    // A request longer than the link takes is not built: the link refuses it
    // by its length before it touches the request, with its own error text.
    if (length <= kMaxRequest) {
      put_le32(buffer.request + prefix, static_cast<uint32_t>(compressed));
      std::memcpy(buffer.request + prefix + kLengthBytes, work.get(), compressed);
    }
    if (sendto_serial(&buffer, length) != 0) return buffer.error_text;

    sale.release();
    std::memset(work.get(), 0, kWorkArea);

    char* reply = buffer.response;
    const int code = reply_code(reply);
    if (char* sixth = nth_separator(reply, 6)) {
      if (code == kAccepted) {
        char* block = sixth + 1;
        const bool expanded = expand_block(block, work.get());
        // Decoded even after a failure: the buffer then shows what expanded.
        decode_into_last(work.get());
        if (!expanded) return compression_error;
        // The length and the compressed bytes give way to the expanded text.
        std::memset(block, 0, kResponseSize - static_cast<std::size_t>(block - reply));
        append_reply(work.get());
      } else {
        *sixth = '\0';
      }
    }
    work.reset();

    if (log::verbose()) {
      log::line(kTagSatAc, "%s:%d:lvl 2 mensagem recebida (%s)\n", buffer.command, buffer.session, reply);
    }
    return reply;
  });
}

extern "C" SATLINK_API char* Base64ToAscii(void) { return lastbase64EncData; }
