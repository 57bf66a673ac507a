#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds satlink (x86-64) and runs the demo AC against the simulated device.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" no
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSATLINK_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target satlink satlink-sim demo_ac satlink_tool satlink_extrato
# The day's extratos (ESC/POS as the printer gets it, and PDF) stay in build/demo/extratos.
exec "$root/demo/run_demo.sh" "$build/sim/satlink-sim" "$build/demo/demo_ac" "$root/demo/sample_sale.xml" \
  "$build/tool/satlink" "$build/extratos"
