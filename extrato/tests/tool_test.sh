#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The extrato from the command-line tool against the simulated unit: a sale
# printed as it is issued (venda --imprimir), its cancellation, and
# `satlink extrato` on both documents in every format.
# Usage: tool_test.sh SATLINK SATLINK_SIM SALE.xml
set -euo pipefail
tool=$(realpath "$1"); sim=$(realpath "$2"); sale=$(realpath "$3")
code=12345678
work=$(mktemp -d /tmp/extrato-tool.XXXXXX)
# Its standard output stays open on the coprocess's pipe: the port, then
# the ready line, read as they come (it writes nothing if it cannot start).
coproc SIM { exec "$sim" --activated --code=$code 2> "$work/sim.err"; }
sim_pid=$SIM_PID
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
port=""; ready=""
read -r -t 30 -u "${SIM[0]}" port || true
read -r -t 30 -u "${SIM[0]}" ready || true
[ -n "$port" ] && [[ "$ready" == "pronto porta=$port "* ]] || { echo "FALHOU: o simulador não iniciou"; exit 1; }
cd "$work"
export SATLINK_CODIGO=$code
fail() { echo "FALHOU: $*"; exit 1; }
sat() { "$tool" --porta "$port" "$@"; }

# A printer that cannot be is refused before the sale goes.
cp "$sale" venda.xml
set +e; sat venda venda.xml --imprimir "impressora:porta" > out.txt 2> err.txt; rc=$?; set -e
[ "$rc" -eq 2 ] || fail "--imprimir inválido saiu com $rc"
grep -q "endereço de rede inválido" err.txt || fail "motivo: $(cat err.txt)"
ls CFe*.xml > /dev/null 2>&1 && fail "a venda foi enviada apesar do destino inválido"

sat venda venda.xml --imprimir venda.escpos > out.txt
key=$(ls CFe*.xml | head -n 1); key=${key%.xml}
[ -s venda.escpos ] || fail "venda --imprimir não gravou o extrato"
sat extrato "$key.xml" --formato escpos > again.escpos
cmp venda.escpos again.escpos || fail "venda --imprimir e extrato --formato escpos diferem"

sat extrato "$key.xml" --formato pdf --impressora venda.pdf > /dev/null
pdftotext venda.pdf - | grep -q "${key:3:4} ${key:7:4}" || fail "o PDF não traz a chave"
sat extrato "$key.xml" --largura 58 > venda.txt
grep -q "TOTAL R\\$" venda.txt || fail "o texto não traz o total"

cat > canc.xml <<XML
<CFeCanc><infCFe chCanc="$key"><ide><CNPJ>16716114000172</CNPJ><signAC>SGR-SAT</signAC><numeroCaixa>001</numeroCaixa></ide><emit/><dest/><total/><infAdic/></infCFe></CFeCanc>
XML
sat cancelar "$key" canc.xml > out.txt
canc=$(ls CFe*.xml | grep -v "^$key.xml$" | head -n 1)
# The cancelled sale is found beside the cancellation: both QR codes.
sat extrato "$canc" --formato png --impressora canc.png > out.txt
grep -q "Venda cancelada lida de" out.txt || fail "a venda ao lado do cancelamento não foi lida: $(cat out.txt)"
qrs=$(zbarimg --raw -q -Sdisable -Sqrcode.enable canc.png 2>/dev/null | wc -l)
[ "$qrs" -eq 2 ] || fail "o PNG do cancelamento tem $qrs QR Codes, esperado 2"

# Not a CF-e: a clear error, and nothing printed.
set +e; sat extrato venda.xml --impressora nada.escpos > out.txt 2> err.txt; rc=$?; set -e
[ "$rc" -eq 2 ] || fail "uma venda não emitida saiu com $rc"
grep -q "não foi emitido pelo SAT" err.txt || fail "motivo: $(cat err.txt)"
[ ! -e nada.escpos ] || fail "algo foi impresso"
echo "ok"
