// SPDX-License-Identifier: LGPL-2.1-or-later
// Link frames as the device sends and receives them, and the encodings the
// device model uses.
#include <zlib.h>

#include <charconv>
#include <cstring>

#include "satsim/simulator.h"

namespace satsim {

namespace {

// Shifts make the order independent of the host's own: 300 is written 2C 01 00 00.
void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would reach the sign bit. The caller must make sure that four bytes can be read.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// How many "|"-separated fields each command's request has; the last field
// takes the rest of the text, so a document that happens to hold a "|" stays
// whole. Commands not listed are split at every "|".
int request_field_count(std::string_view command) {
  struct Entry {
    std::string_view name;
    int fields;
  };
  static constexpr Entry table[] = {
      {"TesteFimAFim", 4},        {"ConfigurarInterfaceDeRede", 4}, {"ComunicarCertificadoICPBRASIL", 4},
      {"CancelarUltimaVenda", 5}, {"AssociarAssinatura", 5},
  };
  for (const auto& e : table)
    if (e.name == command) return e.fields;
  // Zero tells split that there is no limit.
  return 0;
}

std::vector<std::string> split(std::string_view text, int max_fields) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    // Once one field is left to fill, the rest goes in whole: with a limit of 4,
    // "1|TesteFimAFim|code|a|b" ends in the field "a|b". The limit is a maximum, so a text with
    // fewer bars gives fewer fields.
    if (max_fields > 0 && static_cast<int>(out.size()) == max_fields - 1) {
      out.emplace_back(text.substr(from));
      return out;
    }
    auto bar = text.find('|', from);
    if (bar == std::string_view::npos) {
      // Runs for empty text and after a trailing "|" too, so both give an empty field and the
      // result has at least one entry.
      out.emplace_back(text.substr(from));
      return out;
    }
    out.emplace_back(text.substr(from, bar - from));
    from = bar + 1;
  }
}

// Inflating stops here, well above the 1500 KB the model accepts, so that a
// stream that inflates without end cannot exhaust memory.
constexpr std::size_t kInflateLimit = 8 * 1024 * 1024;

}  // namespace

uint8_t checksum(const uint8_t* bytes, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

// The 14 bytes around the payload are type, sequence, seven zeros, a four-byte length and the
// checksum.
Bytes reply_frame(std::string_view payload, uint8_t seq) {
  Bytes f;
  f.reserve(payload.size() + 14);
  f.push_back(0x01);
  f.push_back(seq);
  f.insert(f.end(), 7, 0);  // bytes 2 to 8: the host stores them and reads none
  put_le32(f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  // The sum starts at the sequence byte, leaving out the type, and runs to the end of the payload.
  // It is computed before the checksum byte is appended.
  f.push_back(checksum(f.data() + 1, f.size() - 1));
  return f;
}

// Gives a bare 13-byte header, with neither payload nor checksum whatever length it claims.
Bytes control_frame(uint8_t type, uint32_t claimed_length) {
  Bytes f{type, 0, 0, 0, 0, 0, 0, 0, 0};
  put_le32(f, claimed_length);
  return f;
}

// Requests have a shorter header than replies: the length is at offset 4 and the payload at 8,
// which makes 9 bytes around the payload. parse_request reads this layout, so the two must change
// together.
Bytes request_frame(std::string_view request, uint8_t seq) {
  Bytes f{0x01, seq, 0, 0};
  put_le32(f, static_cast<uint32_t>(request.size()));
  f.insert(f.end(), request.begin(), request.end());
  f.push_back(checksum(f.data() + 1, f.size() - 1));
  return f;
}

int Request::session() const {
  if (fields.empty()) return 0;
  const std::string& s = fields[0];
  int v = 0;
  const char* b = s.data();
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (!s.empty() && s[0] == '+') ++b;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  // The whole field must be a number that fits an int: "000123" gives 123, while "12a", an empty
  // field or an overflow gives 0.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::string Request::command() const { return fields.size() > 1 ? fields[1] : std::string(); }

// Fills in as much as the frame allows and returns early at the first thing that does not hold, so
// callers must look at checksum_ok and the number of fields. The type and sequence are set even
// when the length is wrong.
Request parse_request(const Bytes& frame) {
  Request r;
  r.raw = frame;
  if (frame.size() < 9) return r;
  r.type = frame[0];
  r.sequence = frame[1];
  uint32_t n = get_le32(&frame[4]);
  // The length must match exactly, with no bytes left over. Adding in size_t keeps a huge declared
  // length from wrapping in 32 bits.
  if (frame.size() != 9 + static_cast<std::size_t>(n)) return r;
  r.payload.assign(frame.begin() + 8, frame.begin() + 8 + n);
  r.checksum_ok = checksum(frame.data() + 1, 7 + n) == frame.back();
  if (!r.checksum_ok || r.payload.empty()) return r;

  std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
  // A sale is "session|EnviarDadosVenda|code|" followed by the 4-byte length
  // and the zlib stream: only the prefix is text.
  auto first = text.find('|');
  // Without the test, npos + 1 would wrap to 0 and the search would start again at the beginning.
  auto second = first == std::string_view::npos ? first : text.find('|', first + 1);
  if (second != std::string_view::npos && text.substr(first + 1, second - first - 1) == "EnviarDadosVenda") {
    auto third = text.find('|', second + 1);
    if (third == std::string_view::npos) {
      r.fields = split(text, 0);
      return r;
    }
    // Stops before the third bar, so binary bytes that happen to equal "|" are not split: the
    // fields are session, command and code.
    r.fields = split(text.substr(0, third), 0);
    std::size_t at = third + 1;
    if (r.payload.size() >= at + 4) {
      uint32_t len = get_le32(&r.payload[at]);
      // Subtracting from the size, which the test above makes possible, avoids a sum that could
      // overflow. Bytes after the declared stream are ignored.
      if (len <= r.payload.size() - at - 4) {
        if (auto xml = zlib_inflate(&r.payload[at + 4], len, kInflateLimit)) {
          r.sale_xml = std::move(*xml);
          // Set just on success, which tells a sale that inflated to nothing from one that did not
          // inflate.
          r.sale_inflated = true;
        }
      }
    }
    return r;
  }
  std::string_view command = second == std::string_view::npos ? std::string_view()
                                                              : text.substr(first + 1, second - first - 1);
  // With fewer than two bars the command here is empty and the text is split at every bar, so
  // "123|ConsultarSAT" still gives two fields.
  r.fields = split(text, request_field_count(command));
  return r;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
  // neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 0x3F];
  }
  // One byte left over gives two letters and two pads, "M" becoming "TQ=="; two bytes give three
  // letters and one pad, "Ma" becoming "TWE=".
  if (i + 1 == bytes.size()) {
    uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

Bytes zlib_compress(std::string_view bytes) {
  // `len` goes in as the room available, the worst case for this input, and comes back as the size
  // used; hence the resize below.
  uLongf len = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(len);
  if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(len);
  return out;
}

// Succeeds only when the stream reaches its own end within `limit`; damaged, truncated or
// oversized input gives nullopt, never partial text.
std::optional<std::string> zlib_inflate(const uint8_t* data, std::size_t n, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  char chunk[16384];
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so memory can pass the limit by one 16 KB chunk at most. Output of
    // exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    // Room left in the chunk shows that inflate stopped for lack of input. A full chunk may have
    // more output pending, so the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the input ended before the stream did
      break;
    }
  }
  // Every way out of the loop is a break, so that zlib's state is freed here.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace satsim
