# SPDX-License-Identifier: LGPL-2.1-or-later
"""GET /hub/v1/extrato/<sessao>: the extrato of what the unit issued for a
session, read back by pdftotext and zbarimg."""
import os
import shutil
import subprocess
import unittest

import harness as h

SOFTWARE_CNPJ = "16716114000172"


class Extrato(h.UnitCase):
    def setUp(self):
        self.start_unit("extrato")
        self.start_hub()

    def get(self, path, admin=True):
        conn = h.http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=60)
        try:
            conn.request("GET", path, headers=self.hub.admin() if admin else {})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type", ""), r.read()
        finally:
            conn.close()

    def test_sale_and_cancellation_in_every_format(self):
        till = 7
        status, body = self.hub.post("enviardadosvenda", {"numero_caixa": str(till), "dados_venda": h.sale_for(till)})
        self.assertEqual(status, 200, body)
        sold = body["retorno"]
        f = h.fields(sold)
        session, key = int(f[0]), f[8][3:]
        status, ctype, data = self.get("/hub/v1/extrato/%d" % session)
        if status == 501:
            print("SKIPPED: hub built without the extrato library")
            self.skipTest("no extrato in this build")
        self.assertEqual((status, ctype), (200, "application/pdf"), data[:200])
        self.assertTrue(data.startswith(b"%PDF-"))
        pdf = os.path.join(self.work, "e.pdf")
        with open(pdf, "wb") as out:
            out.write(data)
        text = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, check=True).stdout.decode()
        self.assertIn(" ".join(key[i:i + 4] for i in range(0, 24, 4)), text)
        self.assertIn("CAFE TORRADO E MOIDO 500G", text)
        self.assertIn("42,80", text)

        status, ctype, data = self.get("/hub/v1/extrato/%d?formato=texto&largura=58" % session)
        self.assertEqual((status, ctype), (200, "text/plain; charset=utf-8"))
        self.assertTrue(all(len(line) <= 32 for line in data.decode().splitlines()))

        status, ctype, data = self.get("/hub/v1/extrato/%d?formato=png" % session)
        self.assertEqual((status, ctype), (200, "image/png"))
        png = os.path.join(self.work, "e.png")
        with open(png, "wb") as out:
            out.write(data)
        if shutil.which("zbarimg"):
            found = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", png],
                                   capture_output=True).stdout.decode().split("\n")
            # The QR code: key, time of issue, total, consumer and the unit's signature.
            self.assertIn("|".join([key, f[7], f[9], f[10], f[11]]), found)

        status, ctype, data = self.get("/hub/v1/extrato/%d?formato=escpos" % session)
        self.assertEqual((status, ctype), (200, "application/octet-stream"))
        self.assertTrue(data.startswith(b"\x1b@\x1bt\x03"))

        cancel = ("<CFeCanc><infCFe chCanc=\"CFe%s\"><ide><CNPJ>%s</CNPJ><signAC>SGR-SAT</signAC>"
                  "<numeroCaixa>%03d</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>"
                  ) % (key, SOFTWARE_CNPJ, till)
        status, body = self.hub.post("cancelarultimavenda", {"numero_caixa": str(till), "chave_cfe": "CFe" + key,
                                                              "dados_cancelamento": cancel})
        self.assertEqual(status, 200, body)
        cancelled = int(h.fields(body["retorno"])[0])
        status, ctype, data = self.get("/hub/v1/extrato/%d?formato=texto" % cancelled)
        self.assertEqual(status, 200, data)
        self.assertIn("CANCELAMENTO", data.decode())
        self.assertIn("DADOS DO CUPOM FISCAL ELETRÔNICO CANCELADO", data.decode())

        # Refusals: a session that issued nothing, one never seen, a format not offered.
        status, body = self.hub.post("consultarsat", {"numero_caixa": str(till)})
        other = int(h.fields(body["retorno"])[0])
        for path, want in (("/hub/v1/extrato/%d" % other, 404), ("/hub/v1/extrato/999999", 404),
                           ("/hub/v1/extrato/%d?formato=docx" % session, 400),
                           ("/hub/v1/extrato/%d?largura=76" % session, 400)):
            status, ctype, data = self.get(path)
            self.assertEqual(status, want, (path, data))
            self.assertIn("json", ctype)
        # A customer's document: only with the administrator's token, as sessao/N.
        status, ctype, data = self.get("/hub/v1/extrato/%d" % session, admin=False)
        self.assertEqual(status, 401, data)
        self.assertNotIn(b"%PDF", data)


if __name__ == "__main__":
    unittest.main()
