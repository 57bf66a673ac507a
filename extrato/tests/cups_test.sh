#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A real print path: a throw-away CUPS daemon with its own settings and a raw
# queue whose printer is a listener of this script writing what it receives
# to a file; the extrato sent to the queue must arrive byte for byte.
# Usage: cups_test.sh EXTRATO_PRINT MAKE_FIXTURE
set -euo pipefail
print=$(realpath "$1"); make_fixture=$(realpath "$2")

skip() { echo "SKIPPED: $*"; exit 77; }
command -v cupsd >/dev/null || skip "cupsd não está instalado (pacote cups)"
command -v lpadmin >/dev/null || skip "lpadmin não está instalado"
command -v python3 >/dev/null || skip "python3 não está instalado"

work=$(mktemp -d /tmp/extrato-cups.XXXXXX)
cupsd_pid=""; printer_pid=""
cleanup() {
  [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null && wait "$cupsd_pid" 2>/dev/null || true
  [ -n "$printer_pid" ] && kill "$printer_pid" 2>/dev/null && wait "$printer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{conf,spool,cache,state,tmp,log}
chmod 755 "$work"

# The printer: takes one connection and keeps what arrives.
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
c, _ = s.accept()
with open(sys.argv[1] + ".part", "wb") as f:
    while True:
        d = c.recv(65536)
        if not d: break
        f.write(d)
import os; os.rename(sys.argv[1] + ".part", sys.argv[1])
' "$work/printed.bin" &
printer_pid=$!
for _ in $(seq 1 100); do [ -s "$work/printed.bin.port" ] && break; sleep 0.1; done
port=$(cat "$work/printed.bin.port")

cat > "$work/conf/cups-files.conf" <<CONF
ServerRoot $work/conf
RequestRoot $work/spool
CacheDir $work/cache
StateDir $work/state
TempDir $work/tmp
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
CONF
cat > "$work/conf/cupsd.conf" <<CONF
Listen $work/cups.sock
LogLevel info
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
cupsd -f -c "$work/conf/cupsd.conf" -s "$work/conf/cups-files.conf" > "$work/log/cupsd.out" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER="$work/cups.sock"
for _ in $(seq 1 100); do
  lpstat -r >/dev/null 2>&1 && break
  kill -0 "$cupsd_pid" 2>/dev/null || break
  sleep 0.1
done
if ! lpstat -r >/dev/null 2>&1; then
  cat "$work/log/cupsd.out" "$work/log/error_log" 2>/dev/null | tail -5
  skip "o cupsd de teste não iniciou"
fi
# No model: a raw queue, what it gets goes to the printer unchanged. A
# scheduler that has just said it runs may still turn a connection away
# ("Bad file descriptor") on a busy machine: try again for up to 30 s.
for try in $(seq 1 60); do
  lpadmin -p extrato -E -v "socket://127.0.0.1:$port" 2> "$work/lpadmin.err" && break
  if [ "$try" -eq 60 ] || ! kill -0 "$cupsd_pid" 2>/dev/null; then
    cat "$work/lpadmin.err" "$work/log/error_log" 2>/dev/null | tail -5
    echo "FALHOU: lpadmin não criou a fila"; exit 1
  fi
  sleep 0.5
done

"$make_fixture" sale > "$work/sale.xml"
"$print" "$work/sale.xml" escpos 80 > "$work/expected.bin"

# A document that is not a CF-e: refused, and no job reaches the queue.
echo '<NFe/>' > "$work/foreign.xml"
if "$print" "$work/foreign.xml" escpos 80 cups:extrato 2> "$work/refused.txt"; then
  echo "FALHOU: um XML estrangeiro foi impresso"; exit 1
fi
grep -q "nem um cancelamento" "$work/refused.txt" || { echo "FALHOU: motivo inesperado: $(cat "$work/refused.txt")"; exit 1; }

"$print" "$work/sale.xml" escpos 80 cups:extrato
for _ in $(seq 1 300); do [ -f "$work/printed.bin" ] && break; sleep 0.1; done
if [ ! -f "$work/printed.bin" ]; then
  tail -20 "$work/log/error_log"; echo "FALHOU: nada chegou à impressora em 30 segundos"; exit 1
fi
jobs=$(lpstat -W all -o extrato | wc -l)
[ "$jobs" -eq 1 ] || { echo "FALHOU: $jobs trabalhos na fila, esperado 1"; exit 1; }
if ! cmp "$work/expected.bin" "$work/printed.bin"; then
  echo "FALHOU: o que a impressora recebeu difere do fluxo ESC/POS"; exit 1
fi
echo "ok: $(stat -c %s "$work/printed.bin") bytes pela fila CUPS, iguais ao fluxo ESC/POS"
