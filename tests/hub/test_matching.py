# SPDX-License-Identifier: LGPL-2.1-or-later
"""A reply the hub learns from the unit afterwards is taken for a sale only
when it is that sale's: a till is never told "issued" for a sale that was
not, even when its session number was used before."""
import sqlite3
import threading
import time
import unittest

import harness as h

TILL = 31
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def fill_range(journal, till, keep):
    """Journals an issued sale under every number of the till's range but
    `keep`, each newer than the entry of `keep`: the range has wrapped, and
    `keep` is the number used longest ago."""
    db = sqlite3.connect(journal)
    with db:
        for n in range(till * 1000, till * 1000 + 1000):
            if n == keep:
                continue
            db.execute("INSERT INTO journal (time_ms, till, function, session, state, code, reply, chave) "
                       "VALUES (strftime('%s','now') * 1000, ?, 'EnviarDadosVenda', ?, 'respondida', '06000', "
                       "'', 'CFe-antiga-' || ?)", (till, n, n))
    db.close()


class Matching(h.UnitCase):
    def setUp(self):
        self.start_unit("matching", "--control", "127.0.0.1:0")
        self.start_hub()

    def sell(self):
        status, answer = self.hub.post("enviardadosvenda", {"numero_caixa": str(TILL), "dados_venda": h.sale_for(TILL)})
        self.assertEqual(status, 200, answer)
        return answer["retorno"]

    def restart(self):
        self.hub.stop()
        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=self.hub.journal, code_file=self.hub.code_file)
        self.hub.wait_ready()

    def test_wrapped_number_the_unit_never_got_is_not_received(self):
        old = self.sell()
        old_session, old_key = int(h.fields(old)[0]), h.fields(old)[8]
        self.hub.stop()
        fill_range(self.hub.journal, TILL, old_session)
        # The hub dies right after journalling a new sale under the wrapped
        # number, before the request leaves: the unit keeps the old sale's
        # reply for that number.
        db = sqlite3.connect(self.hub.journal)
        with db:
            db.execute("INSERT INTO journal (time_ms, till, function, session, state) "
                       "VALUES (strftime('%s','now') * 1000, ?, 'EnviarDadosVenda', ?, 'pendente')",
                       (TILL, old_session))
        db.close()
        self.restart()
        asked = [r for r in self.sim.requests() if "|ConsultarNumeroSessao|" in r]
        self.assertTrue(any(r.endswith("|%d" % old_session) for r in asked), asked)
        rows = [r for r in h.journal_rows(self.hub.journal) if r["session"] == old_session]
        self.assertEqual([r["state"] for r in rows], ["respondida", "nao_recebida"])
        self.assertEqual(rows[1]["reply"], "")
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual(status, 404, last)
        self.assertIn("%06d" % old_session, last["erro"])
        self.assertNotIn(old_key, str(last))

    def test_wrapped_number_the_unit_did_issue_gives_the_new_sale(self):
        old = self.sell()
        old_session, old_key = int(h.fields(old)[0]), h.fields(old)[8]
        self.hub.stop()
        fill_range(self.hub.journal, TILL, old_session)
        self.restart()
        # The unit issues the next sale but its reply never comes back.
        self.sim.control("/api/fault", {"fault": "silence", "next": 1, "command": "EnviarDadosVenda"})
        lost = self.sell()
        self.assertIsNone(h.reply_code(lost), lost)
        rows = [r for r in h.journal_rows(self.hub.journal) if r["session"] == old_session]
        self.assertEqual(rows[-1]["state"], "pendente", "the wrapped number should be the one reused")
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual(status, 200, last)
        reply = last["retorno"]
        self.assertEqual((int(h.fields(reply)[0]), h.fields(reply)[1]), (old_session, "06000"))
        self.assertNotEqual(h.fields(reply)[8], old_key, "the old sale's reply was taken for the new one")
        rows = [r for r in h.journal_rows(self.hub.journal) if r["session"] == old_session]
        self.assertEqual((rows[-1]["state"], rows[-1]["reply"]), ("resolvida", reply))

    def test_a_reply_dated_before_the_entry_is_left_for_a_person(self):
        old = self.sell()
        session = int(h.fields(old)[0])
        self.hub.stop()
        # The old sale's entry is gone (a replaced journal), and a new one
        # under its number was made an hour after the unit's document.
        db = sqlite3.connect(self.hub.journal)
        with db:
            db.execute("DELETE FROM journal WHERE session = ?", (session,))
            db.execute("INSERT INTO journal (time_ms, till, function, session, state) "
                       "VALUES ((strftime('%s','now') + 3600) * 1000, ?, 'EnviarDadosVenda', ?, 'pendente')",
                       (TILL, session))
        db.close()
        self.restart()
        row = [r for r in h.journal_rows(self.hub.journal) if r["session"] == session][-1]
        self.assertEqual((row["state"], row["chave"]), ("a_conferir", ""))
        self.assertEqual(row["reply"], old, "the unit's reply is kept for the person who settles it")
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual(status, 409, last)
        self.assertNotIn("retorno", last)
        # The administrator settles it, having asked the unit.
        path = "/hub/v1/conferir/%d" % session
        self.assertEqual(self.hub.request("POST", path, b"estado=emitida", FORM)[0], 401)
        self.assertEqual(self.hub.request("POST", path, b"estado=talvez", FORM, admin=True)[0], 400)
        status, settled = self.hub.request("POST", path, b"estado=emitida", FORM, admin=True)
        self.assertEqual((status, settled.get("estado")), (200, "resolvida"), settled)
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual((status, last.get("retorno")), (200, old))
        self.assertEqual(self.hub.request("POST", path, b"estado=emitida", FORM, admin=True)[0], 404)

    def test_a_sale_never_sent_is_not_received_at_once(self):
        self.sim.control("/api/unplug")
        # The first call after the unplug finds the line gone; the sale then
        # finds no port to open.
        self.hub.post("consultarsat", {"numero_caixa": str(TILL)})
        status, answer = self.hub.post("enviardadosvenda", {"numero_caixa": str(TILL), "dados_venda": h.sale_for(TILL)})
        self.assertEqual(status, 200, answer)
        self.assertIsNone(h.reply_code(answer["retorno"]), answer)
        row = h.journal_rows(self.hub.journal)[-1]
        self.assertEqual((row["function"], row["state"]), ("EnviarDadosVenda", "nao_recebida"))
        self.assertIn(answer["retorno"] + " (", row["error"])
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual(status, 404, last)
        self.assertIn("não chegou à unidade", last["erro"])

    def test_a_reply_the_journal_cannot_take_is_kept_and_written_later(self):
        self.sim.control("/api/fault", {"fault": "delay", "delay_ms": 1500, "next": 1})
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("sale", self.hub.post(
            "enviardadosvenda", {"numero_caixa": str(TILL), "dados_venda": h.sale_for(TILL)})))
        t.start()
        # While the unit works on the sale, another writer takes the journal
        # and holds it past the hub's wait for it: the reply cannot be written.
        deadline = time.time() + 10
        while time.time() < deadline and not any(r["state"] == "pendente" and r["function"] == "EnviarDadosVenda"
                                                 for r in h.journal_rows(self.hub.journal)):
            time.sleep(0.05)
        locker = sqlite3.connect(self.hub.journal, isolation_level=None, timeout=30)
        locker.execute("BEGIN IMMEDIATE")
        t.join()
        status, sale = result["sale"]
        self.assertEqual(status, 200)
        reply = sale["retorno"]
        self.assertEqual(h.fields(reply)[1], "06000")
        session = h.fields(reply)[0]
        self.assertIn("não registrou a resposta da sessão %s" % session, self.hub.log())
        # Meanwhile the hub answers from what it kept.
        status, last = self.hub.post("consultarultimasessaofiscal", {"numero_caixa": str(TILL)})
        self.assertEqual((status, last.get("retorno")), (200, reply))
        status, by_session = self.hub.request("GET", "/hub/v1/sessao/" + session, admin=True)
        self.assertEqual((status, by_session.get("retorno")), (200, reply))
        locker.execute("ROLLBACK")
        locker.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            row = [r for r in h.journal_rows(self.hub.journal) if r["session"] == int(session)][-1]
            if row["state"] == "respondida":
                break
            time.sleep(0.2)
        self.assertEqual((row["state"], row["reply"]), ("respondida", reply))


if __name__ == "__main__":
    unittest.main()
