# SPDX-License-Identifier: LGPL-2.1-or-later
"""The central record: the hub ships every journal entry and the unit's
status to a real PostgreSQL (a throw-away cluster), loses and duplicates
nothing while the database is away, and resumes after a hard kill."""
import os
import shutil
import sqlite3
import time
import unittest

import chain_support as cs
import harness as h

SHOP = "loja-0042"
SERIAL = "900004019"  # the simulator's default
# The shipper retries at most every 10 s; a backlog ships well within this.
SHIP_DEADLINE = 90


def journal_entries(path):
    rows = h.journal_rows(path)
    return {r["id"]: r for r in rows}


def shipped_position(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        row = db.execute("SELECT value FROM central_state WHERE key = 'last'").fetchone()
        return int(row[0]) if row else 0
    finally:
        db.close()


def metric(hub, name):
    status, text = hub.request("GET", "/metrics", admin=True)
    assert status == 200, text
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def wait_metric(hub, name, ok, timeout=SHIP_DEADLINE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = metric(hub, name)
        if v is not None and ok(v):
            return v
        time.sleep(0.2)
    raise AssertionError("%s never as expected (last %r):\n%s" % (name, v, hub.log()[-2000:]))


class Central(h.UnitCase):
    @classmethod
    def setUpClass(cls):
        cls.pg_work = h.workdir("central-pg")
        try:
            if not cs.central_built(h.HUB, cls.pg_work):
                raise cs.unittest_skip("this satlink-hub was built without libpq (no central record)")
            cls.pg = cs.Postgres(cls.pg_work)
        except unittest.SkipTest:
            shutil.rmtree(cls.pg_work, True)
            raise
        except Exception as e:  # noqa: BLE001 - any failure to start is a skip, with its reason
            shutil.rmtree(cls.pg_work, True)
            raise cs.unittest_skip("PostgreSQL could not be started: %s" % e)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop("immediate")
        shutil.rmtree(cls.pg_work, True)

    def setUp(self):
        self.start_unit("central")
        self.pg.sql("DROP TABLE IF EXISTS entries, unit_status, schema_version CASCADE")
        self.password = self.pg.password_file(self.work)

    def start_central_hub(self, journal=None):
        self.hub = h.Hub(self.work, self.sim.port, self.code, "--central", self.pg.url(), "--central-senha-arquivo",
                         self.password, "--loja", SHOP, journal=journal)
        hub = self.hub
        self.addCleanup(lambda: hub.proc.poll() is None and hub.stop())
        hub.wait_ready()
        return hub

    def sell(self, hub, n, till=3):
        for _ in range(n):
            status, body = hub.post("enviardadosvenda", {"numero_caixa": str(till), "dados_venda": h.sale_for(till)})
            self.assertEqual(status, 200, body)
            self.assertEqual(h.fields(body["retorno"])[1], "06000")

    def central_rows(self):
        rows = self.pg.sql("SELECT entry_id, shop, unit_serial, till, function, coalesce(session::text, ''), state, "
                           "code, reply FROM entries ORDER BY entry_id")
        return {int(r[0]): r[1:] for r in rows}

    def wait_shipped(self, hub, journal_path):
        """Waits until the central table holds exactly the journal."""
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline:
            local = journal_entries(journal_path)
            central = self.central_rows() if self.pg.sql("SELECT to_regclass('entries') IS NOT NULL")[0][0] == "t" \
                else {}
            if set(central) == set(local) and all(central[i][5] == local[i]["state"] for i in local):
                return local, central
            time.sleep(0.3)
        self.fail("the central record never matched the journal:\njournal %s\ncentral %s\n%s" %
                  (sorted(local), sorted(central), hub.log()[-2000:]))

    def assert_same(self, local, central):
        for i, e in local.items():
            shop, serial, till, function, session, state, code, reply = central[i]
            self.assertEqual((shop, serial, int(till), function, session, state, code, reply),
                             (SHOP, SERIAL, e["till"], e["function"],
                              "" if e["session"] is None else str(e["session"]), e["state"], e["code"], e["reply"]))

    def test_entries_and_status_arrive_with_the_schema_and_views(self):
        hub = self.start_central_hub()
        self.sell(hub, 3)
        status, _ = hub.post("consultarsat", {"numero_caixa": "7"})
        self.assertEqual(status, 200)
        local, central = self.wait_shipped(hub, hub.journal)
        self.assert_same(local, central)
        self.assertEqual(sum(1 for e in local.values() if e["function"] == "EnviarDadosVenda"), 3)
        self.assertEqual(self.pg.sql("SELECT max(version) FROM schema_version"), [["1"]])

        # The views a chain's staff query.
        self.assertEqual(self.pg.sql("SELECT shop, sales, cancellations FROM documents_per_day"),
                         [[SHOP, "3", "0"]])
        self.assertEqual(self.pg.sql("SELECT count(*) FROM pending_entries"), [["0"]])
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline and not self.pg.sql("SELECT 1 FROM unit_last_status"):
            time.sleep(0.3)
        last = self.pg.sql("SELECT shop, unit_serial, operation_state, certificate_expiry > now() + interval '4 years',"
                           " software_version, memory_total_bytes FROM unit_last_status")
        self.assertEqual(last, [[SHOP, SERIAL, "0", "t", "01.00.00", str(4 * 1024 ** 3)]])
        self.assertNotIn(cs.Postgres.PASSWORD, hub.log())

        # An old pending entry shows in the view; the shipper never touches a
        # settled row again.
        self.pg.sql("UPDATE entries SET state = 'pendente', time = now() - interval '2 hours' "
                    "WHERE entry_id = (SELECT min(entry_id) FROM entries WHERE function = 'EnviarDadosVenda')")
        self.assertEqual(self.pg.sql("SELECT count(*) FROM pending_entries"), [["1"]])

    def test_database_away_loses_and_duplicates_nothing(self):
        hub = self.start_central_hub()
        self.sell(hub, 2)
        self.wait_shipped(hub, hub.journal)

        self.pg.stop()
        try:
            # The shop goes on selling while the central database is away.
            self.sell(hub, 5, till=4)
            wait_metric(hub, "satlink_central_up", lambda v: v == 0)
            self.assertGreaterEqual(metric(hub, "satlink_central_backlog_entries"), 5)
        finally:
            self.pg.start()
        self.sell(hub, 1, till=5)
        local, central = self.wait_shipped(hub, hub.journal)
        self.assert_same(local, central)
        self.assertEqual(int(self.pg.sql("SELECT count(*) FROM entries")[0][0]), len(local))
        self.assertIn("central: conectado de novo", hub.log())
        wait_metric(hub, "satlink_central_up", lambda v: v == 1)

    def test_hub_killed_mid_backlog_resumes(self):
        hub = self.start_central_hub()
        self.sell(hub, 8)
        self.wait_shipped(hub, hub.journal)
        self.pg.stop()
        try:
            self.sell(hub, 6, till=8)
            position = shipped_position(hub.journal)
            hub.kill9()
        finally:
            self.pg.start()
        self.assertLess(position, max(journal_entries(hub.journal)), "nothing was left to ship")

        again = self.start_central_hub(journal=hub.journal)
        self.sell(again, 1, till=9)
        local, central = self.wait_shipped(again, again.journal)
        self.assert_same(local, central)
        self.assertEqual(int(self.pg.sql("SELECT count(*) FROM entries")[0][0]), len(local))
        # It went on from its position instead of shipping the journal again:
        # what it shipped is what came after, plus the updates of entries
        # shipped while still on the unit (a few at most: the calls after
        # its start).
        after = len([i for i in local if i > position])
        shipped = metric(again, "satlink_central_shipped_entries_total")
        self.assertGreaterEqual(position, 9)
        self.assertGreaterEqual(shipped, after)
        self.assertLessEqual(shipped, after + 5, "the restarted hub shipped the shipped entries again")


class CentralSettings(h.UnitCase):
    def test_refusals(self):
        self.start_unit("central-settings")
        if not cs.central_built(h.HUB, self.work):
            self.skipTest(cs.unittest_skip("this satlink-hub was built without libpq (no central record)").args[0])
        good = os.path.join(self.work, "senha")
        with open(good, "w") as f:
            f.write("segredo-123\n")
        os.chmod(good, 0o600)
        loose = os.path.join(self.work, "senha-aberta")
        with open(loose, "w") as f:
            f.write("segredo-123\n")
        os.chmod(loose, 0o644)
        url = "host=127.0.0.1 port=1 dbname=chain user=hub"
        cases = [
            (["--central", url, "--central-senha-arquivo", loose, "--loja", "a"], "legível apenas pelo dono"),
            (["--central", url + " password=segredo-123", "--loja", "a"], "não deve conter a senha"),
            (["--central", "postgresql://hub:segredo-123@127.0.0.1/chain", "--loja", "a"], "não deve conter a senha"),
            (["--central", url], "exige --loja"),
            (["--central-senha-arquivo", good], "sem --central"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                hub = h.Hub(self.work, self.sim.port, self.code, *args, expect_start=False)
                hub.proc.wait(20)
                self.assertNotEqual(hub.proc.returncode, 0)
                self.assertIn(why, hub.log())
                self.assertNotIn("segredo-123", hub.log())


if __name__ == "__main__":
    unittest.main()
