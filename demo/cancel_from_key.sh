#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A sale and its cancellation built from the sale's key alone, with the
# satlink tool against a freshly started simulated device. The AC's facts
# (software house CNPJ, signature, till) are those of sample_sale.xml.
# Usage: cancel_from_key.sh SIMULATOR SATLINK_TOOL
set -euo pipefail
sim=$(realpath "$1"); tool=$(realpath "$2"); here=$(dirname "$(realpath "$0")")

work=$(mktemp -d /tmp/satlink-cancel-demo.XXXXXX)
code=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')  # fresh per run
"$sim" --activated --code="$code" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 1 50); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "the simulator did not start" >&2; exit 1; }

export SATLINK_CODIGO=$code
cp "$here/sample_sale.xml" "$work/venda.xml"
cd "$work"
key=$("$tool" -q --porta "$port" --json venda venda.xml | sed -n 's/.*"chaveConsulta": "\(CFe[0-9]*\)".*/\1/p')
[ -n "$key" ] || { echo "the sale was not issued" >&2; exit 1; }
echo "venda emitida: $key"

# The cancellation as the tool builds it (sample_cancel.xml shows one).
"$tool" -q --caixa 1 cancelar --chave "$key" --cnpj-ac 16716114000172 \
  --assinatura-arquivo "$here/sample_signac.txt" --mostrar
"$tool" -q --porta "$port" --caixa 1 cancelar --chave "$key" --cnpj-ac 16716114000172 \
  --assinatura-arquivo "$here/sample_signac.txt" | tee cancel.out
grep -q '^Código: *07000' cancel.out
