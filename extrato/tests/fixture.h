// SPDX-License-Identifier: LGPL-2.1-or-later
// Issued CF-e documents for the extrato's tests and benchmark, shaped as
// the SAT device returns them (layout 0.08), with the parts a case needs.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// Builds sale and cancellation CF-e XML by joining strings, from one set of options whose defaults
// give a two-item sale paid with 50.00. sale() writes the items first, adding up the amounts in
// whole cents, then works out payments and change, and last places the finished parts into the
// document. cancellation() takes only the consumer and the sale's key from the same options; its
// own key, number, times and total are fixed. Texts are copied in as they stand, so a value with
// XML markup characters must arrive already escaped.
struct SaleShape {
  int items = 2;
  std::string description = "CAFE TORRADO E MOIDO 500G";
  std::string consumer = "11122233396";  // empty: no consumer
  std::string consumer_name = "Maria da Silva";
  std::vector<std::pair<std::string, std::string>> payments = {{"01", "50.00"}};
  bool test = true;
  std::string number = "000123";
  std::string key = "35261261099008000141599000040190001234567890";
  std::string qr_signature = "Q1JJU1RBTyBRUiBkbyBTQVQgcGFyYSBvIGV4dHJhdG8=";
  std::string inf_cpl = "Obrigado, volte sempre!";
  bool fisco_note = true;
  bool delivery = true;
  std::string trade_name = "LOJA SIMULADA";
  bool item_taxes = true;  // each item carries vItem12741
};

// Splits whole cents into reais and a two-digit remainder, so 1841 gives "18.41" and 5 gives
// "0.05". Integer arithmetic keeps the sums exact. The amount must not be negative, as the
// remainder would print a sign of its own.
inline std::string money(long cents) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld.%02ld", cents / 100, cents % 100);
  return b;
}

// Items of 18.90 each, the second with a discount of 0.49.
inline std::string sale(const SaleShape& s = {}) {
  std::string det;
  long gross = 0, discount = 0;
  for (int i = 1; i <= s.items; ++i) {
    // Only item 2 is discounted, so its vItem is 1890 - 49 = 1841 cents, and a sale of one item
    // has no vDesc in its item.
    const long d = i == 2 ? 49 : 0;
    gross += 1890;
    discount += d;
    // The last digit of cProd is the item number modulo 10, so from item 11 on the codes repeat.
    det += "<det nItem=\"" + std::to_string(i) + "\"><prod><cProd>789100031550" + std::to_string(i % 10) +
           "</cProd><xProd>" + s.description +
           "</xProd><NCM>09012100</NCM><CFOP>5102</CFOP><uCom>UN</uCom>"
           "<qCom>1.0000</qCom><vUnCom>18.90</vUnCom><vProd>18.90</vProd><indRegra>A</indRegra>" +
           (d ? "<vDesc>" + money(d) + "</vDesc>" : std::string()) + "<vItem>" + money(1890 - d) +
           "</vItem></prod><imposto>" + (s.item_taxes ? "<vItem12741>2.10</vItem12741>" : "") +
           "<ICMS><ICMS00><Orig>0</Orig><CST>00</CST>"
           "<pICMS>18.00</pICMS><vICMS>3.40</vICMS></ICMS00></ICMS></imposto></det>";
  }
  // With the default two items this is 3780 - 49 = 3731 cents, written as 37.31.
  const long total = gross - discount;
  long paid = 0;
  std::string mp;
  for (const auto& [code, value] : s.payments) {
    mp += "<MP><cMP>" + code + "</cMP><vMP>" + value + "</vMP></MP>";
    // A value without a dot counts as whole reais. After a dot there must be two digits, because
    // they are read as a number of cents: "50.00" gives 5000, while "50.5" would add only 5.
    const auto dot = value.find('.');
    paid += std::stol(value.substr(0, dot)) * 100 + (dot == std::string::npos ? 0 : std::stol(value.substr(dot + 1)));
  }
  // The default sale gets 5000 - 3731 = 1269 cents back. A payment below the total gives zero
  // change, never a negative one.
  const long change = paid > total ? paid - total : 0;
  // The length alone picks the tag: 14 characters make a CNPJ, any other length a CPF. Without a
  // consumer the dest element stays, but empty.
  std::string dest = s.consumer.empty()
                         ? "<dest/>"
                         : "<dest><" + std::string(s.consumer.size() == 14 ? "CNPJ" : "CPF") + ">" + s.consumer + "</" +
                               (s.consumer.size() == 14 ? "CNPJ" : "CPF") + ">" +
                               (s.consumer_name.empty() ? "" : "<xNome>" + s.consumer_name + "</xNome>") + "</dest>";
  // Trade name, delivery, infCpl and obsFisco vanish with their tags when switched off or empty,
  // while infAdic stays as an empty element. vCFeLei12741 is 2.10 for each item, 4.20 by default,
  // and does not depend on item_taxes.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CFe><infCFe Id=\"CFe" + s.key +
         "\" versao=\"0.08\" versaoDadosEnt=\"0.08\" versaoSB=\"010000\"><ide><cUF>35</cUF><cNF>456789</cNF>"
         "<mod>59</mod><nserieSAT>900004019</nserieSAT><nCFe>" +
         s.number +
         "</nCFe><dEmi>20261224</dEmi>"
         "<hEmi>124806</hEmi><cDV>0</cDV><tpAmb>" +
         (s.test ? "2" : "1") + "</tpAmb><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</signAC><assinaturaQRCODE>" +
         s.qr_signature +
         "</assinaturaQRCODE><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>61099008000141</CNPJ>"
         "<xNome>CONTRIBUINTE SIMULADO LTDA</xNome>" +
         (s.trade_name.empty() ? "" : "<xFant>" + s.trade_name + "</xFant>") +
         "<enderEmit><xLgr>RUA DO SIMULADOR</xLgr><nro>100</nro><xBairro>CENTRO</xBairro><xMun>SAO PAULO</xMun>"
         "<CEP>01001000</CEP></enderEmit><IE>111111111111</IE><IM>123123</IM><cRegTrib>3</cRegTrib></emit>" +
         dest +
         (s.delivery ? "<entrega><xLgr>Rua das Palmeiras</xLgr><nro>120</nro><xBairro>Centro</xBairro>"
                       "<xMun>Sao Paulo</xMun><UF>SP</UF></entrega>"
                     : "") +
         det + "<total><ICMSTot><vICMS>0.00</vICMS><vProd>" + money(gross) + "</vProd><vDesc>" + money(discount) +
         "</vDesc><vPIS>0.00</vPIS><vCOFINS>0.00</vCOFINS><vPISST>0.00</vPISST><vCOFINSST>0.00</vCOFINSST>"
         "<vOutro>0.00</vOutro></ICMSTot><vCFe>" +
         money(total) + "</vCFe><vCFeLei12741>" + money(210L * s.items) + "</vCFeLei12741></total><pgto>" + mp +
         "<vTroco>" + money(change) + "</vTroco></pgto><infAdic>" +
         (s.inf_cpl.empty() ? "" : "<infCpl>" + s.inf_cpl + "</infCpl>") +
         (s.fisco_note ? "<obsFisco xCampo=\"xCampo1\"><xTexto>Nota do fisco</xTexto></obsFisco>" : "") +
         "</infAdic></infCFe><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/></CFe>";
}

// The key of the cancellation itself; the key of the sale it cancels goes in chCanc.
inline const char* kCancelKey = "35261261099008000141599000040190001249876543";
inline const char* kCancelQr = "Q0FOQ0VMQU1FTlRPIGRvIFNBVA==";

// The cancellation of `s`'s sale.
inline std::string cancellation(const SaleShape& s = {}) {
  const std::string dest = s.consumer.empty() ? "<dest/>" : "<dest><CPF>" + s.consumer + "</CPF></dest>";
  // The total is fixed at 37.31, the total of the default two-item sale, and does not follow a
  // change of items. The leading std::string is needed because two plain C strings cannot be
  // joined with +.
  return std::string("<CFeCanc><infCFe Id=\"CFe") + kCancelKey + "\" chCanc=\"CFe" + s.key +
         "\" versao=\"0.08\"><dEmi>20261224</dEmi><hEmi>124806</hEmi><ide><cUF>35</cUF><cNF>987654</cNF><mod>59</mod>"
         "<nserieSAT>900004019</nserieSAT><nCFe>000124</nCFe><dEmi>20261224</dEmi><hEmi>130102</hEmi><cDV>3</cDV>"
         "<tpAmb>2</tpAmb><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</signAC><assinaturaQRCODE>" +
         kCancelQr +
         "</assinaturaQRCODE><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>61099008000141</CNPJ>"
         "<xNome>CONTRIBUINTE SIMULADO LTDA</xNome><xFant>LOJA SIMULADA</xFant><enderEmit><xLgr>RUA DO SIMULADOR"
         "</xLgr><nro>100</nro><xBairro>CENTRO</xBairro><xMun>SAO PAULO</xMun><CEP>01001000</CEP></enderEmit>"
         "<IE>111111111111</IE><IM>123123</IM></emit>" +
         dest +
         "<total><vCFe>37.31</vCFe></total><infAdic/>"
         "</infCFe></CFeCanc>";
}

}  // namespace fixture
