#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A chain of shops on one machine: HUBS simulated units, each with its
# satlink-hub and TILLS tills making a shop's mix of calls, all shipping to
# one PostgreSQL and scraped by one Prometheus, on loopback only. Halfway
# through, PostgreSQL is stopped for a while and started again. Prints the
# entries gathered per second, the shipping lag, each hub's CPU and memory,
# and the entries lost and duplicated (every hub's journal against the
# central table).
#
#   scripts/chain.sh [HUBS] [TILLS] [MINUTES]     (defaults: 5 3 1)
#
# Uses the x86-64 build (build/x86-64; BUILD=dir to choose another) and
# Debian's postgresql and prometheus.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/x86-64}
hubs=${1:-5}
tills=${2:-3}
minutes=${3:-1}

for exe in "$build/sim/satlink-sim" "$build/hub/satlink-hub"; do
  [ -x "$exe" ] || { echo "chain.sh: falta $exe (compile antes: cmake --build $build)" >&2; exit 1; }
done

exec python3 - "$here" "$build" "$hubs" "$tills" "$minutes" <<'PY'
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

here, build, hubs, tills, minutes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
sys.path.insert(0, os.path.join(here, "tests", "hub"))
import chain_support as cs  # noqa: E402

SIM = os.path.join(build, "sim", "satlink-sim")
HUB = os.path.join(build, "hub", "satlink-hub")
with open(os.path.join(here, "demo", "sample_sale.xml"), encoding="utf-8") as f:
    SALE = f.read()
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

work = tempfile.mkdtemp(prefix="satlink-chain.")
procs = []


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()


def cpu_mem(pid):
    """(CPU seconds, resident bytes) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK
    with open("/proc/%d/statm" % pid) as f:
        rss = int(f.read().split()[1]) * PAGE
    return cpu, rss


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


try:
    log("PostgreSQL: um cluster descartável em %s" % work)
    pg = cs.Postgres(work, max_connections=hubs + 50)
    password = pg.password_file(work)
    # As a chain sets it up: the owner migrates, each shop ships under a
    # role of its own.
    pg.migrate(HUB, work)
    pg.sql("; ".join("CREATE ROLE loja_%03d LOGIN PASSWORD '%s'; SELECT satlink_add_shop('loja-%03d', 'loja_%03d')"
                     % (i, cs.Postgres.PASSWORD, i, i) for i in range(hubs)))

    shops = []
    for i in range(hubs):
        d = os.path.join(work, "loja-%03d" % i)
        os.makedirs(d)
        code = "codigo%04d" % i
        serial = "9%08d" % (100000 + i)
        sim_out = open(os.path.join(d, "sim.out"), "w+")
        sim = subprocess.Popen([SIM, "--share-exclusive", "--activated", "--code=" + code, "--serial", serial],
                               stdout=sim_out, stderr=subprocess.DEVNULL)
        procs.append(sim)
        shops.append({"dir": d, "code": code, "serial": serial, "sim": sim, "sim_out": sim_out,
                      "name": "loja-%03d" % i})
    for s in shops:
        deadline = time.time() + 20
        port = ""
        while not port and time.time() < deadline:
            s["sim_out"].seek(0)
            port = s["sim_out"].readline().strip()
            time.sleep(0.02)
        code_file = os.path.join(s["dir"], "codigo")
        with open(code_file, "w") as f:
            f.write(s["code"] + "\n")
        os.chmod(code_file, 0o600)
        s["journal"] = os.path.join(s["dir"], "journal.db")
        s["err"] = os.path.join(s["dir"], "hub.err")
        hub = subprocess.Popen([HUB, "--codigo-arquivo", code_file, "--journal", s["journal"], "--porta", port,
                                "--listen", "127.0.0.1:0", "--central", pg.url(s["name"].replace("-", "_")),
                                "--central-senha-arquivo",
                                password, "--loja", s["name"]], stderr=open(s["err"], "w"), cwd=s["dir"])
        procs.append(hub)
        s["hub"] = hub
    for s in shops:
        deadline = time.time() + 30
        while time.time() < deadline:
            m = re.search(r"escutando em [^ ]*:(\d+),", open(s["err"]).read())
            if m:
                s["port"] = int(m.group(1))
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("o hub de %s não iniciou:\n%s" % (s["name"], open(s["err"]).read()))
    log("%d hubs e %d simuladores no ar" % (hubs, hubs))
    prom = cs.Prometheus(work, ["127.0.0.1:%d" % s["port"] for s in shops], interval="5s")
    log("Prometheus em 127.0.0.1:%d" % prom.port)

    stop = threading.Event()
    counts = {"sales": 0, "other": 0, "errors": 0}
    lock = threading.Lock()

    def post(port, name, fields):
        body = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/hub/v1/%s" % (port, name), body,
                                     {"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.load(r)

    def till(shop, number):
        # A shop's mix: mostly sales, a cancellation now and then, the
        # till's own look at the unit; a customer every second or two.
        rng = random.Random(shop["port"] * 1000 + number)
        sale = re.sub(r"<numeroCaixa>\d+</numeroCaixa>", "<numeroCaixa>%03d</numeroCaixa>" % number, SALE)
        while not stop.is_set():
            try:
                r = post(shop["port"], "enviardadosvenda", {"numero_caixa": number, "dados_venda": sale})
                ok = r["retorno"].split("|")[1] == "06000"
                key = r["retorno"].split("|")[8] if ok else ""
                with lock:
                    counts["sales"] += 1
                roll = rng.random()
                if ok and roll < 0.05:
                    post(shop["port"], "cancelarultimavenda",
                         {"numero_caixa": number, "chave_cfe": key, "dados_cancelamento": "<CFeCanc/>"})
                elif roll < 0.15:
                    post(shop["port"], "consultarsat", {"numero_caixa": number})
                elif roll < 0.18:
                    post(shop["port"], "consultarstatusoperacional", {"numero_caixa": number})
                with lock:
                    counts["other"] += 1 if roll < 0.18 else 0
            except Exception:  # noqa: BLE001 - counted and shown; a till goes on
                with lock:
                    counts["errors"] += 1
            stop.wait(rng.uniform(0.5, 2.0))

    threads = [threading.Thread(target=till, args=(s, n), daemon=True) for s in shops for n in range(1, tills + 1)]
    t0 = time.time()
    for t in threads:
        t.start()
    log("%d caixas vendendo por %.1f min" % (len(threads), minutes))

    total = minutes * 60
    outage_at = t0 + total * 0.4
    outage_len = min(60.0, max(10.0, total * 0.1))
    samples = {}  # hub -> [(t, cpu, rss)]
    outage = None
    drained = None
    while time.time() < t0 + total:
        now = time.time()
        for s in shops:
            samples.setdefault(s["name"], []).append((now,) + cpu_mem(s["hub"].pid))
        if outage is None and now >= outage_at:
            log("PostgreSQL parado por %.0f s" % outage_len)
            pg.stop()
            outage = [time.time(), None]
            time.sleep(outage_len)
            pg.start()
            outage[1] = time.time()
            log("PostgreSQL de volta")
        if outage and outage[1] and drained is None:
            try:
                r = prom.query("max(satlink_central_lag_seconds)")
                if r and r[0][1] < 5:
                    drained = time.time()
                    log("atraso de volta abaixo de 5 s %.0f s após a volta" % (drained - outage[1]))
            except OSError:
                pass
        time.sleep(5)
    stop.set()
    for t in threads:
        t.join(130)
    t_end = time.time()
    log("caixas parados; aguardando o envio do restante")
    for s in shops:
        samples[s["name"]].append((t_end,) + cpu_mem(s["hub"].pid))

    def journal(s):
        db = sqlite3.connect("file:%s?mode=ro" % s["journal"], uri=True)
        try:
            return {r[0]: r[1:] for r in db.execute("SELECT id, state, code, reply FROM journal")}
        finally:
            db.close()

    def compare():
        """(lost, duplicated, changed, examples) of every hub's journal against
        the central table."""
        lost = dup = changed = 0
        examples = []
        for s in shops:
            local = journal(s)
            rows = pg.sql("SELECT entry_id, state, code, md5(reply) FROM entries WHERE shop = '%s'" % s["name"])
            central = {}
            for r in rows:
                i = int(r[0])
                if i in central:
                    dup += 1
                central[i] = tuple(r[1:])
            for i, (state, code, reply) in local.items():
                c = central.get(i)
                if c is None:
                    lost += 1
                    examples.append((s["name"], i, state, code))
                elif (state, code, hashlib.md5(reply.encode()).hexdigest()) != c:
                    changed += 1
                    examples.append((s["name"], i, state, c[0]))
            dup += len(set(central) - set(local))
        return lost, dup, changed, examples

    # The hubs go on with their own calls (the poller's question after the
    # last sales): an entry counts as lost only if it never arrives.
    deadline = time.time() + 300
    while True:
        lost, dup, changed, examples = compare()
        if (lost == 0 and changed == 0) or time.time() > deadline:
            break
        time.sleep(2)
    for e in examples[:10]:
        print("  não chegou ou difere: %s entrada %d (%s %s)" % e)
    # The same CF-e twice in the central table would be a duplicate too.
    dup_docs = int(pg.sql("SELECT count(*) - count(DISTINCT split_part(reply, '|', 9)) FROM entries "
                          "WHERE function = 'EnviarDadosVenda' AND code = '06000'")[0][0])

    rows = pg.sql("SELECT extract(epoch FROM time) + duration_ms / 1000.0, "
                  "extract(epoch FROM coalesce(updated_at, received_at)) FROM entries")
    lags_out, lags_in = [], []
    o0, o1 = outage if outage else (0, 0)
    # Entries that ended just before the stop (the shipper looks every
    # quarter second) waited for the outage too.
    o0 -= 2
    o1 = drained or o1
    for done, got in ((float(a), float(b)) for a, b in rows):
        (lags_in if o0 <= done <= o1 else lags_out).append(max(0.0, got - done))
    gathered = int(pg.sql("SELECT count(*) FROM entries WHERE received_at <= to_timestamp(%f)" % t_end)[0][0])
    sales_central = int(pg.sql("SELECT count(*) FROM entries WHERE function = 'EnviarDadosVenda'")[0][0])

    print()
    print("== cadeia: %d lojas x %d caixas, %.1f min ==" % (hubs, tills, minutes))
    print("chamadas dos caixas: %d vendas, %d outras, %d erros" % (counts["sales"], counts["other"], counts["errors"]))
    print("entradas reunidas no central: %d (%.1f por segundo), vendas: %d" %
          (len(rows), gathered / (t_end - t0), sales_central))
    print("atraso de envio fora da interrupção: p50 %.3f s, p99 %.3f s, máx %.3f s (%d entradas)" %
          (pct(lags_out, 50), pct(lags_out, 99), max(lags_out or [0]), len(lags_out)))
    if outage:
        print("interrupção do PostgreSQL: %.0f s; atraso das entradas de então: p50 %.1f s, máx %.1f s (%d entradas);"
              " atraso abaixo de 5 s %s" % (outage[1] - outage[0], pct(lags_in, 50), max(lags_in or [0]),
                                            len(lags_in),
                                            "%.0f s após a volta" % (drained - outage[1]) if drained else "não medido"))
    print("perdidas: %d, duplicadas: %d (CF-e repetidos: %d), divergentes: %d" % (lost, dup, dup_docs, changed))
    # Memory at the start, once the hub has warmed up (a minute in, or the
    # middle of a shorter run), and at the end: flat means the last two agree.
    warm_at = t0 + min(60.0, total / 2)

    def at(xs, t):
        return min(xs, key=lambda x: abs(x[0] - t))

    print("hub        CPU (s)   CPU (%)  mem. início  mem. aquecido  mem. final  mem. máx")
    cpu_all, warm_all, last_all = [], [], []
    for s in shops:
        xs = samples[s["name"]]
        cpu = xs[-1][1] - xs[0][1]
        span = xs[-1][0] - xs[0][0]
        cpu_all.append(cpu / span * 100)
        warm = at(xs, warm_at)[2]
        warm_all.append(warm)
        last_all.append(xs[-1][2])
        print("%-9s %8.2f %8.2f %8.1f MiB %10.1f MiB %7.1f MiB %7.1f MiB" %
              (s["name"], cpu, cpu / span * 100, xs[0][2] / 2**20, warm / 2**20, xs[-1][2] / 2**20,
               max(x[2] for x in xs) / 2**20))
    per_minute = []
    for m in range(0, int(total // 60) + 1):
        t = t0 + m * 60
        if t <= t_end:
            per_minute.append("%d min %.1f" % (m, sum(at(samples[s["name"]], t)[2] for s in shops) / len(shops) / 2**20))
    print("memória média dos hubs (MiB): " + ", ".join(per_minute))
    print("hubs, média: CPU %.2f%%; memória %.1f MiB aos %.0f s, %.1f MiB no fim (%+.1f%%)" %
          (sum(cpu_all) / len(cpu_all), sum(warm_all) / len(warm_all) / 2**20, warm_at - t0,
           sum(last_all) / len(last_all) / 2**20, (sum(last_all) / sum(warm_all) - 1) * 100))
finally:
    try:
        cleanup()
        try:
            prom.stop()
        except NameError:
            pass
        try:
            pg.stop("immediate")
        except NameError:
            pass
    finally:
        shutil.rmtree(work, True)
PY
