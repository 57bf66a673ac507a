# SPDX-License-Identifier: LGPL-2.1-or-later
"""The listener: headers that frame a request in two ways are refused,
known tills keep connections that unknown hosts cannot take, and HTTPS
with a certificate the clients check."""
import os
import re
import shutil
import socket
import subprocess
import unittest
import urllib.parse

import harness as h


def raw(port, text, timeout=30):
    """Everything the hub answers to `text`, until it closes the connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(text)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    finally:
        s.close()


class HeaderConflicts(h.UnitCase):
    def test_headers_that_frame_a_request_twice_get_400_and_a_closed_connection(self):
        self.start_unit("headers")
        self.start_hub()
        host = b"Host: 127.0.0.1:%d\r\n" % self.hub.port
        body = b"numero_caixa=1"
        form = b"Content-Type: application/x-www-form-urlencoded\r\n"
        post = b"POST /hub/v1/consultarsat HTTP/1.1\r\n"
        close = b"Connection: close\r\n"
        cases = [
            ("two Host", b"GET /hub/v1/estado HTTP/1.1\r\n" + host + b"Host: outro.example\r\n" + close + b"\r\n",
             "mais de um cabeçalho Host"),
            ("the same Host twice", b"GET /hub/v1/estado HTTP/1.1\r\n" + host + host + close + b"\r\n",
             "mais de um cabeçalho Host"),
            ("two lengths", post + host + form + b"Content-Length: 14\r\nContent-Length: 4\r\n" + close + b"\r\n" + body,
             "Content-Length em conflito"),
            # Refused by the HTTP library itself, in its own words.
            ("a list of lengths", post + host + form + b"Content-Length: 14, 4\r\n" + close + b"\r\n" + body, None),
            ("chunked and a length", post + host + form + b"Transfer-Encoding: chunked\r\nContent-Length: 14\r\n" +
             close + b"\r\ne\r\n" + body + b"\r\n0\r\n\r\n", "Transfer-Encoding e Content-Length"),
        ]
        for name, text, why in cases:
            with self.subTest(name):
                answer = raw(self.hub.port, text).decode("utf-8", "replace")
                self.assertTrue(answer.startswith("HTTP/1.1 400"), answer[:300])
                if why:
                    self.assertIn(why, answer)
        # The same requests framed once are served, chunked ones too.
        for text in (post + host + form + b"Content-Length: 14\r\n" + close + b"\r\n" + body,
                     post + host + form + b"Transfer-Encoding: chunked\r\n" + close + b"\r\ne\r\n" + body +
                     b"\r\n0\r\n\r\n",
                     b"GET /hub/v1/estado HTTP/1.1\r\n" + host + close + b"\r\n"):
            answer = raw(self.hub.port, text).decode("utf-8", "replace")
            self.assertTrue(answer.startswith("HTTP/1.1 200"), answer[:300])
        self.assertEqual(len([r for r in self.sim.requests() if "|ConsultarSAT" in r]), 2)


class ReservedSlots(h.UnitCase):
    def test_unknown_hosts_cannot_take_the_connections_kept_for_known_tills(self):
        self.start_unit("slots")
        till = "127.0.0.31"
        # 8 connections, the last 4 kept for the one known till.
        self.start_hub("--conexoes", "8", "--conexoes-por-endereco", "4", "--prazo-cabecalhos", "120",
                       "--caixa", "1=" + till)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(4):
            held.append(socket.create_connection(("127.0.0.1", self.hub.port), source_address=("127.0.0.32", 0)))
        # A fifth slow client, from another address, is refused at once.
        late = socket.create_connection(("127.0.0.1", self.hub.port), source_address=("127.0.0.33", 0), timeout=30)
        held.append(late)
        answer = late.recv(4096).decode()
        self.assertTrue(answer.startswith("HTTP/1.1 503"), answer)
        self.assertIn("reservadas aos caixas conhecidos", answer)
        # The till still gets its call through.
        status, body = self.hub.post("consultarsat", {"numero_caixa": "1"}, source=till)
        self.assertEqual(status, 200, body)
        status, metrics = self.hub.request("GET", "/metrics", admin=True, source=till)
        self.assertRegex(metrics, r'satlink_hub_connections_refused_total\{reason="reserved"\} [1-9]')
        self.assertRegex(metrics, r'satlink_hub_http_responses_total\{status="200"\} [1-9]')


@unittest.skipUnless(shutil.which("openssl") and shutil.which("curl"), "SKIPPED: openssl or curl missing")
class Https(h.UnitCase):
    def make_certificate(self):
        self.cert = os.path.join(self.work, "hub.pem")
        self.key = os.path.join(self.work, "hub.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out",
                        self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True, timeout=120)
        os.chmod(self.key, 0o600)

    def test_https_with_a_self_signed_certificate(self):
        self.start_unit("tls")
        self.make_certificate()
        # A key others may read is refused.
        os.chmod(self.key, 0o644)
        refused = h.Hub(self.work, self.sim.port, self.code, "--tls-certificado", self.cert, "--tls-chave", self.key,
                        expect_start=False)
        refused.proc.wait(30)
        self.assertNotEqual(refused.proc.returncode, 0)
        self.assertIn("chmod 600", refused.log())
        os.chmod(self.key, 0o600)

        self.hub = h.Hub(self.work, self.sim.port, self.code, "--tls-certificado", self.cert, "--tls-chave", self.key,
                         ca=self.cert)
        self.addCleanup(self.hub.stop)
        self.hub.wait_ready()
        status, body = self.hub.post("consultarsat", {"numero_caixa": "1"})
        self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "08000"))
        url = "https://127.0.0.1:%d/hub/v1/consultarsat" % self.hub.port
        ok = subprocess.run(["curl", "-sS", "--cacert", self.cert, "--data", "numero_caixa=2", url],
                            capture_output=True, text=True, timeout=60)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn("08000", ok.stdout)
        # Unchecked: curl refuses the unknown certificate; plain HTTP gets nothing.
        bad = subprocess.run(["curl", "-sS", "--data", "numero_caixa=2", url], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(bad.returncode, 60, bad.stderr)
        plain = subprocess.run(["curl", "-sS", "--data", "numero_caixa=2", url.replace("https", "http")],
                               capture_output=True, text=True, timeout=60)
        self.assertNotEqual(plain.returncode, 0)
        tool = os.environ.get("SATLINK_TOOL")
        if tool:
            run = subprocess.run([tool, "--hub", "https://127.0.0.1:%d" % self.hub.port, "--hub-ca", self.cert,
                                  "--caixa", "3", "consultar"], capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("08000", run.stdout)
            run = subprocess.run([tool, "--hub", "https://127.0.0.1:%d" % self.hub.port, "--caixa", "3",
                                  "consultar-sat"], capture_output=True, text=True, timeout=120)
            self.assertNotEqual(run.returncode, 0, run.stdout)
            # A sale through the tool carries a key of its own, journalled.
            xml = os.path.join(self.work, "venda.xml")
            with open(xml, "w", encoding="utf-8") as f:
                f.write(h.sale_for(3))
            run = subprocess.run([tool, "--hub", "https://127.0.0.1:%d" % self.hub.port, "--hub-ca", self.cert,
                                  "--caixa", "3", "venda", xml], capture_output=True, text=True, timeout=120,
                                 cwd=self.work)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            rows = [r for r in h.journal_rows(self.hub.journal) if r["function"] == "EnviarDadosVenda"]
            self.assertEqual(len(rows), 1)
            self.assertRegex(rows[0]["idem"], r"^satlink-[0-9a-f]{32}$")


if __name__ == "__main__":
    unittest.main()
