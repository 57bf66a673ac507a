// SPDX-License-Identifier: LGPL-2.1-or-later
#include "support/shop.h"

namespace testsupport {

std::string shop_sale() {
  return std::string("<CFe><infCFe versaoDadosEnt=\"0.08\"><ide><CNPJ>") + kSoftwareCnpj +
         "</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT</signAC><numeroCaixa>001</numeroCaixa></ide>"
         "<emit><CNPJ>" +
         kShopCnpj +
         "</CNPJ><IE>111111111111</IE><IM>123123</IM><cRegTribISSQN>3</cRegTribISSQN>"
         "<indRatISSQN>N</indRatISSQN></emit><dest><CPF>11122233396</CPF></dest>"
         "<det nItem=\"1\"><prod><cProd>7891000315507</cProd><xProd>CAFE TORRADO 500G</xProd><NCM>09012100</NCM>"
         "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000</qCom><vUnCom>18.90</vUnCom><indRegra>A</indRegra></prod>"
         "<imposto><ICMS><ICMS00><Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00></ICMS>"
         "<PIS><PISNT><CST>07</CST></PISNT></PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS></imposto></det>"
         "<det nItem=\"2\"><prod><cProd>7896005800010</cProd><xProd>ACUCAR 1KG</xProd><NCM>17019900</NCM>"
         "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>5.49</vUnCom><indRegra>A</indRegra></prod>"
         "<imposto><ICMS><ICMS40><Orig>0</Orig><CST>40</CST></ICMS40></ICMS>"
         "<PIS><PISNT><CST>07</CST></PISNT></PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS></imposto></det>"
         "<total/><pgto><MP><cMP>01</cMP><vMP>50.00</vMP></MP></pgto></infCFe></CFe>";
}

// The key is inserted exactly as given, with no check or escaping. The software CNPJ, signAC and
// numeroCaixa repeat the values in shop_sale(), so edit both together.
std::string shop_cancellation(const std::string& key) {
  return "<CFeCanc><infCFe chCanc=\"" + key + "\"><ide><CNPJ>" + kSoftwareCnpj +
         "</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT</signAC><numeroCaixa>001</numeroCaixa>"
         "</ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>";
}

// Skips n - 1 separators, then cuts at the next one. For "77|06000|0000" and n = 2, the start
// moves to 3 and the next "|" is at 8, giving "06000". For n = 3 no "|" follows, so substr() runs
// to the end and gives "0000"; n = 4 returns empty, just as an empty field does.
std::string reply_field(const std::string& reply, int n) {
  std::size_t at = 0;
  for (int i = 1; i < n; ++i) {
    at = reply.find('|', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return reply.substr(at, reply.find('|', at) - at);
}

}  // namespace testsupport
