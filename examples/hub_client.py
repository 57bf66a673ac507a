#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A shop's day through satlink-hub, several tills at once.

Each till is a thread that speaks the hub's API with nothing but the
standard library (urllib): it asks for the unit's state, makes its sales,
and checks every sale's reply against what the hub has journalled for the
till (consultarultimasessaofiscal). At the end one till cancels its last
sale.

    hub_client.py --hub http://127.0.0.1:5000 --caixas 1,2,3 --vendas 5 venda.xml

The sale XML is sent as it is but for its <numeroCaixa>, set to each
till's number. Prints one line per call; with --json, a report of every
reply on standard output instead. Exit status 0 when the day went through.
"""
import argparse
import base64
import json
import re
import sys
import uuid
import threading
import urllib.error
import urllib.parse
import urllib.request


class Till:
    def __init__(self, hub, number):
        self.hub = hub.rstrip("/")
        self.number = number

    def call(self, name, key=None, **fields):
        """(HTTP status, JSON answer) of one call of the hub's API. A sale or
        cancellation carries its own Idempotency-Key: sent again (after a
        timeout, say) with the same key, it gets the first one's outcome
        from the hub, never a second CF-e."""
        body = urllib.parse.urlencode(dict(numero_caixa=str(self.number), **fields)).encode()
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if key is None and name in ("enviardadosvenda", "cancelarultimavenda"):
            key = uuid.uuid4().hex
        if key:
            headers["Idempotency-Key"] = key
        req = urllib.request.Request(self.hub + "/hub/v1/" + name, data=body, method="POST", headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=120) as resp:
                return resp.status, json.load(resp)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)


def fields(reply):
    return reply.split("|")


def run_till(hub, number, sales, sale_xml, report, say, failures):
    till = Till(hub, number)
    xml = re.sub(r"<numeroCaixa>\d+</numeroCaixa>", "<numeroCaixa>%03d</numeroCaixa>" % number, sale_xml)

    def step(name, expected_code, **f):
        status, answer = till.call(name, **f)
        reply = answer.get("retorno", "")
        code = fields(reply)[1] if status == 200 and "|" in reply else ""
        report.append({"caixa": number, "funcao": answer.get("funcao", name), "status": status, "retorno": reply,
                       "erro": answer.get("erro")})
        ok = status == 200 and code == expected_code
        say("caixa %03d %-28s %s %s" % (number, answer.get("funcao", name), status,
                                        code or answer.get("erro", reply[:80])))
        if not ok:
            failures.append("caixa %03d %s: %s %s" % (number, name, status, reply[:200] or answer.get("erro")))
        return ok, reply

    step("consultarsat", "08000")
    step("consultarstatusoperacional", "10000")
    for _ in range(sales):
        ok, reply = step("enviardadosvenda", "06000", dados_venda=xml)
        if not ok:
            continue
        document = base64.b64decode(fields(reply)[6]).decode("utf-8")
        if "<numeroCaixa>%03d</numeroCaixa>" % number not in document:
            failures.append("caixa %03d: the document of session %s is not this till's" % (number, fields(reply)[0]))
        status, last = till.call("consultarultimasessaofiscal")
        if status != 200 or last.get("retorno") != reply:
            failures.append("caixa %03d: consultarultimasessaofiscal does not give the sale just made" % number)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hub", default="http://127.0.0.1:5000", help="the hub's address")
    parser.add_argument("--caixas", default="1,2,3", help="till numbers, separated by commas")
    parser.add_argument("--vendas", type=int, default=5, help="sales per till")
    parser.add_argument("--json", action="store_true", help="print a JSON report of every reply")
    parser.add_argument("venda", help="the sale XML (CFe)")
    args = parser.parse_args()
    with open(args.venda, encoding="utf-8") as f:
        sale_xml = f.read()
    tills = [int(t) for t in args.caixas.split(",") if t.strip()]

    report, failures = [], []
    lock = threading.Lock()

    def say(line):
        if not args.json:
            with lock:
                print(line, flush=True)

    threads = [threading.Thread(target=run_till, args=(args.hub, t, args.vendas, sale_xml, report, say, failures))
               for t in tills]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # Closing the day: the unit cancels only its very last sale, so the
    # first till sells once more, alone, and cancels that sale.
    if tills and not failures:
        run_till_sale = []
        run_till(args.hub, tills[0], 1, sale_xml, run_till_sale, say, failures)
        report.extend(c for c in run_till_sale if c["funcao"] == "EnviarDadosVenda")
        till = Till(args.hub, tills[0])
        status, last = till.call("consultarultimasessaofiscal")
        key = fields(last.get("retorno", ""))[8] if status == 200 else ""
        software_cnpj = re.search(r"<ide><CNPJ>(\d+)</CNPJ>", sale_xml)
        cancel = ("<CFeCanc><infCFe chCanc=\"%s\"><ide><CNPJ>%s</CNPJ><signAC>%s</signAC>"
                  "<numeroCaixa>%03d</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>") % (
            key, software_cnpj.group(1) if software_cnpj else "", re.search(r"<signAC>(.*?)</signAC>", sale_xml).group(1)
            if "<signAC>" in sale_xml else "", tills[0])
        status, answer = till.call("cancelarultimavenda", chave_cfe=key, dados_cancelamento=cancel)
        reply = answer.get("retorno", "")
        report.append({"caixa": tills[0], "funcao": answer.get("funcao"), "status": status, "retorno": reply,
                       "erro": answer.get("erro")})
        code = fields(reply)[1] if "|" in reply else ""
        say("caixa %03d %-28s %s %s" % (tills[0], "CancelarUltimaVenda", status, code or answer.get("erro")))
        if status != 200 or code != "07000":
            failures.append("caixa %03d: the cancellation failed: %s" % (tills[0], reply[:200] or answer.get("erro")))

    if args.json:
        json.dump({"chamadas": report, "falhas": failures}, sys.stdout)
        print()
    else:
        for f in failures:
            print("FALHA: " + f)
        print("Dia encerrado sem erros." if not failures else "Dia com %d falha(s)." % len(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
