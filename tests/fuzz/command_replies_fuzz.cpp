// SPDX-License-Identifier: LGPL-2.1-or-later
// Sale, cancellation and log extraction, end to end through the exported
// commands, with any reply text behind the right session number: whatever
// the device says, the command returns a terminated text of its own layout
// and the decoded-data buffer holds what the reference decoder makes of the
// reply's base64 field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commusb/context.h"
#include "commusb/link.h"
#include "fuzz_support.h"
#include "satlink.h"
#include "utils/settings.h"

using namespace satlink;

namespace {

constexpr int kSession = 4242;
constexpr const char* kPrefix = "004242|";
constexpr const char* kCode = "12345678";
constexpr const char* kSale =
    "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</signAC>"
    "<numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>61099008000141</CNPJ></emit><dest/>"
    "<det nItem=\"1\"><prod><cProd>1</cProd><xProd>Cafe</xProd><qCom>1.0000</qCom><vUnCom>4.50</vUnCom>"
    "</prod></det><total/><pgto><MP><cMP>01</cMP><vMP>4.50</vMP></MP></pgto></infCFe></CFe>";

int level = 0;  // LOG_LEVEL in the settings file now

void write_settings(int log_level) {
  if (log_level == level) return;
  FILE* f = std::fopen("sattervo.ini", "w");
  if (f == nullptr) fuzzsupport::broken("write sattervo.ini");
  std::fprintf(f,
               "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = %d\nLOG_FILE = /dev/null\n[DEVICE]\nPORT = fuzz\nKEEP_OPEN = 0\n",
               log_level);
  std::fclose(f);
  level = log_level;
}

int code_of(const char* reply) {
  int code = 0;
  return std::sscanf(reply, "%*d|%d", &code) == 1 ? code : 0;
}

// The text after the nth "|", or npos.
std::size_t after_separator(const std::string& s, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = s.find('|', at);
    if (at == std::string::npos) return at;
    ++at;
  }
  return at;
}

// What the reference makes of the base64 field at `from`: the field ends at
// the next "|" and at most as much of it as the 2 MiB buffer takes.
std::string decoded_field(const std::string& text, std::size_t from) {
  std::string field = text.substr(from, text.find('|', from) - from);
  const std::size_t most = 4 * ((sizeof lastbase64EncData - 1) / 3);
  if (field.size() > most) field.resize(most);
  return fuzzsupport::reference_base64(field, field.size());
}

bool decoded_is(const std::string& expected) {
  return std::memcmp(Base64ToAscii(), expected.data(), expected.size()) == 0 &&
         Base64ToAscii()[expected.size()] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/satlink-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) fuzzsupport::broken("scratch directory");
  write_settings(1);
  DLLloadConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  write_settings((pick & 0x10) ? 2 : 1);
  // Only a reply with a code of the command's own answers it; any other is
  // passed over until the command's timeout, which a fuzzer must not wait
  // out. So the reply's code is made the command's: its first two digits
  // replaced, or a whole code put before an input that has none.
  static const char* const kCodePrefix[] = {"06", "07", "15"};
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  bool has_code = body.size() >= 5 && (body.size() == 5 || body[5] == '|');
  for (std::size_t i = 0; has_code && i < 5; ++i) has_code = body[i] >= '0' && body[i] <= '9';
  if (has_code) body.replace(0, 2, kCodePrefix[pick % 3]);
  else body = std::string(kCodePrefix[pick % 3]) + "999|" + body;
  const std::string payload = kPrefix + body;
  // The reply as a C text: everything up to its first zero byte.
  const std::string text = payload.substr(0, payload.find('\0'));

  fuzzsupport::LinePeer peer(fuzzsupport::reply_frame(payload));
  comm_config.fd = peer.library_fd();
  const char* got = nullptr;
  switch (pick % 3) {
    case 0:
      got = EnviarDadosVenda(kSession, kCode, kSale);
      break;
    case 1:
      got = CancelarUltimaVenda(kSession, kCode, "CFe35170316716114000172599000040190000020150811", "<CFeCanc/>");
      break;
    default:
      got = ExtrairLogs(kSession, kCode);
      break;
  }
  if (comm_config.fd < 0) peer.closed_by_library();
  comm_config.fd = -1;

  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(std::memchr(Base64ToAscii(), '\0', sizeof lastbase64EncData) != nullptr);
  const std::string reply = got;
  switch (pick % 3) {
    case 0: {
      const std::size_t sixth = after_separator(text, 6);
      if (code_of(text.c_str()) != 6000 || sixth == std::string::npos) {
        // Refused: the first six fields only.
        FUZZ_CHECK(reply == (sixth == std::string::npos ? text : text.substr(0, sixth - 1)));
      } else if (reply != "Erro na compressão dos dados") {
        // Accepted: the six fields, then the expanded document and fields,
        // whose base64 field is what the buffer holds.
        FUZZ_CHECK(reply.compare(0, sixth, text, 0, sixth) == 0);
        FUZZ_CHECK(decoded_is(decoded_field(reply, sixth)));
      }
      break;
    }
    case 1: {
      FUZZ_CHECK(reply == text);
      const std::size_t sixth = after_separator(text, 6);
      if (sixth != std::string::npos) FUZZ_CHECK(decoded_is(decoded_field(text, sixth)));
      break;
    }
    default: {
      FUZZ_CHECK(reply == text);
      const std::size_t fifth = after_separator(text, 5);
      if (fifth != std::string::npos && code_of(text.c_str()) == 15000) {
        FUZZ_CHECK(decoded_is(decoded_field(text, fifth)));
      } else {
        FUZZ_CHECK(Base64ToAscii()[0] == '\0');
      }
    }
  }
  return 0;
}
