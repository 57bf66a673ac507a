# SPDX-License-Identifier: LGPL-2.1-or-later
"""Truthful operations: SIGTERM answers what waits with 503 "o hub está
parando" and finishes the call under way; the page names every reason
sales are refused; settings errors name their file and line; queries are
journalled without a full sync while sales keep theirs."""
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.parse

import harness as h
from test_one_sale import Background, sales_received, wait_for, post_with_headers


class Stopping(h.UnitCase):
    def test_sigterm_finishes_the_call_under_way_and_tells_the_queue_the_hub_is_stopping(self):
        self.start_unit("sigterm", "--fault=delay", "--delay-ms=1500")
        self.start_hub()
        sale = Background(self.hub, "enviardadosvenda", {"numero_caixa": "1", "dados_venda": h.sale_for(1)})
        wait_for(lambda: len(sales_received(self.sim)) == 1, "the sale to reach the unit")
        waiting = [Background(self.hub, "consultarsat", {"numero_caixa": str(t)}) for t in (2, 3)]
        wait_for(lambda: "satlink_hub_queue_depth 2" in self.hub.request("GET", "/metrics", admin=True)[1],
                 "two requests in the queue")
        self.hub.proc.send_signal(signal.SIGTERM)
        status, answer = sale.result()
        self.assertEqual((status, h.fields(answer["retorno"])[1]), (200, "06000"), answer)
        for w in waiting:
            status, body = w.result()
            self.assertEqual((status, body), (503, {"erro": "o hub está parando"}))
        self.hub.proc.wait(60)
        self.assertEqual(self.hub.proc.returncode, 0, self.hub.log()[-2000:])
        rows = [r for r in h.journal_rows(self.hub.journal) if r["function"] == "EnviarDadosVenda"]
        self.assertEqual([(r["state"], r["code"]) for r in rows], [("respondida", "06000")])
        self.assertNotIn("tempo de espera", self.hub.log())

    def test_stopping_under_a_stream_of_kept_alive_requests(self):
        self.start_unit("stream")
        self.start_hub()
        seen, errors = [], []
        stop = threading.Event()

        def client(till):
            conn = http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=60)
            body = urllib.parse.urlencode({"numero_caixa": str(till)})
            while not stop.is_set():
                try:
                    conn.request("POST", "/hub/v1/consultarsat", body,
                                 {"Content-Type": "application/x-www-form-urlencoded"})
                    resp = conn.getresponse()
                    data = resp.read().decode()
                    seen.append(resp.status)
                    if resp.status not in (200, 503) or (resp.status == 503 and "o hub está parando" not in data):
                        errors.append((resp.status, data))
                    if resp.status == 503:
                        self.assertIsNotNone(resp.getheader("Retry-After"))
                        conn.close()
                        return
                except (ConnectionError, http.client.HTTPException, OSError):
                    return  # the hub closed the connection: what a client sees of a stop
            conn.close()

        threads = [threading.Thread(target=client, args=(t,)) for t in range(1, 7)]
        for t in threads:
            t.start()
        wait_for(lambda: len(seen) >= 30, "a stream of answers")
        self.hub.proc.send_signal(signal.SIGTERM)
        self.hub.proc.wait(60)
        stop.set()
        for t in threads:
            t.join(60)
        self.assertEqual(self.hub.proc.returncode, 0, self.hub.log()[-3000:])
        self.assertEqual(errors, [])
        self.assertIn("encerrado", self.hub.log())


class Banners(h.UnitCase):
    def test_every_reason_sales_are_refused_is_on_the_page_with_since_when(self):
        self.start_unit("banners")
        self.start_hub()
        status, state = self.hub.request("GET", "/hub/v1/estado")
        self.assertEqual([a["motivo"] for a in state["avisos"] if a["grave"]], [])
        # The journal cannot be written: another process holds it locked
        # past the hub's wait for it.
        db = sqlite3.connect(self.hub.journal, timeout=30, isolation_level=None)
        db.execute("BEGIN EXCLUSIVE")
        try:
            status, body = self.hub.post("enviardadosvenda", {"numero_caixa": "1", "dados_venda": h.sale_for(1)})
            self.assertEqual(status, 503, body)
            self.assertIn("nada foi enviado", body["erro"])
            status, state = self.hub.request("GET", "/hub/v1/estado")
            journal = [a for a in state["avisos"] if a["motivo"] == "journal"]
            self.assertEqual(len(journal), 1, state["avisos"])
            self.assertTrue(journal[0]["grave"])
            self.assertGreater(journal[0]["desde_ms"], 0)
            status, metrics = self.hub.request("GET", "/metrics", admin=True)
            self.assertIn('satlink_hub_refusing_sales{reason="journal"} 1', metrics)
            self.assertRegex(metrics, r'satlink_hub_http_responses_total\{status="503"\} [1-9]')
        finally:
            db.execute("ROLLBACK")
            db.close()
        # Written again: the banner goes.
        status, body = self.hub.post("enviardadosvenda", {"numero_caixa": "1", "dados_venda": h.sale_for(1)})
        self.assertEqual(status, 200, body)
        status, state = self.hub.request("GET", "/hub/v1/estado")
        self.assertEqual([a for a in state["avisos"] if a["motivo"] == "journal"], [])
        # The unit gone: its banner, with since when.
        self.sim.stop()
        status, body = self.hub.post("consultarsat", {"numero_caixa": "1"})
        status, state = self.hub.request("GET", "/hub/v1/estado")
        unit = [a for a in state["avisos"] if a["motivo"] == "unidade"]
        self.assertEqual(len(unit), 1, state["avisos"])
        self.assertGreater(unit[0]["desde_ms"], 0)


class Settings(unittest.TestCase):
    def test_errors_of_the_settings_file_name_its_file_and_line(self):
        work = h.workdir("settings")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "hub.ini")
        cases = [("fila = zero\n", "valor inválido"),
                 ("allow = 10.0.0.0/99\n", "--allow"),
                 ("caixa = um=10.0.0.1\n", "--caixa"),
                 ("chave-errada = 1\n", "chave desconhecida")]
        for text, what in cases:
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write("# loja\nporta = pts/99\n" + text)
                run = subprocess.run([h.HUB, "--config", path, "--codigo-arquivo", "x"], capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertIn("%s:3: " % path, run.stderr)
                self.assertIn(what, run.stderr)

    def test_a_bad_value_of_the_settings_file_gives_its_reason_in_portuguese(self):
        work = h.workdir("settings-reasons")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "hub.ini")
        cases = [("fila = zero", "fila = 'zero'", "'zero' não é um número inteiro"),
                 ("fila = 0", "fila = '0'", "0 fora do intervalo de 1 a 10000"),
                 ("espera = 1.5", "espera = '1.5'", "'1.5' não é um número inteiro"),
                 ("ultimo-caixa = 1000", "ultimo-caixa = '1000'", "1000 fora do intervalo de 0 a 999"),
                 ("intervalo-consulta = 9", "intervalo-consulta = '9'", "9 fora do intervalo de 10 a 86400"),
                 ("fila = 1 2", "fila = '1 2'", "número de valores errado"),
                 ("journal-novo = talvez", "journal-novo = 'talvez'", "não é um valor aceito")]
        for line, named, reason in cases:
            with self.subTest(line=line):
                with open(path, "w") as f:
                    f.write("# loja\nporta = pts/99\n%s\n" % line)
                run = subprocess.run([h.HUB, "--config", path, "--codigo-arquivo", "x"], capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, "satlink-hub: %s:3: %s: valor inválido (%s)\n" % (path, named, reason))

    def test_a_bad_command_line_is_refused_in_portuguese(self):
        missing = os.path.join(h.workdir("settings-missing"), "nenhum.ini")
        self.addCleanup(shutil.rmtree, os.path.dirname(missing), True)
        cases = [(["--fila", "0"], "valor inválido: --fila: 0 fora do intervalo de 1 a 10000"),
                 (["--espera=dez"], "valor inválido: --espera: 'dez' não é um número inteiro"),
                 (["--conexoes", "100001"], "valor inválido: --conexoes: 100001 fora do intervalo de 1 a 100000"),
                 (["--nada"], "argumento não esperado: --nada"),
                 (["sobra"], "argumento não esperado: sobra"),
                 (["--codigo-arquivo"], "falta o valor de --codigo-arquivo"),
                 (["--journal-novo=talvez"], "valor inválido para --journal-novo: talvez"),
                 (["--config", missing], "não foi possível ler o arquivo " + missing)]
        for args, reason in cases:
            with self.subTest(args=args):
                run = subprocess.run([h.HUB] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, "satlink-hub: %s (veja satlink-hub --help)\n" % reason)
                self.assertEqual(run.stdout, "")

    def test_a_bad_central_command_line_says_why_then_how_it_is_used(self):
        cases = [([], "falta o SUBCOMANDO"),
                 (["migra"], "subcomando desconhecido: migra"),
                 (["migrar"], "falta --central"),
                 (["migrar", "--central"], "falta o valor de --central"),
                 (["migrar", "--central", "host=x", "--nada"], "argumento não esperado: --nada")]
        for args, reason in cases:
            with self.subTest(args=args):
                run = subprocess.run([h.HUB, "central"] + args, capture_output=True, text=True, timeout=30)
                if "construído sem o cliente PostgreSQL" in run.stderr:
                    self.skipTest("SKIPPED: a hub without libpq")
                self.assertEqual(run.returncode, 2)
                self.assertTrue(run.stderr.startswith("satlink-hub: central: %s\nuso: satlink-hub central migrar "
                                                      "--central CONNINFO" % reason), run.stderr)

    def test_help_is_in_portuguese_and_names_the_types_as_the_man_page(self):
        run = subprocess.run([h.HUB, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        text = run.stdout
        self.assertTrue(text.startswith("satlink-hub: compartilha uma unidade SAT CF-e"), text)
        self.assertIn("Uso: satlink-hub [OPÇÕES]", text)
        # Every word a person reads: the description, each option's own and
        # the footer; the option names and type names are left out.
        words = []
        for line in text.splitlines():
            described = re.match(r"^  (-\S+(?: \S+)*?)(?:\s{2,}|$)(.*)$", line)
            words += re.findall(r"[^\W\d_]+", described.group(2) if described else line)
        english = {"the", "of", "to", "and", "or", "an", "is", "be", "by", "for", "from", "with", "at", "in",
                   "on", "that", "which", "may", "its", "this", "file", "files", "seconds", "days", "requests",
                   "connections", "default", "print", "help", "message", "exit", "display", "version", "run",
                   "required", "repeatable", "besides", "address", "start", "apply", "number", "path"}
        self.assertEqual([w for w in words if w.lower() in english], [], text)
        for cli11 in ("INT", "TEXT", "UINT", "FLOAT", " in [", "REQUIRED", "Options", "Usage"):
            self.assertNotIn(cli11, text)
        # The option heads the man page gives (--fila N, --listen
        # ENDEREÇO:PORTA): the help names the same types.
        page = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "hub",
                                 "satlink-hub.8.scd"), encoding="utf-8").read()
        heads = re.findall(r"^\*(--[a-z-]+)\*(?: ((?:_[^_\n]+_[:=]?)+))?", page, re.M)
        self.assertGreater(len(heads), 20)
        for option, kind in heads:
            kind = kind.replace("_", "")
            with self.subTest(option=option):
                self.assertRegex(text, r"(?m)^  (?:-\w,)?%s%s(?:[= ]|$)" % (re.escape(option),
                                                                       re.escape(" " + kind) if kind else ""))

    def test_version_names_the_hub_and_the_library(self):
        run = subprocess.run([h.HUB, "--version"], capture_output=True, text=True, timeout=30)
        self.assertRegex(run.stdout, r"^satlink-hub \d+\.\d+\.\d+ \(compilação [^)]+\)\nbiblioteca: .+")


class StartFailures(h.UnitCase):
    def test_a_failure_of_the_system_at_start_says_its_reason_in_portuguese(self):
        self.start_unit("start-failures")
        missing = os.path.join(self.work, "nada")
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        code_file = os.path.join(missing, "codigo")
        cases = [("code file", [], {"code_file": code_file},
                  "não foi possível abrir o arquivo do código de ativação %s: não existe" % code_file),
                 ("listen address taken", ["--listen", "127.0.0.1:%d" % port], {},
                  "não foi possível escutar em 127.0.0.1:%d: endereço já em uso" % port),
                 ("work folder", [], {"env": {"RUNTIME_DIRECTORY": missing}},
                  "não foi possível criar o diretório de trabalho em %s: não existe" % missing)]
        for what, args, given, message in cases:
            with self.subTest(what):
                env = dict(given.pop("env", {}), LC_ALL="C")
                hub = h.Hub(self.work, self.sim.port, self.code, *args, expect_start=False, env=env, **given)
                hub.err.close()
                self.assertEqual(hub.proc.wait(30), 1, hub.log())
                self.assertIn("satlink-hub: %s\n" % message, hub.log())


@unittest.skipUnless(shutil.which("strace"), "SKIPPED: strace missing")
class QuerySync(h.UnitCase):
    def test_queries_are_journalled_without_a_full_sync_and_sales_with_one(self):
        self.start_unit("sync")
        hub = self.start_hub()
        trace = os.path.join(self.work, "fsync.trace")
        said = os.path.join(self.work, "strace.err")
        with open(said, "w") as err:
            tracer = subprocess.Popen(["strace", "-f", "-e", "trace=fsync,fdatasync", "-o", trace, "-p",
                                       str(hub.proc.pid)], stderr=err)
        self.addCleanup(lambda: (tracer.poll() is None and tracer.terminate(), tracer.wait()))
        wait_for(lambda: "attached" in open(said).read() or tracer.poll() is not None, "strace to attach")
        if tracer.poll() is not None:
            self.skipTest("SKIPPED: strace cannot attach here: " + open(said).read()[:200])
        count = lambda: len([l for l in open(trace) if re.search(r"\bf(data)?sync\(", l)])
        before = count()
        for _ in range(10):
            for name in ("consultarsat", "consultarstatusoperacional"):
                status, _ = hub.post(name, {"numero_caixa": "1"})
                self.assertEqual(status, 200)
        queries = count() - before
        before = count()
        for _ in range(3):
            status, _ = hub.post("enviardadosvenda", {"numero_caixa": "1", "dados_venda": h.sale_for(1)})
            self.assertEqual(status, 200)
        sales = count() - before
        self.assertEqual(queries, 0, "20 queries synced the journal %d times" % queries)
        self.assertGreaterEqual(sales, 3)
        rows = h.journal_rows(hub.journal)
        self.assertEqual(len([r for r in rows if r["function"] == "ConsultarSAT"]), 10)


if __name__ == "__main__":
    unittest.main()
