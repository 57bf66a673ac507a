// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/sim_line.h"

namespace simline {

// Builds and takes apart what the tests exchange with the simulated device: framed requests and
// replies, bar-separated text, base64 and small XML documents. A sale's text and compressed block
// come from sale_request, and request then wraps them in a frame; le32 and sum_of supply the
// length and checksum for both frame kinds. On the way back, fields and elements split what was
// received, while field and element pick one entry or return a marker text. No function keeps
// changing state between calls, so they can be used in any order.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text(const Bytes& b, std::size_t from) { return std::string(b.begin() + from, b.end()); }

void le32(Bytes& out, uint32_t v) {
  // The low byte goes first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t le32_at(const Bytes& b, std::size_t at) {
  // The top byte is cast before the shift because it would otherwise be promoted to a signed int,
  // and a value of 0x80 or more would reach the sign bit. The caller must make sure that at + 3
  // lies inside b.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint8_t sum_of(const Bytes& b, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t i = from; i < to; ++i) s += b[i];
  // Only the low eight bits are kept, so bytes 200 and 100 give 300 - 256 = 44.
  return static_cast<uint8_t>(s);
}

Bytes request(std::string_view req, uint8_t seq) {
  Bytes f{0x01, seq, 0, 0};
  le32(f, static_cast<uint32_t>(req.size()));
  f.insert(f.end(), req.begin(), req.end());
  // The sum skips the leading 0x01 and is computed before the push, so it does not include itself.
  f.push_back(sum_of(f, 1, f.size()));
  return f;
}

Bytes reply(std::string_view payload, uint8_t seq) {
  // Nine bytes here plus the four of the length make the 13-byte header that Line::frame reads,
  // with the length at offset 9; a request has its length at offset 4.
  Bytes f{0x01, seq, 0, 0, 0, 0, 0, 0, 0};
  le32(f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(sum_of(f, 1, f.size()));
  return f;
}

Bytes sale_request(const std::string& session, const std::string& code, const std::string& xml) {
  // compress2 takes n as the room available and sets it to the bytes written, so n is the real
  // block length only after the call.
  uLongf n = compressBound(static_cast<uLong>(xml.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uLong>(xml.size()), 2),
            Z_OK);
  Bytes req = bytes(session + "|EnviarDadosVenda|" + code + "|");
  le32(req, static_cast<uint32_t>(n));
  req.insert(req.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  return req;
}

std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string::npos) {
      ADD_FAILURE() << "not base64: " << c;
      return out;
    }
    // Old bits are never cleared: they shift out of the top or are masked off below. "TQ==" gives
    // 19 and 16, so acc is 1232 with 12 bits; 1232 >> 4 is 77, 'M', and the four bits left over
    // are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto bar = s.find('|', from);
    // Empty fields are kept, also at the end: "a||" gives "a", "" and "".
    out.push_back(s.substr(from, bar == std::string::npos ? bar : bar - from));
    if (bar == std::string::npos) return out;
    from = bar + 1;
  }
}

std::string field(const std::string& s, std::size_t i) {
  auto f = fields(s);
  return i < f.size() ? f[i] : "<no field " + std::to_string(i) + ">";
}

int check_digit(const std::string& digits) {
  int sum = 0, w = 2;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * w;
    w = w == 9 ? 2 : w + 1;
  }
  // For "123" the sum is 3*2 + 2*3 + 1*4 = 16, the remainder 5 and the digit 6. Remainders 0 and 1
  // give 11 and 10, which become 0.
  int d = 11 - sum % 11;
  return d >= 10 ? 0 : d;
}

std::vector<std::string> elements(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    auto from = at + open.size();
    auto end = xml.find(close, from);
    // The next '<' must be the closing tag itself, so an element with children is skipped. In
    // <a><b>1</b></a>, "b" yields "1" and "a" yields nothing.
    if (end != std::string::npos && xml.find('<', from) == end) out.push_back(xml.substr(from, end - from));
  }
  return out;
}

std::string element(const std::string& xml, const std::string& name) {
  auto all = elements(xml, name);
  return all.empty() ? "<missing " + name + ">" : all.front();
}

bool digits_only(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool is_access_key(const std::string& k) {
  return k.size() == 47 && k.rfind("CFe", 0) == 0 && digits_only(k.substr(3));
}

std::string three_item_sale(const std::string& sign_ac) {
  // Before rounding, the items come to 6.50, 13.56166 and 1.099; less the 1.16 discount that is
  // about 20.00, while the payments add up to 25.00.
  return "<CFe><infCFe versaoDadosEnt=\"0.08\"><ide><CNPJ>" + kSwHouse + "</CNPJ><signAC>" + sign_ac +
         "</signAC><numeroCaixa>002</numeroCaixa></ide><emit><CNPJ>" + kCnpj +
         "</CNPJ><IE>111111111111</IE><indRatISSQN>N</indRatISSQN></emit><dest><CPF>11122233396</CPF></dest>"
         "<det nItem=\"1\"><prod><cProd>1</cProd><xProd>PAO</xProd><CFOP>5102</CFOP><uCom>UN</uCom>"
         "<qCom>2.0000</qCom><vUnCom>3.50</vUnCom><indRegra>A</indRegra><vDesc>0.50</vDesc></prod><imposto>" +
         kExempt +
         "</imposto></det>"
         "<det nItem=\"2\"><prod><cProd>2</cProd><xProd>QUEIJO</xProd><CFOP>5102</CFOP><uCom>KG</uCom>"
         "<qCom>1.2340</qCom><vUnCom>10.99</vUnCom><indRegra>A</indRegra></prod><imposto><ICMS><ICMS00>"
         "<Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00></ICMS>" +
         kNotTaxed +
         "</imposto></det>"
         "<det nItem=\"3\"><prod><cProd>3</cProd><xProd>BALA</xProd><CFOP>5102</CFOP><uCom>UN</uCom>"
         "<qCom>3.0000</qCom><vUnCom>0.333</vUnCom><indRegra>A</indRegra><vOutro>0.10</vOutro></prod><imposto>" +
         kExempt +
         "</imposto></det>"
         "<total><DescAcrEntr><vDescSubtot>1.16</vDescSubtot></DescAcrEntr></total>"
         "<pgto><MP><cMP>01</cMP><vMP>20.00</vMP></MP><MP><cMP>03</cMP><vMP>5.00</vMP><cAdmC>012</cAdmC></MP></pgto></"
         "infCFe></CFe>";
}

std::string cancellation_of(const std::string& key) {
  return "<CFeCanc><infCFe chCanc=\"" + key + "\"><ide><CNPJ>" + kSwHouse +
         "</CNPJ><signAC>ASSINATURA-DO-AC</signAC><numeroCaixa>002</numeroCaixa></ide><emit/><dest/><total/>"
         "<infAdic/></infCFe></CFeCanc>";
}

}  // namespace simline
