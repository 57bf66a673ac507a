# SPDX-License-Identifier: LGPL-2.1-or-later
"""Every function of the API against the simulated unit: the reply each one
carries is exactly what the library returns for that session."""
import os
import stat
import unittest

import harness as h

SHOP_CNPJ = "61099008000141"
SOFTWARE_CNPJ = "16716114000172"


class EveryFunction(h.UnitCase):
    def setUp(self):
        self.emergency = h.fresh_code()
        self.start_unit("functions", "--emergency-code=" + self.emergency, activated=False)
        self.start_hub()

    def test_each_function_returns_the_library_reply(self):
        till = 5
        new_code, third_code = h.fresh_code(), h.fresh_code()
        sale = h.sale_for(till)
        calls = []  # (route, standard name, reply)

        def call(route, standard, code_prefix, **fields):
            status, body = self.hub.post(route, dict(numero_caixa=str(till), **fields), admin=True)
            self.assertEqual(status, 200, (route, body))
            self.assertEqual(body["funcao"], standard)
            reply = body["retorno"]
            self.assertEqual(h.fields(reply)[1][:2], code_prefix, (route, reply[:200]))
            session = int(h.fields(reply)[0])
            self.assertEqual(session // 1000, till, "session %d outside till %d's range" % (session, till))
            calls.append((route, standard, reply))
            return reply

        call("consultarsat", "ConsultarSAT", "08")
        self.assertEqual(h.fields(call("ativarsat", "AtivarSAT", "04", tipo_certificado="1", cnpj=SHOP_CNPJ,
                                       codigo_uf="35"))[1], "04000")
        call("comunicarcertificadoicpbrasil", "ComunicarCertificadoICPBRASIL", "05",
             certificado="MIIBszCCARygAwIBAgIJAMx0dGVzdGUgY2VydA==")
        call("consultarstatusoperacional", "ConsultarStatusOperacional", "10")
        call("configurarinterfacederede", "ConfigurarInterfaceDeRede", "12",
             configuracao="<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>")
        call("testefimafim", "TesteFimAFim", "09", dados_venda=sale)
        sold = call("enviardadosvenda", "EnviarDadosVenda", "06", dados_venda=sale)
        self.assertEqual(h.fields(sold)[1], "06000", sold[:200])

        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(till)})
        self.assertEqual((status, last), (200, {"funcao": "ConsultarUltimaSessaoFiscal", "retorno": sold}))
        status, replay = self.hub.post("consultarnumerosessao",
                                       {"numero_caixa": str(till), "numero_sessao": h.fields(sold)[0]})
        self.assertEqual((status, replay["funcao"], replay["retorno"]), (200, "ConsultarNumeroSessao", sold))

        key = h.fields(sold)[8]
        cancel = ("<CFeCanc><infCFe chCanc=\"%s\"><ide><CNPJ>%s</CNPJ><signAC>SGR-SAT SISTEMA DE GESTAO E "
                  "RETAGUARDA DO SAT</signAC><numeroCaixa>%03d</numeroCaixa></ide><emit/><dest/><total/><infAdic/>"
                  "</infCFe></CFeCanc>") % (key, SOFTWARE_CNPJ, till)
        cancelled = call("cancelarultimavenda", "CancelarUltimaVenda", "07", chave_cfe=key, dados_cancelamento=cancel)
        self.assertEqual(h.fields(cancelled)[1], "07000", cancelled[:200])
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(till)})
        self.assertEqual(last["retorno"], cancelled)

        call("extrairlogs", "ExtrairLogs", "15")
        call("associarassinatura", "AssociarAssinatura", "13", sequencia_cnpj=SOFTWARE_CNPJ + SHOP_CNPJ,
             assinatura_ac="U0dSLVNBVCBTSVNURU1BIERFIEdFU1RBTw==")
        call("bloquearsat", "BloquearSAT", "16")
        call("desbloquearsat", "DesbloquearSAT", "17")
        call("atualizarsoftwaresat", "AtualizarSoftwareSAT", "14")
        # Both spellings of the new code; option 2 with the emergency code.
        changed = call("trocarcodigodeativacao", "TrocarCodigoDeAtivacao", "18", opcao="1",
                       novo_codigo_ativacao=new_code)
        self.assertEqual(h.fields(changed)[1], "18000", changed)
        self.assertEqual(open(self.hub.code_file).read().strip(), new_code)
        self.assertEqual(stat.S_IMODE(os.stat(self.hub.code_file).st_mode), 0o600)
        status_after = call("consultarstatusoperacional", "ConsultarStatusOperacional", "10")
        self.assertEqual(h.fields(status_after)[1], "10000", "the hub kept using the old code")
        changed = call("trocarcodigodeativacao", "TrocarCodigoDeAtivacao", "18", opcao="2",
                       codigo_emergencia=self.emergency, novo_codigo=third_code, novo_codigo_confirmacao=third_code)
        self.assertEqual(h.fields(changed)[1], "18000", changed)

        self.hub.stop()
        sessions = [int(h.fields(r)[0]) for _, _, r in calls]
        self.assertEqual(len(set(sessions)), len(sessions), "a session number was used twice")
        library = h.library_replies(self.work, self.sim.port, third_code, sessions)
        for (route, _, reply), session in zip(calls, sessions):
            self.assertEqual(reply, library[session], route)

        # One line per call, none with any of the codes.
        log = self.hub.log()
        for secret in (self.code, new_code, third_code, self.emergency):
            self.assertNotIn(secret, log)
        lines = self.hub.call_lines()
        for route, standard, reply in calls:
            self.assertTrue(any(" caixa %03d %s sessao %s codigo %s status 200 " % (till, standard, h.fields(reply)[0],
                                                                                   h.fields(reply)[1]) in line
                                for line in lines), (standard, lines))


if __name__ == "__main__":
    unittest.main()
