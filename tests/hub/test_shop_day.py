# SPDX-License-Identifier: LGPL-2.1-or-later
"""A shop's day from three tills at once through the hub, by the example
client (standard library only): every reply belongs to its till and
session, and the journal and the unit's own log agree with what the tills
were told."""
import json
import os
import re
import subprocess
import sys
import unittest

import harness as h

TILLS = (4, 17, 250)
SALES = 6


class ShopDay(h.UnitCase):
    def setUp(self):
        self.start_unit("shopday")
        self.start_hub()

    def test_three_tills_at_once(self):
        run = subprocess.run([sys.executable, os.environ["HUB_CLIENT"], "--hub", self.hub.url(""), "--caixas",
                              ",".join(map(str, TILLS)), "--vendas", str(SALES), "--json", h.SALE],
                             capture_output=True, text=True, timeout=180)
        report = json.loads(run.stdout)
        self.assertEqual(run.returncode, 0, report["falhas"])
        self.assertEqual(report["falhas"], [])

        sales = [c for c in report["chamadas"] if c["funcao"] == "EnviarDadosVenda"]
        self.assertEqual(len(sales), len(TILLS) * SALES + 1)  # and the one cancelled
        told = {}  # session -> (till, key, reply)
        for c in sales:
            reply = c["retorno"]
            session, key = int(h.fields(reply)[0]), h.fields(reply)[8]
            self.assertEqual(session // 1000, c["caixa"], "session outside the till's range")
            self.assertEqual(h.till_of_document(h.sale_document(reply)), c["caixa"])
            self.assertNotIn(session, told)
            told[session] = (c["caixa"], key, reply)
        self.assertEqual(len({k for _, k, _ in told.values()}), len(told), "two sales got one key")

        # The journal holds exactly what each till was told.
        rows = [r for r in h.journal_rows(self.hub.journal) if r["function"] == "EnviarDadosVenda"]
        self.assertEqual({r["session"]: (r["till"], r["reply"], r["state"]) for r in rows},
                         {s: (t, reply, "respondida") for s, (t, _, reply) in told.items()})

        # The unit's log lists the same sales under the same sessions.
        status, logs = self.hub.post("extrairlogs", {"numero_caixa": "9"})
        self.assertEqual(status, 200)
        issued = [(int(m.group(1)), m.group(2)) for line in h.unit_log(logs["retorno"])
                  for m in [re.search(r"EnviarDadosVenda sessao (\d+): 06000 CF-e (CFe\d{44})", line)] if m]
        self.assertEqual(sorted(issued), sorted((s, k) for s, (_, k, _) in told.items()))
        # The premise: the tills' sales really did reach the unit interleaved.
        order = [s // 1000 for s, _ in issued]
        switches = sum(1 for a, b in zip(order, order[1:]) if a != b)
        self.assertGreater(switches, len(TILLS) - 1, order)

        cancel = [c for c in report["chamadas"] if c["funcao"] == "CancelarUltimaVenda"]
        self.assertEqual(len(cancel), 1)
        self.assertEqual(h.fields(cancel[0]["retorno"])[1], "07000")


if __name__ == "__main__":
    unittest.main()
