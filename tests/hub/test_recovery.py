# SPDX-License-Identifier: LGPL-2.1-or-later
"""No sale reply is lost: a till whose connection dropped learns its sale
from the hub, and a hub killed in the middle of a burst of sales comes back
with a journal that agrees with the unit's documents."""
import re
import socket
import threading
import time
import unittest
import urllib.parse

import harness as h


def sale_lines(logs_reply):
    return [(int(m.group(1)), m.group(2)) for line in h.unit_log(logs_reply)
            for m in [re.search(r"EnviarDadosVenda sessao (\d+): 06000 CF-e (CFe\d{44})", line)] if m]


class Recovery(h.UnitCase):
    def start(self, *sim_args):
        self.start_unit("recovery", *sim_args)
        self.start_hub()

    def test_a_till_whose_connection_dropped_gets_its_own_sale(self):
        # Slow enough that the till is gone long before the unit answers.
        self.start("--fault=delay", "--delay-ms=400")
        body = urllib.parse.urlencode({"numero_caixa": "12", "dados_venda": h.sale_for(12)}).encode()
        s = socket.create_connection(("127.0.0.1", self.hub.port))
        s.sendall(b"POST /hub/v1/enviardadosvenda HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.hub.port +
                  b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        s.close()
        # Another till sells right after: the unit's last sale is then not
        # till 12's, but till 12 must still get its own.
        status, other = self.hub.post("enviardadosvenda", {"numero_caixa": "13", "dados_venda": h.sale_for(13)})
        self.assertEqual(status, 200)
        self.assertEqual(h.fields(other["retorno"])[1], "06000")

        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": "12"})
        self.assertEqual(status, 200, last)
        reply = last["retorno"]
        self.assertEqual(h.fields(reply)[1], "06000", reply[:200])
        self.assertEqual(int(h.fields(reply)[0]) // 1000, 12)
        self.assertEqual(h.till_of_document(h.sale_document(reply)), 12)
        self.assertNotEqual(reply, other["retorno"])
        # What the unit itself keeps for that session, and what the hub's
        # journal look-up gives.
        status, replay = self.hub.post("consultarnumerosessao",
                                       {"numero_caixa": "12", "numero_sessao": h.fields(reply)[0]})
        self.assertEqual(replay["retorno"], reply)
        status, by_session = self.hub.request("GET", "/hub/v1/sessao/%s" % h.fields(reply)[0], admin=True)
        self.assertEqual((status, by_session["retorno"], by_session["numero_caixa"]), (200, reply, 12))

    def test_a_pending_sale_the_unit_never_got_is_not_answered_with_an_older_one(self):
        self.start()
        status, first = self.hub.post("enviardadosvenda", {"numero_caixa": "21", "dados_venda": h.sale_for(21)})
        self.assertEqual(h.fields(first["retorno"])[1], "06000")
        self.hub.stop()
        # A crash right after the pending entry, before the sale left: what
        # the hub writes first, with the till's next number.
        import sqlite3
        db = sqlite3.connect(self.hub.journal)
        (offset,) = db.execute("SELECT next FROM sessions WHERE range = 21").fetchone()
        session = 21000 + offset
        with db:
            db.execute("UPDATE sessions SET next = ? WHERE range = 21", ((offset + 1) % 1000,))
            db.execute("INSERT INTO journal (time_ms, till, function, session, state) "
                       "VALUES (strftime('%s','now') * 1000, 21, 'EnviarDadosVenda', ?, 'pendente')", (session,))
        db.close()

        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=self.hub.journal, code_file=self.hub.code_file)
        self.hub.wait_ready()
        asked = [r for r in self.sim.requests() if "|ConsultarNumeroSessao|" in r]
        self.assertTrue(any(r.endswith("|%d" % session) for r in asked), asked)
        row = [r for r in h.journal_rows(self.hub.journal) if r["session"] == session][-1]
        self.assertEqual(row["state"], "nao_recebida")
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": "21"})
        self.assertEqual(status, 404, last)
        self.assertIn("%06d" % session, last["erro"])
        self.assertNotIn("retorno", last)

    def test_kill_during_a_burst_of_sales(self):
        self.start("--fault=delay", "--delay-ms=150")
        told = {}  # session -> reply, for every answer a till received
        lock = threading.Lock()
        stop = threading.Event()

        def till(n):
            while not stop.is_set():
                try:
                    status, body = self.hub.post("enviardadosvenda", {"numero_caixa": str(n),
                                                                      "dados_venda": h.sale_for(n)})
                except OSError:
                    return  # the hub is gone
                if status == 200:
                    with lock:
                        told[int(h.fields(body["retorno"])[0])] = body["retorno"]

        threads = [threading.Thread(target=till, args=(n,)) for n in (1, 2, 3)]
        for t in threads:
            t.start()
        deadline = time.time() + 30
        while len(told) < 6 and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.07)  # into the middle of a sale
        self.hub.kill9()
        stop.set()
        for t in threads:
            t.join()
        self.assertGreaterEqual(len(told), 6)

        before = h.journal_rows(self.hub.journal)
        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=self.hub.journal, code_file=self.hub.code_file)
        self.hub.wait_ready()
        rows = [r for r in h.journal_rows(self.hub.journal) if r["function"] == "EnviarDadosVenda"]

        # Nothing committed before the kill was lost, and nothing is left open.
        self.assertTrue({r["id"] for r in before} <= {r["id"] for r in h.journal_rows(self.hub.journal)})
        self.assertEqual([r for r in rows if r["state"] == "pendente"], [])
        by_session = {r["session"]: r for r in rows}
        for session, reply in told.items():
            self.assertEqual(by_session[session]["reply"], reply)
            self.assertEqual(by_session[session]["state"], "respondida")
        # Every sale the unit issued is journalled under its session and key.
        status, logs = self.hub.post("extrairlogs", {"numero_caixa": "9"})
        self.assertEqual(status, 200)
        issued = sale_lines(logs["retorno"])
        journalled = sorted((r["session"], h.fields(r["reply"])[8]) for r in rows if r["code"] == "06000")
        self.assertEqual(sorted(issued), journalled)
        # The premise: the kill caught a sale between the unit and the journal.
        self.assertTrue(any(r["state"] in ("resolvida", "nao_recebida") for r in rows), rows)
        # What the restart learned from the unit, it learned correctly.
        for r in rows:
            if r["state"] == "resolvida":
                self.assertEqual(int(h.fields(r["reply"])[0]), r["session"])
                self.assertEqual(h.till_of_document(h.sale_document(r["reply"])), r["till"])
        print("\n%d sales answered before the kill, %d journalled; after the restart: %s" % (
            len(told), len(rows), {s: sum(1 for r in rows if r["state"] == s) for s in {r["state"] for r in rows}}))


if __name__ == "__main__":
    unittest.main()
