# SPDX-License-Identifier: LGPL-2.1-or-later
"""A till touches only its own sales: with identities (tokens or
addresses) a request for till N comes only from N; the CF-e of
consultarultimasessaofiscal goes only to its till; the open status page
names no sale; without identities the hub warns."""
import os
import unittest

import harness as h

TILL1, TILL2, STRANGER = "127.0.0.21", "127.0.0.22", "127.0.0.23"


def sale(till):
    return {"numero_caixa": str(till), "dados_venda": h.sale_for(till)}


class ByAddress(h.UnitCase):
    def setUp(self):
        self.start_unit("tills")
        self.start_hub("--caixa", "1=" + TILL1, "--caixa", "2=" + TILL2)

    def test_a_till_known_by_its_address_is_the_only_one_that_acts_as_it(self):
        status, one = self.hub.post("enviardadosvenda", sale(1), source=TILL1)
        self.assertEqual((status, h.fields(one["retorno"])[1]), (200, "06000"), one)
        cases = [
            # (source, till, admin, expected)
            (TILL2, 1, False, 401),     # another till's address
            (STRANGER, 1, False, 401),  # an unknown host
            (STRANGER, 3, False, 401),  # a till with no identity
            (TILL1, 2, False, 401),
            (STRANGER, 1, True, 200),   # the administrator
            (TILL1, 1, False, 200),
        ]
        for source, till, admin, expected in cases:
            with self.subTest(source=source, till=till, admin=admin):
                status, body = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(till)},
                                             source=source, admin=admin)
                self.assertEqual(status, expected, body)
                if expected == 200:
                    self.assertEqual(body["retorno"], one["retorno"])
                else:
                    self.assertNotIn("retorno", body)
        status, body = self.hub.post("enviardadosvenda", sale(2), source=TILL1)
        self.assertEqual(status, 401, body)
        self.assertIn("--caixa", body["erro"])
        # Known identities: no warning, on the page or in the log.
        status, state = self.hub.request("GET", "/hub/v1/estado")
        self.assertEqual([a for a in state["avisos"] if a["motivo"] == "sem_identidades"], [])
        self.assertNotIn("AVISO: nenhum caixa tem identidade", self.hub.log())


class ByToken(h.UnitCase):
    def test_with_per_till_tokens_one_till_cannot_cancel_anothers_sale(self):
        self.start_unit("tokens")
        tokens = os.path.join(self.work, "tokens")
        with open(tokens, "w") as f:
            f.write("1 caixa-um-0123456789\n2 caixa-dois-0123456789\n")
        os.chmod(tokens, 0o600)
        self.start_hub("--tokens-caixas", tokens)
        bearer = lambda t: {"Authorization": "Bearer " + t}
        status, two = self.hub.post("enviardadosvenda", sale(2), headers=bearer("caixa-dois-0123456789"))
        self.assertEqual(status, 200, two)
        key = h.fields(two["retorno"])[8]
        cancel = {"numero_caixa": "1", "chave_cfe": key, "dados_cancelamento": "<CFeCanc/>"}
        status, body = self.hub.post("cancelarultimavenda", cancel, headers=bearer("caixa-um-0123456789"))
        self.assertEqual(status, 403, body)
        status, body = self.hub.post("cancelarultimavenda", dict(cancel, numero_caixa="2"),
                                     headers=bearer("caixa-um-0123456789"))
        self.assertEqual(status, 401, body)
        self.assertFalse([r for r in self.sim.requests() if "|CancelarUltimaVenda|" in r])


class OpenPage(h.UnitCase):
    def test_the_open_page_names_no_sale_and_warns_without_identities(self):
        self.start_unit("page")
        self.start_hub()
        status, one = self.hub.post("enviardadosvenda", sale(1))
        key = h.fields(one["retorno"])[8]
        # The unit's state after the sale names it.
        status, _ = self.hub.post("consultarstatusoperacional", {"numero_caixa": "1"})
        self.assertEqual(status, 200)
        status, state = self.hub.request("GET", "/hub/v1/estado")
        self.assertEqual(status, 200)
        names = [c["nome"] for c in state["unidade"]["campos"]]
        self.assertIn("NSERIE", names)
        for hidden in ("ULTIMO_CF_E_SAT", "LISTA_INICIAL", "LISTA_FINAL"):
            self.assertNotIn(hidden, names)
        digits = key[3:] if key.startswith("CFe") else key
        self.assertNotIn(digits, str(state))
        status, mine = self.hub.request("GET", "/hub/v1/estado", admin=True)
        self.assertIn(digits, str(mine["unidade"]))
        self.assertIn("ULTIMO_CF_E_SAT", [c["nome"] for c in mine["unidade"]["campos"]])
        warn = [a for a in state["avisos"] if a["motivo"] == "sem_identidades"]
        self.assertEqual(len(warn), 1, state["avisos"])
        self.assertIn("qualquer máquina", warn[0]["texto"])
        self.assertIn("AVISO: nenhum caixa tem identidade", self.hub.log())


if __name__ == "__main__":
    unittest.main()
