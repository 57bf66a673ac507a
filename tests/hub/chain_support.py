# SPDX-License-Identifier: LGPL-2.1-or-later
"""A throw-away PostgreSQL cluster and a Prometheus for the chain's tests,
both on loopback, both run as an unprivileged user when the tests run as
root (PostgreSQL refuses to run as root)."""
import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import satlink_test_support as support


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_bin():
    """Debian's PostgreSQL programs (initdb, pg_ctl, postgres, psql)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


def as_user():
    """The command prefix that drops root, and the user's ids."""
    if os.geteuid() != 0:
        return [], None
    user = pwd.getpwnam("nobody")
    return ["runuser", "-u", "nobody", "--"], user


class Postgres:
    """A cluster in a scratch folder, set up as a chain would: the database
    `chain` belongs to `dono` (who migrates); `hub` is a shop's role, with
    no rights but the shipping ones once registered (add_shop). Both log in
    over TCP with a password; the tests' own queries go through the
    cluster's superuser on its Unix socket."""

    PASSWORD = "s3nha-da-rede"

    def __init__(self, work, max_connections=200):
        self.bin = pg_bin()
        if not self.bin:
            raise unittest_skip("PostgreSQL (Debian's postgresql) is not installed")
        self.prefix, user = as_user()
        self.dir = support.scratch("pg", work)
        os.chmod(self.dir, 0o755)
        os.chmod(work, 0o755)
        if user:
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.log = os.path.join(self.dir, "pg.log")
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "chain", "--auth-local=trust",
                   "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"], timeout=120)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                    "fsync = off\nmax_connections = %d\nshared_buffers = 32MB\n" % (self.port, self.dir, max_connections))
        self.start()
        self.sql("CREATE ROLE dono LOGIN CREATEROLE PASSWORD '%s'" % self.PASSWORD, db="postgres")
        self.sql("CREATE ROLE hub LOGIN PASSWORD '%s'" % self.PASSWORD, db="postgres")
        self.sql("CREATE DATABASE chain OWNER dono", db="postgres")
        self.sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC")

    def _run(self, cmd, timeout=60, check=True):
        return subprocess.run(self.prefix + cmd, capture_output=True, text=True, timeout=timeout, check=check)

    def start(self):
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-t", "60", "start"],
                  timeout=90)

    def stop(self, mode="fast"):
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"],
                  timeout=90, check=False)

    def url(self, user="hub"):
        return "host=127.0.0.1 port=%d dbname=chain user=%s" % (self.port, user)

    def migrate(self, hub, work):
        """`satlink-hub central migrar` as the owner; its output."""
        run = subprocess.run([hub, "central", "migrar", "--central", self.url("dono"), "--central-senha-arquivo",
                              self.password_file(work)], capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise RuntimeError("central migrar: %s%s" % (run.stdout, run.stderr))
        return run.stdout + run.stderr

    def add_shop(self, shop, role="hub", create=False):
        """Registers a shop for a role (created first with `create`)."""
        if create:
            self.sql("CREATE ROLE \"%s\" LOGIN PASSWORD '%s'" % (role, self.PASSWORD), db="postgres")
        self.sql("SELECT satlink_add_shop('%s', '%s')" % (shop, role))

    def sql(self, query, db="chain"):
        """Rows of a query, each a list of texts."""
        out = self._run([os.path.join(self.bin, "psql"), "-h", self.dir, "-p", str(self.port), "-U", "chain",
                         "-d", db, "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", query]).stdout
        return [line.split("\t") for line in out.splitlines() if line]

    def sql_as(self, role, query):
        """A query as `role` over TCP with its password: (ok, rows, error)."""
        env = dict(os.environ, PGPASSWORD=self.PASSWORD)
        run = subprocess.run(self.prefix + [os.path.join(self.bin, "psql"), "-h", "127.0.0.1", "-p", str(self.port),
                                            "-U", role, "-d", "chain", "-X", "-A", "-t", "-F", "\t", "-v",
                                            "ON_ERROR_STOP=1", "-c", query],
                             capture_output=True, text=True, timeout=60, env=env)
        rows = [line.split("\t") for line in run.stdout.splitlines() if line]
        return run.returncode == 0, rows, run.stderr

    def reset(self):
        """An empty database `chain`, as before the first migration."""
        self.sql("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION dono; "
                 "GRANT USAGE ON SCHEMA public TO PUBLIC")

    def enable_tls(self, ca):
        """TLS with the server certificate that `ca` signed."""
        _, user = as_user()
        for src, name in ((ca.server_cert, "server.crt"), (ca.server_key, "server.key")):
            dst = os.path.join(self.data, name)
            shutil.copy(src, dst)
            os.chmod(dst, 0o600)
            if user:
                os.chown(dst, user.pw_uid, user.pw_gid)
        self.sql("ALTER SYSTEM SET ssl = on")
        self.sql("SELECT pg_reload_conf()")
        time.sleep(1)

    def disable_tls(self):
        self.sql("ALTER SYSTEM SET ssl = off")
        self.sql("SELECT pg_reload_conf()")

    def pids(self):
        """The cluster's processes: the postmaster and its children."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            main = int(f.readline())
        out = [main]
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/stat" % d) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == main:
                            out.append(int(d))
                except (OSError, ValueError, IndexError):
                    pass
        return out

    def password_file(self, work):
        path = os.path.join(work, "senha-central")
        with open(path, "w") as f:
            f.write(self.PASSWORD + "\n")
        os.chmod(path, 0o600)
        return path


class Prometheus:
    """Debian's prometheus scraping the given targets every second."""

    def __init__(self, work, targets, interval="1s", token=None, rules=None):
        exe = shutil.which("prometheus")
        if not exe:
            raise unittest_skip("Prometheus (Debian's prometheus) is not installed")
        self.dir = support.scratch("prom", work)
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  scrape_timeout: 1s\n  evaluation_interval: %s\n"
                    % (interval, interval) + ("rule_files: ['%s']\n" % rules if rules else "") +
                    "scrape_configs:\n  - job_name: satlink-hub\n    static_configs:\n"
                    "      - targets: [%s]\n" % ", ".join("'%s'" % t for t in targets))
            if token:
                # A hub with an administrator token serves /metrics only with it.
                f.write("    authorization:\n      credentials: '%s'\n" % token)
        self.err = open(os.path.join(self.dir, "prometheus.err"), "w")
        self.proc = support.start([exe, "--config.file=" + config, "--storage.tsdb.path=" + self.dir + "/data",
                                   "--web.listen-address=127.0.0.1:%d" % self.port], stderr=self.err,
                                  stdout=subprocess.DEVNULL)

        def ready():
            try:
                return urllib.request.urlopen(self.url("/-/ready"), timeout=2).status == 200
            except OSError:
                return False

        # Ready, or ended: either ends the wait.
        if support.wait_until(lambda: ready() or self.proc.poll() is not None, 60, step=0.2) and self.proc.poll() is None:
            return
        self.stop()
        raise unittest_skip("Prometheus did not start: " + open(self.err.name).read()[-500:])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def query(self, expr):
        """The instant vector of a PromQL expression: [(labels, value)]."""
        q = urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(self.url("/api/v1/query?" + q), timeout=10) as r:
            body = json.load(r)
        return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]

    def alerts(self):
        """The alerts Prometheus has: [(labels, state)]."""
        with urllib.request.urlopen(self.url("/api/v1/alerts"), timeout=10) as r:
            body = json.load(r)
        return [(a["labels"], a["state"]) for a in body["data"]["alerts"]]

    def rules(self):
        """{rule name: health} of the loaded rules."""
        with urllib.request.urlopen(self.url("/api/v1/rules"), timeout=10) as r:
            body = json.load(r)
        return {rule["name"]: rule["health"] for g in body["data"]["groups"] for rule in g["rules"]}

    def wait_for(self, expr, ok, timeout):
        last = [None]

        def holds():
            last[0] = self.query(expr)
            return ok(last[0])

        if support.wait_until(holds, timeout, step=0.5):
            return last[0]
        last = last[0]
        raise AssertionError("Prometheus never had %s as expected; last: %r" % (expr, last))

    def stop(self):
        support.stop(self.proc, grace=20)


class ThrowAwayCa:
    """A certificate authority for one test, and a server certificate it
    signed for localhost and 127.0.0.1."""

    def __init__(self, work):
        os.makedirs(work, exist_ok=True)
        self.dir = support.scratch("ca", work)
        os.chmod(self.dir, 0o755)
        self.cert = os.path.join(self.dir, "ca.crt")
        key = os.path.join(self.dir, "ca.key")
        self.server_cert = os.path.join(self.dir, "server.crt")
        self.server_key = os.path.join(self.dir, "server.key")
        csr = os.path.join(self.dir, "server.csr")
        ext = os.path.join(self.dir, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName = DNS:localhost, IP:127.0.0.1\n")
        run = lambda *a: subprocess.run(["openssl", *a], capture_output=True, check=True, timeout=60)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.cert, "-days", "2",
            "-subj", "/CN=satlink test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.server_key, "-out", csr, "-subj", "/CN=localhost")
        run("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", key, "-CAcreateserial", "-out", self.server_cert,
            "-days", "2", "-extfile", ext)
        os.chmod(self.cert, 0o644)


def central_built(hub, work):
    """Whether this satlink-hub has the central record (a build without
    libpq says so at `central migrar`)."""
    run = subprocess.run([hub, "central", "migrar"], capture_output=True, text=True, timeout=30)
    return "sem o cliente PostgreSQL" not in run.stderr


def unittest_skip(why):
    import unittest
    print("SKIPPED: " + why)
    return unittest.SkipTest(why)
