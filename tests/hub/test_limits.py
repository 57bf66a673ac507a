# SPDX-License-Identifier: LGPL-2.1-or-later
"""What one peer may hold and send: refused addresses and peers over their
cap are answered before a byte is read, slow headers are cut, a page under
another name is refused, and the functions that change the unit need the
administrator's token."""
import http.client
import os
import re
import socket
import threading
import time
import unittest
import urllib.parse

import harness as h

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def raw(port, data=b"", source="127.0.0.1", wait=10):
    """What the hub sends back on a connection from `source` that sends
    `data` (nothing at all when empty) and then waits."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait, source_address=(source, 0))
    try:
        if data:
            s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


class Connections(h.UnitCase):
    HEADER_SECONDS = 2

    def setUp(self):
        self.start_unit("limits")
        self.start_hub("--allow", "127.0.0.0/24", "--conexoes-por-endereco", "4",
                       "--prazo-cabecalhos", str(self.HEADER_SECONDS))

    def test_refused_and_capped_peers_are_answered_before_they_send(self):
        before = len(self.sim.requests())
        # Outside the allow-list: 403 without a byte sent.
        answer = raw(self.hub.port, source="127.0.1.1")
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
        self.assertIn(b'"erro"', answer)
        # Four open connections from one address; the fifth is refused with a
        # time to come back, and other addresses are served meanwhile.
        held = [socket.create_connection(("127.0.0.1", self.hub.port), source_address=("127.0.0.7", 0))
                for _ in range(4)]
        try:
            time.sleep(0.3)
            answer = raw(self.hub.port, source="127.0.0.7")
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
            self.assertIn(b"\r\nRetry-After: ", answer)
            status, reply = self.hub.post("consultarsat", {"numero_caixa": "1"})
            self.assertEqual(status, 200, reply)
        finally:
            for s in held:
                s.close()
        self.assertEqual(len(self.sim.requests()), before + 1)

    def test_slow_headers_are_cut_and_the_tills_are_served(self):
        stop = threading.Event()
        slow = []
        # Twelve connections from three addresses that send a header line
        # every half second, never ending their headers, and twenty from a
        # refused address doing the same.
        for source in ["127.0.0.%d" % n for n in (2, 3, 4) for _ in range(4)] + ["127.0.1.9"] * 20:
            s = socket.create_connection(("127.0.0.1", self.hub.port), source_address=(source, 0))
            s.sendall(b"POST /hub/v1/consultarsat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.hub.port)
            slow.append((source, s))
        opened = time.monotonic()

        def drip():
            while not stop.is_set():
                for _, s in slow:
                    try:
                        s.sendall(b"X-Devagar: 1\r\n")
                    except OSError:
                        pass
                stop.wait(0.5)

        t = threading.Thread(target=drip)
        t.start()
        try:
            for n in range(5):
                status, reply = self.hub.post("consultarsat", {"numero_caixa": str(n)})
                self.assertEqual(status, 200, reply)
            # Each allowed slow connection is closed by the hub once its
            # headers are late (the deadline plus the hub's 0.2 s check,
            # with a wide margin for a busy machine); none got a worker.
            deadline = opened + self.HEADER_SECONDS + 10
            for source, s in slow:
                if source == "127.0.1.9":
                    continue
                s.settimeout(max(0.1, deadline - time.monotonic()))
                data = b""
                try:
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except ConnectionResetError:
                    pass
                self.assertEqual(data, b"", "a slow connection got an answer")
            self.assertGreaterEqual(time.monotonic() - opened, self.HEADER_SECONDS - 0.5,
                                    "slow connections were cut before their deadline")
            # Twenty refused connections opened within a second or two: not
            # a log line each.
            refused = [line for line in self.hub.log().splitlines() if "fora das redes permitidas" in line]
            self.assertLessEqual(len(refused), 5, refused)
        finally:
            stop.set()
            t.join()
            for _, s in slow:
                s.close()


class Requests(h.UnitCase):
    def setUp(self):
        self.start_unit("requests", "--control", "127.0.0.1:0")
        self.start_hub("--nome", "caixa.loja.example")

    def test_host_must_name_the_hub(self):
        before = len(self.sim.requests())
        port = self.hub.port
        cases = [
            # (Host, Origin, status)
            ("evil.example", "http://evil.example", 403),  # a rebinding page
            ("evil.example:%d" % port, None, 403),
            ("127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), None, 403),
            ("127.0.0.2:%d" % port, None, 403),
            ("localhost:%d" % port, "http://localhost:%d" % port, 200),
            ("caixa.loja.example:%d" % port, None, 200),
            ("CAIXA.loja.example:%d" % port, None, 200),
            ("127.0.0.1:%d" % port, None, 200),
        ]
        for host, origin, status in cases:
            with self.subTest(host):
                headers = dict(FORM, Host=host)
                if origin:
                    headers["Origin"] = origin
                got, answer = self.hub.request("POST", "/hub/v1/consultarsat", b"numero_caixa=1", headers)
                self.assertEqual(got, status, answer)
        self.assertEqual(len(self.sim.requests()), before + sum(1 for c in cases if c[2] == 200))

    def test_bodies_and_headers_refused_before_the_unit(self):
        before = len(self.sim.requests())
        port = self.hub.port
        host = b"Host: 127.0.0.1:%d\r\n" % port
        latin1 = ("<CFe><infCFe><det><prod><xProd>Pão de queijo</xProd></prod></det></infCFe></CFe>").encode("latin-1")
        declared = ('<?xml version="1.0" encoding="ISO-8859-1"?>' + h.sale_for(1)).encode()
        cases = [
            ("multipart body", b"POST /hub/v1/consultarsat HTTP/1.1\r\n" + host +
             b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 48\r\n\r\n"
             b"--x\r\nContent-Disposition: form-data; name=a\r\n\r\n1", 415),
            ("100 KB header line", b"POST /hub/v1/consultarsat HTTP/1.1\r\n" + host + b"X-Longo: " +
             b"a" * 100000 + b"\r\nContent-Length: 0\r\n\r\n", 431),
            ("10 GB declared, no body", b"POST /hub/v1/enviardadosvenda HTTP/1.1\r\n" + host +
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10000000000\r\n\r\n", 413),
            ("sale not UTF-8", b"POST /hub/v1/enviardadosvenda HTTP/1.1\r\n" + host +
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" %
             len(b"numero_caixa=1&dados_venda=" + urllib.parse.quote_from_bytes(latin1).encode()) +
             b"numero_caixa=1&dados_venda=" + urllib.parse.quote_from_bytes(latin1).encode(), 400),
            ("sale declared ISO-8859-1", b"POST /hub/v1/enviardadosvenda HTTP/1.1\r\n" + host +
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" %
             len(b"numero_caixa=1&dados_venda=" + urllib.parse.quote_from_bytes(declared).encode()) +
             b"numero_caixa=1&dados_venda=" + urllib.parse.quote_from_bytes(declared).encode(), 400),
        ]
        for what, request, status in cases:
            with self.subTest(what):
                # Answered without the client closing or sending more: the
                # answer comes while the connection waits.
                answer = raw(port, request, wait=5)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:300])
        self.assertEqual(self.sim.requests()[before:], [])

    def test_forty_tills_at_once_are_all_served(self):
        answers = {}

        def till(n):
            answers[n] = self.hub.post("enviardadosvenda", {"numero_caixa": str(n), "dados_venda": h.sale_for(n)},
                                       source="127.0.0.%d" % (10 + n))

        threads = [threading.Thread(target=till, args=(n,)) for n in range(1, 41)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual({n: a[0] for n, a in answers.items()}, {n: 200 for n in range(1, 41)},
                         {a[1].get("erro") for a in answers.values()})
        self.assertEqual({h.reply_code(a[1]["retorno"]) for a in answers.values()}, {"06000"})

    def test_every_503_says_when_to_come_back(self):
        self.hub.stop()
        self.hub = h.Hub(self.work, self.sim.port, self.code, "--fila", "1", "--espera", "1")
        self.hub.wait_ready()
        self.sim.control("/api/fault", {"fault": "delay", "delay_ms": 2500})
        answers = {}

        def call(n):
            conn = http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=60)
            conn.request("POST", "/hub/v1/consultarsat", b"numero_caixa=%d" % n, FORM)
            resp = conn.getresponse()
            resp.read()
            answers[n] = (resp.status, resp.getheader("Retry-After"))
            conn.close()

        threads = []
        for n in (1, 2, 3):  # on the unit, waiting, no room
            threads.append(threading.Thread(target=call, args=(n,)))
            threads[-1].start()
            time.sleep(0.3)
        for t in threads:
            t.join()
        self.assertEqual(answers[1], (200, None))
        for n in (2, 3):
            self.assertEqual(answers[n][0], 503)
            self.assertTrue(answers[n][1] and answers[n][1].isdigit(), answers[n])


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def catalogue_routes():
    """Every command of the catalogue as the hub's route: its function in lower case."""
    with open(os.path.join(SOURCE, "include", "satlink_catalogue.h"), encoding="utf-8") as f:
        rows = re.findall(r'\{"(\w+)",\s*"\w+",\s*"\d\d"', f.read())
    return [function.lower() for function in rows]


def open_routes():
    """The routes open to tills (kOpenRoutes); every other one is the administrator's."""
    with open(os.path.join(SOURCE, "common", "hub_access.h"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("kOpenRoutes[]"):]
    return set(re.findall(r'"(\w+)"', block[:block.index("};")]))


class Tokens(h.UnitCase):
    def setUp(self):
        self.start_unit("tokens")

    def test_functions_that_change_the_unit_need_the_administrator(self):
        hub = self.start_hub()
        before = len(self.sim.requests())
        status, sale = hub.post("enviardadosvenda", {"numero_caixa": "2", "dados_venda": h.sale_for(2)})
        self.assertEqual(status, 200)
        session = h.fields(sale["retorno"])[0]
        sent = 1
        admin_calls = [(route, {}) for route in catalogue_routes() if route not in open_routes()]
        self.assertIn("bloquearsat", dict(admin_calls))
        for name, fields in admin_calls:
            for why, headers in (("no token", {}), ("wrong token", {"Authorization": "Bearer " + "x" * 30}),
                                 ("the token without Bearer", {"Authorization": hub.admin_token})):
                with self.subTest(name, why=why):
                    status, answer = hub.post(name, dict(numero_caixa="2", **fields), headers)
                    self.assertEqual(status, 401, answer)
                    self.assertTrue(answer["erro"])
        for why, headers, status in (("no token", {}, 401), ("administrator", hub.admin(), 200)):
            with self.subTest("sessao", why=why):
                got, answer = hub.request("GET", "/hub/v1/sessao/" + session, headers=headers)
                self.assertEqual(got, status, answer)
        self.assertEqual(len(self.sim.requests()), before + sent)
        # Sales, queries and the log stay open to the tills.
        for name in ("consultarsat", "consultarstatusoperacional", "extrairlogs", "consultarultimasessaofiscal"):
            with self.subTest(name):
                self.assertEqual(hub.post(name, {"numero_caixa": "2"})[0], 200)
        status, answer = hub.post("bloquearsat", {"numero_caixa": "2"}, admin=True)
        self.assertEqual((status, h.reply_code(answer["retorno"])), (200, "16000"))
        self.assertNotIn(hub.admin_token, hub.log())

    def test_per_till_tokens(self):
        tokens = {3: "caixa-3-" + h.fresh_code(), 4: "caixa-4-" + h.fresh_code()}
        path = os.path.join(self.work, "tokens")
        with open(path, "w") as f:
            f.write("# caixa token\n" + "".join("%03d %s\n" % kv for kv in tokens.items()))
        os.chmod(path, 0o600)
        hub = self.start_hub("--tokens-caixas", path)
        cases = [
            ("no token", "3", {}, 401),
            ("its own token", "3", {"Authorization": "Bearer " + tokens[3]}, 200),
            ("another till's token", "3", {"Authorization": "Bearer " + tokens[4]}, 401),
            ("till number in the header", None, {"Authorization": "Bearer " + tokens[4], "numero_caixa": "4"}, 200),
            ("a till without a token", "5", {"Authorization": "Bearer " + tokens[3]}, 401),
            ("administrator", "5", hub.admin(), 200),
        ]
        for what, till, headers, status in cases:
            with self.subTest(what):
                got, answer = hub.post("consultarsat", {"numero_caixa": till} if till else {}, headers)
                self.assertEqual(got, status, answer)
        # The page stays open to the allow-list.
        self.assertEqual(hub.request("GET", "/hub/v1/estado")[0], 200)

    def test_token_files_others_may_read_are_refused(self):
        for option in ("--token-arquivo", "--tokens-caixas"):
            with self.subTest(option):
                path = os.path.join(self.work, "segredo" + option)
                with open(path, "w") as f:
                    f.write("003 " + "t" * 32 + "\n")
                os.chmod(path, 0o640)
                hub = h.Hub(self.work, self.sim.port, self.code, option, path, expect_start=False)
                self.assertEqual(hub.proc.wait(10), 1)
                self.assertIn("chmod 600", hub.log())
                self.assertNotIn("t" * 32, hub.log())


if __name__ == "__main__":
    unittest.main()
