# SPDX-License-Identifier: LGPL-2.1-or-later
"""GET /metrics as a real Prometheus scrapes it: the calls by function and
result, the unit's state from ConsultarStatusOperacional, and the unit
going away."""
import http.client
import os
import re
import shutil
import subprocess
import time
import unittest

import chain_support as cs
import harness as h

YEAR = 365 * 86400
# Prometheus scrapes every second; a few scrapes and the poller's quiet
# second after a sale fit well within this.
SEEN = 60
CAUSES = {"open", "write", "hangup", "no_answer", "garbled", "other_sessions", "protocol"}
HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "hub", "prometheus", "satlink-rules.yml")


def samples(text):
    """{(name, labels): value} of an exposition, and the declared types."""
    out, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            types[name] = kind
        elif line and not line.startswith("#"):
            m = re.fullmatch(r'([a-z_]+)(\{.*\})? (\S+)', line)
            assert m, "malformed line: %r" % line
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out, types


class Metrics(h.UnitCase):
    def setUp(self):
        self.start_unit("metrics")

    def test_prometheus_sees_sales_refusals_failures_and_the_unit(self):
        hub = self.start_hub()
        try:
            prom = cs.Prometheus(self.work, ["127.0.0.1:%d" % hub.port], token=hub.admin_token)
        except unittest.SkipTest:
            raise
        self.addCleanup(prom.stop)
        prom.wait_for('up{job="satlink-hub"}', lambda r: r and r[0][1] == 1, SEEN)

        status, body = hub.post("enviardadosvenda", {"numero_caixa": "3", "dados_venda": h.sale_for(3)})
        self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "06000"))
        prom.wait_for('satlink_hub_calls_total{function="EnviarDadosVenda",result="success"}',
                      lambda r: len(r) == 1 and r[0][1] == 1, SEEN)
        # The sim's certificate is good for five years from activation.
        expiry = prom.wait_for("satlink_unit_certificate_expiry_seconds", lambda r: len(r) == 1, SEEN)[0][1]
        self.assertGreater(expiry, 4 * YEAR)
        self.assertLess(expiry, 5 * YEAR + 2 * 86400)
        info = prom.wait_for("satlink_unit_info", lambda r: len(r) == 1, SEEN)[0][0]
        self.assertEqual((info["serial"], info["software_version"]), ("900004019", "01.00.00"))
        prom.wait_for('satlink_hub_call_duration_seconds_count{function="EnviarDadosVenda"}',
                      lambda r: r and r[0][1] == 1, SEEN)
        # The poller asked after the sale: the memory in use grew with it.
        prom.wait_for("satlink_unit_memory_used_bytes", lambda r: r and r[0][1] >= 1024, SEEN)

        # A refusal carries the unit's code (a key that is not the till's
        # last sale reaches the unit only with the administrator's token).
        status, body = hub.post("cancelarultimavenda", {"numero_caixa": "3", "chave_cfe": "CFe" + "1" * 44,
                                                        "dados_cancelamento": "<CFeCanc/>"}, admin=True)
        self.assertEqual(status, 200)
        code = h.fields(body["retorno"])[1]
        self.assertNotEqual(code, "07000")
        prom.wait_for('satlink_hub_calls_total{function="CancelarUltimaVenda",result="refusal",cause="%s"}' % code,
                      lambda r: len(r) == 1 and r[0][1] == 1, SEEN)

        # The unit goes away: a failure with the library's cause, and the
        # unit counts as down once the poller's question goes unanswered.
        self.sim.stop()
        status, body = hub.post("consultarsat", {"numero_caixa": "3"})
        self.assertEqual(status, 200)
        failures = prom.wait_for('satlink_hub_calls_total{function="ConsultarSAT",result="failure"}',
                                 lambda r: len(r) == 1, SEEN)
        self.assertIn(failures[0][0]["cause"], CAUSES)
        status, body = hub.post("enviardadosvenda", {"numero_caixa": "3", "dados_venda": h.sale_for(3)})
        prom.wait_for("satlink_unit_up", lambda r: r and r[0][1] == 0, SEEN)

    def test_exposition_format_and_allow_list(self):
        hub = self.start_hub("--allow", "127.0.0.1/32")
        status, body = hub.post("consultarsat", {"numero_caixa": "1"})
        self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "08000"), body)
        conn = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=30)
        conn.request("GET", "/metrics", headers=hub.admin())
        resp = conn.getresponse()
        text = resp.read().decode()
        conn.close()
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("Content-Type").startswith("text/plain; version=0.0.4"))
        values, types = samples(text)
        self.assertEqual(values.get(("satlink_hub_calls_total", '{function="ConsultarSAT",result="success",cause=""}')),
                         1, text)
        self.assertEqual(types["satlink_hub_calls_total"], "counter")
        self.assertEqual(types["satlink_hub_call_duration_seconds"], "histogram")
        self.assertEqual(types["satlink_unit_info"], "gauge")
        # The histogram's buckets are cumulative and end at the count.
        buckets = [(k[1], v) for k, v in values.items() if k[0] == "satlink_hub_call_duration_seconds_bucket"
                   and 'function="ConsultarSAT"' in k[1]]
        self.assertEqual(max(v for _, v in buckets), 1)
        self.assertEqual(values[("satlink_hub_call_duration_seconds_bucket",
                                 '{function="ConsultarSAT",le="+Inf"}')], 1)
        for name, _ in values:
            base = re.sub(r"_(bucket|sum|count)$", "", name)
            self.assertIn(base if base in types else name, types, name)
            self.assertTrue(name.startswith("satlink_"), name)
        self.assertEqual(values[("satlink_hub_queue_depth", "")], 0)
        self.assertEqual(values[("satlink_unit_up", "")], 1)

        status, _ = hub.request("GET", "/metrics", source="127.0.0.2", admin=True)
        self.assertEqual(status, 403)

    def test_the_administrator_token_when_the_hub_has_one(self):
        hub = self.start_hub()
        for why, headers, status in (("no token", {}, 401),
                                     ("wrong token", {"Authorization": "Bearer " + "x" * 30}, 401),
                                     ("administrator", hub.admin(), 200)):
            got, body = hub.request("GET", "/metrics", headers=headers)
            self.assertEqual(got, status, why)
            if status == 200:
                self.assertIn("# TYPE satlink_hub_calls_total counter", body)
        hub.stop()
        # Without an administrator token the allow-list alone guards it.
        open_hub = self.start_hub("--token-arquivo", "")
        got, body = open_hub.request("GET", "/metrics")
        self.assertEqual(got, 200, body)
        self.assertIn("# TYPE satlink_hub_calls_total counter", body)

    def test_the_shop_label_and_a_tills_failed_call(self):
        # The poller asks the unit only once an hour here: what turns the
        # unit down is the till's own call.
        hub = self.start_hub("--loja", 'loja "7"', "--intervalo-consulta", "3600")
        status, body = hub.post("consultarstatusoperacional", {"numero_caixa": "2"})
        self.assertEqual((status, h.fields(body["retorno"])[1]), (200, "10000"))
        _, text = hub.request("GET", "/metrics", admin=True)
        values, _ = samples(text)
        self.assertEqual(values[("satlink_unit_up", '{loja="loja \\"7\\""}')], 1, text)
        for name, labels in values:
            self.assertTrue(labels.startswith('{loja="loja \\"7\\""'), (name, labels))
        self.sim.stop()
        status, body = hub.post("consultarstatusoperacional", {"numero_caixa": "2"})
        self.assertEqual(status, 200)
        _, text = hub.request("GET", "/metrics", admin=True)
        self.assertEqual(samples(text)[0][("satlink_unit_up", '{loja="loja \\"7\\""}')], 0, text)

    def test_the_alert_rules(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest(cs.unittest_skip("promtool (Debian's prometheus) is not installed").args[0])
        check = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("5 rules found", check.stdout)
        # Every alert on the series of a hub in trouble, and on a sound one.
        unit = subprocess.run([promtool, "test", "rules", "satlink_rules_test.yml"], cwd=HERE, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(unit.returncode, 0, unit.stdout + unit.stderr)

        # A real Prometheus with the file, its waits cut short: the unit of
        # loja-9 goes away and the alert names the shop.
        with open(RULES, encoding="utf-8") as f:
            quick = re.sub(r"for: \d+[mh]", "for: 2s", f.read())
        rules = os.path.join(self.work, "satlink-rules.yml")
        with open(rules, "w", encoding="utf-8") as f:
            f.write(quick)
        os.chmod(self.work, 0o755)
        os.chmod(rules, 0o644)
        hub = self.start_hub("--loja", "loja-9")
        prom = cs.Prometheus(self.work, ["127.0.0.1:%d" % hub.port], token=hub.admin_token, rules=rules)
        self.addCleanup(prom.stop)
        prom.wait_for('satlink_unit_up{loja="loja-9"}', lambda r: r and r[0][1] == 1, SEEN)
        self.assertEqual(set(prom.rules()), {"SatlinkUnidadeFora", "SatlinkCertificadoVencendo",
                                             "SatlinkRegistroCentralAtrasado", "SatlinkJournalRecusando",
                                             "SatlinkSemTransmissao"})
        self.assertEqual([a for a in prom.alerts() if a[1] == "firing"], [])
        self.sim.stop()
        hub.post("consultarsat", {"numero_caixa": "3"})
        deadline = time.time() + SEEN
        while time.time() < deadline:
            firing = [a for a, state in prom.alerts() if state == "firing"]
            if firing:
                break
            time.sleep(0.5)
        self.assertEqual([(a["alertname"], a["loja"]) for a in firing], [("SatlinkUnidadeFora", "loja-9")])
        self.assertEqual(set(prom.rules().values()), {"ok"})


if __name__ == "__main__":
    unittest.main()
