// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device's model, driven over its line as a host would: the
// commands' outcomes, the sale's layout, the unit's states.
#include <gtest/gtest.h>

#include "support/sim_line.h"

namespace {

using namespace simline;

// The host side of the line, under a name of this file's own.
class Model : public Line {};

// ---- The device model ------------------------------------------------------

TEST_F(Model, ActivationAndTheActivationCode) {
  // A unit that has no activation yet answers 06002 although x is no valid code either, so the
  // missing activation is reported in place of the wrong-code result 06001.
  EXPECT_EQ(exchange("000001|EnviarDadosVenda|x|"), "000001|06002|0000|SAT ainda não ativado||");
  // A refused CNPJ leaves the unit unactivated: the same command with kCnpj still succeeds right
  // after it.
  EXPECT_EQ(exchange("000002|AtivarSAT|1|" + kCode + "|11111111111111|35"),
            "000002|04002|SEFAZ não reconhece este SAT (CNPJ inválido)||");
  // Only the success reply is taken apart, because its last field holds generated data that cannot
  // be compared as a fixed string. The size check has to stop the test here, since index 5 is read
  // below.
  const auto activated = fields(exchange("000003|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"));
  ASSERT_EQ(activated.size(), 6u);
  EXPECT_EQ(activated[1], "04000");
  EXPECT_FALSE(base64_decode(activated[5]).empty()) << "a CSR in base64";
  // Option 1 works once. A second activation with the right code and CNPJ gets 04003, while option
  // 3, used in the certificate tests, is still taken by an active unit.
  EXPECT_EQ(exchange("000004|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), "000004|04003|SAT já ativado||");

  // Each command that takes the code refuses a wrong one with its own xx001.
  struct Refusal {
    std::string request;
    std::string code;
  };
  // The arguments behind the wrong code are often useless themselves, such as an empty sale, the
  // key CFe1 or an empty config. The xx001 results therefore also show that the code is checked
  // before the rest of the command is judged.
  const Refusal cases[] = {
      {"EnviarDadosVenda|errado|", "06001"},
      {"CancelarUltimaVenda|errado|CFe1|<CFeCanc/>", "07001"},
      {"TesteFimAFim|errado|<CFe/>", "09001"},
      {"ConsultarStatusOperacional|errado", "10001"},
      {"ConsultarNumeroSessao|errado|1", "11001"},
      {"ConfigurarInterfaceDeRede|errado|<config/>", "12001"},
      {"AssociarAssinatura|errado|" + kSwHouse + kCnpj + "|QUJD", "13001"},
      {"AtualizarSoftwareSAT|errado", "14001"},
      {"ExtrairLogs|errado", "15001"},
      {"BloquearSAT|errado", "16001"},
      {"DesbloquearSAT|errado", "17001"},
      {"TrocarCodigoDeAtivacaoSAT|errado|1|novo-codigo|novo-codigo", "18001"},
      {"ConsultarUltimaSessaoFiscal|errado", "19001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(field(exchange("000005|" + c.request), 1), c.code);
  }
}

// Option 2 takes the emergency code in place of the activation code. The two refusals run first,
// and the success after them shows that neither a wrong emergency code (18002) nor two differing
// new codes (18099) changes anything in the unit.
TEST_F(Model, ChangingTheCodeWithTheEmergencyCode) {
  activate();
  EXPECT_EQ(field(exchange("000002|TrocarCodigoDeAtivacaoSAT|nao-e-esta|2|novo-codigo|novo-codigo"), 1), "18002");
  EXPECT_EQ(field(exchange("000003|TrocarCodigoDeAtivacaoSAT|12345678|2|novo-codigo|outro"), 1), "18099");
  EXPECT_EQ(exchange("000004|TrocarCodigoDeAtivacaoSAT|12345678|2|novo-codigo|novo-codigo"),
            "000004|18000|Código de ativação alterado com sucesso||");
  // The change takes effect at once and replaces the code: kCode is now refused like any wrong
  // code, and only then is the new one tried.
  EXPECT_EQ(field(exchange("000005|ConsultarStatusOperacional|" + kCode), 1), "10001");
  EXPECT_EQ(field(exchange("000006|ConsultarStatusOperacional|novo-codigo"), 1), "10000");
}

TEST_F(Model, StatusReportsTheNetworkSettingsAndTheLastDocument) {
  activate();
  // The clock is pinned before the sale so that the sale's time and the status time can be
  // compared exactly: 2026-12-22 10:15 reads as 20261222101500 in both fields.
  fix_clock(2026, 12, 22, 10, 15);
  // Naming IPFIX without the address, mask and gateway is refused with 12002. The complete
  // configuration that follows is accepted and is the one the status must show.
  EXPECT_EQ(field(exchange("000002|ConfigurarInterfaceDeRede|" + kCode + "|<config><tipoLan>IPFIX</tipoLan></config>"),
                  1),
            "12002");
  EXPECT_EQ(exchange("000003|ConfigurarInterfaceDeRede|" + kCode +
                     "|<?xml version=\"1.0\"?><config><tipoInter>ETHE</tipoInter><tipoLan>IPFIX</tipoLan>"
                     "<lanIP>10.0.0.7</lanIP><lanMask>255.0.0.0</lanMask><lanGW>10.0.0.1</lanGW></config>"),
            "000003|12000|Rede configurada com sucesso||");
  // The sale has to come before the status request, because the status fields for the last
  // document are compared with this sale's key and time.
  const std::string sale = sell("000004", three_item_sale());
  const std::string key = field(sale, 8);

  const auto f = fields(exchange("000005|ConsultarStatusOperacional|" + kCode));
  // Five leading fields are followed by 23 status values, so the values run from index 5 to index
  // 27. The check must abort the test on a short reply, as the fixed indexes below would run past
  // the end.
  ASSERT_EQ(f.size(), 5u + 23u);
  EXPECT_EQ(f[1], "10000");
  EXPECT_EQ(f[5], "900004019");  // NSERIE
  EXPECT_EQ(f[6], "IPFIX");
  EXPECT_EQ(f[7], "10.0.0.7");
  EXPECT_EQ(f[9], "255.0.0.0");
  EXPECT_EQ(f[10], "10.0.0.1");
  EXPECT_EQ(f[17], "20261222101500");  // DH_ATUAL
  // The status gives the key as bare digits, so the three-character prefix that the sale's reply
  // carries is cut off before comparing.
  EXPECT_EQ(f[20], key.substr(3));     // ULTIMO_CF_E_SAT
  EXPECT_EQ(f[23], "20261222101500");  // DH_CFE
  EXPECT_EQ(f[27], "0");               // ESTADO_OPERACAO
}

TEST_F(Model, SaleRoundTrip) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  const std::string reply_text = sell("000042", three_item_sale());
  const auto f = fields(reply_text);
  // A completed sale has twelve fields and a refused one six. Aborting here prints the start of
  // the reply, which names the refusal, instead of reading indexes that do not exist.
  ASSERT_EQ(f.size(), 12u) << reply_text.substr(0, 300);
  EXPECT_EQ(f[0], "000042");
  EXPECT_EQ(f[1], "06000");
  EXPECT_EQ(f[2], "0000");
  EXPECT_EQ(f[3], "Emitido com sucesso + conteúdo notas.");
  EXPECT_EQ(f[7], "20261222101500");
  EXPECT_EQ(f[9], "20.00");
  EXPECT_EQ(f[10], "11122233396");

  // The access key: cUF, AAMM, issuer CNPJ, model 59, serial, nCFe, the
  // random code and the check digit.
  const std::string key = f[8];
  // The assertion guards the fixed offsets below. They count from the first digit after the
  // prefix: 2 + 4 + 14 + 2 + 9 + 6 + 6 + 1 = 44 digits, so the number starts at 31, the random
  // code at 37 and the check digit stands at 43.
  ASSERT_TRUE(is_access_key(key)) << key;
  const std::string digits = key.substr(3);
  EXPECT_EQ(digits.substr(0, 2), "35");
  // The year and month come from the pinned clock, December 2026 giving 2612. Without fix_clock
  // this value would change with the day the test runs.
  EXPECT_EQ(digits.substr(2, 4), "2612");
  EXPECT_EQ(digits.substr(6, 14), kCnpj);
  EXPECT_EQ(digits.substr(20, 2), "59");
  EXPECT_EQ(digits.substr(22, 9), "900004019");
  EXPECT_EQ(digits.substr(31, 6), "000001");
  EXPECT_EQ(digits[43] - '0', check_digit(digits.substr(0, 43)));

  const std::string cfe = base64_decode(f[6]);
  // From here on the issued document must agree with the reply: the same key as its Id, the
  // number, random code and check digit cut from that key, and the same QR code signature as the
  // reply's last field.
  EXPECT_NE(cfe.find("<infCFe Id=\"" + key + "\""), std::string::npos) << cfe.substr(0, 200);
  EXPECT_EQ(element(cfe, "nCFe"), "000001");
  EXPECT_EQ(element(cfe, "cDV"), digits.substr(43));
  EXPECT_EQ(element(cfe, "cNF"), digits.substr(37, 6));
  EXPECT_EQ(element(cfe, "dEmi"), "20261222");
  EXPECT_EQ(element(cfe, "hEmi"), "101500");
  EXPECT_EQ(element(cfe, "assinaturaQRCODE"), f[11]);
  EXPECT_NE(cfe.find("<SignatureValue>"), std::string::npos);

  // 2 x 3.50 - 0.50; 1.234 x 10.99 = 13.56166; 3 x 0.333 = 0.999 + 0.10;
  // then 1.16 off the subtotal, shared by value, the rest on the last item.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "1.00", "21.56"}));
  EXPECT_EQ(elements(cfe, "vItem"), (std::vector<std::string>{"6.50", "13.56", "1.10"}));
  // Shares are truncated to cents and the last item takes what is left. The subtotal is 6.50 +
  // 13.56 + 1.10 = 21.16, so item 1 gets 1.16 x 6.50 / 21.16 = 0.356, cut to 0.35, item 2 gets
  // 0.743, cut to 0.74, and item 3 gets 1.16 - 0.35 - 0.74 = 0.07.
  EXPECT_EQ(elements(cfe, "vRatDesc"), (std::vector<std::string>{"0.35", "0.74", "0.07"}));
  EXPECT_EQ(elements(cfe, "vICMS"), (std::vector<std::string>{"2.31", "2.31"}));  // 18% of 13.56 - 0.74
  // Each list holds one item's value and then the total. The 1.16 off the subtotal is not part of
  // the vDesc total, which stays at the item's own 0.50.
  EXPECT_EQ(elements(cfe, "vDesc"), (std::vector<std::string>{"0.50", "0.50"}));
  EXPECT_EQ(elements(cfe, "vOutro"), (std::vector<std::string>{"0.10", "0.10"}));
  // 21.16 less the 1.16 off the subtotal gives 20.00. The sale is paid with 20.00 and 5.00,
  // together 25.00, which leaves 5.00 in change.
  EXPECT_EQ(element(cfe, "vCFe"), "20.00");
  EXPECT_EQ(element(cfe, "vTroco"), "5.00");

  // The next document takes the next number.
  EXPECT_EQ(field(sell("000043", three_item_sale()), 8).substr(3 + 31, 6), "000002");
}

TEST_F(Model, SalesThatAreRefused) {
  activate();
  std::string over_paid_not = three_item_sale();
  // The count 15 is the length of the text being replaced and must change with it. If the sale's
  // text no longer held this payment, find would return npos and replace would throw, so the case
  // cannot pass unnoticed on an unchanged sale.
  over_paid_not.replace(over_paid_not.find("<vMP>5.00</vMP>"), 15, "<vMP>-</vMP>");
  std::string other_issuer = three_item_sale();
  // Only the first occurrence of kCnpj is swapped. The new number is well formed, as another test
  // sells to it as a customer, so the refusal is about whose CNPJ it is (1203) and not about its
  // format.
  other_issuer.replace(other_issuer.find(kCnpj), kCnpj.size(), "08723218000186");
  struct Case {
    std::string name;
    std::string xml;
    std::string cccc;
  };
  const Case cases[] = {
      {"not XML", "<CFe><infCFe>", "1999"},
      {"not a CF-e", "<venda/>", "1999"},
      {"bad payment value", over_paid_not, "1999"},
      {"other issuer", other_issuer, "1203"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = fields(sell("000002", c.xml));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], c.cccc);
  }
  std::string underpaid = three_item_sale();
  // Lowering the first payment to 14.99 makes the payments 14.99 + 5.00 = 19.99, one cent under
  // the total of 20.00. This is the smallest shortfall that can occur, and the message must show
  // both amounts.
  underpaid.replace(underpaid.find("<vMP>20.00</vMP>"), 16, "<vMP>14.99</vMP>");
  EXPECT_EQ(field(sell("000003", underpaid), 3),
            "Erro de validação do conteúdo: Rejeição: Valor total do CF-e-SAT maior que o somatório dos valores de "
            "meio de pagamento (pagamentos 19.99, total do CF-e 20.00)");

  // A block set by command stops sales with 06006 until DesbloquearSAT lifts it. The test ends
  // unblocked, so the empty sales list checked below comes from the refusals alone.
  EXPECT_EQ(field(exchange("000004|BloquearSAT|" + kCode), 1), "16000");
  EXPECT_EQ(field(sell("000005", three_item_sale()), 1), "06006");
  EXPECT_EQ(field(exchange("000006|DesbloquearSAT|" + kCode), 1), "17000");
  // The simulator's state is read directly, so its mutex is held. It is taken after the last
  // exchange because it stays locked until the end of the test.
  std::lock_guard lock(sim.state_mutex());
  EXPECT_TRUE(sim.state().sales.empty());
  // None of the refused sales used up a document number; the first sale that is issued would still
  // be 000001.
  EXPECT_EQ(sim.state().last_number, 0);
}

TEST_F(Model, AssociationBindsSalesToOneAc) {
  activate();
  {
    // The extra block releases the mutex before the next sale, which makes the simulator work on
    // the same state. Association is switched on here because the other tests sell without it.
    std::lock_guard lock(sim.state_mutex());
    sim.state().require_association = true;
  }
  EXPECT_EQ(field(sell("000002", three_item_sale()), 1), "06003");
  // The second argument is two CNPJs written together without a separator, the software house's
  // first and the issuer's after it.
  EXPECT_EQ(exchange("000003|AssociarAssinatura|" + kCode + "|" + kSwHouse + kCnpj + "|QVNTSU5BVFVSQQ=="),
            "000003|13000|Assinatura do AC registrada||");
  // The argument of three_item_sale is the signature the sale carries. One that differs from the
  // registered signature gets 06004, and the registered text itself goes through.
  EXPECT_EQ(field(sell("000004", three_item_sale("OUTRO-AC")), 1), "06004");
  EXPECT_EQ(field(sell("000005", three_item_sale("QVNTSU5BVFVSQQ==")), 1), "06000");
}

TEST_F(Model, CancellationOfTheLastSaleOnly) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  const std::string first = field(sell("000002", three_item_sale()), 8);
  const std::string second = field(sell("000003", three_item_sale()), 8);

  // The first sale was made at the same pinned minute as the second, so its age cannot be the
  // reason. It is refused because it is not the last one, and the message names both keys.
  EXPECT_EQ(exchange("000004|CancelarUltimaVenda|" + kCode + "|" + first + "|" + cancellation_of(first)),
            "000004|07007|1412|Erro de validação do conteúdo: Rejeição: CF-e de cancelamento não corresponde a um "
            "CF-e emitido nos 30 minutos anteriores ao pedido (chave = " +
                first + ", última venda: " + second + ")||");
  // The command names the last sale but its XML names the one before. The key in the command alone
  // is not enough: both must point to the same document.
  std::string mismatched = "000005|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(first);
  EXPECT_EQ(field(exchange(mismatched), 2), "1412");

  const auto f = fields(exchange("000006|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(second)));
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[1], "07000");
  EXPECT_EQ(f[9], "20.00");
  const std::string key = f[8];
  ASSERT_TRUE(is_access_key(key)) << key;
  EXPECT_EQ(key[3 + 43] - '0', check_digit(key.substr(3, 43)));
  // The sales took 000001 and 000002. The two refused cancellations in between used no number,
  // otherwise this would be 000004 or more.
  EXPECT_EQ(key.substr(3 + 31, 6), "000003");  // cancellations are numbered with the sales
  const std::string canc = base64_decode(f[6]);
  EXPECT_NE(canc.find("<CFeCanc><infCFe Id=\"" + key + "\" chCanc=\"" + second + "\""), std::string::npos)
      << canc.substr(0, 200);
  EXPECT_EQ(element(canc, "vCFe"), "20.00");

  // Cancelled once; the sale before it is not the last one either.
  EXPECT_EQ(field(exchange("000007|CancelarUltimaVenda|" + kCode + "|" + second + "|" + cancellation_of(second)), 2),
            "1218");
  EXPECT_EQ(field(exchange("000008|CancelarUltimaVenda|" + kCode + "|" + first + "|" + cancellation_of(first)), 2),
            "1412");

  // A sale can be cancelled for 30 minutes.
  const std::string third = field(sell("000009", three_item_sale()), 8);
  // The clock counts in seconds, so this moves it 1860 seconds, one minute past the limit. The
  // sale is still the last one and not cancelled, which leaves its age as the only ground for the
  // refusal, 1210.
  clock_now += 31 * 60;
  const auto late =
      fields(exchange("000010|CancelarUltimaVenda|" + kCode + "|" + third + "|" + cancellation_of(third)));
  ASSERT_EQ(late.size(), 6u);
  EXPECT_EQ(late[1], "07007");
  EXPECT_EQ(late[2], "1210");
  EXPECT_NE(late[3].find("maior que 30 minutos"), std::string::npos);
}

TEST_F(Model, ConsultarNumeroSessaoReplaysEarlierReplies) {
  activate();
  // The fault suppresses the reply but not the work: the command is carried out and its answer
  // kept, as happens to a host whose line drops the reply. It must be cleared before the next
  // exchange, which waits for an answer.
  sim.set_fault(Fault::Silence);
  send(request("000111|ConsultarSAT"));
  EXPECT_TRUE(read_some(1, 150ms).empty());
  sim.set_fault(Fault::None);

  // The replay is the earlier reply unchanged, so it carries session 000111 and not 000200. The
  // session is asked for as 111 without its leading zeros and is still found.
  EXPECT_EQ(exchange("000200|ConsultarNumeroSessao|" + kCode + "|111"), "000111|08000|SAT em operação||");
  // When there is nothing to replay, the answer belongs to the asking command and carries that
  // command's own session number.
  EXPECT_EQ(exchange("000201|ConsultarNumeroSessao|" + kCode + "|999"), "000201|11003|Sessão não existe||");

  // A sale comes back with all twelve fields as text, nothing compressed.
  const std::string sale = sell("000300", three_item_sale());
  EXPECT_EQ(exchange("000202|ConsultarNumeroSessao|" + kCode + "|300"), sale);
  // The replays themselves are not kept.
  EXPECT_EQ(field(exchange("000203|ConsultarNumeroSessao|" + kCode + "|202"), 1), "11003");
}

TEST_F(Model, ExtrairLogsReturnsTheDeviceLog) {
  activate();
  // The wrong code is sent on purpose, so that the log holds a refusal. Successful commands are
  // logged as info and this one as alerta, and both are looked for at the end.
  EXPECT_EQ(field(exchange("000002|ConsultarStatusOperacional|errado"), 1), "10001");
  const auto f = fields(exchange("000003|ExtrairLogs|" + kCode));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[1], "15000");
  const std::string log = base64_decode(f[5]);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  // Walks the log line by line. Each entry needs at least four fields: a time of 14 digits, SAT,
  // the level and the text. Should a line have no newline, substr stops at the end of the log and
  // the loop ends by jumping to its size.
  for (std::size_t from = 0; from < log.size();) {
    auto nl = log.find('\n', from);
    const std::string line = log.substr(from, nl - from);
    const auto parts = fields(line);
    EXPECT_TRUE(parts.size() >= 4 && parts[0].size() == 14 && digits_only(parts[0]) && parts[1] == "SAT" &&
                (parts[2] == "info" || parts[2] == "alerta"))
        << line;
    from = nl == std::string::npos ? log.size() : nl + 1;
  }
  // Session 000001 is the one activate() uses, which is why the tests that call it number their
  // own commands from 000002.
  EXPECT_NE(log.find("|SAT|info|AtivarSAT sessao 000001: 04000"), std::string::npos) << log;
  EXPECT_NE(log.find("|SAT|alerta|ConsultarStatusOperacional sessao 000002: 10001"), std::string::npos) << log;
}

TEST_F(Model, BadInputIsDroppedOrRefusedAndServingGoesOn) {
  activate();
  // Noise before a frame.
  Bytes noisy = {0xFF, 0x00, 0x42};
  Bytes good = request("000002|ConsultarSAT");
  // Noise and frame go out in a single write, so the receiver has to find the start of the frame
  // inside the data it reads. The three skipped bytes are counted as discarded and appear in the
  // sum at the end.
  noisy.insert(noisy.end(), good.begin(), good.end());
  send(noisy);
  EXPECT_EQ(payload_of(frame()), "000002|08000|SAT em operação||");

  // A wrong checksum: recorded, not answered.
  Bytes bad = request("000003|ConsultarSAT");
  // XOR with a value other than zero changes the byte whatever it was, so the frame is certain to
  // fail its checksum.
  bad.back() ^= 0x5A;
  send(bad);
  EXPECT_TRUE(read_some(1, 150ms).empty());
  EXPECT_FALSE(sim.requests().back().checksum_ok);

  // A frame that stops halfway, and a header with an impossible length: both
  // dropped once the line is quiet.
  Bytes half = request("000004|ConsultarSAT");
  half.resize(half.size() / 2);
  // Dropped once the line stayed quiet for the frame timeout; the deadline
  // only bounds a simulator that never drops it.
  const auto dropped = [&](std::size_t n) {
    return testsupport::wait_until([&] { return sim.discarded_bytes() >= n; }, kFrameTimeout * 50);
  };
  // The counter already includes the noise from the first step, so the waits below measure from
  // this value instead of zero.
  const std::size_t before = sim.discarded_bytes();
  send(half);
  // The half frame must be gone before the next bytes are sent. Otherwise they could be taken as
  // its missing rest, and the second case would not test a bad header at all.
  ASSERT_TRUE(dropped(before + half.size()));
  send(Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03});
  ASSERT_TRUE(dropped(before + half.size() + 11u));

  // Requests without a session number have no one to answer.
  send(request(""));
  send(request("abc|ConsultarSAT"));
  EXPECT_TRUE(read_some(1, 150ms).empty());

  // With a readable session number even an unknown command is answered, under 99999. A known
  // command that lacks its arguments is refused with its own command's code, here 04099.
  EXPECT_EQ(exchange("000005|ComandoInventado|x"), "000005|99999|Comando não reconhecido pelo SAT||");
  EXPECT_EQ(field(exchange("000006|AtivarSAT"), 1), "04099");

  // A sale whose zlib stream is damaged, and one whose length runs past the
  // frame.
  Bytes broken = sale_request("000007", kCode, three_item_sale());
  // One byte inside the compressed sale is flipped and the payload is then framed again by
  // request(), so the checksum is right. The damage is found when the sale is unpacked, and the
  // unit answers 06010 instead of staying silent.
  broken[broken.size() - 10] ^= 0xFF;
  send(request(text(broken)));
  EXPECT_EQ(field(payload_of(frame()), 1), "06010");
  Bytes overlong = bytes("000008|EnviarDadosVenda|" + kCode + "|");
  // The length announces 1000 bytes of compressed data and a single byte follows. The announced
  // length has to be held against what the frame really contains.
  le32(overlong, 1000);
  overlong.push_back(0x78);
  send(request(text(overlong)));
  EXPECT_EQ(field(payload_of(frame()), 1), "06010");

  EXPECT_EQ(exchange("000009|ConsultarSAT"), "000009|08000|SAT em operação||");
  // The sum is the noise, the half frame and the 11 bytes with the impossible length. It is a
  // lower bound, so further discarded bytes would not fail the test.
  EXPECT_GE(sim.discarded_bytes(), 3u + half.size() + 11u);
}

TEST_F(Model, ConsultarUltimaSessaoFiscalReturnsTheLastSaleOrCancellationWhole) {
  // This test activates the unit by hand instead of calling activate(), because it first needs the
  // answer of a unit that is not active yet.
  EXPECT_EQ(exchange("000001|ConsultarUltimaSessaoFiscal|" + kCode), "000001|19002|SAT ainda não ativado||");
  ASSERT_EQ(field(exchange("000002|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"), 1), "04000");
  EXPECT_EQ(exchange("000003|ConsultarUltimaSessaoFiscal|" + kCode), "000003|19003|Não existe sessão fiscal||");
  EXPECT_EQ(exchange("000004|ConsultarUltimaSessaoFiscal|errado"), "000004|19001|Código de ativação inválido||");

  fix_clock(2026, 12, 22, 10, 15);
  const std::string sale = sell("000005", three_item_sale());
  ASSERT_EQ(field(sale, 1), "06000");
  // Other commands, and a refused sale, leave the last fiscal session alone.
  EXPECT_EQ(field(exchange("000006|ConsultarSAT"), 1), "08000");
  EXPECT_EQ(field(sell("000007", "<CFe/>"), 1), "06010");
  // The answer equals the sale's whole reply, including its session number 000005, although this
  // request is session 000008.
  EXPECT_EQ(exchange("000008|ConsultarUltimaSessaoFiscal|" + kCode), sale);

  const std::string key = field(sale, 8);
  // A cancellation takes the place of the sale as the last fiscal session. The sale refused in
  // between did not, since it issued nothing.
  const std::string cancel = exchange("000009|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key));
  ASSERT_EQ(field(cancel, 1), "07000");
  EXPECT_EQ(exchange("000010|ConsultarUltimaSessaoFiscal|" + kCode), cancel);
  // Asking is no fiscal session itself: the answer stays the cancellation.
  EXPECT_EQ(exchange("000011|ConsultarUltimaSessaoFiscal|" + kCode), cancel);
}

TEST_F(Model, ActivationHandsOverAPemCertificateRequest) {
  const auto f = fields(exchange("000001|AtivarSAT|1|" + kCode + "|" + kCnpj + "|35"));
  ASSERT_EQ(f.size(), 6u);
  const std::string pem = base64_decode(f[5]);
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n", end = "-----END CERTIFICATE REQUEST-----\n";
  ASSERT_EQ(pem.substr(0, begin.size()), begin) << pem.substr(0, 80);
  // Rules out a text so short that the two marker lines would overlap. Without it the unsigned
  // subtraction that gives the body's length could wrap round to a huge number.
  ASSERT_GE(pem.size(), begin.size() + end.size());
  EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
  const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::string joined;
  // Joins the body's lines into one base64 text. Every line must end in a newline and hold at most
  // 64 characters, the line length of PEM. The assertion on nl also keeps the loop from going on
  // with npos.
  for (std::size_t from = 0; from < body.size();) {
    auto nl = body.find('\n', from);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - from, 64u);
    joined += body.substr(from, nl - from);
    from = nl + 1;
  }
  EXPECT_GT(base64_decode(joined).size(), 100u) << "the body is base64 of the request's bytes";
}

TEST_F(Model, CertificateOnlyWhenTheUnitAwaitsOne) {
  // The text starts with the field separator, so it can be appended straight after the activation
  // code in the requests below.
  const std::string cert = "|-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUSIMULADO\n-----END CERTIFICATE-----";
  activate();
  const auto unasked = fields(exchange("000002|ComunicarCertificadoICPBRASIL|" + kCode + cert));
  ASSERT_EQ(unasked.size(), 5u);
  EXPECT_EQ(unasked[1], "05099");
  EXPECT_NE(unasked[2].find("não aguarda certificado"), std::string::npos) << unasked[2];
  // A renewal makes the unit wait for one.
  EXPECT_EQ(field(exchange("000003|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04006");
  EXPECT_EQ(exchange("000004|ComunicarCertificadoICPBRASIL|errado" + cert),
            "000004|05001|Código de ativação inválido||");
  EXPECT_EQ(exchange("000005|ComunicarCertificadoICPBRASIL|" + kCode + cert),
            "000005|05000|Certificado transmitido com sucesso||");
  // Taking the certificate ends the wait, so the very same one sent again is unasked for and gets
  // 05099 like the first attempt.
  EXPECT_EQ(field(exchange("000006|ComunicarCertificadoICPBRASIL|" + kCode + cert), 1), "05099");
}

// Each layout's payment codes: 0.08 added 15 to 19 and 90.
TEST_F(Model, PaymentCodes) {
  activate();
  struct Case {
    std::string version;
    std::vector<std::string> accepted, refused;
  };
  // 15, 17 and 90 stand on both sides: refused under 0.07 and accepted under 0.08, so the layout
  // named by the sale decides. Codes such as 1 and 017 show that the text must match exactly and
  // is not compared as a number.
  const Case cases[] = {
      {"0.07", {"01", "02", "03", "04", "05", "10", "11", "12", "13", "99"}, {"15", "17", "90", "00", "1", ""}},
      {"0.08",
       {"01", "02", "03", "04", "05", "10", "11", "12", "13", "15", "16", "17", "18", "19", "90", "99"},
       {"00", "06", "14", "20", "91", "1", "017", ""}},
  };
  int session = 2;
  auto paid_with = [](const std::string& version, const std::string& code) {
    std::string xml = three_item_sale();
    // Only the first payment's code is replaced; the amounts stay as they are, so an accepted code
    // gives a valid sale. The counts 13 and 21 are the lengths of the searched texts and must
    // follow any change to them.
    xml.replace(xml.find("<cMP>03</cMP>"), 13, "<cMP>" + code + "</cMP>");
    xml.replace(xml.find("versaoDadosEnt=\"0.08\""), 21, "versaoDadosEnt=\"" + version + "\"");
    return xml;
  };
  for (const auto& c : cases) {
    for (const auto& code : c.accepted) {
      SCOPED_TRACE(c.version + " cMP " + code);
      // Adding to 100000 yields a session number of six digits without padding, and counting on
      // gives each sale its own.
      const std::string r = sell(std::to_string(100000 + session++), paid_with(c.version, code));
      EXPECT_EQ(field(r, 1), "06000") << field(r, 3);
    }
    for (const auto& code : c.refused) {
      SCOPED_TRACE(c.version + " cMP " + code);
      const auto f = fields(sell(std::to_string(100000 + session++), paid_with(c.version, code)));
      ASSERT_EQ(f.size(), 6u);
      EXPECT_EQ(f[1], "06010");
      EXPECT_EQ(f[2], "1527");
      EXPECT_EQ(f[3],
                "Erro de validação do conteúdo: Rejeição: Código do meio de pagamento inválido "
                "(infCFe/pgto/MP/cMP = " +
                    code + ")");
    }
  }
}

// What real applications send is read as the XML it is.
TEST_F(Model, SaleXmlIsReadAsXml) {
  activate();
  struct Case {
    std::string name;
    std::string xml;
    std::string first_product;  // xProd of item 1 in the issued document
  };
  auto with = [](std::string xml, const std::string& from, const std::string& to) {
    xml.replace(xml.find(from), from.size(), to);
    return xml;
  };
  const std::string base = three_item_sale();
  // Only the root and infCFe get the prefix, and their closing tags must carry it too. The
  // elements inside stay unprefixed, so the unit has to know elements by their local name.
  const std::string prefixed =
      with(with(base, "<CFe><infCFe versaoDadosEnt=\"0.08\">",
                "<sat:CFe xmlns:sat=\"http://www.fazenda.sp.gov.br/sat\"><sat:infCFe versaoDadosEnt=\"0.08\">"),
           "</infCFe></CFe>", "</sat:infCFe></sat:CFe>");
  // The expected product is the raw text of the issued document. References are resolved on
  // reading (&#195; becomes Ã) and the reserved characters escaped again on writing, so CDATA with
  // <FRANCES> comes out as &lt;FRANCES&gt;.
  const Case cases[] = {
      {"declaration and comments",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- venda do caixa 2 -->\n" +
           with(base, "<ide>", "<ide><!-- identificação -->"),
       "PAO"},
      {"character references", with(base, "<xProd>PAO</xProd>", "<xProd>P&#195;O &amp; CAF&#xC9;</xProd>"),
       "PÃO &amp; CAFÉ"},
      {"CDATA", with(base, "<xProd>PAO</xProd>", "<xProd><![CDATA[PAO <FRANCES>]]></xProd>"), "PAO &lt;FRANCES&gt;"},
      {"attributes in any order",
       with(base, "<infCFe versaoDadosEnt=\"0.08\">", "<infCFe versaoDadosEnt='0.08' xmlns:x=\"urn:x\">"), "PAO"},
      {"default namespace on the root", with(base, "<CFe>", "<CFe xmlns=\"http://www.fazenda.sp.gov.br/sat\">"), "PAO"},
      {"prefixed namespace on the root", prefixed, "PAO"},
  };
  int session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = sell(std::to_string(100000 + session++), c.xml);
    ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
    const std::string cfe = base64_decode(field(r, 6));
    EXPECT_EQ(element(cfe, "xProd"), c.first_product);
    EXPECT_EQ(element(cfe, "vCFe"), "20.00");
  }
}

TEST_F(Model, MalformedXmlGetsTheParsersMessage) {
  activate();
  struct Case {
    std::string xml;
    std::string message;  // after "Erro de validação do conteúdo: XML mal formado: "
  };
  // The parser points at the name in the closing tag that does not match.
  auto mismatch_at = [](const std::string& xml, const std::string& closing) {
    // The offset counts from zero and the added 2 steps over the opening characters of the closing
    // tag. In the unclosed sale the tag </CFe> starts at 13, after 5 and 8 characters, so the
    // message must say 15.
    return "Start-end tags mismatch (posição " + std::to_string(xml.find(closing) + 2) + ")";
  };
  const std::string unclosed = "<CFe><infCFe></CFe>", bad_config = "<config><tipoLan>DHCP</config>";
  const Case cases[] = {
      {unclosed, mismatch_at(unclosed, "</CFe>")},
      {"<CFe><infCFe a=\"1\" a=\"2\"/></CFe>", "atributo repetido a"},
      {"<CFe/><CFe/>", "conteúdo após o elemento raiz"},
      {"venda <CFe/>", "texto fora do elemento raiz"},
      {"<!DOCTYPE CFe><CFe/>", "declarações de documento não são aceitas"},
      {"", "nenhum elemento raiz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const auto f = fields(sell("000002", c.xml));
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], "1999");
    EXPECT_EQ(f[3], "Erro de validação do conteúdo: XML mal formado: " + c.message);
  }
  // CFe1 is no real key and there is no sale to cancel, yet the result is 1270 for the XML. The
  // malformed document is therefore reported ahead of those other faults.
  EXPECT_EQ(field(exchange("000003|CancelarUltimaVenda|" + kCode + "|CFe1|<CFeCanc>"), 2), "1270");
  EXPECT_EQ(exchange("000004|ConfigurarInterfaceDeRede|" + kCode + "|" + bad_config),
            "000004|12002|Dados fora do padrão a ser informado: XML mal formado: " +
                mismatch_at(bad_config, "</config>") + "||");
}

// ---- What a sale must look like ------------------------------------------

std::string with(std::string xml, const std::string& from, const std::string& to) {
  // A text that is not found is recorded as a failure and the XML returned unchanged, since
  // replacing at npos would throw. Only the first occurrence is changed, so the searched text must
  // be long enough to pick the intended item.
  const auto at = xml.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) xml.replace(at, from.size(), to);
  return xml;
}

// Each rule a sale can break: refused as content (06010) with the rule and
// the element named, nothing issued.
TEST_F(Model, SalesThatBreakTheLayoutAreRefusedNamingTheRule) {
  activate();
  const std::string base = three_item_sale();
  struct Case {
    std::string name;
    std::string xml;
    std::string message;  // after "Erro de validação do conteúdo: Rejeição: "
    std::string cccc = "1999";
  };
  // The searched texts carry neighbouring tags to hit one item: indRegra followed by vDesc is in
  // item 1, followed by vOutro in item 3. Items are counted from 1 in the paths. The CPF of eleven
  // ones needs a rule of its own, because its check digits work out: 54 and 65 both leave 10
  // modulo 11, giving 1 and 1.
  const Case cases[] = {
      {"no CFOP", with(base, "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000", "<uCom>UN</uCom><qCom>2.0000"),
       "campo obrigatório ausente (infCFe/det[1]/prod/CFOP)"},
      {"no uCom", with(base, "<uCom>KG</uCom>", ""), "campo obrigatório ausente (infCFe/det[2]/prod/uCom)"},
      {"no indRegra", with(base, "<indRegra>A</indRegra><vOutro>", "<vOutro>"),
       "campo obrigatório ausente (infCFe/det[3]/prod/indRegra)"},
      {"no tax group",
       with(base, "<imposto>" + kExempt + "</imposto></det><det nItem=\"2\">", "</det><det nItem=\"2\">"),
       "campo obrigatório ausente (infCFe/det[1]/imposto)"},
      {"no PIS", with(base, "</ICMS00></ICMS><PIS><PISNT><CST>07</CST></PISNT></PIS>", "</ICMS00></ICMS>"),
       "campo obrigatório ausente (infCFe/det[2]/imposto/PIS)"},
      {"ICMS and ISSQN",
       with(base, "</ICMS00></ICMS>",
            "</ICMS00></ICMS><ISSQN><vDeducISSQN>0.00</vDeducISSQN>"
            "<vAliq>5.00</vAliq><cNatOp>01</cNatOp><indIncFisc>2</indIncFisc></ISSQN>"),
       "o item deve ter um grupo de ICMS ou de ISSQN, só um (infCFe/det[2]/imposto)"},
      {"unknown element", with(base, "<xProd>QUEIJO</xProd>", "<xProd>QUEIJO</xProd><brinde>sim</brinde>"),
       "elemento não previsto no leiaute (infCFe/det[2]/prod/brinde)"},
      {"unknown group", with(base, "<pgto>", "<fidelidade><pontos>10</pontos></fidelidade><pgto>"),
       "elemento não previsto no leiaute (infCFe/fidelidade)"},
      {"two ide", with(base, "<emit>", "<ide/><emit>"), "elemento repetido além do previsto no leiaute (infCFe/ide)"},
      {"CPF check digit", with(base, "11122233396", "11122233395"),
       "CPF do destinatário inválido (infCFe/dest/CPF = 11122233395)", "1237"},
      {"CPF of one digit repeated", with(base, "11122233396", "11111111111"),
       "CPF do destinatário inválido (infCFe/dest/CPF = 11111111111)", "1237"},
      {"customer CNPJ check digit", with(base, "<CPF>11122233396</CPF>", "<CNPJ>61099008000142</CNPJ>"),
       "CNPJ do destinatário inválido (infCFe/dest/CNPJ = 61099008000142)", "1235"},
      {"layout 9.99", with(base, "versaoDadosEnt=\"0.08\"", "versaoDadosEnt=\"9.99\""),
       "Versão do leiaute do arquivo de entrada do SAT não é válida (versaoDadosEnt = 9.99)", "1004"},
      {"no layout", with(base, " versaoDadosEnt=\"0.08\"", ""), "campo obrigatório ausente (infCFe/@versaoDadosEnt)"},
      {"quantity with a comma", with(base, "<qCom>2.0000</qCom>", "<qCom>2,0000</qCom>"),
       "formato inválido (infCFe/det[1]/prod/qCom = 2,0000)"},
      {"five decimals", with(base, "<qCom>1.2340</qCom>", "<qCom>1.23400</qCom>"),
       "formato inválido (infCFe/det[2]/prod/qCom = 1.23400)"},
      {"CFOP of another state", with(base, "<CFOP>5102</CFOP><uCom>KG", "<CFOP>6102</CFOP><uCom>KG"),
       "CFOP não é de operação de saída prevista para CF-e-SAT (infCFe/det[2]/prod/CFOP = 6102)", "1462"},
      {"CST of another group", with(base, "<CST>00</CST>", "<CST>40</CST>"),
       "CST do ICMS inválido (infCFe/det[2]/imposto/ICMS/ICMS00/CST = 40)", "1472"},
      {"indRegra X", with(base, "<indRegra>A</indRegra><vDesc>", "<indRegra>X</indRegra><vDesc>"),
       "Regra de cálculo inválida (infCFe/det[1]/prod/indRegra = X)", "1467"},
      {"till of four digits", with(base, "<numeroCaixa>002</numeroCaixa>", "<numeroCaixa>0002</numeroCaixa>"),
       "tamanho inválido (infCFe/ide/numeroCaixa = 0002)"},
      {"product name too long", with(base, "<xProd>PAO</xProd>", "<xProd>" + std::string(121, 'P') + "</xProd>"),
       "tamanho inválido (infCFe/det[1]/prod/xProd = " + std::string(121, 'P') + ")"},
      {"a control character", with(base, "<xProd>PAO</xProd>", "<xProd>P&#1;O</xProd>"),
       "formato inválido (infCFe/det[1]/prod/xProd: caractere de controle)"},
      {"a Latin-1 byte", with(base, "<xProd>PAO</xProd>", "<xProd>P\xC3O</xProd>"), "texto fora do UTF-8 (byte "},
  };
  int session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = fields(sell(std::to_string(100000 + session++), c.xml));
    ASSERT_EQ(f.size(), 6u) << f[1] << " " << f[3];
    EXPECT_EQ(f[1], "06010");
    EXPECT_EQ(f[2], c.cccc);
    // Calling rfind with position 0 tests whether the message starts with the expected text. A
    // full comparison would not do, as the Latin-1 case gives only the part of the message before
    // the byte's position.
    EXPECT_EQ(f[3].rfind("Erro de validação do conteúdo: Rejeição: " + c.message, 0), 0u) << f[3];
  }
  // The Latin-1 byte's place, as the AC's programmer looks for it.
  const std::string latin1 = with(base, "<xProd>PAO</xProd>", "<xProd>P\xC3O</xProd>");
  // The message counts bytes from 1 while find counts from 0, hence the added 1.
  EXPECT_NE(field(sell("100999", latin1), 3).find("(byte " + std::to_string(latin1.find('\xC3') + 1) + ", linha 1)"),
            std::string::npos);
  std::lock_guard lock(sim.state_mutex());
  EXPECT_TRUE(sim.state().sales.empty());
}

// The groups a sale may carry in either layout are taken.
TEST_F(Model, EveryGroupOfTheLayoutIsTaken) {
  activate();
  // The customer becomes a company with a delivery address, item 3 gets a note for the tax office
  // and the sale an additional text. The replacements are nested, so each one works on the result
  // of the one inside it.
  const std::string full = with(
      with(with(three_item_sale(), "<dest><CPF>11122233396</CPF></dest>",
                "<dest><CNPJ>08723218000186</CNPJ><xNome>EMPRESA CLIENTE</xNome></dest><entrega><xLgr>Rua A</xLgr>"
                "<nro>1</nro><xCpl>fundos</xCpl><xBairro>Centro</xBairro><xMun>Campinas</xMun><UF>SP</UF></entrega>"),
           "<vOutro>0.10</vOutro></prod>",
           "<vOutro>0.10</vOutro><obsFiscoDet xCampoDet=\"lote\"><xTextoDet>L-77</xTextoDet></obsFiscoDet></prod>"),
      "</pgto>", "</pgto><infAdic><infCpl>obrigado</infCpl></infAdic>");
  const std::string r = sell("000002", full);
  ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
  const std::string cfe = base64_decode(field(r, 6));
  EXPECT_NE(cfe.find("<xTextoDet>L-77</xTextoDet>"), std::string::npos);
  // The customer field of the reply holds whichever document the sale gave, here the CNPJ in place
  // of the usual CPF.
  EXPECT_EQ(field(r, 10), "08723218000186");
}

// What the unit computes: indRegra T truncates the item's value, A rounds
// it; a service gets its ISSQN and the ISSQN totals.
TEST_F(Model, TruncationAndServices) {
  activate();
  // 3 x 0.333 = 0.999: 1.00 rounded, 0.99 truncated.
  const std::string truncated =
      with(three_item_sale(), "<indRegra>A</indRegra><vOutro>", "<indRegra>T</indRegra><vOutro>");
  std::string cfe = base64_decode(field(sell("000002", truncated), 6));
  // Items 1 and 2 keep their values and only item 3 loses its cent. The total follows: 21.55 -
  // 0.50 + 0.10 - 1.16 = 19.99.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "0.99", "21.55"}));
  EXPECT_EQ(element(cfe, "vCFe"), "19.99");

  // Item 1 a service at 5 % with 1.50 deducted: 6.50 - 0.35 shared discount
  // = 6.15, base 4.65, ISSQN 0.23; the goods' totals leave it out.
  const std::string service = with(three_item_sale(), "<imposto>" + kExempt + "</imposto></det><det nItem=\"2\">",
                                   "<imposto><ISSQN><vDeducISSQN>1.50</vDeducISSQN><vAliq>5.00</vAliq>"
                                   "<cMunFG>3550308</cMunFG><cNatOp>01</cNatOp><indIncFisc>2</indIncFisc></ISSQN>" +
                                       kNotTaxed + "</imposto></det><det nItem=\"2\">");
  // The service sale also gets the issuer's municipal registration, put in front of indRatISSQN.
  const std::string r = sell("000003", with(service, "<indRatISSQN>", "<IM>123123</IM><indRatISSQN>"));
  ASSERT_EQ(field(r, 1), "06000") << field(r, 3);
  cfe = base64_decode(field(r, 6));
  // The unit writes its results between the values it was sent: vBC after the deduction and vISSQN
  // after the rate, where 5 % of 4.65 is 0.2325, rounded to 0.23.
  EXPECT_NE(cfe.find("<ISSQN><vDeducISSQN>1.50</vDeducISSQN><vBC>4.65</vBC><vAliq>5.00</vAliq><vISSQN>0.23</vISSQN>"),
            std::string::npos)
      << cfe;
  EXPECT_NE(cfe.find("<ISSQNtot><vBC>4.65</vBC><vISS>0.23</vISS><vPIS>0.00</vPIS><vCOFINS>0.00</vCOFINS>"),
            std::string::npos)
      << cfe;
  // The goods total is 13.56 + 1.00 = 14.56, without the service's 7.00. The document's total
  // still includes the service and stays at 20.00.
  EXPECT_EQ(elements(cfe, "vProd"), (std::vector<std::string>{"7.00", "13.56", "1.00", "14.56"}));
  EXPECT_EQ(element(cfe, "vCFe"), "20.00");
}

// The document is in the unit's own layout, whatever the sale came in; the
// status reply says the same.
TEST_F(Model, TheDocumentCarriesTheUnitsLayoutAndTheStatusAgrees) {
  activate();
  for (const std::string sent : {"0.07", "0.08"}) {
    SCOPED_TRACE(sent);
    const std::string cfe = base64_decode(
        field(sell("000002", with(three_item_sale(), "versaoDadosEnt=\"0.08\"", "versaoDadosEnt=\"" + sent + "\"")),
              6));
    // The first attribute is the unit's own layout and stays 0.08 in both rounds; the second
    // repeats what the sale was sent in.
    EXPECT_NE(cfe.find(" versao=\"0.08\" versaoDadosEnt=\"" + sent + "\""), std::string::npos) << cfe.substr(0, 200);
  }
  EXPECT_EQ(field(exchange("000003|ConsultarStatusOperacional|" + kCode), 19), "00.08");  // VER_LAYOUT
}

TEST_F(Model, CancellationRequestsAreCheckedToo) {
  activate();
  const std::string key = field(sell("000002", three_item_sale()), 8);
  // The key is right in both places and the sale is the last one, so the added element is the only
  // thing to refuse. The same request without it succeeds below, which shows that the refusal left
  // the sale open to cancellation.
  const auto refused = fields(exchange("000003|CancelarUltimaVenda|" + kCode + "|" + key + "|" +
                                       with(cancellation_of(key), "<infAdic/>", "<infAdic/><motivo>erro</motivo>")));
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_EQ(refused[1], "07007");
  EXPECT_EQ(refused[3], "Erro de validação do conteúdo: Rejeição: elemento não previsto no leiaute (infCFe/motivo)");
  EXPECT_EQ(field(exchange("000004|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key)), 1),
            "07000");
}

// ---- The unit's states --------------------------------------------------------

// Each state as a unit in it answers: a sale, a cancellation, the status
// (ESTADO_OPERACAO), and what it still does.
TEST_F(Model, EachStateAnswersAsAUnitInItDoes) {
  activate();
  fix_clock(2026, 12, 22, 10, 15);
  struct Case {
    satsim::Condition state;
    std::string sale, cancel, operation, test;
    std::string message;  // of the sale's refusal
  };
  // An expired certificate and a full memory report operation state 0, the same value as a working
  // unit, although sales are refused. They can be told only from the refusal's message or from
  // other status fields.
  const Case cases[] = {
      {satsim::Condition::BlockedByAuthority, "06007", "07004", "1", "09099", "SAT bloqueado pela SEFAZ"},
      {satsim::Condition::BlockedNoContact, "06008", "07005", "3", "09099", "SAT bloqueado por falta de comunicação"},
      {satsim::Condition::BlockedWrongCodes, "06009", "07006", "3", "09099",
       "SAT bloqueado, código de ativação incorreto"},
      {satsim::Condition::Ceased, "06099", "07099", "4", "09099", "Erro desconhecido: SAT com uso cessado"},
      {satsim::Condition::CertificateExpired, "06099", "07099", "0", "09099",
       "Erro desconhecido: certificado digital do SAT vencido"},
      {satsim::Condition::MemoryFull, "06099", "07099", "0", "09099",
       "Erro desconhecido: memória de trabalho do SAT cheia"},
  };
  // Sold while the unit still works, so the key belongs to a real last sale and, with the clock
  // standing still, is within its 30 minutes. The refused cancellations below are then due to the
  // state alone.
  const std::string key = field(sell("000002", three_item_sale()), 8);
  int session = 10;
  auto next = [&] { return std::to_string(100000 + session++); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(satsim::condition_name(c.state)));
    {
      // The state is set directly, without a command. The block releases the mutex before the next
      // exchange has the simulator use that state.
      std::lock_guard lock(sim.state_mutex());
      sim.state().condition = c.state;
    }
    const auto sale = fields(sell(next(), three_item_sale()));
    ASSERT_EQ(sale.size(), 6u);
    EXPECT_EQ(sale[1], c.sale);
    EXPECT_EQ(sale[3], c.message);
    EXPECT_EQ(field(exchange(next() + "|CancelarUltimaVenda|" + kCode + "|" + key + "|" + cancellation_of(key)), 1),
              c.cancel);
    const auto status = fields(exchange(next() + "|ConsultarStatusOperacional|" + kCode));
    ASSERT_EQ(status.size(), 28u);
    EXPECT_EQ(status[1], "10000");
    EXPECT_EQ(status[27], c.operation);
    EXPECT_EQ(field(exchange(next() + "|TesteFimAFim|" + kCode + "|" + three_item_sale()), 1), c.test);
    EXPECT_EQ(field(exchange(next() + "|ConsultarSAT"), 1), "08000");
    EXPECT_EQ(field(exchange(next() + "|ExtrairLogs|" + kCode), 1), "15000");
    // DesbloquearSAT lifts the block set by BloquearSAT, but none of these states: the answer is
    // 17099 and the state remains until the test sets another.
    const std::string unblock = field(exchange(next() + "|DesbloquearSAT|" + kCode), 1);
    EXPECT_EQ(unblock, "17099");
    if (c.state == satsim::Condition::CertificateExpired) {
      // One day before the pinned clock's date of 22 December, so the status itself shows the
      // certificate as expired.
      EXPECT_EQ(status[26], "20261221");  // CERT_VENCIMENTO
    }
    if (c.state == satsim::Condition::MemoryFull) {
      EXPECT_EQ(status[16], "4 GB");  // MT_USADA
    }
  }
  // A ceased unit is not activated again; a new certificate ends the
  // expired one.
  {
    std::lock_guard lock(sim.state_mutex());
    sim.state().condition = satsim::Condition::Ceased;
  }
  EXPECT_EQ(field(exchange(next() + "|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04004");
  {
    std::lock_guard lock(sim.state_mutex());
    sim.state().condition = satsim::Condition::CertificateExpired;
  }
  // A renewal is accepted despite the expired certificate and is needed first, because the unit
  // takes a certificate only while it waits for one.
  EXPECT_EQ(field(exchange(next() + "|AtivarSAT|3|" + kCode + "|" + kCnpj + "|35"), 1), "04006");
  // Here the certificate is bare base64 without the PEM marker lines, and it is taken as well.
  EXPECT_EQ(field(exchange(next() + "|ComunicarCertificadoICPBRASIL|" + kCode + "|" +
                           std::string("MIIBszCCAVmgAwIBAgIUe3xA")),
                  1),
            "05000");
  EXPECT_EQ(field(sell(next(), three_item_sale()), 1), "06000");
  std::lock_guard lock(sim.state_mutex());
  // Receiving the certificate put the condition back to normal by itself; the test did not reset
  // it.
  EXPECT_EQ(sim.state().condition, satsim::Condition::Normal);
}

TEST(AccessKey, CheckDigitModulo11) {
  struct Case {
    const char* first43;
    int digit;
  };
  // The digit is 11 minus the remainder, so remainder 2 gives 9. Remainders 0 and 1 would give 11
  // and 10, which are not single digits, and become 0. A text that is not exactly 43 digits, being
  // too short or holding a letter, gives -1.
  const Case cases[] = {
      {"3526126109900800014159900004019000001427376", 9},  // remainder 2
      {"3526126109900800014159900004019683245398055", 0},  // remainder 0
      {"3526126109900800014159900004019467023279267", 0},  // remainder 1
      {"352612610990080001415990000401900000142737", -1},  // 42 digits
      {"35261261099008000141599000040190000014273x6", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(satsim::access_key_check_digit(c.first43), c.digit) << c.first43;
}

}  // namespace
