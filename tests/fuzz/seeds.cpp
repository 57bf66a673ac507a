// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the seed corpora of the fuzz targets: replies of the simulated
// device's model to real requests (a sale accepted and refused, a
// cancellation, a log), the line faults around them, and sample inputs of
// the decoders and of discovery. Run from tests/fuzz; the output is kept in
// the repository.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "satsim/device.h"
#include "satsim/simulator.h"

namespace {

std::string s(const satsim::Bytes& b) { return std::string(b.begin(), b.end()); }

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = "corpus/" + target;
  mkdir("corpus", 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

// A selector byte, which may be zero.
std::string sel(uint8_t b) { return std::string(1, static_cast<char>(b)); }

std::string le32(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out;
}

satsim::ModelReply ask(satsim::DeviceState& state, const std::string& request) {
  return satsim::answer(state, satsim::parse_request(satsim::request_frame(request, 0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SALE.xml\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string sale((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  satsim::DeviceState state;
  state.clock = [] { return std::time_t{1766400000}; };
  const std::string code = "12345678";
  ask(state, "004242|AtivarSAT|1|" + code + "|61099008000141|35");
  const satsim::Bytes z = satsim::zlib_compress(sale);
  const std::string accepted =
      s(ask(state, "004242|EnviarDadosVenda|" + code + "|" + le32(static_cast<uint32_t>(z.size())) + s(z)).wire);
  const std::string refused =
      s(ask(state, "004242|EnviarDadosVenda|wrong|" + le32(static_cast<uint32_t>(z.size())) + s(z)).wire);
  const std::string key = state.sales.empty() ? std::string("CFe") : state.sales.back().key;
  const std::string cancelled = s(ask(state, "004242|CancelarUltimaVenda|" + code + "|" + key +
                                                 "|<CFeCanc><infCFe><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</"
                                                 "signAC><numeroCaixa>001</numeroCaixa></ide></infCFe></CFeCanc>")
                                      .wire);
  const std::string logs = s(ask(state, "004242|ExtrairLogs|" + code).wire);
  const std::string status = s(ask(state, "004242|ConsultarSAT").wire);

  // The sale, cancellation and log target: selector byte, then the reply
  // after its "004242|".
  const std::string prefix = "004242|";
  auto rest = [&](const std::string& r) { return r.substr(prefix.size()); };
  put("command_replies", "sale_accepted", sel(0x00) + rest(accepted));
  put("command_replies", "sale_accepted_verbose", sel(0x10) + rest(accepted));
  put("command_replies", "sale_refused", sel(0x03) + rest(refused));
  put("command_replies", "cancellation", sel(0x01) + rest(cancelled));
  put("command_replies", "logs", sel(0x02) + rest(logs));

  // The reply loop: selector byte (command, log level), then the line.
  const std::string good = s(satsim::reply_frame(status));
  std::string other = status;
  other.replace(0, 6, "004243");
  satsim::Bytes bad = satsim::reply_frame(status);
  bad.back() = static_cast<uint8_t>(bad.back() + 1);
  satsim::Bytes longer = satsim::reply_frame(status);
  longer[9] = static_cast<uint8_t>(longer[9] + 64);
  put("reply_loop", "reply", sel(0x00) + good);
  put("reply_loop", "other_session_first", sel(0x00) + s(satsim::reply_frame(other)) + good);
  put("reply_loop", "ack_first", sel(0x00) + s(satsim::control_frame(0x06)) + good);
  put("reply_loop", "bad_checksum_first", sel(0x10) + s(bad) + good);
  put("reply_loop", "short_header", sel(0x00) + good.substr(0, 7));
  put("reply_loop", "long_length", sel(0x00) + s(longer));
  put("reply_loop", "session_query", sel(0x01) + s(satsim::reply_frame(other)));
  put("reply_loop", "sale", sel(0x02) + s(satsim::reply_frame(accepted)));
  put("reply_loop", "cancellation", sel(0x12) + s(satsim::reply_frame(cancelled)));

  // Bytes that form no frame before the reply: noise (0x01 in it too), a
  // header that declares an absurd length, and one whose plausible length
  // reaches past the reply that follows it; then a reply of many kilobytes.
  std::string noise;
  for (int i = 0; i < 700; ++i) noise.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  put("reply_loop", "noise_first", sel(0x00) + noise + good);
  put("reply_loop", "false_start_first", sel(0x00) + "garbage" + s(satsim::control_frame(0x01, 0x7fffffff)) + good);
  put("reply_loop", "reply_inside_false_start", sel(0x00) + s(satsim::control_frame(0x01, 4000)) + good);
  std::string long_status = status;
  long_status.append(12000, 'k');
  put("reply_loop", "long_reply", sel(0x10) + s(satsim::reply_frame(long_status)));

  // Frame decoding: a reply frame, the other known types, a long length.
  put("frame", "reply", good);
  put("frame", "sale", s(satsim::reply_frame(accepted)));
  for (uint8_t t : {0x06, 0x11, 0x15, 0x16, 0x7f})
    put("frame", "type_" + std::to_string(t), s(satsim::control_frame(t, 99)));
  put("frame", "long_length", s(longer));
  put("frame", "long_reply", s(satsim::reply_frame(long_status)));

  // The settings file: a full one, one with a syntax error, and binary.
  put("settings", "full",
      "[DEBUG]\nLOG_ENABLE = 1\nLOG_LEVEL = 2\nLOG_FILE = stdout\n[DEVICE]\nPORT = ttyACM0\nKEEP_OPEN = 0\n"
      "[TIMEOUT]\nEnviarDadosVenda = 40\nConsultarSAT = 0x10\nAtivarSAT = texto\n; comentário\n# outro\n");
  put("settings", "syntax_error", "[DEBUG]\nLOG_ENABLE = 1\nesta linha não é chave\n");
  put("settings", "binary",
      std::string("[DEBUG]\nLOG_ENABLE = 1\n\x7f"
                  "ELF\x02\x01\0\0",
                  28));

  // A sale's way out: the sample sale, and one whose delivery address has a
  // number and no complement.
  put("sale_out", "sample", sale);
  put("sale_out", "delivery",
      "<CFe><infCFe><entrega><xLgr>Rua</xLgr><nro>12</nro><xBairro>Centro</xBairro></entrega></infCFe></CFe>\n");

  // base64: count selector byte, then the text.
  const std::string z0("\x00", 1);
  put("base64", "plain", z0 + "QUJD");
  put("base64", "pads", z0 + "QUJDQQ==|2017");
  put("base64", "line_breaks", z0 + "QUJD\r\nQUJD\r\n");
  put("base64", "separator_group", z0 + "QUJD|ABC");
  put("base64", "short_count", "\x05QUJDQUJD");
  put("base64", "document", z0 + satsim::base64_encode(sale));
  const std::size_t b64 =
      logs.find('|', logs.find('|', logs.find('|', logs.find('|', logs.find('|') + 1) + 1) + 1) + 1);
  put("base64", "device_log", z0 + logs.substr(b64 + 1));

  // Discovery: zero-separated entries of kind byte (L a link, F a file,
  // C a directory), name, "/", target.
  const std::string e("\x00", 1);
  put("discovery", "one_device", "Lusb-Tervo_orvak-lume_900004019-if00/../../ttyACM0");
  put("discovery", "two_devices",
      "Lusb-Tervo_orvak-lume_0001-if00/../../ttyACM0" + e + "Lusb-TERVO_orvak-lume_0002-if00/../../ttyACM12");
  put("discovery", "others_beside",
      "Lusb-Other_modem_1-if00/../../ttyUSB0" + e + "Lusb-Acme_orvak-lume_3-if00/../../ttyACM3" + e +
          "Fusb-Tervo_orvak-lume_file" + e + "Cusb-Tervo_orvak-lume_dir" + e + "L.hidden-orvak-lume/../../ttyACM9");
  return 0;
}
