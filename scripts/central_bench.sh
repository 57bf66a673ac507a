#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The central record at a chain's size: ROWS generated entries over MONTHS
# months in a throw-away PostgreSQL (schema migrated by the hub, one role
# per shop), then the operators' three queries as the read-only role
# (sales per shop today, certificates expiring within 30 days, shops silent
# for 3 days) and the shipping lag of a few real hubs selling into it.
#
#   scripts/central_bench.sh [ROWS] [MONTHS] [SHOPS]    (defaults: 20000000 24 200)
#
# Uses the x86-64 build (build/x86-64; BUILD=dir to choose another) and
# Debian's postgresql. Needs about 8 GB of disk for the default size.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/x86-64}
for exe in "$build/sim/satlink-sim" "$build/hub/satlink-hub"; do
  [ -x "$exe" ] || { echo "central_bench.sh: falta $exe (compile antes: cmake --build $build)" >&2; exit 1; }
done

exec python3 - "$here" "$build" "${1:-20000000}" "${2:-24}" "${3:-200}" <<'PY'
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import json

here, build, rows, months, shops = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, os.path.join(here, "tests", "hub"))
import chain_support as cs  # noqa: E402

SIM = os.path.join(build, "sim", "satlink-sim")
HUB = os.path.join(build, "hub", "satlink-hub")
with open(os.path.join(here, "demo", "sample_sale.xml"), encoding="utf-8") as f:
    SALE = f.read()
work = tempfile.mkdtemp(prefix="satlink-central-bench.", dir=os.environ.get("TMPDIR", "/tmp"))
procs = []


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))] if values else float("nan")


try:
    pg = cs.Postgres(work, max_connections=100)
    # A database server's memory, not a test's.
    pg.sql("ALTER SYSTEM SET shared_buffers = '1GB'")
    pg.sql("ALTER SYSTEM SET max_wal_size = '8GB'")
    pg.sql("ALTER SYSTEM SET maintenance_work_mem = '512MB'")
    pg.stop()
    pg.start()
    pg.migrate(HUB, work)
    pg.sql("SELECT satlink_create_partitions(3, now() - interval '%d days')" % (months * 30))
    pg.sql("; ".join("CREATE ROLE loja_%03d LOGIN PASSWORD '%s'; SELECT satlink_add_shop('loja-%03d', 'loja_%03d')"
                     % (i, cs.Postgres.PASSWORD, i, i) for i in range(shops)))
    pg.sql("CREATE ROLE leitor LOGIN PASSWORD '%s' IN ROLE satlink_leitura" % cs.Postgres.PASSWORD, db="postgres")

    # ROWS entries spread evenly over the last MONTHS months up to now, in
    # one statement per month, four months at a time: a shop's mix of sales
    # (80 %, a short reply with the CF-e's key in its ninth field),
    # cancellations and the tills' queries.
    log("gerando %d entradas em %d meses para %d lojas" % (rows, months, shops))
    t0 = time.time()
    span_s = months * 30 * 86400
    per_month = rows // months

    def month(m):
        first = m * per_month
        pg.sql(
            "INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, session, state, "
            "code, reply, duration_ms) "
            "SELECT 'loja-' || lpad((i %% %d)::text, 3, '0'), '9' || lpad((i %% %d)::text, 8, '0'), 'j' || (i %% %d), "
            "i, t, t::date, 1 + i %% 3, f, i %% 999999, 'respondida', "
            "CASE f WHEN 'EnviarDadosVenda' THEN '06000' WHEN 'CancelarUltimaVenda' THEN '07000' ELSE '08000' END, "
            "CASE WHEN f IN ('EnviarDadosVenda', 'CancelarUltimaVenda') THEN lpad((i %% 999999)::text, 6, '0') || "
            "'|06000|0000|Emitido com sucesso + conteudo notas.|||PENGZT48L2luZkNGZT48L0NGZT4=|' || "
            "to_char(t, 'YYYYMMDDHH24MISS') || '|CFe3527' || lpad(i::text, 37, '0') || '|10.00||assinatura' "
            "ELSE lpad((i %% 999999)::text, 6, '0') || '|08000|SAT em operação||' END, 900 "
            "FROM (SELECT i, now() - make_interval(secs => %d - (i::float8 / %d) * %d) AS t, "
            "CASE WHEN i %% 10 < 8 THEN 'EnviarDadosVenda' WHEN i %% 10 = 8 THEN 'ConsultarSAT' "
            "WHEN i %% 40 = 9 THEN 'CancelarUltimaVenda' ELSE 'ConsultarStatusOperacional' END AS f "
            "FROM generate_series(%d, %d) i) g"
            % (shops, shops, shops, span_s, rows, span_s, first, first + per_month - 1))

    for batch in range(0, months, 4):
        ts = [threading.Thread(target=month, args=(m,)) for m in range(batch, min(months, batch + 4))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        log("  %d meses" % min(months, batch + 4))
    pg.sql("INSERT INTO unit_last (shop, unit_serial, time, operation_state, certificate_expiry, reply) "
           "SELECT 'loja-' || lpad(i::text, 3, '0'), '9' || lpad(i::text, 8, '0'), now(), 0, "
           "now() + make_interval(days => (i * 7) %% 1500), '' FROM generate_series(0, %d) i" % (shops - 1))
    pg.sql("VACUUM ANALYZE")
    load = time.time() - t0
    size = pg.sql("SELECT pg_size_pretty(sum(pg_total_relation_size(c.oid))) FROM pg_inherits i "
                  "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'entries'::regclass")[0][0]
    total = int(pg.sql("SELECT count(*) FROM entries")[0][0])
    log("%d entradas em %.0f s (%s com os índices)" % (total, load, size))

    queries = [
        ("vendas por loja hoje", "SELECT shop, sales, cancellations FROM documents_per_day WHERE day = current_date"),
        ("certificados vencendo em 30 dias", "SELECT * FROM certificates_expiring"),
        ("lojas caladas há 3 dias", "SELECT * FROM silent_shops"),
    ]
    results = {}
    for name, q in queries:
        times = []
        script = "\\timing on\n" + "\n".join([q + ";"] * 50)
        env = dict(os.environ, PGPASSWORD=cs.Postgres.PASSWORD)
        out = subprocess.run(pg.prefix + [os.path.join(pg.bin, "psql"), "-h", "127.0.0.1", "-p", str(pg.port),
                                          "-U", "leitor", "-d", "chain", "-X", "-q", "-o", "/dev/null"],
                             input=script, capture_output=True, text=True, env=env, timeout=600)
        times = [float(x) for x in re.findall(r"Time: ([0-9.]+) ms", out.stdout + out.stderr)]
        n = len(pg.sql(q))
        results[name] = (times, n)

    # Real hubs selling into the big table: the lag of their entries.
    hubs = 5
    lag_shops = []
    for i in range(hubs):
        d = os.path.join(work, "loja-%03d" % i)
        os.makedirs(d)
        code = "codigo%04d" % i
        sim_out = open(os.path.join(d, "sim.out"), "w+")
        sim = subprocess.Popen([SIM, "--share-exclusive", "--activated", "--code=" + code, "--serial",
                                "9%08d" % (500000 + i)], stdout=sim_out, stderr=subprocess.DEVNULL)
        procs.append(sim)
        deadline = time.time() + 20
        port = ""
        while not port and time.time() < deadline:
            sim_out.seek(0)
            port = sim_out.readline().strip()
            time.sleep(0.02)
        code_file = os.path.join(d, "codigo")
        with open(code_file, "w") as f:
            f.write(code + "\n")
        os.chmod(code_file, 0o600)
        err = os.path.join(d, "hub.err")
        hub = subprocess.Popen([HUB, "--codigo-arquivo", code_file, "--journal", os.path.join(d, "journal.db"),
                                "--porta", port, "--listen", "127.0.0.1:0", "--central", pg.url("loja_%03d" % i),
                                "--central-senha-arquivo", pg.password_file(work), "--loja", "loja-%03d" % i],
                               stderr=open(err, "w"), cwd=d)
        procs.append(hub)
        deadline = time.time() + 30
        while time.time() < deadline:
            m = re.search(r"escutando em [^ ]*:(\d+),", open(err).read())
            if m:
                lag_shops.append(int(m.group(1)))
                break
            time.sleep(0.05)
    started = time.time()
    stop = threading.Event()

    def till(port, number):
        sale = re.sub(r"<numeroCaixa>\d+</numeroCaixa>", "<numeroCaixa>%03d</numeroCaixa>" % number, SALE)
        while not stop.is_set():
            body = urllib.parse.urlencode({"numero_caixa": number, "dados_venda": sale}).encode()
            req = urllib.request.Request("http://127.0.0.1:%d/hub/v1/enviardadosvenda" % port, body,
                                         {"Content-Type": "application/x-www-form-urlencoded"})
            try:
                with urllib.request.urlopen(req, timeout=120) as r:
                    json.load(r)
            except OSError:
                pass
            stop.wait(0.5)

    threads = [threading.Thread(target=till, args=(p, n), daemon=True) for p in lag_shops for n in (1, 2, 3)]
    for t in threads:
        t.start()
    time.sleep(60)
    stop.set()
    for t in threads:
        t.join(130)
    time.sleep(5)
    lag = [float(r[0]) for r in pg.sql(
        "SELECT greatest(0, extract(epoch FROM coalesce(updated_at, received_at)) - extract(epoch FROM time) - "
        "duration_ms / 1000.0) FROM entries "
        "WHERE time >= to_timestamp(%f) AND journal NOT LIKE 'j%%'" % started)]

    slow = pg.sql("SELECT shop, entry_id, till, function, state, time, received_at, updated_at, duration_ms "
                  "FROM entries WHERE time >= to_timestamp(%f) AND journal NOT LIKE 'j%%' ORDER BY "
                  "coalesce(updated_at, received_at) - time DESC LIMIT 5" % started)
    print()
    for r in slow:
        print("  mais atrasada: " + " ".join(r))
    print("== registro central: %d entradas em %d meses, %d lojas (%s) ==" % (total, months, shops, size))
    for name, (times, n) in results.items():
        print("%-34s p50 %7.2f ms  p99 %7.2f ms  máx %7.2f ms  (%d execuções, %d linhas)" %
              (name, pct(times, 50), pct(times, 99), max(times or [0]), len(times), n))
    print("%-34s p50 %7.1f ms  p99 %7.1f ms  máx %7.1f ms  (%d entradas de %d hubs)" %
          ("atraso de envio", pct(lag, 50) * 1000, pct(lag, 99) * 1000, max(lag or [0]) * 1000, len(lag), hubs))
finally:
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
    try:
        pg.stop("immediate")
    except NameError:
        pass
    shutil.rmtree(work, True)
PY
