# SPDX-License-Identifier: LGPL-2.1-or-later
"""The journal cannot disappear unseen: deleted, replaced or truncated under
a running hub, sales and cancellations are refused with the cause, the page
and the metrics say so and the log has an error; at the next start a journal
missing where its identity file says one existed is refused unless
--journal-novo."""
import os
import sqlite3
import threading
import time
import unittest

import harness as h


def sale(till):
    return {"numero_caixa": str(till), "dados_venda": h.sale_for(till)}


def delete(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)


def replace(path):
    other = path + ".outro"
    db = sqlite3.connect(other)
    with db:
        db.execute("CREATE TABLE outra (id INTEGER PRIMARY KEY)")
    db.close()
    os.replace(other, path)


def truncate(path):
    os.truncate(path, 0)


def truncate_wal(path):
    os.truncate(path + "-wal", 0)


class JournalIdentity(h.UnitCase):
    def setUp(self):
        self.start_unit("jid")

    def test_a_journal_changed_under_the_hub_stops_sales_until_restored(self):
        cases = [("apagado", delete, "não existe ou está vazio"),
                 ("substituído", replace, "não é o que"),
                 ("truncado", truncate, "não existe ou está vazio"),
                 ("truncado", truncate_wal, None)]
        for n, (word, change, at_start) in enumerate(cases):
            with self.subTest(change=change.__name__):
                journal = os.path.join(self.work, "j%d.db" % n)
                hub = h.Hub(self.work, self.sim.port, self.code, journal=journal)
                try:
                    hub.wait_ready()
                    status, answer = hub.post("enviardadosvenda", sale(3))
                    self.assertEqual((status, h.fields(answer["retorno"])[1]), (200, "06000"))
                    with open(journal + ".id") as f:
                        identity = f.read().split()
                    self.assertEqual(len(identity[0]), 32)
                    change(journal)
                    before = len(self.sim.requests())
                    status, body = hub.post("enviardadosvenda", sale(3))
                    self.assertEqual(status, 503, body)
                    self.assertIn(word, body["erro"])
                    self.assertIn("nada foi enviado", body["erro"])
                    self.assertEqual(len(self.sim.requests()), before, "a sale reached the unit")
                    self.assertRegex(hub.log(), r"ERRO: o (arquivo|journal).*%s" % word)
                    status, state = hub.request("GET", "/hub/v1/estado")
                    banners = [a for a in state["avisos"] if a["motivo"] == "journal_perdido"]
                    self.assertEqual(len(banners), 1, state["avisos"])
                    self.assertTrue(banners[0]["grave"])
                    self.assertGreater(banners[0]["desde_ms"], 0)
                    status, metrics = hub.request("GET", "/metrics", admin=True)
                    self.assertIn("satlink_hub_journal_lost 1", metrics)
                    self.assertIn('satlink_hub_refusing_sales{reason="journal"} 1', metrics)
                finally:
                    hub.stop()
                if at_start is None:
                    continue
                refused = h.Hub(self.work, self.sim.port, self.code, journal=journal, expect_start=False)
                refused.proc.wait(30)
                self.assertNotEqual(refused.proc.returncode, 0)
                self.assertIn(at_start, refused.log())
                self.assertIn("--journal-novo", refused.log())
                fresh = h.Hub(self.work, self.sim.port, self.code, "--journal-novo", journal=journal)
                try:
                    fresh.wait_ready()
                    status, answer = fresh.post("enviardadosvenda", sale(3))
                    self.assertEqual(status, 200, answer)
                finally:
                    fresh.stop()
                # The new identity is the one kept from now on.
                again = h.Hub(self.work, self.sim.port, self.code, journal=journal)
                again.wait_ready()
                again.stop()

    def test_a_journal_that_never_existed_starts_and_an_old_one_gets_an_identity(self):
        journal = os.path.join(self.work, "velho.db")
        db = sqlite3.connect(journal)
        with db:
            db.execute("CREATE TABLE journal (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, till INTEGER NOT NULL,"
                       " function TEXT NOT NULL, session INTEGER, state TEXT NOT NULL, code TEXT NOT NULL DEFAULT '',"
                       " reply TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',"
                       " duration_ms INTEGER NOT NULL DEFAULT 0)")
        db.close()
        hub = h.Hub(self.work, self.sim.port, self.code, journal=journal)
        hub.wait_ready()
        hub.stop()
        db = sqlite3.connect(journal)
        (ident, created) = db.execute("SELECT id, criado_ms FROM identidade").fetchone()
        db.close()
        with open(journal + ".id") as f:
            self.assertEqual(f.read().split(), [ident, str(created)])


if __name__ == "__main__":
    unittest.main()
