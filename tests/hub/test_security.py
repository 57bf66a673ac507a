# SPDX-License-Identifier: LGPL-2.1-or-later
"""Who may call the hub, and where the activation code may never show."""
import http.client
import os
import re
import stat
import subprocess
import time
import unittest

import harness as h


class AllowList(h.UnitCase):
    def setUp(self):
        self.start_unit("allow")

    def test_client_outside_the_allow_list_is_refused(self):
        hub = h.Hub(self.work, self.sim.port, self.code, "--allow", "127.0.0.1/32")
        try:
            hub.wait_ready()
            before = len(self.sim.requests())
            for method, path, body in (("POST", "/hub/v1/enviardadosvenda", b"numero_caixa=1&dados_venda=%3CCFe%2F%3E"),
                                       ("GET", "/", b""), ("GET", "/hub/v1/estado", b""),
                                       ("GET", "/hub/v1/sessao/1", b"")):
                with self.subTest(path):
                    status, answer = hub.request(method, path, body,
                                                 {"Content-Type": "application/x-www-form-urlencoded"},
                                                 source="127.0.0.2")
                    self.assertEqual(status, 403)
                    self.assertTrue(answer["erro"])
            self.assertEqual(self.sim.requests()[before:], [])
            status, answer = hub.post("consultarsat", {"numero_caixa": "1"})
            self.assertEqual(status, 200, answer)
            self.assertEqual(len(self.sim.requests()), before + 1)
        finally:
            hub.stop()

    def test_pages_of_other_sites_cannot_drive_the_unit(self):
        pos = "http://pos.loja.example:8080"
        hub = h.Hub(self.work, self.sim.port, self.code, "--origem", pos + "/")
        try:
            hub.wait_ready()
            before = len(self.sim.requests())

            def call(method, origin):
                conn = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=30)
                headers = {"Content-Type": "application/x-www-form-urlencoded", "Origin": origin}
                headers.update(hub.admin())
                conn.request(method, "/hub/v1/bloquearsat", b"numero_caixa=1" if method == "POST" else None, headers)
                resp = conn.getresponse()
                resp.read()
                conn.close()
                return resp.status, resp.getheader("Access-Control-Allow-Origin")

            for origin in ("http://evil.example", "null", "http://127.0.0.1:1", pos + ".evil.example"):
                with self.subTest(origin):
                    self.assertEqual(call("POST", origin), (403, None))
            self.assertEqual(self.sim.requests()[before:], [])
            self.assertEqual(call("OPTIONS", pos), (204, pos))
            self.assertEqual(call("POST", pos), (200, pos))
            self.assertEqual(call("POST", "http://127.0.0.1:%d" % hub.port), (200, "http://127.0.0.1:%d" % hub.port))
            self.assertEqual(len(self.sim.requests()), before + 2)
        finally:
            hub.stop()

    def test_settings_refused_at_start(self):
        cases = [
            # (what, arguments, a word of the message)
            ("a LAN address without allow-list", ["--listen", "0.0.0.0:0"], "--allow"),
            ("a network with host bits", ["--allow", "10.0.0.1/8"], "--allow"),
            ("a port outside /dev", ["--porta", "../etc/passwd"], "--porta"),
            ("a port that would end the settings line", ["--porta", "pts/1\nLOG_ENABLE=1"], "--porta"),
            ("an origin without scheme", ["--origem", "pos.example"], "--origem"),
        ]
        for what, args, word in cases:
            with self.subTest(what):
                hub = h.Hub(self.work, self.sim.port, self.code, *args, expect_start=False)
                self.assertEqual(hub.proc.wait(10), 2)
                self.assertIn(word, hub.log())
        self.assertEqual(self.sim.requests(), [])


class SettingsFile(h.UnitCase):
    def setUp(self):
        self.start_unit("ini")

    def test_keys_of_the_settings_file(self):
        etc = os.path.join(self.work, "etc")
        os.mkdir(etc)
        code_file = os.path.join(etc, "codigo")
        with open(code_file, "w") as f:
            f.write(self.code + "\n")
        os.chmod(code_file, 0o600)
        config = os.path.join(etc, "hub.ini")
        with open(config, "w") as f:
            f.write("listen = 127.0.0.1:0\nporta = /dev/%s\ncodigo-arquivo = %s\nallow = 10.0.0.0/8\n"
                    "allow = 127.0.0.1/32\nfila = 4\n" % (self.sim.port, code_file))
        err = open(os.path.join(self.work, "hub.err"), "w+")
        proc = subprocess.Popen([h.HUB, "--config", config], stderr=err, cwd=self.work)
        try:
            port = None
            for _ in range(100):
                err.seek(0)
                m = re.search(r"escutando em 127.0.0.1:(\d+),", err.read())
                if m:
                    port = int(m.group(1))
                    break
                time.sleep(0.05)
            self.assertIsNotNone(port)
            url = "/hub/v1/consultarsat"
            for source, status in (("127.0.0.1", 200), ("127.0.0.2", 403)):
                conn = http.client.HTTPConnection("127.0.0.1", port, source_address=(source, 0), timeout=30)
                conn.request("POST", url, b"numero_caixa=8", {"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual(conn.getresponse().status, status, source)
                conn.close()
            # The journal's default place: beside the settings file; for its
            # owner only, as it holds the customers' documents.
            journal = os.path.join(etc, "hub-journal.db")
            self.assertEqual(stat.S_IMODE(os.stat(journal).st_mode), 0o600)
        finally:
            proc.terminate()
            proc.wait(20)
            err.close()

    def write_config(self, text):
        etc = os.path.join(self.work, "etc-%d" % time.monotonic_ns())
        os.mkdir(etc)
        with open(os.path.join(etc, "codigo"), "w") as f:
            f.write(self.code + "\n")
        os.chmod(os.path.join(etc, "codigo"), 0o600)
        config = os.path.join(etc, "hub.ini")
        with open(config, "w") as f:
            f.write(text)
        return etc, config

    def test_unknown_keys_are_refused_with_their_line(self):
        for text, line, word in (
                ("listen = 127.0.0.1:0\n; comentário\n\ncodigo-arquivo = codigo\nespra = 5\n", 5, "espra"),
                ("[hub]\nlisten = 127.0.0.1:0\n", 1, "[hub]"),
                ("codigo-arquivo = codigo\nsem igual\n", 2, "sem igual")):
            with self.subTest(word):
                etc, config = self.write_config(text)
                run = subprocess.run([h.HUB, "--config", config], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("%s:%d:" % (config, line), run.stderr)
                self.assertIn(word, run.stderr)
        self.assertEqual(self.sim.requests(), [])

    def test_relative_paths_of_the_file_mean_its_folder(self):
        etc, config = self.write_config("listen = 127.0.0.1:0\nporta = %s\ncodigo-arquivo = codigo\n"
                                        "journal = dados/j.db\n" % self.sim.port)
        os.mkdir(os.path.join(etc, "dados"))
        elsewhere = os.path.join(self.work, "outro")
        os.mkdir(elsewhere)
        err = open(os.path.join(self.work, "rel.err"), "w+")
        proc = subprocess.Popen([h.HUB, "--config", config], stderr=err, cwd=elsewhere)
        try:
            for _ in range(200):
                err.seek(0)
                if "escutando em" in err.read() or proc.poll() is not None:
                    break
                time.sleep(0.05)
            err.seek(0)
            self.assertIn("journal %s/dados/j.db," % etc, err.read())
        finally:
            proc.terminate()
            proc.wait(20)
            err.close()

    def test_version(self):
        run = subprocess.run([h.HUB, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^satlink-hub \S+")

    def test_what_a_killed_hub_left_is_removed_at_start(self):
        tmp = os.path.join(self.work, "tmp")
        os.mkdir(tmp)
        first = h.Hub(self.work, self.sim.port, self.code, env={"TMPDIR": tmp})
        first.wait_ready()
        left = os.listdir(tmp)
        self.assertEqual(len(left), 1, left)
        with open(first.code_file + ".novo", "w") as f:
            f.write("meio código")
        first.kill9()
        # Another hub of the same folder still running keeps its own.
        other = h.Hub(self.work, self.sim.port, self.code, env={"TMPDIR": tmp})
        try:
            other.wait_ready()
            mine = set(os.listdir(tmp)) - set(left)
            self.assertEqual(len(mine), 1)
            self.assertEqual(os.listdir(tmp), list(mine), "the killed hub's folder is still there")
            self.assertFalse(os.path.exists(first.code_file + ".novo"))
            # A third hub (on a unit of its own: one unit has one hub).
            os.mkdir(os.path.join(self.work, "second"))
            other_unit = h.Sim(os.path.join(self.work, "second"), "--activated", "--code=" + self.code)
            self.addCleanup(other_unit.stop)
            third = h.Hub(os.path.join(self.work, "second"), other_unit.port, self.code, env={"TMPDIR": tmp})
            third.wait_ready()
            self.assertTrue(mine <= set(os.listdir(tmp)), "a running hub's folder was removed")
            third.stop()
        finally:
            other.stop()
        self.assertEqual(os.listdir(tmp), [])


class CodeFile(h.UnitCase):
    def setUp(self):
        self.start_unit("code")

    def test_a_code_file_others_may_read_is_refused(self):
        for mode in (0o644, 0o640, 0o604):
            with self.subTest(oct(mode)):
                path = os.path.join(self.work, "codigo-%o" % mode)
                with open(path, "w") as f:
                    f.write(self.code + "\n")
                os.chmod(path, mode)
                hub = h.Hub(self.work, self.sim.port, self.code, code_file=path, expect_start=False)
                self.assertEqual(hub.proc.wait(10), 1)
                self.assertIn("chmod 600", hub.log())
                self.assertNotIn(self.code, hub.log())
        self.assertEqual(self.sim.requests(), [])

    def test_the_code_shows_nowhere(self):
        hub = h.Hub(self.work, self.sim.port, self.code)
        try:
            hub.wait_ready()
            seen = []
            for name, fields in (("consultarstatusoperacional", {}), ("enviardadosvenda", {"dados_venda": h.sale_for(3)}),
                                 ("extrairlogs", {}), ("consultarsat", {})):
                status, answer = hub.post(name, dict(numero_caixa="3", **fields))
                self.assertEqual(status, 200)
                seen.append(answer["retorno"])
            for path in ("/", "/hub/v1/estado", "/hub/v1/sessao/%s" % h.fields(seen[1])[0]):
                status, body = hub.request("GET", path, admin=True)
                self.assertEqual(status, 200)
                seen.append(str(body))
            hub.stop()
            seen.append(hub.log())
            seen.append(str(h.journal_rows(hub.journal)))
            for text in seen:
                self.assertNotIn(self.code, text)
            # The unit did get it: the calls were accepted.
            self.assertEqual(h.fields(seen[0])[1], "10000")
        finally:
            hub.stop()


if __name__ == "__main__":
    unittest.main()
