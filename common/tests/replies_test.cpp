// SPDX-License-Identifier: LGPL-2.1-or-later
#include "replies.h"

#include <gtest/gtest.h>
#include <satlink_catalogue.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace r = satlink::replies;

namespace {

// Checks the reply functions with tables of literal replies: a text is split, read into a Reply
// whose fields are found by name, judged by its code, and rendered for people or for the QR code.
// One test walks the command catalogue instead, so a command added there is checked without a new
// row here. This key is shared by the sale replies: "CFe" and 44 digits, 47 characters in all.
const std::string kKey = "CFe" + std::string(22, '3') + std::string(22, '5');

// The number of fields is the number of bars plus one, so "|" gives two empty fields and the empty
// text gives one.
TEST(Replies, SplitKeepsEmptyFields) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a||b", {"a", "", "b"}},
      {"000001|08000|SAT em operação||", {"000001", "08000", "SAT em operação", "", ""}},
      {"|", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(r::split_fields(c.text), c.fields) << c.text;
}

// Both the length and the ranges count: "2025-01-31" has ten characters and fits neither form,
// while "20251301" has the right length but no such month.
TEST(Replies, DatesRenderAsDatesAndAnythingElseStaysAsIs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"20250131142305", "31/01/2025 14:23:05"},
      {"20251231", "31/12/2025"},
      {"20251301", "20251301"},              // month 13
      {"20250100", "20250100"},              // day 0
      {"20250131246000", "20250131246000"},  // hour 24
      {"2025013114230", "2025013114230"},    // 13 digits
      {"2025-01-31", "2025-01-31"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r::format_datetime(c.in), c.out) << c.in;
}

// The same sale text is read through three commands and must give sale fields each time, because
// the code 06000 decides the layout before the command does.
TEST(Replies, FieldsAreNamedByTheReplysCode) {
  // Twelve fields: the key is the ninth, the total the tenth, and the two empty ones after the
  // message are the fifth and sixth.
  const std::string sale = "000042|06000|0000|Emitido com sucesso + conteúdo notas.|||PENGZT4=|20250131142305|" + kKey +
                           "|51.65|12345678909|c2lnbmF0dXJl";
  struct Case {
    std::string command, text;
    bool is_reply;
    // "06000" is expected as 6000. The value is -1 where is_reply is false, as for "8000", which
    // has four digits instead of five, or for the session "x00001".
    int code;
    const char* field;
    const char* value;  // nullptr: the reply has no such field
  } cases[] = {
      {"EnviarDadosVenda", sale, true, 6000, "chaveConsulta", kKey.c_str()},
      {"EnviarDadosVenda", sale, true, 6000, "valorTotalCFe", "51.65"},
      {"EnviarDadosVenda", sale, true, 6000, "mensagem", "Emitido com sucesso + conteúdo notas."},
      // A refusal as the library returns it: six fields only.
      {"EnviarDadosVenda", "000042|06010|1999|Erro de validação|101|Rejeição|", true, 6010, "CCCC", "1999"},
      {"EnviarDadosVenda", "000042|06010|1999|Erro de validação|101|Rejeição|", true, 6010, "mensagemSEFAZ",
       "Rejeição"},
      {"EnviarDadosVenda", "000042|06010|1999|Erro de validação|101|Rejeição|", true, 6010, "chaveConsulta", nullptr},
      // A stored sale read back through ConsultarNumeroSessao reads as a sale.
      {"ConsultarNumeroSessao", sale, true, 6000, "timeStamp", "20250131142305"},
      {"ConsultarNumeroSessao", "000043|11003|Sessão não existe||", true, 11003, "mensagem", "Sessão não existe"},
      {"ConsultarUltimaSessaoFiscal", sale, true, 6000, "valorTotalCFe", "51.65"},
      {"ConsultarStatusOperacional",
       "7|10000|Resposta com Sucesso.|||900004019|DHCP|10.0.0.2|00:1a|255.0.0.0|10.0.0.1|1.1.1.1|0.0.0.0|"
       "CONECTADO|ALTO|4 GB|1 KB|20250131142305|01.00.00|00.07|1|2|3|20250130000000|20250131000000|20250101|"
       "20300101|2",
       true, 10000, "NSERIE", "900004019"},
      {"ConsultarStatusOperacional",
       "7|10000|Resposta com Sucesso.|||900004019|DHCP|10.0.0.2|00:1a|255.0.0.0|10.0.0.1|1.1.1.1|0.0.0.0|"
       "CONECTADO|ALTO|4 GB|1 KB|20250131142305|01.00.00|00.07|1|2|3|20250130000000|20250131000000|20250101|"
       "20300101|2",
       true, 10000, "ESTADO_OPERACAO", "2"},
      {"ConsultarStatusOperacional", "7|10002|Código de ativação inválido||", true, 10002, "NSERIE", nullptr},
      {"ExtrairLogs", "-00005|15000|Transferência completa|||bG9n", true, 15000, "arquivoLog", "bG9n"},
      // Texts of the library, not of the device.
      {"ConsultarSAT", "Erro ao tentar abrir a porta", false, -1, "mensagem", nullptr},
      {"ConsultarSAT", "Timeout durante a comunicação com o SAT.", false, -1, "mensagem", nullptr},
      {"ConsultarSAT", "000001|8000|curto||", false, -1, "mensagem", nullptr},
      {"ConsultarSAT", "x00001|08000|SAT em operação||", false, -1, "mensagem", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.field);
    // Kept in a named variable because get() returns a view into the Reply and is deleted for
    // temporaries.
    const r::Reply reply = r::parse_reply(c.command, c.text);
    EXPECT_EQ(reply.is_reply, c.is_reply);
    EXPECT_EQ(reply.code, c.code);
    const auto value = reply.get(c.field);
    if (c.value) {
      // ASSERT leaves the whole test on failure, so an absent value is not dereferenced and the
      // later cases do not run.
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, c.value);
    } else {
      // Absent is not the same as empty: the 10002 reply stops after five fields and NSERIE would
      // be the sixth, so get() must give nothing rather than "".
      EXPECT_FALSE(value.has_value());
    }
  }
}

TEST(Replies, EveryCommandHasItsPrefixAndALayoutThatBeginsAlike) {
  for (const satlink_command& command : satlink_commands) {
    const char* c = command.function;
    SCOPED_TRACE(c);
    // atoi reads in base ten, so a leading zero is dropped: "08" gives 8.
    EXPECT_EQ(r::code_prefix(c), std::atoi(command.code_prefix));
    const auto layout = r::layout_for_command(c);
    // An ASSERT because the lines below index the layout, which would be undefined on an empty
    // span.
    ASSERT_GE(layout.size(), 5u);
    EXPECT_EQ(layout[0].name, "numeroSessao");
    EXPECT_EQ(layout[1].name, "EEEEE");
    // Compares addresses, not contents: both lookups must return the very same array. For prefix
    // 18 the code asked about is 18001.
    EXPECT_EQ(layout.data(), r::layout_for_code(r::code_prefix(c) * 1000 + 1).data());
    for (const auto& f : layout) EXPECT_FALSE(f.label.empty()) << f.name;
  }
  EXPECT_EQ(r::code_prefix("TrocarCodigoDeAtivacaoSAT"), 18);
  EXPECT_EQ(r::code_prefix("Outro"), -1);
  // Prefix 99 belongs to no command, so the span is empty.
  EXPECT_TRUE(r::layout_for_code(99999).empty());
}

// The same code can go either way: 6010 is a refusal for EnviarDadosVenda, but for
// ConsultarNumeroSessao it shows that a stored reply came back. That command's own refusal, 11003,
// is still not accepted. The code -1 is what a text that is no reply carries.
TEST(Replies, AcceptedCodes) {
  struct Case {
    const char* command;
    int code;
    bool accepted;
  } cases[] = {
      {"ConsultarSAT", 8000, true},
      {"ConsultarSAT", 8098, false},
      {"EnviarDadosVenda", 6000, true},
      {"EnviarDadosVenda", 6010, false},
      {"EnviarDadosVenda", 7000, false},  // another command's success is not this one's
      {"AtivarSAT", 4006, true},
      {"AtivarSAT", 4003, false},
      {"ExtrairLogs", 15000, true},
      {"ConsultarNumeroSessao", 6010, true},  // the stored reply was found
      {"ConsultarNumeroSessao", 11003, false},
      {"ConsultarUltimaSessaoFiscal", 7000, true},  // the last fiscal session was a cancellation
      {"ConsultarUltimaSessaoFiscal", 19003, false},
      {"ConsultarSAT", 99999, false},
      {"ConsultarSAT", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r::accepted(c.command, c.code), c.accepted) << c.command << " " << c.code;
}

TEST(Replies, ValuesRenderForPeople) {
  const auto status = r::layout_for_command("ConsultarStatusOperacional");
  // Returns a copy of the named field.
  auto field = [&](std::string_view name) {
    for (const auto& f : status)
      if (f.name == name) return f;
    // A misspelt name is reported as a failure, and the first field is returned so that the lambda
    // has a value on every path and the remaining checks still run.
    ADD_FAILURE() << name;
    return status[0];
  };
  EXPECT_EQ(r::render_value(field("DH_ATUAL"), "20250131142305"), "31/01/2025 14:23:05");
  EXPECT_EQ(r::render_value(field("CERT_VENCIMENTO"), "20300101"), "01/01/2030");
  EXPECT_EQ(r::render_value(field("ESTADO_OPERACAO"), "2"), "2 (bloqueado pelo contribuinte)");
  // A state with no known meaning is shown alone, without empty parentheses.
  EXPECT_EQ(r::render_value(field("ESTADO_OPERACAO"), "9"), "9");
  EXPECT_EQ(r::render_value(field("NSERIE"), "20250131"), "20250131");  // digits, but not a date field
  // Money with the decimal comma, as on the extrato; anything else as sent.
  const r::Field total{"valorTotalCFe", "Valor total", r::Kind::Text};
  EXPECT_EQ(r::render_value(total, "42.80"), "42,80");
  EXPECT_EQ(r::render_value(total, "0.5"), "0,5");
  EXPECT_EQ(r::render_value(total, "abc"), "abc");
}

TEST(Replies, QrCodeDataComesFromTheIssuedDocument) {
  // The eleventh field, the buyer's number, is left empty here, and the expected text keeps its
  // place as "51.65||c2ln".
  const std::string sale = "000042|06000|0000|ok|||PENGZT4=|20250131142305|" + kKey + "|51.65||c2ln";
  // The temporary Reply is fine here because the result owns its string instead of viewing into
  // the reply.
  const auto qr = r::qr_code_data(r::parse_reply("EnviarDadosVenda", sale));
  ASSERT_TRUE(qr.has_value());
  // substr(3) drops "CFe", since the QR text carries only the 44 digits.
  EXPECT_EQ(*qr, kKey.substr(3) + "|20250131142305|51.65||c2ln");
  EXPECT_FALSE(r::qr_code_data(r::parse_reply("EnviarDadosVenda", "000042|06010|1999|não||")).has_value());
  // All twelve fields are present, but "CFe12" holds two digits instead of 44, so no QR text is
  // made.
  EXPECT_FALSE(r::qr_code_data(r::parse_reply("EnviarDadosVenda", "000042|06000|0000|ok|||x|20250131142305|CFe12|1||s"))
                   .has_value());
}

}  // namespace
