// SPDX-License-Identifier: LGPL-2.1-or-later
// EnviarDadosVenda: the sale goes to the device zlib-compressed behind a
// short text prefix, and an accepted sale's document comes back compressed,
// as base64 text that is decoded for Base64ToAscii.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commusb/link.h"
#include "libsat/command.h"
#include "libsat/payload.h"
#include "satlink.h"
#include "utils/large_area.h"
#include "utils/log.h"

// All zero while the library is loaded and nothing was decoded yet.
char lastbase64EncData[satlink::kDecodedSize];

namespace satlink {

UsedArea decoded_use{lastbase64EncData, kDecodedSize};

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

// zlib's working memory (some 260 KiB to compress at this level, some
// 40 KiB to expand) comes from one static arena that every sale reuses
// under the command lock: from the allocator it would be new pages to fault
// in on every sale. A request the arena cannot meet goes to the allocator.
alignas(16) unsigned char z_arena[320 * 1024];
std::size_t z_arena_used = 0;

voidpf z_alloc(voidpf, uInt items, uInt size) {
  const std::size_t n = static_cast<std::size_t>(items) * size;
  const std::size_t rounded = (n + 15) & ~static_cast<std::size_t>(15);
  if (rounded >= n && rounded <= sizeof z_arena - z_arena_used) {
    void* p = z_arena + z_arena_used;
    z_arena_used += rounded;
    return p;
  }
  return std::malloc(n);
}

void z_free(voidpf, voidpf p) {
  const auto* b = static_cast<unsigned char*>(p);
  if (b >= z_arena && b < z_arena + sizeof z_arena) return;  // the arena is reused whole
  std::free(p);
}

z_stream arena_stream() {
  z_arena_used = 0;
  z_stream s{};
  s.zalloc = z_alloc;
  s.zfree = z_free;
  return s;
}

// compress2 at the sale's level, its working memory from the arena: the
// same stream, the same results; *length holds the bytes written.
int compress_sale(Bytef* dest, uLongf* length, const Bytef* source, uLong source_length) {
  z_stream s = arena_stream();
  const uLongf room = *length;
  *length = 0;
  int err = deflateInit(&s, kCompressionLevel);
  if (err != Z_OK) return err;
  s.next_in = const_cast<Bytef*>(source);
  s.avail_in = static_cast<uInt>(source_length);
  s.next_out = dest;
  s.avail_out = static_cast<uInt>(room);
  do {
    err = deflate(&s, Z_FINISH);
  } while (err == Z_OK);
  *length = s.total_out;
  deflateEnd(&s);
  return err == Z_STREAM_END ? Z_OK : err;
}

// uncompress, its working memory from the arena; *length holds the bytes
// written, also after a fault.
int expand(Bytef* dest, uLongf* length, const Bytef* source, uLong source_length) {
  z_stream s = arena_stream();
  const uLongf room = *length;
  *length = 0;
  int err = inflateInit(&s);
  if (err != Z_OK) return err;
  s.next_in = const_cast<Bytef*>(source);
  s.avail_in = static_cast<uInt>(source_length);
  s.next_out = dest;
  s.avail_out = static_cast<uInt>(room);
  do {
    err = inflate(&s, Z_NO_FLUSH);
  } while (err == Z_OK);
  *length = s.total_out;
  inflateEnd(&s);
  return err == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}

// Expands the compressed block that starts at `block` in the response into
// `work` (zero-filled). False when the block does not lie within the reply or
// does not expand; `work` then holds whatever was expanded before the fault.
bool expand_block(const char* block, char* work, UsedArea& work_use) {
  const std::size_t offset = static_cast<std::size_t>(block - command_context.response);
  // A block that claims to end beyond the bytes received was cut short.
  const std::size_t received = link::reply_length();
  if (offset + kLengthBytes > received) return false;
  const uint32_t length = get_le32(block);
  if (length > received - offset - kLengthBytes) return false;
  // One byte short of the area, so the text always keeps its zero.
  uLongf capacity = kWorkArea - 1;
  const bool ok = expand(reinterpret_cast<Bytef*>(work), &capacity,
                         reinterpret_cast<const Bytef*>(block + kLengthBytes), length) == Z_OK;
  work_use.mark(capacity);
  return ok;
}

// Appends to the reply text, cut where it would no longer fit the 2 MiB of
// the response with its zero.
void append_reply(const char* text) {
  const std::size_t have = strnlen(command_context.response, kResponseSize - 1);
  const std::size_t n = strnlen(text, kResponseSize - 1 - have);
  std::memcpy(command_context.response + have, text, n);
  command_context.response[have + n] = '\0';
  context_use.response.mark(have + n + 1);
}

// Compresses the sale into the request, behind the text prefix and the
// length, where it is sent from: no copy of the compressed bytes. Returns
// the zlib result and, on success, the compressed length.
int compress_into_request(std::size_t prefix, const char* sale, std::size_t length, uLongf* compressed) {
  const std::size_t at = prefix + kLengthBytes;
  if (at >= kMaxRequest) return Z_BUF_ERROR;
  uLongf room = kMaxRequest - at;
  const int z = compress_sale(reinterpret_cast<Bytef*>(command_context.request + at), &room,
                              reinterpret_cast<const Bytef*>(sale), length);
  context_use.request.mark(at + room);
  if (z == Z_OK) {
    *compressed = room;
    put_le32(command_context.request + prefix, static_cast<uint32_t>(room));
  }
  return z;
}

}  // namespace
}  // namespace satlink

using namespace satlink;

extern "C" SATLINK_API char* EnviarDadosVenda(int sessao, const char* codigoDeAtivacao, const char* dadosVenda) {
  static constexpr CommandInfo kInfo = checked(command_info("EnviarDadosVenda"), EnviarDadosVenda);
  // The sale's own: its copy, its line by the log's level, and the request
  // that carries it compressed.
  const Arguments args(kInfo, {codigoDeAtivacao, dadosVenda});
  return run_command(kInfo, sessao, args, [&]() -> char* {
    if (char* refused = args.refuse()) return refused;
    LargeArea work(kWorkArea);
    WorkingCopy sale(dadosVenda, kSaleText, kComplementLength);
    if (!work || !sale.ok()) return command_error(kErrNoMemory);
    if (sale.cut()) return refuse_oversized(kErrSaleTooLong, kSaleText);

    if (log::verbose()) {
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%s)\n", command_context.command, sessao,
                log::mask(codigoDeAtivacao).text, sale.text());
    } else {
      log::line(kTagAcSat, "%s:%d (args=codigoDeAtivacao=%.20s, dadosVenda=%ld)\n", command_context.command, sessao,
                log::mask(codigoDeAtivacao).text, static_cast<long>(sale.length()));
    }

    touch_up(sale.text());
    const std::size_t sale_length = std::strlen(sale.text());

    // The work area comes fresh, zero and not yet touched; only what is
    // written into it is cleared again.
    UsedArea work_use{work.get(), kWorkArea};
    const std::size_t prefix = format_request("%06d|%s|%s|", sessao, command_context.command, codigoDeAtivacao);
    uLongf compressed = 0;
    std::size_t length = 0;
    if (compress_into_request(prefix, sale.text(), sale_length, &compressed) == Z_OK) {
      length = prefix + kLengthBytes + compressed;
    } else {
      // Too large for the request, or zlib failed: compressed into the work
      // area as it can take, so that a sale too large for a frame is told
      // from one that does not compress at all (zlib reports a full buffer).
      compressed = kWorkArea;
      const int z = compress_sale(reinterpret_cast<Bytef*>(work.get()), &compressed,
                                  reinterpret_cast<const Bytef*>(sale.text()), sale_length);
      work_use.mark(compressed);
      if (z != Z_OK) {
        link::set_failure(SATLINK_E_NO_MEMORY, false, "A compressão da venda falhou (zlib %d); nada foi enviado.", z);
        return compression_error;
      }
      length = prefix + kLengthBytes + compressed;
      // A request longer than the link takes is not built: the link refuses
      // it by its length before it touches the request, with its own text.
      if (length <= kMaxRequest) {
        put_le32(command_context.request + prefix, static_cast<uint32_t>(compressed));
        std::memcpy(command_context.request + prefix + kLengthBytes, work.get(), compressed);
        context_use.request.mark(length);
      }
    }
    if (sendto_serial(&command_context, length) != 0) return command_context.error_text;

    sale.release();
    work_use.clear();

    char* reply = command_context.response;
    const int code = reply_code(reply);
    if (char* sixth = nth_separator(reply, 6)) {
      if (code == kAccepted) {
        char* block = sixth + 1;
        const bool expanded = expand_block(block, work.get(), work_use);
        // Decoded even after a failure: the buffer then shows what expanded.
        decode_into_last(work.get());
        if (!expanded) {
          link::set_failure(SATLINK_E_REPLY_DECODE, true,
                            "O SAT aceitou a venda, mas o CF-e da resposta não pôde ser expandido; consulte-o com "
                            "ConsultarNumeroSessao.");
          return compression_error;
        }
        // The length and the compressed bytes give way to the expanded text.
        context_use.response.clear_from(static_cast<std::size_t>(block - reply));
        append_reply(work.get());
      } else {
        *sixth = '\0';
      }
    }
    work.reset();

    if (log::verbose()) {
      log::line(kTagSatAc, "%s:%d:lvl 2 mensagem recebida (%s)\n", command_context.command, command_context.session,
                reply);
    }
    return reply;
  });
}

extern "C" SATLINK_API char* Base64ToAscii(void) { return lastbase64EncData; }
