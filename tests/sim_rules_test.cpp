// SPDX-License-Identifier: LGPL-2.1-or-later
// The rules a unit applies to a sale and a cancellation, one broken per
// case, each answered with the unit's own code and text; the alerts an
// issued sale carries; the help and the manual page, which list the rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/sim_line.h"

namespace {

using namespace simline;

// The host side of the line, under a name of this file's own.
class Rules : public Line {};

// Swaps the first match only, so the text in from has to be long enough to single out the item
// meant. Taking xml by value leaves the caller's sample as it was. A missing from fails the test
// without stopping it, since ASSERT cannot be used in a function that returns a value, and the
// text then comes back unedited.
std::string with(std::string xml, const std::string& from, const std::string& to) {
  const auto at = xml.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) xml.replace(at, from.size(), to);
  return xml;
}

// Like with(), but for every match. It serves texts that occur in several items, such as the
// ICMS40 group of items 1 and 3.
std::string with_all(std::string xml, const std::string& from, const std::string& to) {
  EXPECT_NE(xml.find(from), std::string::npos) << from;
  // The search goes on behind the inserted text, so a to that contains from is not replaced again
  // and the loop ends. from must not be empty: an empty text is found at any position and the loop
  // would not stop.
  for (auto at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
    xml.replace(at, from.size(), to);
  return xml;
}

// Comes before every refusal text compared below. The tables hold only what follows it, and a
// change of the unit's wording here breaks all of those comparisons at once.
const std::string kRefused = "Erro de validação do conteúdo: Rejeição: ";

// Item 2's own groups, as the sample sale has them.
const std::string kItem2Pis = "</ICMS00></ICMS><PIS><PISNT><CST>07</CST></PISNT></PIS>";
// The COFINS group alone would not tell the items apart, so the match runs on to the opening of
// item 3: only the item right before it can fit. In the PIS text above, the closing ICMS00 does
// the same job, as items 1 and 3 carry ICMS40.
const std::string kItem2Cofins = "<COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS></imposto></det><det nItem=\"3\">";
// Takes the inner group only, such as PISAliq with its fields, and puts back the ICMS closing tags
// that served to find the place. What group holds is not checked here, so a case can hand in a
// wrong CST or a negative base.
std::string item2_pis(const std::string& group) {
  return with(three_item_sale(), kItem2Pis, "</ICMS00></ICMS><PIS>" + group + "</PIS>");
}
// The same for COFINS. The tail up to item 3 is part of the match and has to be written back, or
// the sale would lose the end of item 2 and the start of item 3.
std::string item2_cofins(const std::string& group) {
  return with(three_item_sale(), kItem2Cofins, "<COFINS>" + group + "</COFINS></imposto></det><det nItem=\"3\">");
}

// Item 1 a service (ISSQN) at 5 %; the emitter has its IM.
std::string service_sale(const std::string& issqn =
                             "<vDeducISSQN>1.50</vDeducISSQN><vAliq>5.00</vAliq>"
                             "<cMunFG>3550308</cMunFG><cServTribMun>0107</cServTribMun>"
                             "<cNatOp>01</cNatOp><indIncFisc>2</indIncFisc>",
                         bool im = true) {
  // The match ends at the opening of item 2, which ties the edit to item 1. The whole tax group is
  // exchanged, so the item is left with ISSQN in place of ICMS. A caller's own issqn replaces the
  // default fields completely; none are merged.
  std::string xml = with(three_item_sale(), "<imposto>" + kExempt + "</imposto></det><det nItem=\"2\">",
                         "<imposto><ISSQN>" + issqn + "</ISSQN>" + kNotTaxed + "</imposto></det><det nItem=\"2\">");
  // The IM goes in right before indRatISSQN, inside the emitter. Passing im as false leaves it
  // out, which is how the case for code 1501 gets a service from an emitter without one.
  return im ? with(xml, "<indRatISSQN>", "<IM>123123</IM><indRatISSQN>") : xml;
}
// Breaks one field of the default service. The from text usually carries the opening tag with the
// value, as in <vAliq>5.00, so that the same digits elsewhere in the sale are not hit.
std::string service_with(const std::string& from, const std::string& to) { return with(service_sale(), from, to); }

// One row of the table below. The name appears only in the failure trace, while cccc and message
// are compared in full, so a row pins the path and the offending value as well as the wording.
struct SaleCase {
  std::string name;
  std::string xml;
  std::string cccc;
  std::string message;  // after "Erro de validação do conteúdo: Rejeição: "
};

// One rule broken per sale: refused under 06010 with the rule's code in
// CCCC, its text and where, and nothing issued.
TEST_F(Rules, EachRuleOfASaleIsRefusedWithItsOwnCodeAndText) {
  activate();
  // Each row edits its own copy of this sample, so faults do not add up from row to row and the
  // code in a reply can only come from that row's change.
  const std::string base = three_item_sale();
  // The item in the expected path follows from which match comes first. The CST 00 edit lands in
  // item 2, the CST 40 edit in item 1, and CFOP 5102 is matched together with the unit KG because
  // item 1 has the same CFOP. The payments are 20.00 and 5.00 for a total of 20.00, so cutting the
  // first to 14.99 gives 19.99, one cent short. For the ISSQN rate, 1.99 lies just below the lower
  // limit of 2.00.
  const SaleCase cases[] = {
      // The layout version.
      {"layout 0.06", with(base, "versaoDadosEnt=\"0.08\"", "versaoDadosEnt=\"0.06\""), "1004",
       "Versão do leiaute do arquivo de entrada do SAT não é válida (versaoDadosEnt = 0.06)"},
      // The AC.
      {"software house CNPJ check digit", with(base, kSwHouse, "16716114000173"), "1224",
       "CNPJ da Software House inválido (infCFe/ide/CNPJ = 16716114000173)"},
      {"software house CNPJ zeros", with(base, kSwHouse, "00000000000000"), "1224",
       "CNPJ da Software House inválido (infCFe/ide/CNPJ = 00000000000000)"},
      {"blank signAC", with(base, "<signAC>ASSINATURA-DO-AC</signAC>", "<signAC> </signAC>"), "1455",
       "Assinatura do Aplicativo Comercial não é válida (infCFe/ide/signAC =  )"},
      // The emitter.
      {"emitter CNPJ check digit", with(base, kCnpj, "61099008000142"), "1207",
       "CNPJ do emitente inválido (infCFe/emit/CNPJ = 61099008000142)"},
      {"emitter CNPJ empty", with(base, "<CNPJ>" + kCnpj + "</CNPJ>", "<CNPJ></CNPJ>"), "1207",
       "CNPJ do emitente inválido (infCFe/emit/CNPJ = )"},
      {"another taxpayer", with(base, kCnpj, "08723218000186"), "1203",
       "Emitente não autorizado para uso do SAT (infCFe/emit/CNPJ = 08723218000186)"},
      {"IE empty", with(base, "<IE>111111111111</IE>", "<IE></IE>"), "1229",
       "IE do emitente não informada (infCFe/emit/IE = )"},
      {"IE zeros", with(base, "<IE>111111111111</IE>", "<IE>000000000000</IE>"), "1229",
       "IE do emitente não informada (infCFe/emit/IE = 000000000000)"},
      {"IE not the registered one", with(base, "<IE>111111111111</IE>", "<IE>222222222222</IE>"), "1230",
       "IE do emitente diferente da IE do contribuinte autorizado (infCFe/emit/IE = 222222222222)"},
      {"cRegTribISSQN 6", with(base, "<indRatISSQN>", "<cRegTribISSQN>6</cRegTribISSQN><indRatISSQN>"), "1457",
       "Código do regime especial de tributação do ISSQN inválido (infCFe/emit/cRegTribISSQN = 6)"},
      {"indRatISSQN X", with(base, "<indRatISSQN>N</indRatISSQN>", "<indRatISSQN>X</indRatISSQN>"), "1507",
       "Indicador de rateio para ISSQN inválido (infCFe/emit/indRatISSQN = X)"},
      // The consumer.
      {"consumer CNPJ check digit", with(base, "<CPF>11122233396</CPF>", "<CNPJ>08723218000187</CNPJ>"), "1235",
       "CNPJ do destinatário inválido (infCFe/dest/CNPJ = 08723218000187)"},
      {"consumer CNPJ the emitter's", with(base, "<CPF>11122233396</CPF>", "<CNPJ>" + kCnpj + "</CNPJ>"), "1235",
       "CNPJ do destinatário inválido (infCFe/dest/CNPJ = 61099008000141, o do emitente)"},
      {"consumer CPF check digit", with(base, "11122233396", "11122233397"), "1237",
       "CPF do destinatário inválido (infCFe/dest/CPF = 11122233397)"},
      {"consumer CPF zeros", with(base, "11122233396", "00000000000"), "1237",
       "CPF do destinatário inválido (infCFe/dest/CPF = 00000000000)"},
      // The items.
      {"items 1, 4, 3", with(base, "<det nItem=\"2\">", "<det nItem=\"4\">"), "1019",
       "Numeração dos itens não é sequencial crescente (infCFe/det[2]/@nItem = 4)"},
      {"empty code", with(base, "<cProd>2</cProd>", "<cProd></cProd>"), "1459",
       "Código do produto ou serviço em branco (infCFe/det[2]/prod/cProd = )"},
      {"GTIN check digit", with(base, "<cProd>2</cProd>", "<cProd>2</cProd><cEAN>7896005800018</cEAN>"), "1460",
       "GTIN do item (N) inválido (infCFe/det[2]/prod/cEAN = 7896005800018)"},
      {"blank description", with(base, "<xProd>QUEIJO</xProd>", "<xProd>   </xProd>"), "1461",
       "Descrição do produto ou serviço em branco (infCFe/det[2]/prod/xProd =    )"},
      {"CFOP 6102", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>6102</CFOP><uCom>KG"), "1462",
       "CFOP não é de operação de saída prevista para CF-e-SAT (infCFe/det[2]/prod/CFOP = 6102)"},
      {"empty unit", with(base, "<uCom>KG</uCom>", "<uCom></uCom>"), "1463",
       "Unidade comercial do produto ou serviço em branco (infCFe/det[2]/prod/uCom = )"},
      {"negative quantity", with(base, "<qCom>1.2340</qCom>", "<qCom>-1.2340</qCom>"), "1464",
       "Quantidade comercial do item inválida (infCFe/det[2]/prod/qCom = -1.2340)"},
      {"negative price", with(base, "<vUnCom>10.99</vUnCom>", "<vUnCom>-10.99</vUnCom>"), "1465",
       "Valor unitário do item inválido (infCFe/det[2]/prod/vUnCom = -10.99)"},
      {"indRegra X", with(base, "<indRegra>A</indRegra></prod>", "<indRegra>X</indRegra></prod>"), "1467",
       "Regra de cálculo inválida (infCFe/det[2]/prod/indRegra = X)"},
      {"negative discount", with(base, "<vDesc>0.50</vDesc>", "<vDesc>-0.50</vDesc>"), "1468",
       "Valor do desconto do item inválido (infCFe/det[1]/prod/vDesc = -0.50)"},
      {"negative other charges", with(base, "<vOutro>0.10</vOutro>", "<vOutro>-0.10</vOutro>"), "1469",
       "Valor de outras despesas acessórias do item inválido (infCFe/det[3]/prod/vOutro = -0.10)"},
      // ICMS.
      {"origin 9", with(base, "<Orig>0</Orig><CST>00</CST>", "<Orig>9</Orig><CST>00</CST>"), "1471",
       "Origem da mercadoria inválida (infCFe/det[2]/imposto/ICMS/ICMS00/Orig = 9)"},
      {"ICMS00 CST 40", with(base, "<CST>00</CST>", "<CST>40</CST>"), "1472",
       "CST do ICMS inválido (infCFe/det[2]/imposto/ICMS/ICMS00/CST = 40)"},
      {"negative ICMS rate", with(base, "<pICMS>18.00</pICMS>", "<pICMS>-18.00</pICMS>"), "1473",
       "Alíquota efetiva do ICMS inválida (infCFe/det[2]/imposto/ICMS/ICMS00/pICMS = -18.00)"},
      {"ICMS40 CST 00", with(base, "<CST>40</CST>", "<CST>00</CST>"), "1475",
       "CST do ICMS inválido (infCFe/det[1]/imposto/ICMS/ICMS40/CST = 00)"},
      {"ICMSSN102 CSOSN 101",
       with(base, "<ICMS40><Orig>0</Orig><CST>40</CST></ICMS40>",
            "<ICMSSN102><Orig>0</Orig><CSOSN>101</CSOSN></ICMSSN102>"),
       "1476", "CSOSN do ICMS inválido (infCFe/det[1]/imposto/ICMS/ICMSSN102/CSOSN = 101)"},
      {"ICMSSN900 CSOSN 102",
       with(base, "<ICMS40><Orig>0</Orig><CST>40</CST></ICMS40>",
            "<ICMSSN900><Orig>0</Orig><CSOSN>102</CSOSN><pICMS>1.00</pICMS></ICMSSN900>"),
       "1477", "CSOSN do ICMS inválido (infCFe/det[1]/imposto/ICMS/ICMSSN900/CSOSN = 102)"},
      // PIS.
      {"PISAliq CST 03", item2_pis("<PISAliq><CST>03</CST><vBC>13.56</vBC><pPIS>0.0165</pPIS></PISAliq>"), "1478",
       "CST do PIS inválido (infCFe/det[2]/imposto/PIS/PISAliq/CST = 03)"},
      {"negative PIS base", item2_pis("<PISAliq><CST>01</CST><vBC>-13.56</vBC><pPIS>0.0165</pPIS></PISAliq>"), "1479",
       "Base de cálculo do PIS inválida (infCFe/det[2]/imposto/PIS/PISAliq/vBC = -13.56)"},
      {"negative PIS rate", item2_pis("<PISAliq><CST>01</CST><vBC>13.56</vBC><pPIS>-0.0165</pPIS></PISAliq>"), "1480",
       "Alíquota do PIS inválida (infCFe/det[2]/imposto/PIS/PISAliq/pPIS = -0.0165)"},
      {"PISQtde CST 01",
       item2_pis("<PISQtde><CST>01</CST><qBCProd>1.0000</qBCProd><vAliqProd>0.1000</vAliqProd></PISQtde>"), "1482",
       "CST do PIS inválido (infCFe/det[2]/imposto/PIS/PISQtde/CST = 01)"},
      {"negative PIS quantity",
       item2_pis("<PISQtde><CST>03</CST><qBCProd>-1.0000</qBCProd><vAliqProd>0.1000</vAliqProd></PISQtde>"), "1483",
       "Quantidade vendida do PIS inválida (infCFe/det[2]/imposto/PIS/PISQtde/qBCProd = -1.0000)"},
      {"negative PIS rate in R$",
       item2_pis("<PISQtde><CST>03</CST><qBCProd>1.0000</qBCProd><vAliqProd>-0.1000</vAliqProd></PISQtde>"), "1484",
       "Alíquota em R$ do PIS inválida (infCFe/det[2]/imposto/PIS/PISQtde/vAliqProd = -0.1000)"},
      {"PISNT CST 01", item2_pis("<PISNT><CST>01</CST></PISNT>"), "1486",
       "CST do PIS inválido (infCFe/det[2]/imposto/PIS/PISNT/CST = 01)"},
      {"PISSN CST 99", item2_pis("<PISSN><CST>99</CST></PISSN>"), "1487",
       "CST do PIS inválido (infCFe/det[2]/imposto/PIS/PISSN/CST = 99)"},
      {"PISOutr CST 49", item2_pis("<PISOutr><CST>49</CST></PISOutr>"), "1488",
       "CST do PIS inválido (infCFe/det[2]/imposto/PIS/PISOutr/CST = 49)"},
      // COFINS.
      {"COFINSAliq CST 03",
       item2_cofins("<COFINSAliq><CST>03</CST><vBC>13.56</vBC><pCOFINS>0.0760</pCOFINS></COFINSAliq>"), "1490",
       "CST do COFINS inválido (infCFe/det[2]/imposto/COFINS/COFINSAliq/CST = 03)"},
      {"negative COFINS base",
       item2_cofins("<COFINSAliq><CST>01</CST><vBC>-13.56</vBC><pCOFINS>0.0760</pCOFINS></COFINSAliq>"), "1491",
       "Base de cálculo do COFINS inválida (infCFe/det[2]/imposto/COFINS/COFINSAliq/vBC = -13.56)"},
      {"negative COFINS rate",
       item2_cofins("<COFINSAliq><CST>01</CST><vBC>13.56</vBC><pCOFINS>-0.0760</pCOFINS></COFINSAliq>"), "1492",
       "Alíquota do COFINS inválida (infCFe/det[2]/imposto/COFINS/COFINSAliq/pCOFINS = -0.0760)"},
      {"COFINSQtde CST 01",
       item2_cofins("<COFINSQtde><CST>01</CST><qBCProd>1.0000</qBCProd><vAliqProd>0.1000</vAliqProd></COFINSQtde>"),
       "1494", "CST do COFINS inválido (infCFe/det[2]/imposto/COFINS/COFINSQtde/CST = 01)"},
      {"negative COFINS rate in R$",
       item2_cofins("<COFINSQtde><CST>03</CST><qBCProd>1.0000</qBCProd><vAliqProd>-0.1000</vAliqProd></COFINSQtde>"),
       "1496", "Alíquota em R$ do COFINS inválida (infCFe/det[2]/imposto/COFINS/COFINSQtde/vAliqProd = -0.1000)"},
      {"COFINSNT CST 01", item2_cofins("<COFINSNT><CST>01</CST></COFINSNT>"), "1498",
       "CST do COFINS inválido (infCFe/det[2]/imposto/COFINS/COFINSNT/CST = 01)"},
      {"COFINSSN CST 99", item2_cofins("<COFINSSN><CST>99</CST></COFINSSN>"), "1499",
       "CST do COFINS inválido (infCFe/det[2]/imposto/COFINS/COFINSSN/CST = 99)"},
      {"COFINSOutr CST 49", item2_cofins("<COFINSOutr><CST>49</CST></COFINSOutr>"), "1500",
       "CST do COFINS inválido (infCFe/det[2]/imposto/COFINS/COFINSOutr/CST = 49)"},
      // ISSQN.
      {"ISSQN without IM",
       service_sale("<vDeducISSQN>1.50</vDeducISSQN><vAliq>5.00</vAliq><cNatOp>01</cNatOp><indIncFisc>2</indIncFisc>",
                    false),
       "1501", "Operação com ISSQN sem indicação do município do emitente (IM) (infCFe/emit/IM)"},
      {"negative ISSQN deduction", service_with("<vDeducISSQN>1.50", "<vDeducISSQN>-1.50"), "1503",
       "Valor das deduções para o ISSQN inválido (infCFe/det[1]/imposto/ISSQN/vDeducISSQN = -1.50)"},
      {"ISSQN rate 10 %", service_with("<vAliq>5.00", "<vAliq>10.00"), "1505",
       "Alíquota efetiva do ISSQN não é maior ou igual a 2,00 e menor ou igual a 5,00 "
       "(infCFe/det[1]/imposto/ISSQN/vAliq = 10.00)"},
      {"ISSQN rate 1.99 %", service_with("<vAliq>5.00", "<vAliq>1.99"), "1505",
       "Alíquota efetiva do ISSQN não é maior ou igual a 2,00 e menor ou igual a 5,00 "
       "(infCFe/det[1]/imposto/ISSQN/vAliq = 1.99)"},
      {"cMunFG check digit", service_with("3550308", "3550309"), "1287",
       "Código do município do FG – ISSQN: dígito inválido (infCFe/det[1]/imposto/ISSQN/cMunFG = 3550309)"},
      {"empty cServTribMun", service_with("<cServTribMun>0107", "<cServTribMun>"), "1509",
       "Código de tributação pelo ISSQN do município em branco (infCFe/det[1]/imposto/ISSQN/cServTribMun = )"},
      {"cNatOp 09", service_with("<cNatOp>01", "<cNatOp>09"), "1510",
       "Código de natureza da operação para ISSQN inválido (infCFe/det[1]/imposto/ISSQN/cNatOp = 09)"},
      {"indIncFisc 3", service_with("<indIncFisc>2", "<indIncFisc>3"), "1511",
       "Indicador de incentivo fiscal do ISSQN inválido (infCFe/det[1]/imposto/ISSQN/indIncFisc = 3)"},
      {"ISSQN deduction above the base", service_with("<vDeducISSQN>1.50", "<vDeducISSQN>9.00"), "1998",
       "Dados informados resultam em valores negativos (infCFe/det[1]/imposto/ISSQN/vDeducISSQN = 9.00)"},
      // The totals.
      {"negative subtotal discount", with(base, "<vDescSubtot>1.16", "<vDescSubtot>-1.16"), "1073",
       "Valor de desconto sobre total inválido (infCFe/total/DescAcrEntr/vDescSubtot = -1.16)"},
      {"negative subtotal surcharge",
       with(base, "<vDescSubtot>1.16</vDescSubtot>", "<vAcresSubtot>-1.00</vAcresSubtot>"), "1074",
       "Valor de acréscimo sobre total inválido (infCFe/total/DescAcrEntr/vAcresSubtot = -1.00)"},
      {"item discount above its value", with(base, "<vDesc>0.50</vDesc>", "<vDesc>9.00</vDesc>"), "1998",
       "Dados informados resultam em valores negativos (infCFe/det[1]/prod/vDesc = 9.00)"},
      {"subtotal discount above the subtotal", with(base, "<vDescSubtot>1.16", "<vDescSubtot>30.00"), "1998",
       "Dados informados resultam em valores negativos (infCFe/total/DescAcrEntr/vDescSubtot = 30.00)"},
      {"negative vCFeLei12741",
       with(base, "</DescAcrEntr></total>", "</DescAcrEntr><vCFeLei12741>-1.00</vCFeLei12741></total>"), "1533",
       "Valor aproximado dos tributos do CF-e-SAT – Lei 12.741/12 inválido (infCFe/total/vCFeLei12741 = -1.00)"},
      {"negative vItem12741",
       with(base, "<imposto><ICMS><ICMS00>", "<imposto><vItem12741>-0.50</vItem12741><ICMS><ICMS00>"), "1534",
       "Valor aproximado dos tributos do produto ou serviço – Lei 12.741/12 inválido "
       "(infCFe/det[2]/imposto/vItem12741 = -0.50)"},
      // The payments.
      {"cMP 06", with(base, "<cMP>01</cMP>", "<cMP>06</cMP>"), "1527",
       "Código do meio de pagamento inválido (infCFe/pgto/MP/cMP = 06)"},
      {"a payment of 0.00", with(base, "<vMP>5.00</vMP>", "<vMP>0.00</vMP>"), "1528",
       "Valor do meio de pagamento inválido (infCFe/pgto/MP[2]/vMP = 0.00)"},
      {"a negative payment", with(base, "<vMP>5.00</vMP>", "<vMP>-5.00</vMP>"), "1528",
       "Valor do meio de pagamento inválido (infCFe/pgto/MP/vMP = -5.00)"},
      {"cAdmC 999", with(base, "<cAdmC>012</cAdmC>", "<cAdmC>999</cAdmC>"), "1535",
       "Código da credenciadora de cartão de débito ou crédito inválido (infCFe/pgto/MP/cAdmC = 999)"},
      {"card without cAdmC", with(base, "<cAdmC>012</cAdmC>", ""), "1536",
       "Código da credenciadora não informado para pagamento com cartão (infCFe/pgto/MP[2]/cAdmC, cMP = 03)"},
      {"payments short of the total", with(base, "<vMP>20.00</vMP>", "<vMP>14.99</vMP>"), "1408",
       "Valor total do CF-e-SAT maior que o somatório dos valores de meio de pagamento "
       "(pagamentos 19.99, total do CF-e 20.00)"},
      // Faults of the layout keep the catch-all.
      {"no CFOP", with(base, "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000", "<uCom>UN</uCom><qCom>2.0000"), "1999",
       "campo obrigatório ausente (infCFe/det[1]/prod/CFOP)"},
      {"CFOP of three digits", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>510</CFOP><uCom>KG"), "1999",
       "formato inválido (infCFe/det[2]/prod/CFOP = 510)"},
      {"emitter CNPJ of 13 digits", with(base, kCnpj, "6109900800014"), "1999",
       "formato inválido (infCFe/emit/CNPJ = 6109900800014)"},
      {"quantity zero", with(base, "<qCom>1.2340</qCom>", "<qCom>0.0000</qCom>"), "1999",
       "quantidade comercial zero (infCFe/det[2]/prod/qCom = 0.0000)"},
      {"COFINS quantity negative, no code of its own",
       item2_cofins("<COFINSQtde><CST>03</CST><qBCProd>-1.0000</qBCProd><vAliqProd>0.1000</vAliqProd></COFINSQtde>"),
       "1999", "formato inválido (infCFe/det[2]/imposto/COFINS/COFINSQtde/qBCProd = -1.0000)"},
  };
  // Added to 100000 when sent, so the sales go out as 100100, 100101 and so on: always six digits,
  // and a number of its own for each row.
  int session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply is split at its bars. A refusal such as 000051|07007|1218|text|| gives six fields:
    // session, result code, CCCC, message and two empty ones.
    const auto f = fields(sell(std::to_string(100000 + session++), c.xml));
    // Checked with ASSERT because the lines below index into the fields. A failure here leaves the
    // whole test, so the rows after it are not run.
    ASSERT_EQ(f.size(), 6u) << f[1] << " " << f[3];
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], c.cccc);
    EXPECT_EQ(f[3], kRefused + c.message);
  }
  // The state is read under its mutex, and only after the last exchange, so the lock is not held
  // while the unit has a sale to answer.
  std::lock_guard lock(sim.state_mutex());
  // Looked at once for all rows: a single sale kept in spite of its refusal is enough to fail,
  // though the trace no longer tells which one it was.
  EXPECT_TRUE(sim.state().sales.empty());
}

// What the unit does not refuse: any exit operation, a right GTIN, a 0.07
// sale paid by card without the acquirer.
TEST_F(Rules, SalesAUnitTakes) {
  activate();
  const std::string base = three_item_sale();
  // These rows mark the accepted side of rules refused above. For the GTIN-13, weights 1 and 3
  // over the first twelve digits give 7+24+9+18+5+24+3 = 90, so the check digit is 0; the refused
  // row differs from it in that last digit only. The ISSQN rate of 2.00 is the lower limit itself,
  // which still counts as valid. The 0.07 sale stands with the alerts, since its reply carries
  // code 1005.
  const std::pair<std::string, std::string> cases[] = {
      {"CFOP 5910", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>5910</CFOP><uCom>KG")},
      {"CFOP 5403", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>5403</CFOP><uCom>KG")},
      {"GTIN-13", with(base, "<cProd>2</cProd>", "<cProd>2</cProd><cEAN>7896005800010</cEAN>")},
      {"GTIN-8", with(base, "<cProd>2</cProd>", "<cProd>2</cProd><cEAN>96385074</cEAN>")},
      {"ISSQN at 2 %", with(service_sale(), "<vAliq>5.00", "<vAliq>2.00")},
      {"a service without cMunFG", with(service_sale(), "<cMunFG>3550308</cMunFG>", "")},
      {"a consumer CNPJ", with(base, "<CPF>11122233396</CPF>", "<CNPJ>08723218000186</CNPJ>")},
  };
  int session = 10;
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    const auto f = fields(sell(std::to_string(100000 + session++), xml));
    // Only makes sure that the fields read below exist. The message, field 3, is printed when the
    // result code is wrong, so the rule that refused the sale shows up in the log.
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(f[1], "06000") << f[3];
    // 0000 also means that no alert came with the sale. A row whose sale is issued with an alert
    // would fail here, although the result code is still 06000.
    EXPECT_EQ(f[2], "0000");
  }
}

// An alert: the sale is issued (06000) with the alert's code in CCCC and its
// text after the message.
TEST_F(Rules, AlertsComeWithTheIssuedSale) {
  activate();
  const std::string base = three_item_sale();
  // Whole groups are exchanged, not just the CST, because the alert depends on which group an item
  // uses together with the unit's regime. These texts must match the sample sale letter for
  // letter.
  const std::string sn102 = "<ICMSSN102><Orig>0</Orig><CSOSN>102</CSOSN></ICMSSN102>";
  const std::string icms40 = "<ICMS40><Orig>0</Orig><CST>40</CST></ICMS40>";
  const std::string icms00 = "<ICMS00><Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS></ICMS00>";
  struct Case {
    std::string name;
    // Set in the unit's state before the sale and not written into the XML: the regime belongs to
    // the unit, and the sale only brings groups that fit it or do not.
    std::string regime;
    std::string xml;
    std::string cccc;
    std::string alerts;  // after "Emitido com sucesso + conteúdo notas. "
  };
  // Each row leaves just the mismatch it is about. For ICMS00 under regime 1, items 1 and 3 are
  // both moved to ICMSSN102, so item 2 alone is reported. For ICMS40, only item 2 is moved, and
  // items 1 and 3 each add an alert: the two texts are joined by a space, while CCCC holds 1602
  // once.
  const Case cases[] = {
      {"layout 0.07, a card without cAdmC", "3",
       with(with(base, "versaoDadosEnt=\"0.08\"", "versaoDadosEnt=\"0.07\""), "<cAdmC>012</cAdmC>", ""), "1005",
       "Alerta: versão do leiaute do arquivo de entrada não é a mais atual (versaoDadosEnt = 0.07)"},
      {"ICMS00 in the Simples Nacional", "1", with_all(base, icms40, sn102), "1601",
       "Alerta: regime tributário incompatível com o grupo ICMS00 (infCFe/det[2]/imposto/ICMS/ICMS00, CRT 1)"},
      {"ICMS40 in the Simples Nacional", "1", with(base, icms00, sn102), "1602",
       "Alerta: regime tributário incompatível com o grupo ICMS40 (infCFe/det[1]/imposto/ICMS/ICMS40, CRT 1) "
       "Alerta: regime tributário incompatível com o grupo ICMS40 (infCFe/det[3]/imposto/ICMS/ICMS40, CRT 1)"},
      {"ICMSSN102 in the normal regime", "3", with(base, icms40, sn102), "1603",
       "Alerta: regime tributário incompatível com o grupo ICMSSN102 (infCFe/det[1]/imposto/ICMS/ICMSSN102, CRT 3)"},
      {"ICMSSN900 in the excess of the Simples", "2",
       with(base, icms40, "<ICMSSN900><Orig>0</Orig><CSOSN>900</CSOSN><pICMS>1.00</pICMS></ICMSSN900>"), "1604",
       "Alerta: regime tributário incompatível com o grupo ICMSSN900 (infCFe/det[1]/imposto/ICMS/ICMSSN900, CRT 2)"},
  };
  int session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block gives the mutex back before the sale is sent.
      std::lock_guard lock(sim.state_mutex());
      // Written for every row, as the value stays in the state from one sale to the next.
      sim.state().regime = c.regime;
    }
    const auto f = fields(sell(std::to_string(100000 + session++), c.xml));
    // An issued sale answers with twelve fields against six for a refusal, so the count alone
    // tells a refused row, and field 3 then gives the reason.
    ASSERT_EQ(f.size(), 12u) << f[3];
    EXPECT_EQ(f[1], "06000");
    EXPECT_EQ(f[2], c.cccc);
    EXPECT_EQ(f[3], "Emitido com sucesso + conteúdo notas. " + c.alerts);
    // Field 6 is the issued document in base64. Reading cRegTrib from it shows that the regime set
    // above reached the document and not only the choice of alert.
    EXPECT_EQ(element(base64_decode(f[6]), "cRegTrib"), c.regime) << "the document carries the unit's regime";
  }
  // A sale that fits the regime carries none.
  {
    // The last row left regime 2 behind, so it has to be set again for the sale that follows.
    std::lock_guard lock(sim.state_mutex());
    sim.state().regime = "1";
  }
  // All three items end up in ICMSSN102: with_all moves items 1 and 3, with moves item 2. Leaving
  // out either step would bring back the alert for ICMS40 or for ICMS00.
  const std::string simples = with(with_all(base, icms40, sn102), icms00, sn102);
  EXPECT_EQ(field(sell("100099", simples), 2), "0000");
}

// The unit's clock put back behind its last CF-e: no sale until it is
// right again.
TEST_F(Rules, AClockBehindTheLastDocumentRefusesTheSale) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  // This sale gives the unit a last document to compare its clock with, so the rest makes no sense
  // without it and the test stops if it fails.
  ASSERT_EQ(field(sell("000002", three_item_sale()), 1), "06000");
  // clock_now counts seconds: 10:15:00 less 60 is 10:14:00, the 20261222101400 of the expected
  // text, against 20261222101500 for the last CF-e.
  clock_now -= 60;
  const auto f = fields(sell("000003", three_item_sale()));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[1], "06010");
  EXPECT_EQ(f[2], "1258");
  EXPECT_EQ(f[3], kRefused +
                      "Data/hora inválida; problemas com o relógio interno do SAT-CF-e (relógio em 20261222101400, "
                      "último CF-e em 20261222101500)");
  // Back at exactly 10:15:00, the time of the last CF-e. The sale goes through, so an equal time
  // is accepted and only an earlier one is refused.
  clock_now += 60;
  EXPECT_EQ(field(sell("000004", three_item_sale()), 1), "06000");
}

// One rule broken per cancellation of the last sale: refused under 07007
// with the rule's code and text.
TEST_F(Rules, EachRuleOfACancellationIsRefusedWithItsOwnCodeAndText) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  // Two sales are made so that there is a real key which is not the last one. Field 8 of the reply
  // is the access key: the letters CFe and 44 digits.
  const std::string first = field(sell("000002", three_item_sale()), 8);
  const std::string key = field(sell("000003", three_item_sale()), 8);
  // Nearly every row is built from this key. Were the sale refused, the rows would fail for
  // reasons of their own and hide the cause.
  ASSERT_TRUE(is_access_key(key)) << key;
  std::string wrong_digit = key;
  // Changes the last digit alone, 9 to 0 and any other to the next one up, so the key keeps its
  // length and form and only its check digit is wrong. The cast is needed because adding 1 to a
  // char gives an int.
  wrong_digit.back() = wrong_digit.back() == '9' ? '0' : static_cast<char>(wrong_digit.back() + 1);
  const std::string zeros = "CFe" + std::string(44, '0');
  const std::string good = cancellation_of(key);
  struct Case {
    std::string name;
    // The key sent as a field of the command, apart from the chCanc inside the XML. Rows can break
    // either one, and the expected text tells them apart: chave for the field, infCFe/@chCanc for
    // the document.
    std::string key;
    std::string xml;
    std::string cccc;
    std::string message;  // after "Erro de validação do conteúdo: Rejeição: "
  };
  // Since key has 47 characters, its first 46 are CFe and 43 digits. In the row for the earlier
  // sale, field and chCanc agree, so its being not the last sale is the only fault. The other
  // consumer's CPF has right check digits, which leaves the difference from the sale as the reason
  // for 1233. A CNPJ is compared with the sale's consumer too, even though that one is a CPF.
  const Case cases[] = {
      {"an all-zeros key", zeros, good, "1270",
       "Chave de acesso do CF-e a ser cancelado inválida (chave = " + zeros + ")"},
      {"an empty key", "", good, "1270", "Chave de acesso do CF-e a ser cancelado inválida (chave = )"},
      {"a key of 43 digits", key.substr(0, 46), good, "1270",
       "Chave de acesso do CF-e a ser cancelado inválida (chave = " + key.substr(0, 46) + ")"},
      {"a wrong check digit", wrong_digit, good, "1270",
       "Chave de acesso do CF-e a ser cancelado inválida (chave = " + wrong_digit + ")"},
      {"chCanc malformed", key, with(good, "chCanc=\"" + key + "\"", "chCanc=\"CFe123\""), "1270",
       "Chave de acesso do CF-e a ser cancelado inválida (infCFe/@chCanc = CFe123)"},
      {"not the last sale", first, cancellation_of(first), "1412",
       "CF-e de cancelamento não corresponde a um CF-e emitido nos 30 minutos anteriores ao pedido (chave = " + first +
           ", última venda: " + key + ")"},
      {"chCanc another sale", key, with(good, "chCanc=\"" + key + "\"", "chCanc=\"" + first + "\""), "1412",
       "CF-e de cancelamento não corresponde a um CF-e emitido nos 30 minutos anteriores ao pedido (infCFe/@chCanc = " +
           first + ", chave = " + key + ")"},
      {"software house CNPJ check digit", key, with(good, kSwHouse, "16716114000173"), "1454",
       "CNPJ da Software House inválido (infCFe/ide/CNPJ = 16716114000173)"},
      {"blank signAC", key, with(good, "<signAC>ASSINATURA-DO-AC</signAC>", "<signAC></signAC>"), "1455",
       "Assinatura do Aplicativo Comercial não é válida (infCFe/ide/signAC = )"},
      {"another consumer's CPF", key, with(good, "<dest/>", "<dest><CPF>52998224725</CPF></dest>"), "1233",
       "CPF do destinatário do CF-e de cancelamento diferente daquele do CF-e a ser cancelado "
       "(infCFe/dest/CPF = 52998224725, na venda: 11122233396)"},
      {"a consumer's CNPJ", key, with(good, "<dest/>", "<dest><CNPJ>08723218000186</CNPJ></dest>"), "1232",
       "CNPJ do destinatário do CF-e de cancelamento diferente daquele do CF-e a ser cancelado "
       "(infCFe/dest/CNPJ = 08723218000186, na venda: 11122233396)"},
  };
  int session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command is built by hand, as both the key field and the XML vary by row. Sessions start
    // at 100010, clear of the fixed numbers used before and after the loop.
    const auto f = fields(
        exchange(std::to_string(100000 + session++) + "|CancelarUltimaVenda|" + kCode + "|" + c.key + "|" + c.xml));
    ASSERT_EQ(f.size(), 6u) << f[3];
    EXPECT_EQ(f[1], "07007");
    EXPECT_EQ(f[2], c.cccc);
    EXPECT_EQ(f[3], kRefused + c.message);
  }
  // The consumer named as in the sale is taken; then the sale is cancelled
  // once only.
  const auto done = fields(exchange("000050|CancelarUltimaVenda|" + kCode + "|" + key + "|" +
                                    with(good, "<dest/>", "<dest><CPF>11122233396</CPF></dest>")));
  ASSERT_EQ(done.size(), 12u);
  EXPECT_EQ(done[1], "07000");
  // The request is in order by itself and is refused only because the sale is already cancelled.
  // The reply is compared whole, with the session number and the two empty fields at its end.
  EXPECT_EQ(exchange("000051|CancelarUltimaVenda|" + kCode + "|" + key + "|" + good),
            "000051|07007|1218|" + kRefused + "Chave de acesso do CF-e já consta como cancelado (chave = " + key +
                ")||");

  // More than 30 minutes after the sale.
  const std::string late = field(sell("000052", three_item_sale()), 8);
  // 31 times 60 is 1860 seconds, one minute over the limit, so the clock reads 10:46:00.
  clock_now += 31 * 60;
  // 1210 is the answer for the last sale when it is too old; a key that is not the last sale gets
  // 1412, as in the table above, although both texts speak of 30 minutes.
  EXPECT_EQ(exchange("000053|CancelarUltimaVenda|" + kCode + "|" + late + "|" + cancellation_of(late)),
            "000053|07007|1210|" + kRefused +
                "Intervalo de tempo entre o CF-e emitido e a emissão do respectivo CF-e de cancelamento é maior que "
                "30 minutos (venda emitida em 20261222101500)||");
}

// A unit bound to one AC cancels for that AC only, as it sells for it only.
TEST_F(Rules, ACancellationFromAnotherAcIsRefused) {
  activate();
  // Binds the unit to this signature. The field before it joins the CNPJ of the software house and
  // that of the emitter, with nothing between them.
  ASSERT_EQ(field(exchange("000002|AssociarAssinatura|" + kCode + "|" + kSwHouse + kCnpj + "|QVNTSU5BVFVSQQ=="), 1),
            "13000");
  // The sale has to carry the bound signature; with the default one of the sample there would be
  // no key to cancel.
  const std::string key = field(sell("000003", three_item_sale("QVNTSU5BVFVSQQ==")), 8);
  ASSERT_TRUE(is_access_key(key)) << key;
  // cancellation_of() writes the default signature, which is not the bound one. The code is 1455
  // as for a blank signAC, but the text names the binding and does not show the signature that was
  // sent.
  EXPECT_EQ(exchange("000004|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key)),
            "000004|07007|1455|" + kRefused +
                "Assinatura do Aplicativo Comercial não é válida (infCFe/ide/signAC: vinculação do AC não confere)||");
  // The same cancellation with nothing but the signature exchanged is accepted, so the signature
  // was the sole reason for the refusal before it.
  EXPECT_EQ(field(exchange("000005|CancelarUltimaVenda|" + kCode + "|" + key + "|" +
                           with(cancellation_of(key), "ASSINATURA-DO-AC", "QVNTSU5BVFVSQQ==")),
                  1),
            "07000");
}

// ---- The session replies ------------------------------------------------------

// The store holds 10000 replies: a new one drops the oldest, whatever the
// session numbers.
TEST_F(Rules, TheReplyStoreDropsTheOldestEntry) {
  activate();
  {
    // Held in a block of its own, so the mutex is free again before the sale below is sent.
    std::lock_guard lock(sim.state_mutex());
    // Must be a reference: a copy would be filled here while the unit went on with its own store.
    auto& replies = sim.state().replies;
    // The loop and the session numbers below are worked out for this size. If the capacity
    // changes, the test stops here and not at a puzzling lookup further on.
    ASSERT_EQ(satsim::ReplyStore::kCapacity, 10000u);
    // Fills the store with sessions 500000 to 509999, the oldest first. Whatever activation may
    // have left there is pushed out on the way.
    for (int i = 0; i < 10000; ++i) replies.put(500000 + i, "resposta " + std::to_string(i));
  }
  // A low session number, stored last.
  const std::string sale = sell("000005", three_item_sale());
  ASSERT_EQ(field(sale, 1), "06000");
  // Asked for as 5 though it was sent as 000005: sessions are looked up as numbers, and the stored
  // reply comes back whole, under its own session number and not that of the query.
  EXPECT_EQ(exchange("000006|ConsultarNumeroSessao|" + kCode + "|5"), sale);
  EXPECT_EQ(exchange("000007|ConsultarNumeroSessao|" + kCode + "|500000"), "000007|11003|Sessão não existe||");
  // 500001 is the oldest entry left. It is still found after two queries, so the queries do not
  // take a place in the store themselves; each would have pushed out one more reply.
  EXPECT_EQ(exchange("000008|ConsultarNumeroSessao|" + kCode + "|500001"), "resposta 1");

  // A session number stored again counts as new.
  std::lock_guard lock(sim.state_mutex());
  auto& replies = sim.state().replies;
  // Already in the store, so the size stays at 10000 and nothing is dropped; the entry gets the
  // new text and moves from second oldest to newest.
  replies.put(500002, "de novo");
  // A new number in a full store drops the oldest entry, 500001.
  replies.put(1, "nova");
  EXPECT_EQ(replies.size(), 10000u);
  EXPECT_EQ(replies.find(500001), nullptr);
  // find() gives a pointer, null when the session is not there, so this has to hold before the
  // text is read through it.
  ASSERT_NE(replies.find(500002), nullptr);
  EXPECT_EQ(*replies.find(500002), "de novo");
  // Without its renewal 500002 would be next to go. As it was moved, 500003 is now the oldest and
  // is dropped in its place.
  replies.put(2, "outra");
  EXPECT_EQ(replies.find(500003), nullptr);
  EXPECT_NE(replies.find(500002), nullptr);
  EXPECT_NE(replies.find(5), nullptr);
}

// ---- What the help and the manual page say ---------------------------------

std::string read_all(const std::string& path) {
  // A file that cannot be opened is not reported here: the result is an empty string, and the
  // search for the heading in the test then fails.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's section of the rules is the table, row by row: the code and
// text in bold, what breaks it indented below.
TEST(RuleCatalogue, TheManualPageAndTheHelpListEveryRuleAsTheTableHasIt) {
  const std::string page = read_all(std::string(SATLINK_PAGES_DIR) + "/sim/satlink-sim.1.scd");
  const std::string heading = "# REGRAS DE VENDA E CANCELAMENTO\n";
  const auto from = page.find(heading);
  ASSERT_NE(from, std::string::npos) << "the page has no section " << heading;
  // The section ends before the next top-level heading. The search starts behind the section's own
  // heading; when no other follows, the section runs to the end of the page.
  const auto to = page.find("\n# ", from + heading.size());
  const std::string section = page.substr(from, to == std::string::npos ? to : to - from);

  std::string rows;
  // Builds the text the page should have: code in bold and the rule's text on one line, the
  // condition on the next after a tab, then a blank line. The order is that of the table.
  for (const auto& r : satsim::rule_catalogue())
    rows += "*" + std::string(r.code) + "* " + std::string(r.text) + "\n\t" + std::string(r.when) + "\n\n";
  // The list is taken to start at the first bold 1999, so that rule has to stay first in the
  // table, and the introduction of the section must not show the code in bold.
  const auto list = section.find("*1999*");
  ASSERT_NE(list, std::string::npos);
  // Finds the last line that starts with a tab, then the blank line after it; the 2 takes in both
  // newlines, as every built row ends with them. Some text must follow the list inside the
  // section, because the cut before the next heading takes away the second newline.
  const auto end = section.find("\n\n", section.rfind("\n\t")) + 2;
  // One comparison of the whole list, so a missing row, an extra one or a different order fails as
  // much as a changed word.
  EXPECT_EQ(section.substr(list, end - list), rows) << "the page's list is not the table's";

  // The help puts a rule on a single line: two spaces, code, text, a colon and the condition. Each
  // is searched for by itself, so the order in the help is not checked.
  const std::string help = satsim::rule_help();
  for (const auto& r : satsim::rule_catalogue()) {
    SCOPED_TRACE(std::string(r.code));
    // An empty text or condition would still match on both sides, as page and help are compared
    // with the table itself. It has to be ruled out separately.
    EXPECT_FALSE(r.text.empty());
    EXPECT_FALSE(r.when.empty());
    EXPECT_NE(help.find("  " + std::string(r.code) + " " + std::string(r.text) + ": " + std::string(r.when) + "\n"),
              std::string::npos);
  }
}

}  // namespace
