# SPDX-License-Identifier: LGPL-2.1-or-later
"""The central record: the hub ships every journal entry and the unit's
status to a real PostgreSQL (a throw-away cluster), loses and duplicates
nothing while the database is away, and resumes after a hard kill; a
shop's role can touch nothing but its own rows; a refused row, a frozen
database or a bad password file never holds the shop up."""
import os
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest

import chain_support as cs
import harness as h

SHOP = "loja-0042"
SOFTWARE_CNPJ = "16716114000172"  # the sample sale's software house, as the unit checks it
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
        self.pg.reset()
        self.password = self.pg.password_file(self.work)
        self.migrated = self.pg.migrate(h.HUB, self.work)
        self.pg.add_shop(SHOP)

    def start_central_hub(self, journal=None, url=None, shop=SHOP, *extra):
        self.hub = h.Hub(self.work, self.sim.port, self.code, "--central", url or self.pg.url(),
                         "--central-senha-arquivo", self.password, "--loja", shop, *extra, journal=journal)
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
        self.assertEqual(self.pg.sql("SELECT max(version) FROM schema_version"), [["2"]])

        # The views a chain's staff query.
        self.assertEqual(self.pg.sql("SELECT shop, sales, cancellations FROM documents_per_day "
                                     "WHERE day = current_date"), [[SHOP, "3", "0"]])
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

    def test_a_shops_role_touches_only_its_own_rows(self):
        hub = self.start_central_hub()
        self.sell(hub, 2)
        self.wait_shipped(hub, hub.journal)
        # Another shop of the chain, with rows of its own.
        self.pg.add_shop("loja-0099", "loja_0099", create=True)
        self.pg.sql("INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, state) "
                    "VALUES ('loja-0099', '1', 'j', 1, now(), current_date, 1, 'EnviarDadosVenda', 'respondida')")
        other = "shop = 'loja-0099'"
        mine = "shop = '%s'" % SHOP
        cases = [
            # (what the shop's role tries, whether it may, rows it then sees or changes)
            ("SELECT count(*) FROM entries WHERE " + other, True, [["0"]]),
            ("SELECT count(DISTINCT shop) FROM entries", True, [["1"]]),
            ("UPDATE entries SET state = 'pendente' WHERE " + other + " RETURNING 1", True, [["UPDATE 0"]]),
            ("DELETE FROM entries WHERE " + other, False, None),
            ("DELETE FROM entries WHERE " + mine, False, None),
            ("TRUNCATE entries", False, None),
            ("INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, state) VALUES "
             "('loja-0099', '1', 'j', 2, now(), current_date, 1, 'EnviarDadosVenda', 'respondida')", False, None),
            # A settled CF-e stays as shipped, even for its own shop.
            ("UPDATE entries SET reply = 'x' WHERE " + mine + " RETURNING 1", True, [["UPDATE 0"]]),
            ("SELECT count(*) FROM entries_%s" % time.strftime("%Y%m", time.gmtime()), False, None),
            ("SELECT count(*) FROM documents_per_day", False, None),
            ("SELECT count(*) FROM quarantine", False, None),
            ("SELECT count(*) FROM unit_status WHERE " + other, True, [["0"]]),
            ("DELETE FROM unit_status", False, None),
            ("CREATE TABLE x (a int)", False, None),
            ("ALTER TABLE entries DISABLE ROW LEVEL SECURITY", False, None),
            ("SELECT satlink_apply_retention(interval '1 month')", False, None),
            ("SELECT satlink_add_shop('loja-0099', 'hub')", False, None),
        ]
        for query, allowed, rows in cases:
            with self.subTest(query=query):
                ok, got, err = self.pg.sql_as("hub", query)
                self.assertEqual(ok, allowed, err)
                if allowed:
                    self.assertEqual(got, rows)
        self.assertEqual(self.pg.sql("SELECT shop, count(*) FROM entries WHERE reply = 'x' OR state = 'pendente' "
                                     "GROUP BY shop"), [])
        self.assertEqual(self.pg.sql("SELECT count(*) FROM entries WHERE " + other), [["1"]])
        # The read-only role reads every shop and writes nothing.
        self.pg.sql("CREATE ROLE leitor LOGIN PASSWORD '%s' IN ROLE satlink_leitura" % cs.Postgres.PASSWORD,
                    db="postgres")
        ok, got, err = self.pg.sql_as("leitor", "SELECT count(DISTINCT shop) FROM documents_per_day")
        self.assertEqual((ok, got), (True, [["2"]]), err)
        self.assertFalse(self.pg.sql_as("leitor", "DELETE FROM entries")[0])

        # A hub whose role belongs to another shop ships nothing, and says why.
        hub.stop()
        wrong = self.start_central_hub(journal=hub.journal, shop="loja-0099")
        self.sell(wrong, 1)
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline and "é da loja %s, não de loja-0099" % SHOP not in wrong.log():
            time.sleep(0.2)
        self.assertIn("o papel hub é da loja %s, não de loja-0099" % SHOP, wrong.log())
        self.assertEqual(metric(wrong, "satlink_central_up"), 0)

    def test_the_schema_is_the_owners(self):
        # An everyday hub on a database without the schema creates nothing.
        self.pg.reset()
        hub = self.start_central_hub()
        self.sell(hub, 1)
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline and "central migrar" not in hub.log():
            time.sleep(0.2)
        self.assertIn("o banco não tem o esquema do registro central: rode satlink-hub central migrar", hub.log())
        self.assertEqual(self.pg.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), [["0"]])
        hub.stop()

        # The owner migrates, once; a second run changes nothing.
        self.assertIn("esquema na versão 2", self.pg.migrate(h.HUB, self.work))
        again = self.pg.migrate(h.HUB, self.work)
        self.assertIn("esquema na versão 2", again)
        self.assertNotIn("NOTICE", again)
        self.assertEqual(self.pg.sql("SELECT count(*) FROM schema_version"), [["2"]])
        self.pg.add_shop(SHOP)
        hub = self.start_central_hub(journal=hub.journal)
        local, central = self.wait_shipped(hub, hub.journal)
        self.assert_same(local, central)

        # A newer schema (a hub not yet upgraded) still ships; the warning
        # comes once however often the hub reconnects, with no notices.
        self.pg.sql("INSERT INTO schema_version (version) VALUES (99)")
        for _ in range(3):
            self.pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'hub'")
            self.sell(hub, 1)
            self.wait_shipped(hub, hub.journal)
        log = hub.log()
        self.assertEqual(log.count("mais novo que o deste hub"), 1, log)
        self.assertNotIn("NOTICE", log)
        self.assertNotIn("ERROR", log)

        # The owner may also let a hub migrate at connect (a one-role set-up).
        hub.stop()
        self.pg.reset()
        owner = self.start_central_hub(os.path.join(self.work, "outro.db"), self.pg.url("dono"), SHOP,
                                       "--central-migrar")
        self.sell(owner, 1)
        self.wait_shipped(owner, owner.journal)
        self.assertNotIn("NOTICE", owner.log())

    def test_an_upgrade_from_version_1_keeps_the_rows(self):
        # A chain's database as hubs of version 1 left it, with its rows.
        self.pg.reset()
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "hub", "sql",
                               "central.sql"), encoding="utf-8") as f:
            v1 = f.read().split("\n-- version: 2")[0] + "\nINSERT INTO schema_version (version) VALUES (1);"
        ok, _, err = self.pg.sql_as("dono", v1)
        self.assertTrue(ok, err)
        ok, _, err = self.pg.sql_as("dono", (
            "INSERT INTO entries (shop, unit_serial, journal, entry_id, time, till, function, state, code, reply) "
            "VALUES ('%s', '1', 'j', 1, now() - interval '40 days', 3, 'EnviarDadosVenda', 'respondida', '06000', "
            "'r1'), ('%s', '1', 'j', 2, now(), 3, 'EnviarDadosVenda', 'pendente', '', '');"
            "INSERT INTO unit_status (shop, unit_serial, time, reply) VALUES ('%s', '1', now() - interval '1 day', "
            "'a'), ('%s', '1', now(), 'b')") % (SHOP, SHOP, SHOP, SHOP))
        self.assertTrue(ok, err)
        self.assertIn("esquema na versão 2", self.pg.migrate(h.HUB, self.work))
        self.assertEqual(self.pg.sql("SELECT entry_id, state, reply, day = (time)::date FROM entries ORDER BY 1"),
                         [["1", "respondida", "r1", "t"], ["2", "pendente", "", "t"]])
        self.assertEqual(self.pg.sql("SELECT reply FROM unit_last_status"), [["b"]])
        self.assertEqual(self.pg.sql("SELECT count(*) FROM unit_status"), [["2"]])
        # The hub then settles the pending one under the shop's role.
        self.pg.add_shop(SHOP)
        ok, _, err = self.pg.sql_as("hub", "UPDATE entries SET state = 'respondida' WHERE entry_id = 2")
        self.assertTrue(ok, err)

    def test_partitions_and_retention(self):
        months = lambda: [r[0] for r in self.pg.sql(
            "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
            "WHERE i.inhparent = 'entries'::regclass ORDER BY 1")]
        now = time.gmtime()
        ahead = [(now.tm_year * 12 + now.tm_mon - 1 + k) for k in range(4)]
        expected = ["entries_%04d%02d" % (m // 12, m % 12 + 1) for m in ahead]
        self.assertEqual(months(), expected)
        self.assertEqual(self.pg.sql("SELECT satlink_create_partitions()"), [["0"]])
        self.assertEqual(self.pg.sql("SELECT satlink_create_partitions(6, now() - interval '7 years')"),
                         [[str(7 * 12 + 3)]])
        self.pg.sql("INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, state) "
                    "VALUES ('%s', '1', 'old', 1, now() - interval '6 years 2 months', current_date, 1, 'x', 'y'), "
                    "('%s', '1', 'old', 2, now() - interval '5 years 10 months', current_date, 1, 'x', 'y')"
                    % (SHOP, SHOP))
        # Whole months older than six years go; the rest stay.
        dropped = int(self.pg.sql("SELECT satlink_apply_retention()")[0][0])
        self.assertGreaterEqual(dropped, 12)
        self.assertEqual(self.pg.sql("SELECT entry_id FROM entries WHERE journal = 'old'"), [["2"]])
        self.assertEqual(len(months()), 7 * 12 + 7 - dropped)
        # Configurable: a chain that must keep less (or more) says so.
        self.pg.sql("SELECT satlink_apply_retention(interval '5 years')")
        self.assertEqual(self.pg.sql("SELECT count(*) FROM entries WHERE journal = 'old'"), [["0"]])
        # The operators' queries use the indexes, not a scan of every month.
        for query, index in (("SELECT * FROM documents_per_day WHERE day = current_date", "entries_"),
                             ("SELECT * FROM certificates_expiring", "unit_last_certificate"),
                             ("SELECT * FROM silent_shops", "entries_")):
            plan = "\n".join(r[0] for r in self.pg.sql("SET enable_seqscan = off; EXPLAIN " + query))
            self.assertNotIn("Seq Scan on entries", plan)
            self.assertIn("Index", plan, plan)

    def test_a_refused_row_goes_to_quarantine_and_shipping_goes_on(self):
        self.pg.sql("ALTER TABLE entries ADD CONSTRAINT caixa_9_fechado CHECK (till <> 9)")
        hub = self.start_central_hub()
        self.sell(hub, 1, till=9)
        self.sell(hub, 2, till=3)
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline and self.pg.sql("SELECT count(*) FROM entries WHERE till = 3") != [["2"]]:
            time.sleep(0.3)
        self.assertEqual(self.pg.sql("SELECT count(*) FROM entries WHERE till = 3"), [["2"]], hub.log()[-2000:])
        # Shipped while still on the unit, an entry is set aside once as
        # pending and again with its outcome: the latest row is the truth.
        latest = "SELECT state FROM quarantine ORDER BY received_at DESC LIMIT 1"
        while time.time() < deadline and self.pg.sql(latest) != [["respondida"]]:
            time.sleep(0.3)
        self.assertEqual(self.pg.sql(latest), [["respondida"]])
        q = self.pg.sql("SELECT DISTINCT shop, entry_id, till, function, refusal LIKE '%caixa_9_fechado%' "
                        "FROM quarantine")
        self.assertEqual([r[:1] + r[2:] for r in q], [[SHOP, "9", "EnviarDadosVenda", "t"]])
        self.assertGreaterEqual(metric(hub, "satlink_central_quarantined_entries_total"), 1)
        self.assertIn("ficou em quarentena", hub.log())

        # Even the quarantine refuses it: skipped, counted, said, and the
        # rest still ships.
        self.pg.sql("ALTER TABLE quarantine ADD CONSTRAINT sem_caixa_9 CHECK (till <> '9') NOT VALID")
        self.sell(hub, 1, till=9)
        self.sell(hub, 1, till=4)
        deadline = time.time() + SHIP_DEADLINE
        while time.time() < deadline and self.pg.sql("SELECT count(*) FROM entries WHERE till = 4") != [["1"]]:
            time.sleep(0.3)
        self.assertEqual(self.pg.sql("SELECT count(*) FROM entries WHERE till = 4"), [["1"]])
        self.assertGreaterEqual(metric(hub, "satlink_central_skipped_entries_total"), 1)
        self.assertIn("ERRO: a entrada", hub.log())
        self.assertEqual(metric(hub, "satlink_central_up"), 1)

    def test_a_frozen_database_shows_as_down(self):
        hub = self.start_central_hub()
        self.sell(hub, 1)
        self.wait_shipped(hub, hub.journal)
        wait_metric(hub, "satlink_central_up", lambda v: v == 1)
        pids = self.pg.pids()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            t0 = time.time()
            # The till is served at once all the same.
            self.sell(hub, 1)
            self.assertLess(time.time() - t0, 10)
            # The idle check (5 s) plus the statement timeout (10 s); then
            # the hub gives the connection up (15 s) and says so.
            wait_metric(hub, "satlink_central_up", lambda v: v == 0, timeout=60)
            deadline = time.time() + 60
            while time.time() < deadline and "o banco não respondeu em 15 s" not in hub.log():
                time.sleep(0.2)
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        local, central = self.wait_shipped(hub, hub.journal)
        self.assert_same(local, central)
        wait_metric(hub, "satlink_central_up", lambda v: v == 1)
        self.assertIn("o banco não respondeu em 15 s", hub.log())

    def test_tls_verify_full_with_the_chains_ca(self):
        ca = cs.ThrowAwayCa(self.work)
        self.pg.enable_tls(ca)
        try:
            base = "host=localhost port=%d dbname=chain user=hub sslmode=verify-full sslrootcert=" % self.pg.port
            hub = self.start_central_hub(url=base + ca.cert)
            self.sell(hub, 1)
            self.wait_shipped(hub, hub.journal)
            self.assertEqual(self.pg.sql("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                                         "WHERE a.usename = 'hub' AND s.ssl"), [["1"]])
            hub.stop()
            # A server whose certificate another CA signed is refused.
            other = cs.ThrowAwayCa(os.path.join(self.work, "outra"))
            stranger = self.start_central_hub(journal=hub.journal, url=base + other.cert)
            self.sell(stranger, 1)
            deadline = time.time() + SHIP_DEADLINE
            while time.time() < deadline and "certificate verify failed" not in stranger.log():
                time.sleep(0.2)
            self.assertIn("certificate verify failed", stranger.log())
            self.assertEqual(metric(stranger, "satlink_central_up"), 0)
        finally:
            self.pg.disable_tls()

    def test_the_archive_reads_with_a_read_only_role(self):
        tool = os.environ.get("SATLINK_TOOL")
        probe = subprocess.run([tool, "exportar", "--central", "x", "--loja", "a", "--mes", "2026-01", self.work],
                               capture_output=True, text=True, timeout=60) if tool else None
        if not probe or "libpq" in probe.stdout + probe.stderr:
            self.skipTest("this satlink was built without libpq (the i386 build)")
        hub = self.start_central_hub()
        replies = []
        for till in (3, 4, 5):
            status, body = hub.post("enviardadosvenda", {"numero_caixa": str(till), "dados_venda": h.sale_for(till)})
            self.assertEqual(h.fields(body["retorno"])[1], "06000")
            replies.append(body["retorno"])
        last_key = h.fields(replies[-1])[8]
        document = ("<CFeCanc><infCFe chCanc=\"%s\"><ide><CNPJ>%s</CNPJ><signAC>SGR-SAT</signAC>"
                    "<numeroCaixa>005</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>"
                    ) % (last_key, SOFTWARE_CNPJ)
        status, body = hub.post("cancelarultimavenda", {"numero_caixa": "5", "chave_cfe": last_key,
                                                        "dados_cancelamento": document})
        cancel = body["retorno"]
        self.assertEqual(h.fields(cancel)[1], "07000", cancel)
        self.wait_shipped(hub, hub.journal)
        self.pg.sql("CREATE ROLE relatorios LOGIN PASSWORD '%s' IN ROLE satlink_leitura" % cs.Postgres.PASSWORD,
                    db="postgres")
        url = self.pg.url("relatorios")

        def satlink(*args):
            return subprocess.run([tool, *args], capture_output=True, timeout=60)

        # Any CF-e of the chain, in every format; a cancellation with the
        # sale it cancels (for its QR Code).
        key = h.fields(replies[0])[8]
        for fmt, magic in (("pdf", b"%PDF"), ("png", b"\x89PNG"), ("escpos", b"\x1b@")):
            with self.subTest(fmt=fmt):
                out = os.path.join(self.work, "extrato." + fmt)
                run = satlink("extrato", "--central", url, "--central-senha-arquivo", self.password, "--chave",
                              key[3:], "--formato", fmt, "--impressora", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, "rb") as f:
                    self.assertTrue(f.read().startswith(magic))
        run = satlink("extrato", "--central", url, "--central-senha-arquivo", self.password, "--chave",
                      h.fields(cancel)[8], "--formato", "texto")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"CANCELAMENTO", run.stdout.upper())
        run = satlink("extrato", "--central", url, "--central-senha-arquivo", self.password, "--chave", "1" * 44)
        self.assertEqual(run.returncode, 2)
        self.assertIn("não tem o CF-e".encode(), run.stderr)

        # A shop's month, as it must hand it over: one XML per key, the
        # manifest with the totals.
        folder = os.path.join(self.work, "entrega")
        run = satlink("exportar", "--central", url, "--central-senha-arquivo", self.password, "--loja", SHOP,
                      "--mes", time.strftime("%Y-%m"), folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        keys = [h.fields(r)[8] for r in replies] + [h.fields(cancel)[8]]
        self.assertEqual(sorted(os.listdir(folder)), sorted([k + ".xml" for k in keys] + ["manifesto.csv"]))
        with open(os.path.join(folder, keys[0] + ".xml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), h.sale_document(replies[0]))
        with open(os.path.join(folder, "manifesto.csv"), encoding="utf-8") as f:
            manifest = f.read().splitlines()
        total = sum(float(h.fields(r)[9]) for r in replies)
        self.assertEqual(manifest[0], "chave;tipo;data;valor")
        self.assertEqual(sorted(line.split(";")[0] for line in manifest[1:5]), sorted(keys))
        self.assertEqual(manifest[5:], ["TOTAL;vendas;3;%.2f" % total,
                                        "TOTAL;cancelamentos;1;%.2f" % float(h.fields(cancel)[10]),
                                        "TOTAL;liquido;2;%.2f" % (total - float(h.fields(cancel)[10]))])
        # Another month is empty; the shop's own role reads only its shop.
        other = os.path.join(self.work, "vazio")
        run = satlink("exportar", "--central", url, "--central-senha-arquivo", self.password, "--loja", SHOP,
                      "--mes", "2020-01", other)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(other), ["manifesto.csv"])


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
            (["--central", url], "exige --loja"),
            (["--central-senha-arquivo", good], "sem --central"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                hub = h.Hub(self.work, self.sim.port, self.code, *args, expect_start=False)
                hub.proc.wait(20)
                self.assertNotEqual(hub.proc.returncode, 0)
                self.assertIn(why, hub.log())
        # The record's own settings stop the shipping, never the shop: the
        # hub serves, says why, and the metrics show it.
        cases = [
            (["--central", url, "--central-senha-arquivo", loose], "legível apenas pelo dono"),
            (["--central", url, "--central-senha-arquivo", os.path.join(self.work, "nenhum")],
             "não foi possível abrir"),
            (["--central", url + " password=segredo-123"], "não deve conter a senha"),
            (["--central", "postgresql://hub:segredo-123@127.0.0.1/chain"], "não deve conter a senha"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                hub = h.Hub(self.work, self.sim.port, self.code, *args, "--loja", "loja-7")
                try:
                    hub.wait_ready()
                    status, body = hub.post("consultarsat", {"numero_caixa": "1"})
                    self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "08000"))
                    self.assertIn("central: envio desativado", hub.log())
                    self.assertIn(why, hub.log())
                    status, text = hub.request("GET", "/metrics", admin=True)
                    self.assertIn('satlink_central_disabled{loja="loja-7"} 1', text)
                    self.assertIn('satlink_central_up{loja="loja-7"} 0', text)
                    self.assertNotIn("segredo-123", hub.log())
                finally:
                    hub.stop()


if __name__ == "__main__":
    unittest.main()
