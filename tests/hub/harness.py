# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs satlink-sim and satlink-hub for the hub's tests, all on loopback."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse

import satlink_test_support as support

SIM = support.program("satlink-sim")
HUB = support.program("satlink-hub")
ORACLE = os.environ["LIBRARY_REPLIES"]
SALE = os.environ["SAMPLE_SALE"]


def sale_for(till, base=None):
    """The sample sale as the given till sends it (its numeroCaixa)."""
    if base is None:
        with open(SALE, encoding="utf-8") as f:
            base = f.read()
    xml = base
    return re.sub(r"<numeroCaixa>\d+</numeroCaixa>", "<numeroCaixa>%03d</numeroCaixa>" % till, xml)


def fields(reply):
    return reply.split("|")


def reply_code(reply):
    """The reply code (second field, five digits), None for the library's error texts."""
    f = fields(reply)
    return f[1] if len(f) > 1 and len(f[1]) == 5 and f[1].isdigit() else None


def sale_document(reply):
    """The CF-e XML carried by an accepted sale's reply (field 7, base64)."""
    return base64.b64decode(fields(reply)[6]).decode("utf-8")


def till_of_document(xml):
    m = re.search(r"<numeroCaixa>(\d+)</numeroCaixa>", xml)
    return int(m.group(1)) if m else None


# Slave sides of the simulators' lines, held until this process ends. While
# one is open the kernel keeps the line's number taken even after the
# simulator is gone, so a hub that still names the line finds nothing there
# rather than the line of a test running beside this one (as root, the
# exclusive mode would not keep it out).
_held_lines = []


def _hold_line(port):
    try:
        _held_lines.append(os.open(port if port.startswith("/") else "/dev/" + port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC))
    except OSError:
        pass  # already held exclusively by someone else: nothing to protect


class Sim:
    def __init__(self, work, *args):
        self.err_path = os.path.join(work, "sim.err")
        self.process = support.SimProcess("--share-exclusive", *args, stderr=self.err_path)
        self.proc = self.process.proc
        self.port = self.process.port
        _hold_line(self.port)

    def control(self, path, body=None):
        """Posts to the simulator's control API (it must run with --control)."""
        address = self.process.field("controle")
        if not address:
            raise RuntimeError("the simulator runs without --control")
        host, _, port = address.rpartition(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        try:
            conn.request("POST", path, body=json.dumps(body or {}), headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                raise RuntimeError("%s: %d %s" % (path, resp.status, data))
            return data
        finally:
            conn.close()

    def trace(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def requests(self):
        """Requests the unit received, in order: the text the trace shows."""
        return [line.split(" bytes: ", 1)[1] for line in self.trace().splitlines() if " <- seq " in line]

    def stop(self):
        self.process.stop()


class Hub:
    def __init__(self, work, sim_port, code, *args, journal=None, code_file=None, expect_start=True, env=None,
                 ca=None):
        self.work = work
        # HTTPS: the certificate the hub's is checked against.
        self.ca = ca
        # The administrator's token, for the functions that change the unit.
        self.admin_token = "adm-" + fresh_code()
        self.admin_file = os.path.join(work, "token-admin")
        with open(self.admin_file, "w") as f:
            f.write(self.admin_token + "\n")
        os.chmod(self.admin_file, 0o600)
        self.code_file = code_file or os.path.join(work, "codigo")
        if code_file is None:
            with open(self.code_file, "w") as f:
                f.write(code + "\n")
            os.chmod(self.code_file, 0o600)
        self.journal = journal or os.path.join(work, "journal.db")
        self.err_path = os.path.join(work, "hub-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "w")
        cmd = [HUB, "--codigo-arquivo", self.code_file, "--journal", self.journal]
        if "--porta" not in args:
            cmd += ["--porta", sim_port]
        if "--listen" not in args:
            cmd += ["--listen", "127.0.0.1:0"]
        if "--token-arquivo" not in args:
            cmd += ["--token-arquivo", self.admin_file]
        self.proc = support.start(cmd + list(args), stderr=self.err, cwd=work, env=dict(os.environ, **(env or {})))
        self.port = None
        if not expect_start:
            return
        # Listening once it says where; an early end ends the wait.
        m = support.wait_until(lambda: re.search(r"escutando em [^ ]*:(\d+),", self.log()) or self.proc.poll() is not None,
                               10)
        if isinstance(m, re.Match):
            self.port = int(m.group(1))
        if self.port is None:
            raise RuntimeError("the hub did not start:\n" + self.log())

    def log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def call_lines(self):
        return [line for line in self.log().splitlines() if " caixa " in line and " status " in line]

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % ("https" if self.ca else "http", self.port, path)

    def admin(self):
        return {"Authorization": "Bearer " + self.admin_token}

    def request(self, method, path, body=b"", headers=None, source=None, timeout=120, admin=False):
        """(status, decoded JSON or text) of one request."""
        if self.ca:
            import ssl
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               source_address=(source, 0) if source else None,
                                               context=ssl.create_default_context(cafile=self.ca))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                              source_address=(source, 0) if source else None)
        headers = dict(headers or {})
        if admin:
            headers.update(self.admin())
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            ctype = resp.getheader("Content-Type", "")
            return resp.status, json.loads(data) if "json" in ctype else data.decode("utf-8", "replace")
        finally:
            conn.close()

    def post(self, name, fields=None, headers=None, source=None, admin=False):
        body = urllib.parse.urlencode(fields or {}).encode()
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        return self.request("POST", "/hub/v1/" + name, body, h, source, admin=admin)

    def wait_ready(self, timeout=30):
        def ready():
            status, state = self.request("GET", "/hub/v1/estado")
            return state if status == 200 and state.get("pronto") else None

        state = support.wait_until(ready, timeout, step=0.1)
        if state:
            return state
        raise RuntimeError("the hub never got ready:\n" + self.log())

    def stop(self):
        """Stops the hub as systemd would; it must end cleanly."""
        if self.proc.poll() is None:
            support.stop(self.proc, signal.SIGTERM, grace=20)
            if self.proc.returncode == -signal.SIGKILL:
                raise AssertionError("the hub did not stop on SIGTERM:\n" + self.log()[-3000:])
            if self.proc.returncode != 0:
                raise AssertionError("the hub ended with status %d:\n%s" % (self.proc.returncode, self.log()[-3000:]))

    def kill9(self):
        support.stop(self.proc, signal.SIGKILL)


def library_replies(work, sim_port, code, sessions):
    """What the library returns for ConsultarNumeroSessao of each session."""
    d = support.scratch("replies", work)
    with open(os.path.join(d, "sattervo.ini"), "w") as f:
        f.write("[DEVICE]\nPORT = %s\nKEEP_OPEN = 1\n" % sim_port)
    out = subprocess.run([ORACLE, code] + [str(s) for s in sessions], cwd=d, capture_output=True, check=True,
                         timeout=120).stdout.decode()
    replies = {}
    for line in out.splitlines():
        n, _, hexed = line.partition(" ")
        replies[int(n)] = bytes.fromhex(hexed).decode("utf-8")
    return replies


def journal_rows(path):
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute("SELECT * FROM journal ORDER BY id")]
    finally:
        db.close()


def unit_log(reply):
    """Lines of the unit's log from ExtrairLogs' reply (field 6, base64)."""
    return base64.b64decode(fields(reply)[5]).decode("utf-8").splitlines()


def workdir(name):
    return support.scratch("hub-" + name)


def fresh_code():
    return base64.b32encode(os.urandom(10)).decode().rstrip("=")


class UnitCase(unittest.TestCase):
    """A test with a simulated unit in a scratch folder, and optionally a hub
    in front of it; both stopped and the folder removed afterwards."""

    hub = None

    def start_unit(self, name, *sim_args, activated=True):
        self.work = workdir(name)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.code = fresh_code()
        extra = ("--activated", "--code=" + self.code) if activated else ()
        self.sim = Sim(self.work, *extra, *sim_args)
        self.addCleanup(self.sim.stop)

    def start_hub(self, *hub_args, **wait):
        self.hub = Hub(self.work, self.sim.port, self.code, *hub_args)
        self.addCleanup(lambda: self.hub.stop())
        self.hub.wait_ready(**wait)
        return self.hub
