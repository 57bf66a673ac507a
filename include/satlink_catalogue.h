// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The SAT device commands as constant data: for each, its exported function,
 * the command name it sends, the prefix of its reply codes, its timeout key
 * and default, its arguments and the fields of its reply. One place for
 * these facts: the programs render replies from it, and a test holds every
 * other copy (the library's commands and settings, the tool's timeouts, the
 * simulator's own device facts) against it.
 *
 * Plain C data, so that a C application can read it as well as a C++ one:
 * compiled as C each array is a static const object of the including file;
 * compiled as C++ it is one inline constexpr object, usable in constant
 * expressions. Nothing here is a symbol of the library, so the data is the
 * one the application was compiled with; later releases may add commands,
 * and members at the end of the structures.
 *
 *   const struct satlink_command *c = &satlink_commands[i];
 *   c->function, c->request, c->code_prefix ("08" for ConsultarSAT: its
 *   codes read 08xxx), c->timeout_key, c->default_timeout,
 *   c->arguments[0 .. c->argument_count - 1],
 *   c->reply_fields[0 .. c->reply_field_count - 1], c->session_rule,
 *   c->also_accepted, c->since ("4.4.0")
 */
#ifndef SATLINK_CATALOGUE_H
#define SATLINK_CATALOGUE_H

#include <stddef.h>

#ifdef __cplusplus
#if __cplusplus >= 201703L
#define SATLINK_CATALOGUE_DATA inline constexpr
#else
#define SATLINK_CATALOGUE_DATA static constexpr
#endif
#else
#define SATLINK_CATALOGUE_DATA static const
#endif

/* An argument after the session number, which every command takes first. */
enum satlink_argument_kind {
  SATLINK_ARG_INT,  /* an int */
  SATLINK_ARG_TEXT, /* a text */
  SATLINK_ARG_CODE, /* an activation code: a text the log shows masked */
  SATLINK_ARG_XML   /* an XML document: a text, usually long */
};

struct satlink_argument {
  const char *name; /* as the standard names it (the header's parameter name) */
  enum satlink_argument_kind kind;
};
/* Text, code and XML arguments are pointers that must not be NULL: a command
 * given a NULL one returns NULL and sends nothing. */

/* How a reply field's value reads. */
enum satlink_field_kind {
  SATLINK_FIELD_TEXT,
  SATLINK_FIELD_DATETIME, /* AAAAMMDDHHMMSS */
  SATLINK_FIELD_DATE,     /* AAAAMMDD */
  SATLINK_FIELD_PAYLOAD,  /* base64 data (a CF-e, a log, a certificate request) */
  SATLINK_FIELD_STATE     /* ESTADO_OPERACAO: a number with a meaning */
};

struct satlink_reply_field {
  const char *name;  /* the field's name in the standard */
  const char *label; /* what a person reads, in Portuguese */
  enum satlink_field_kind kind;
};

/* Which reply the link takes as the answer to a command. */
enum satlink_session_rule {
  /* Only a reply that carries the request's own session number. */
  SATLINK_SESSION_OWN,
  /* The stored reply of the session asked about (it carries that number), or
   * the query's own refusal (its own number). */
  SATLINK_SESSION_OWN_OR_QUERIED,
  /* The stored reply of the last sale or cancellation (codes 06xxx, 07xxx,
   * under a session number not known beforehand), or the query's own
   * refusal. */
  SATLINK_SESSION_OWN_OR_FISCAL
};

struct satlink_command {
  const char *function;                     /* the exported function */
  const char *request;                      /* the command name the request carries */
  const char *code_prefix;                  /* the two digits of every reply code (EEEEE) */
  const char *timeout_key;                  /* the settings key of its timeout */
  int default_timeout;                      /* seconds; also the least the library accepts */
  const struct satlink_argument *arguments; /* after the session number */
  size_t argument_count;
  const struct satlink_reply_field *reply_fields; /* in order */
  size_t reply_field_count;
  enum satlink_session_rule session_rule;
  /* Besides xx000, the one code ending (xx006: 6) that means the device did
   * what was asked; -1 when there is none. */
  int also_accepted;
  /* The release of the library that first exported the function: the
   * version an application calling it needs. */
  const char *since;
};

/* ---- Arguments ---------------------------------------------------------- */

SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_code[] = {
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_code_upper[] = {
    {"CodigoAtivacao", SATLINK_ARG_CODE},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_AtivarSAT[] = {
    {"subComando", SATLINK_ARG_INT},
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
    {"CNPJ", SATLINK_ARG_TEXT},
    {"cUF", SATLINK_ARG_INT},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_ComunicarCertificadoICPBRASIL[] = {
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
    {"certificado", SATLINK_ARG_TEXT},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_sale[] = {
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
    {"dadosVenda", SATLINK_ARG_XML},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_CancelarUltimaVenda[] = {
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
    {"chave", SATLINK_ARG_TEXT},
    {"dadosCancelamento", SATLINK_ARG_XML},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_ConsultarNumeroSessao[] = {
    {"CodAtivacao", SATLINK_ARG_CODE},
    {"numeroSessao", SATLINK_ARG_INT},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_ConfigurarInterfaceDeRede[] = {
    {"codigoDeAtivacao", SATLINK_ARG_CODE},
    {"DadosConfiguracao", SATLINK_ARG_XML},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_AssociarAssinatura[] = {
    {"codativacao", SATLINK_ARG_CODE},
    {"CNPJvalue", SATLINK_ARG_TEXT},
    {"assinaturaCNPJs", SATLINK_ARG_TEXT},
};
SATLINK_CATALOGUE_DATA struct satlink_argument satlink_args_TrocarCodigoDeAtivacao[] = {
    {"CodigoAtivacao", SATLINK_ARG_CODE},
    {"opcao", SATLINK_ARG_INT},
    {"novoCodigo", SATLINK_ARG_CODE},
    {"confNovoCodigo", SATLINK_ARG_CODE},
};

/* ---- Reply layouts ------------------------------------------------------
 * Every reply begins numeroSessao|EEEEE and carries mensagem|cod|
 * mensagemSEFAZ; a sale's and a cancellation's put the detail code CCCC
 * between. A query that returns a stored reply (session rule other than
 * SATLINK_SESSION_OWN) lists here only the layout of its own refusals: the
 * stored reply reads by its own code's prefix. */

/* clang-format off */
#define SATLINK_REPLY_HEAD_ {"numeroSessao", "Sessão", SATLINK_FIELD_TEXT}, {"EEEEE", "Código", SATLINK_FIELD_TEXT}
#define SATLINK_REPLY_TAIL_                                                                  \
  {"mensagem", "Mensagem", SATLINK_FIELD_TEXT}, {"cod", "Código SEFAZ", SATLINK_FIELD_TEXT}, \
      {"mensagemSEFAZ", "Mensagem SEFAZ", SATLINK_FIELD_TEXT}
/* clang-format on */

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_plain[] = {SATLINK_REPLY_HEAD_, SATLINK_REPLY_TAIL_};

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_fiscal_document[] = {
    SATLINK_REPLY_HEAD_,
    {"CCCC", "Código de detalhe", SATLINK_FIELD_TEXT},
    SATLINK_REPLY_TAIL_,
    {"arquivoCFeBase64", "CF-e (base64)", SATLINK_FIELD_PAYLOAD},
    {"timeStamp", "Data e hora", SATLINK_FIELD_DATETIME},
    {"chaveConsulta", "Chave de acesso", SATLINK_FIELD_TEXT},
    {"valorTotalCFe", "Valor total", SATLINK_FIELD_TEXT},
    {"CPFCNPJValue", "CPF/CNPJ do consumidor", SATLINK_FIELD_TEXT},
    {"assinaturaQRCODE", "Assinatura do QR Code", SATLINK_FIELD_TEXT}};

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_activation[] = {
    SATLINK_REPLY_HEAD_, SATLINK_REPLY_TAIL_, {"CSR", "Requisição de certificado (CSR)", SATLINK_FIELD_PAYLOAD}};

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_end_to_end[] = {
    SATLINK_REPLY_HEAD_,
    SATLINK_REPLY_TAIL_,
    {"arquivoCFeBase64", "CF-e de teste (base64)", SATLINK_FIELD_PAYLOAD},
    {"timeStamp", "Data e hora", SATLINK_FIELD_DATETIME},
    {"numDocFiscal", "Número do CF-e", SATLINK_FIELD_TEXT},
    {"chaveConsulta", "Chave de acesso", SATLINK_FIELD_TEXT}};

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_status[] = {
    SATLINK_REPLY_HEAD_,
    SATLINK_REPLY_TAIL_,
    {"NSERIE", "Número de série", SATLINK_FIELD_TEXT},
    {"TIPO_LAN", "Tipo de rede", SATLINK_FIELD_TEXT},
    {"LAN_IP", "Endereço IP", SATLINK_FIELD_TEXT},
    {"LAN_MAC", "Endereço MAC", SATLINK_FIELD_TEXT},
    {"LAN_MASK", "Máscara de rede", SATLINK_FIELD_TEXT},
    {"LAN_GW", "Gateway", SATLINK_FIELD_TEXT},
    {"LAN_DNS_1", "DNS primário", SATLINK_FIELD_TEXT},
    {"LAN_DNS_2", "DNS secundário", SATLINK_FIELD_TEXT},
    {"STATUS_LAN", "Estado da rede", SATLINK_FIELD_TEXT},
    {"NIVEL_BATERIA", "Nível da bateria", SATLINK_FIELD_TEXT},
    {"MT_TOTAL", "Memória total", SATLINK_FIELD_TEXT},
    {"MT_USADA", "Memória usada", SATLINK_FIELD_TEXT},
    {"DH_ATUAL", "Data e hora do SAT", SATLINK_FIELD_DATETIME},
    {"VER_SB", "Versão do software básico", SATLINK_FIELD_TEXT},
    {"VER_LAYOUT", "Versão do leiaute", SATLINK_FIELD_TEXT},
    {"ULTIMO_CF_E_SAT", "Último CF-e-SAT emitido", SATLINK_FIELD_TEXT},
    {"LISTA_INICIAL", "Primeiro CF-e-SAT em memória", SATLINK_FIELD_TEXT},
    {"LISTA_FINAL", "Último CF-e-SAT em memória", SATLINK_FIELD_TEXT},
    {"DH_CFE", "Última transmissão à SEFAZ", SATLINK_FIELD_DATETIME},
    {"DH_ULTIMA", "Última comunicação com a SEFAZ", SATLINK_FIELD_DATETIME},
    {"CERT_EMISSAO", "Emissão do certificado", SATLINK_FIELD_DATE},
    {"CERT_VENCIMENTO", "Vencimento do certificado", SATLINK_FIELD_DATE},
    {"ESTADO_OPERACAO", "Estado de operação", SATLINK_FIELD_STATE}};

SATLINK_CATALOGUE_DATA struct satlink_reply_field satlink_reply_logs[] = {
    SATLINK_REPLY_HEAD_, SATLINK_REPLY_TAIL_, {"arquivoLog", "Log (base64)", SATLINK_FIELD_PAYLOAD}};

#undef SATLINK_REPLY_HEAD_
#undef SATLINK_REPLY_TAIL_

/* ---- The commands -------------------------------------------------------
 * In the order of their code prefixes. */

#define SATLINK_COUNT_(a) a, (sizeof a / sizeof a[0])

SATLINK_CATALOGUE_DATA struct satlink_command satlink_commands[] = {
    {"AtivarSAT", "AtivarSAT", "04", "TIMEOUT:AtivarSAT", 300, SATLINK_COUNT_(satlink_args_AtivarSAT),
     SATLINK_COUNT_(satlink_reply_activation), SATLINK_SESSION_OWN, 6 /* 04006: certificate request created */,
     "4.4.0"},
    {"ComunicarCertificadoICPBRASIL", "ComunicarCertificadoICPBRASIL", "05", "TIMEOUT:ComunicarCertificadoICPBRASIL",
     300, SATLINK_COUNT_(satlink_args_ComunicarCertificadoICPBRASIL), SATLINK_COUNT_(satlink_reply_plain),
     SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"EnviarDadosVenda", "EnviarDadosVenda", "06", "TIMEOUT:EnviarDadosVenda", 25, SATLINK_COUNT_(satlink_args_sale),
     SATLINK_COUNT_(satlink_reply_fiscal_document), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"CancelarUltimaVenda", "CancelarUltimaVenda", "07", "TIMEOUT:CancelarUltimaVenda", 8,
     SATLINK_COUNT_(satlink_args_CancelarUltimaVenda), SATLINK_COUNT_(satlink_reply_fiscal_document),
     SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"ConsultarSAT", "ConsultarSAT", "08", "TIMEOUT:ConsultarSAT", 3, NULL, 0, SATLINK_COUNT_(satlink_reply_plain),
     SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"TesteFimAFim", "TesteFimAFim", "09", "TIMEOUT:TesteFimAFim", 20, SATLINK_COUNT_(satlink_args_sale),
     SATLINK_COUNT_(satlink_reply_end_to_end), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"ConsultarStatusOperacional", "ConsultarStatusOperacional", "10", "TIMEOUT:ConsultarStatusOperacional", 10,
     SATLINK_COUNT_(satlink_args_code), SATLINK_COUNT_(satlink_reply_status), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"ConsultarNumeroSessao", "ConsultarNumeroSessao", "11", "TIMEOUT:ConsultarNumeroSessao", 20,
     SATLINK_COUNT_(satlink_args_ConsultarNumeroSessao), SATLINK_COUNT_(satlink_reply_plain),
     SATLINK_SESSION_OWN_OR_QUERIED, -1, "4.4.0"},
    {"ConfigurarInterfaceDeRede", "ConfigurarInterfaceDeRede", "12", "TIMEOUT:ConfigurarInterfaceDeRede", 35,
     SATLINK_COUNT_(satlink_args_ConfigurarInterfaceDeRede), SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN,
     -1, "4.4.0"},
    {"AssociarAssinatura", "AssociarAssinatura", "13", "TIMEOUT:AssociarAssinatura", 20,
     SATLINK_COUNT_(satlink_args_AssociarAssinatura), SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN, -1,
     "4.4.0"},
    {"AtualizarSoftwareSAT", "AtualizarSoftwareSAT", "14", "TIMEOUT:AtualizarSoftwareSAT", 1800,
     SATLINK_COUNT_(satlink_args_code_upper), SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"ExtrairLogs", "ExtrairLogs", "15", "TIMEOUT:ExtrairLogs", 40, SATLINK_COUNT_(satlink_args_code),
     SATLINK_COUNT_(satlink_reply_logs), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"BloquearSAT", "BloquearSAT", "16", "TIMEOUT:BloquearSAT", 300, SATLINK_COUNT_(satlink_args_code_upper),
     SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN, -1, "4.4.0"},
    {"DesbloquearSAT", "DesbloquearSAT", "17", "TIMEOUT:DesbloquearSAT", 300, SATLINK_COUNT_(satlink_args_code_upper),
     SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN, -1, "4.4.0"},
    /* The device knows this one by a longer name than the function's. */
    {"TrocarCodigoDeAtivacao", "TrocarCodigoDeAtivacaoSAT", "18", "TIMEOUT:TrocarCodigoDeAtivacao", 20,
     SATLINK_COUNT_(satlink_args_TrocarCodigoDeAtivacao), SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN, -1,
     "4.4.0"},
    /* The sixteenth, beside the standard's fifteen; waited for as long as
     * ConsultarNumeroSessao, which it resembles. */
    {"ConsultarUltimaSessaoFiscal", "ConsultarUltimaSessaoFiscal", "19", "TIMEOUT:ConsultarUltimaSessaoFiscal", 20,
     SATLINK_COUNT_(satlink_args_code), SATLINK_COUNT_(satlink_reply_plain), SATLINK_SESSION_OWN_OR_FISCAL, -1,
     "4.4.0"},
};

#undef SATLINK_COUNT_

#define SATLINK_COMMAND_COUNT (sizeof satlink_commands / sizeof satlink_commands[0])

#undef SATLINK_CATALOGUE_DATA

#endif /* SATLINK_CATALOGUE_H */
