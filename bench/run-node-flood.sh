#!/usr/bin/env bash
# The vrx-node program under a flood from one address, beside a quiet node,
# in one run: each node starts with a soft limit of 1,024 open files and a
# hard limit of 4,096 (the node raises its soft limit to it) or of 1,024 (it
# cannot, and holds strangers to half of it). The flood is VRX_NODE_FLOOD
# silent connections (default 1,500) from 127.0.0.3, opened in one go. For
# each node the table gives its descriptors in use, a device's connect time
# and the control socket's answer time (means over the iterations), and
# failures.
#
#   bench/run-node-flood.sh [build-dir]      (default build/release)
#
# REPEAT sets the repetitions (default 3; medians are printed); CPUS the
# cores the benchmark and its node run on (default 2-5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
jobs=${JOBS:-3}
repeat=${REPEAT:-3}
cpus=${CPUS:-2-5}

if [[ ! -x $build/bench/bench_admissionflood || ! -x $build/engine/cmd/vrx-node/vrx-node ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" -j"$jobs" --target bench_admissionflood vrx-node
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
taskset -c "$cpus" "$build/bench/bench_admissionflood" --benchmark_filter=BM_NodeProcess \
  --benchmark_repetitions="$repeat" --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
rows = {}
for b in runs:
    rows.setdefault(b["run_name"], []).append(b)
print(f"{'node':<28}{'soft limit':>11}{'flood':>7}{'node fds':>10}{'connect ms':>12}{'control ms':>12}{'failed':>8}")
for name, bs in rows.items():
    med = lambda k: statistics.median(b[k] for b in bs)
    hard = name.split("hard:")[1].split("/")[0]
    kind = "flooded" if "flood:1" in name else "quiet"
    print(f"{kind + ', hard limit ' + hard:<28}{med('softLimit'):>11.0f}{med('flood'):>7.0f}{med('nodeFDs'):>10.0f}"
          f"{med('connectMs'):>12.2f}{med('controlMs'):>12.2f}{max(b['failed'] for b in bs):>8.0f}")
PY
