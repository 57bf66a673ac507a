# SPDX-License-Identifier: LGPL-2.1-or-later
"""Requests the hub refuses: each gets its status and a JSON error, and
nothing reaches the unit."""
import threading
import time
import unittest
import urllib.parse

import harness as h

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def form(**fields):
    return urllib.parse.urlencode(fields).encode()


class BadRequests(h.UnitCase):
    def setUp(self):
        self.start_unit("bad")
        self.start_hub()

    def test_refused_before_the_unit(self):
        sale = h.sale_for(1)
        cases = [
            # (what, path, body, headers, status)
            ("no till", "enviardadosvenda", form(dados_venda=sale), FORM, 400),
            ("till 1000", "consultarsat", form(numero_caixa="1000"), FORM, 400),
            ("till -1", "consultarsat", form(numero_caixa="-1"), FORM, 400),
            ("till not a number", "consultarsat", form(numero_caixa="um"), FORM, 400),
            ("till header 1000", "consultarsat", b"", {"numero_caixa": "1000"}, 400),
            ("till header and field differ", "consultarsat", form(numero_caixa="1"), dict(FORM, numero_caixa="2"), 400),
            ("sale missing", "enviardadosvenda", form(numero_caixa="1"), FORM, 400),
            ("sale empty", "enviardadosvenda", form(numero_caixa="1", dados_venda=""), FORM, 400),
            ("cancellation without key", "cancelarultimavenda", form(numero_caixa="1", dados_cancelamento="<x/>"),
             FORM, 400),
            ("session not a number", "consultarnumerosessao", form(numero_caixa="1", numero_sessao="abc"), FORM, 400),
            ("session of seven digits", "consultarnumerosessao", form(numero_caixa="1", numero_sessao="1000000"),
             FORM, 400),
            ("uf not a number", "ativarsat", form(numero_caixa="1", tipo_certificado="1", cnpj="61099008000141",
                                                  codigo_uf="SP"), FORM, 400),
            ("certificate type not a number", "ativarsat", form(numero_caixa="1", tipo_certificado="x",
                                                                cnpj="61099008000141", codigo_uf="35"), FORM, 400),
            ("option 3", "trocarcodigodeativacao", form(numero_caixa="1", opcao="3", novo_codigo="a"), FORM, 400),
            ("no new code", "trocarcodigodeativacao", form(numero_caixa="1", opcao="1"), FORM, 400),
            ("option 2 without emergency code", "trocarcodigodeativacao",
             form(numero_caixa="1", opcao="2", novo_codigo="a"), FORM, 400),
            ("a field separator in a field", "cancelarultimavenda",
             form(numero_caixa="1", chave_cfe="CFe1|x", dados_cancelamento="<x/>"), FORM, 400),
            ("broken escape", "consultarsat", b"numero_caixa=1&x=%zz", FORM, 400),
            ("not a form", "consultarsat", b'{"numero_caixa": 1}', {"Content-Type": "application/json"}, 415),
            ("sale over 1500 KB", "enviardadosvenda",
             form(numero_caixa="1", dados_venda="<CFe>" + "x" * (1500 * 1024) + "</CFe>"), FORM, 413),
            ("body over any sale", "enviardadosvenda", form(numero_caixa="1", dados_venda="%" * (1600 * 1024)),
             FORM, 413),
            ("unknown name", "consultarcoisa", form(numero_caixa="1"), FORM, 404),
            ("name with a path", "../consultarsat", form(numero_caixa="1"), FORM, 404),
            ("name with a line of log", "x%0A2030-01-01%2000:00:00%20caixa%20999", form(numero_caixa="1"), FORM, 404),
        ]
        before = len(self.sim.requests())
        for what, path, body, headers, status in cases:
            with self.subTest(what):
                # With the administrator's token, so that the unit-changing
                # functions reach their fields' checks.
                got, answer = self.hub.request("POST", "/hub/v1/" + path, body, headers, admin=True)
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict)
                self.assertTrue(answer.get("erro"), answer)
        status, answer = self.hub.request("GET", "/hub/v1/sessao/123456", admin=True)
        self.assertEqual((status, bool(answer.get("erro"))), (404, True))
        status, answer = self.hub.request("POST", "/hub/v1/consultarultimasessaofiscal", form(numero_caixa="77"), FORM)
        self.assertEqual((status, bool(answer.get("erro"))), (404, True))
        self.assertEqual(self.sim.requests()[before:], [])
        # Refusals are logged as calls too, each on a line of its own.
        for line in self.hub.log().splitlines():
            self.assertRegex(line, r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d caixa |satlink-hub: )")
        self.assertIn("x?2030-01-01", self.hub.log())
        self.assertGreaterEqual(sum(1 for line in self.hub.call_lines() if " status 4" in line), len(cases))

        # The same hub still serves good requests, the till also as a header.
        status, answer = self.hub.request("POST", "/hub/v1/consultarsat", b"", {"numero_caixa": "42"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(int(h.fields(answer["retorno"])[0]) // 1000, 42)
        self.assertEqual(len(self.sim.requests()), before + 1)


class BusyUnit(h.UnitCase):
    def setUp(self):
        self.start_unit("busy", "--fault=delay", "--delay-ms=2500")
        self.start_hub("--espera", "1", "--fila", "1", timeout=60)

    def test_a_request_that_waits_too_long_gets_503(self):
        before = len(self.sim.requests())
        results = {}

        def call(n):
            t0 = time.monotonic()
            results[n] = self.hub.post("consultarsat", {"numero_caixa": str(n)}) + (time.monotonic() - t0,)

        threads = []
        for n in (1, 2, 3):  # on the unit, waiting in the queue, no room in the queue
            threads.append(threading.Thread(target=call, args=(n,)))
            threads[-1].start()
            time.sleep(0.3)
        for t in threads:
            t.join()
        self.assertEqual(results[1][0], 200, results[1])
        for n in (2, 3):
            status, answer, seconds = results[n]
            self.assertEqual(status, 503, answer)
            self.assertTrue(answer["erro"])
        self.assertLess(results[2][2], 2.0, "the wait in the queue outlived its timeout")
        self.assertLess(results[3][2], 0.5, "a full queue should refuse at once")
        self.assertEqual(len(self.sim.requests()[before:]), 1, "only the first request may reach the unit")


class Turns(h.UnitCase):
    """Calls wait for the unit in line: they reach it one at a time, in the
    order they came, and the metrics count those waiting."""

    def setUp(self):
        self.start_unit("turns", "--fault=delay", "--delay-ms=2000")
        self.start_hub("--espera", "60", "--fila", "8", timeout=60)

    def gauge(self, name):
        status, text = self.hub.request("GET", "/metrics", admin=True)
        self.assertEqual(status, 200, text)
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None

    def wait_for_gauge(self, name, value):
        # Each call stays on the unit for the simulator's pause: the next
        # one is queued well within it.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.gauge(name) == value:
                return
            time.sleep(0.05)
        self.fail("%s never reached %s" % (name, value))

    def test_calls_reach_the_unit_one_at_a_time_in_arrival_order(self):
        before = len(self.sim.requests())
        results = {}

        def call(n):
            results[n] = self.hub.post("consultarsat", {"numero_caixa": str(n)})

        threads = []
        for n in (4, 1, 3, 2):
            threads.append(threading.Thread(target=call, args=(n,)))
            threads[-1].start()
            # The first is on the unit; each later one is in line before the next comes.
            if len(threads) == 1:
                self.wait_for_gauge("satlink_hub_calls_in_flight", 1)
            else:
                self.wait_for_gauge("satlink_hub_queue_depth", len(threads) - 1)
        for t in threads:
            t.join()
        self.assertEqual({n: r[0] for n, r in results.items()}, {n: 200 for n in (1, 2, 3, 4)}, results)
        self.assertEqual(self.gauge("satlink_hub_queue_depth"), 0)
        tills = [int(r.split("|")[0]) // 1000 for r in self.sim.requests()[before:]]
        self.assertEqual(tills, [4, 1, 3, 2])


if __name__ == "__main__":
    unittest.main()
