# SPDX-License-Identifier: LGPL-2.1-or-later
"""The status page in headless Chromium: it loads, shows the unit's serial
number, and a sale made by a till appears on it without a reload."""
import os
import random
import shutil
import signal
import unittest

import harness as h

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER,
                     "SKIPPED: needs chromium, chromium-driver and python3-selenium")
class StatusPage(unittest.TestCase):
    def setUp(self):
        self.work = h.workdir("page")
        self.code = h.fresh_code()
        self.serial = "%09d" % random.randrange(100000000, 999999999)
        self.sim = h.Sim(self.work, "--activated", "--code=" + self.code, "--serial=" + self.serial)
        self.hub = h.Hub(self.work, self.sim.port, self.code)
        self.hub.wait_ready()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--user-data-dir=" + os.path.join(self.work, "chromium")):
            options.add_argument(arg)
        self.browser = webdriver.Chrome(service=Service(DRIVER), options=options)

    def tearDown(self):
        self.browser.quit()
        self.hub.stop()
        self.sim.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def rows(self, table):
        # Read in one go: the page replaces its tables on every update.
        return self.browser.execute_script(
            "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr'))"
            ".map(function (tr) { return Array.from(tr.cells).map(function (td) { return td.textContent; }); });",
            table)

    def test_serial_number_and_a_sale_appear_live(self):
        self.browser.get(self.hub.url("/"))
        wait = WebDriverWait(self.browser, 20)
        wait.until(lambda b: b.find_element(By.ID, "serie").text == self.serial)
        # The serial number is also a labelled row of the unit's state.
        unit = self.rows("unidade")
        self.assertIn(self.serial, [r[1] for r in unit if len(r) == 2 and r[0]])
        self.browser.execute_script("window.semRecarga = 'mesma página';")

        status, sale = self.hub.post("enviardadosvenda", {"numero_caixa": "321", "dados_venda": h.sale_for(321)})
        self.assertEqual(status, 200)
        session = h.fields(sale["retorno"])[0]
        wait.until(lambda b: any(r[1:4] == ["321", "EnviarDadosVenda", session] for r in self.rows("journal")))
        wait.until(lambda b: any(r[0] == "321" for r in self.rows("caixas")))
        self.assertEqual(self.browser.execute_script("return window.semRecarga;"), "mesma página")
        self.assertNotIn(self.code, self.browser.page_source)

    def test_a_silent_unit_shows_at_once_and_failed_rows_are_marked(self):
        self.browser.get(self.hub.url("/"))
        wait = WebDriverWait(self.browser, 20)
        wait.until(lambda b: b.find_element(By.ID, "serie").text == self.serial)
        status, sale = self.hub.post("enviardadosvenda", {"numero_caixa": "7", "dados_venda": h.sale_for(7)})
        self.assertEqual(h.fields(sale["retorno"])[1], "06000")

        # The unit falls silent: the till's call ends with the library's
        # timeout, and from then the page must say so within 5 s.
        self.sim.proc.send_signal(signal.SIGSTOP)
        try:
            status, failed = self.hub.post("consultarsat", {"numero_caixa": "7"})
            self.assertIsNone(h.reply_code(failed["retorno"]), failed)
            WebDriverWait(self.browser, 5).until(
                lambda b: "NÃO RESPONDE" in b.find_element(By.ID, "situacao").text)
            situacao = self.browser.find_element(By.ID, "situacao")
            self.assertIn("erro", situacao.get_attribute("class"))
            self.assertNotIn("10000", situacao.text)
            # The till's row: its sale of today and the failed call's cause.
            till = [r for r in self.rows("caixas") if r[0] == "007"][0]
            self.assertEqual(till[5:8], ["1", "0", "0"])
            self.assertIn(failed["retorno"], till[8])
            classes = self.browser.execute_script(
                "return Array.from(document.querySelectorAll('#journal tbody tr'))"
                ".map(function (tr) { return [tr.cells[2].textContent, tr.cells[5].textContent, tr.className]; });")
            self.assertIn(["ConsultarSAT", "falha", "erro"], classes)
        finally:
            self.sim.proc.send_signal(signal.SIGCONT)
        # The next call the unit answers brings it back.
        status, ok = self.hub.post("consultarsat", {"numero_caixa": "7"})
        self.assertEqual(h.reply_code(ok["retorno"]), "08000")
        WebDriverWait(self.browser, 5).until(
            lambda b: "NÃO RESPONDE" not in b.find_element(By.ID, "situacao").text)


if __name__ == "__main__":
    unittest.main()
