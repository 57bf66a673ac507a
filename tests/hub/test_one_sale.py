# SPDX-License-Identifier: LGPL-2.1-or-later
"""One sale gives one CF-e: a till's retry (with or without an
Idempotency-Key) never reaches the unit a second time, a till cancels only
its own last sale, and a till's next sale waits until its previous one is
settled."""
import http.client
import sqlite3
import threading
import time
import unittest
import urllib.parse

import harness as h


def sales_received(sim):
    return [r for r in sim.requests() if "|EnviarDadosVenda|" in r]


def wait_for(condition, what, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Background:
    """A request run on a thread of its own; result() waits for it."""

    def __init__(self, hub, name, fields, headers=None):
        self.answer = None
        self.thread = threading.Thread(target=self._run, args=(hub, name, fields, headers))
        self.thread.start()

    def _run(self, hub, name, fields, headers):
        self.answer = hub.post(name, fields, headers=headers)

    def result(self):
        self.thread.join(120)
        return self.answer


def post_with_headers(hub, name, fields, headers=None):
    """(status, JSON, response headers) of one form POST."""
    conn = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=120)
    h_ = {"Content-Type": "application/x-www-form-urlencoded"}
    h_.update(headers or {})
    try:
        conn.request("POST", "/hub/v1/" + name, urllib.parse.urlencode(fields), h_)
        resp = conn.getresponse()
        import json
        return resp.status, json.loads(resp.read()), dict(resp.getheaders())
    finally:
        conn.close()


class Idempotency(h.UnitCase):
    def setUp(self):
        # Slow enough for a retry to arrive while the first is on the unit.
        self.start_unit("idem", "--fault=delay", "--delay-ms=1500")
        self.start_hub()

    def test_a_repeat_gets_the_first_outcome_and_never_a_second_cfe(self):
        sale = {"numero_caixa": "4", "dados_venda": h.sale_for(4)}
        other = dict(sale, dados_venda=h.sale_for(4).replace("</infCFe>", "<!-- outra --></infCFe>"))
        key = {"Idempotency-Key": "venda-4-0001"}
        first = Background(self.hub, "enviardadosvenda", sale, key)
        wait_for(lambda: len(sales_received(self.sim)) == 1, "the sale to reach the unit")
        # While it is under way: the same request is told to wait, the same
        # key with another body is refused, and another sale of the till
        # (another key, or none) waits for the first.
        status, body, headers = post_with_headers(self.hub, "enviardadosvenda", sale, key)
        self.assertEqual(status, 409, body)
        self.assertIn("Retry-After", headers)
        self.assertIn("em andamento", body["erro"])
        status, body, _ = post_with_headers(self.hub, "enviardadosvenda", other, key)
        self.assertEqual(status, 422, body)
        for headers in ({"Idempotency-Key": "venda-4-0002"}, {}):
            status, body, got = post_with_headers(self.hub, "enviardadosvenda", other, headers)
            self.assertEqual(status, 409, body)
            self.assertIn("Retry-After", got)
        status, answer = first.result()
        self.assertEqual(status, 200, answer)
        reply = answer["retorno"]
        self.assertEqual(h.fields(reply)[1], "06000")

        # Done: the repeat gets the journalled reply; another body, 422.
        status, again, headers = post_with_headers(self.hub, "enviardadosvenda", sale, key)
        self.assertEqual((status, again["retorno"]), (200, reply))
        self.assertEqual(headers.get("Idempotent-Replayed"), "true")
        status, body, _ = post_with_headers(self.hub, "enviardadosvenda", other, key)
        self.assertEqual(status, 422, body)
        # The key is the till's: another till may use the same text.
        status, five, _ = post_with_headers(self.hub, "enviardadosvenda",
                                            {"numero_caixa": "5", "dados_venda": h.sale_for(5)}, key)
        self.assertEqual(h.fields(five["retorno"])[1], "06000")
        self.assertNotEqual(five["retorno"], reply)
        self.assertEqual(len(sales_received(self.sim)), 2)

        # Journalled: a restarted hub still answers the repeat from it.
        rows = [r for r in h.journal_rows(self.hub.journal) if r["function"] == "EnviarDadosVenda"]
        self.assertEqual([(r["till"], r["idem"]) for r in rows], [(4, "venda-4-0001"), (5, "venda-4-0001")])
        self.hub.stop()
        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=self.hub.journal, code_file=self.hub.code_file)
        self.hub.wait_ready()
        status, again, _ = post_with_headers(self.hub, "enviardadosvenda", sale, key)
        self.assertEqual((status, again["retorno"]), (200, reply))
        self.assertEqual(len(sales_received(self.sim)), 2)

    def test_a_malformed_key_is_refused_before_the_unit(self):
        for key in ("", "x" * 129, "com espaço", "acentuação"):
            with self.subTest(key=key):
                status, body, _ = post_with_headers(self.hub, "enviardadosvenda",
                                                    {"numero_caixa": "6", "dados_venda": h.sale_for(6)},
                                                    {"Idempotency-Key": key.encode("utf-8").decode("latin-1")})
                self.assertEqual(status, 400, body)
                self.assertIn("Idempotency-Key", body["erro"])
        self.assertEqual(sales_received(self.sim), [])

    def test_a_client_without_keys_that_retries_after_its_timeout_gets_409(self):
        # The till's own 3 s timeout: it gives up, sends the same sale again.
        sale = {"numero_caixa": "8", "dados_venda": h.sale_for(8)}
        first = Background(self.hub, "enviardadosvenda", sale)
        wait_for(lambda: len(sales_received(self.sim)) == 1, "the sale to reach the unit")
        status, body, headers = post_with_headers(self.hub, "enviardadosvenda", sale)
        self.assertEqual(status, 409, body)
        self.assertIn("consultarultimasessaofiscal", body["erro"])
        self.assertIn("Retry-After", headers)
        # Another till is not held back by it.
        status, nine = self.hub.post("enviardadosvenda", {"numero_caixa": "9", "dados_venda": h.sale_for(9)})
        self.assertEqual((status, h.fields(nine["retorno"])[1]), (200, "06000"))
        status, answer = first.result()
        self.assertEqual((status, h.fields(answer["retorno"])[1]), (200, "06000"))
        # Settled: the till's next sale goes through.
        status, nxt = self.hub.post("enviardadosvenda", sale)
        self.assertEqual((status, h.fields(nxt["retorno"])[1]), (200, "06000"))
        self.assertEqual(len(sales_received(self.sim)), 3)


class Settling(h.UnitCase):
    def setUp(self):
        self.start_unit("settle")
        self.start_hub()

    def sell(self, till):
        status, answer = self.hub.post("enviardadosvenda", {"numero_caixa": str(till), "dados_venda": h.sale_for(till)})
        self.assertEqual((status, h.fields(answer["retorno"])[1]), (200, "06000"), answer)
        return answer["retorno"]

    def test_a_sale_left_for_a_person_blocks_the_tills_next_one(self):
        self.sell(31)
        self.hub.stop()
        db = sqlite3.connect(self.hub.journal)
        with db:
            db.execute("UPDATE journal SET state = 'a_conferir' WHERE till = 31")
        (session,) = db.execute("SELECT session FROM journal WHERE till = 31").fetchone()
        db.close()
        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=self.hub.journal, code_file=self.hub.code_file)
        self.hub.wait_ready()
        before = len(sales_received(self.sim))
        status, body, headers = post_with_headers(self.hub, "enviardadosvenda",
                                                  {"numero_caixa": "31", "dados_venda": h.sale_for(31)})
        self.assertEqual(status, 409, body)
        self.assertIn("%06d" % session, body["erro"])
        self.assertIn("Retry-After", headers)
        self.assertEqual(len(sales_received(self.sim)), before)
        self.sell(32)  # other tills go on
        status, _ = self.hub.request("POST", "/hub/v1/conferir/%d" % session, b"estado=emitida",
                                     {"Content-Type": "application/x-www-form-urlencoded"}, admin=True)
        self.assertEqual(status, 200)
        self.sell(31)

    def cancel(self, till, key, admin=False):
        xml = ("<CFeCanc><infCFe chCanc=\"%s\"><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</signAC>"
               "<numeroCaixa>%03d</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>") % (key, till)
        return self.hub.post("cancelarultimavenda", {"numero_caixa": str(till), "chave_cfe": key,
                                                     "dados_cancelamento": xml}, admin=admin)

    def test_a_till_cancels_only_its_own_last_sale(self):
        five = h.fields(self.sell(5))[8]
        six = h.fields(self.sell(6))[8]
        cancels = lambda: len([r for r in self.sim.requests() if "|CancelarUltimaVenda|" in r])
        # Till 5 with till 6's key (read off a page, or guessed): refused
        # before the unit; till 6 with till 5's, which is not its last, too.
        for till, key in ((5, six), (6, five), (5, "CFe" + "1" * 44)):
            status, body = self.cancel(till, key)
            self.assertEqual(status, 403, body)
            self.assertIn("administrador", body["erro"])
        self.assertEqual(cancels(), 0)
        status, body = self.cancel(6, six)
        self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "07000"), body)
        # Its last fiscal call is now the cancellation: nothing left to cancel.
        status, body = self.cancel(6, six)
        self.assertEqual(status, 403, body)
        # The administrator may send any key (the unit then judges it).
        status, body = self.cancel(5, five, admin=True)
        self.assertEqual(status, 200, body)
        self.assertEqual(cancels(), 2)


class OneHubPerUnit(h.UnitCase):
    def test_a_second_hub_on_the_same_unit_refuses_to_start_naming_the_first(self):
        self.start_unit("onehub")
        first = self.start_hub()
        for port in (self.sim.port, "/dev/" + self.sim.port):
            second = h.Hub(self.work, port, self.code, journal=self.work + "/outro.db", expect_start=False)
            second.proc.wait(30)
            self.assertNotEqual(second.proc.returncode, 0)
            log = second.log()
            self.assertIn("outro satlink-hub já usa a unidade", log)
            self.assertIn("pid %d" % first.proc.pid, log)
        # The first goes on serving; once it stops, another may start.
        status, _ = first.post("consultarsat", {"numero_caixa": "1"})
        self.assertEqual(status, 200)
        first.stop()
        self.hub = h.Hub(self.work, self.sim.port, self.code, journal=first.journal, code_file=first.code_file)
        self.hub.wait_ready()


if __name__ == "__main__":
    unittest.main()
