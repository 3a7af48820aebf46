#!/usr/bin/env bash
# The AES-GCM engine's seal beside openssl speed, on one core in one run: at
# a full TLS record (16,384 bytes) and at a record of one full-sized packet
# (1,350 bytes), for the engine the record layers take on this processor
# (bench_aesgcm's BM_SealEngine) and the library's own loop in the same
# binary. Rounds alternate the four measurements, so that a noisy moment of a
# shared machine falls on one round; the ratios printed are the medians of
# the rounds' ratios.
#
#   bench/run-aesgcm.sh [build-dir]     (default build/release)
#
# AESGCM_CORE picks the core (default 2), AESGCM_ROUNDS the rounds (default 7).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
core=${AESGCM_CORE:-2}
rounds=${AESGCM_ROUNDS:-7}

if [[ ! -x $build/bench/bench_aesgcm ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" -j"${JOBS:-3}" --target bench_aesgcm
fi

# openssl speed's rate per CPU second in MB/s (it prints thousands of bytes).
speed() {  # bytes
  taskset -c "$core" openssl speed -seconds 1 -aead -evp aes-256-gcm -bytes "$1" 2>/dev/null |
    awk '/^AES-256-GCM/ { v = $2; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1e6 }'
}
# bench_aesgcm's rows for one record size, MB/s per CPU second: the engine,
# then the library.
ours() {  # bytes
  taskset -c "$core" "$build/bench/bench_aesgcm" --benchmark_filter="BM_Seal(Engine|Library)/$1/0\$" \
    --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null | python3 -c '
import json, sys
rates = {b["name"].split("/")[0]: b.get("bytes_per_second") for b in json.load(sys.stdin)["benchmarks"]}
fmt = lambda v: "%.0f" % (v / 1e6) if v else "-"
print(fmt(rates.get("BM_SealEngine")), fmt(rates.get("BM_SealLibrary")))
'
}

rows=()
for ((i = 0; i < rounds; i++)); do
  for n in 16384 1350; do
    s=$(speed "$n")
    read -r engine library <<<"$(ours "$n")"
    rows+=("$n $s $engine $library")
  done
done

printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
med = statistics.median
by = {}
for line in sys.stdin:
    n, s, e, l = line.split()
    by.setdefault(int(n), []).append((float(s), None if e == "-" else float(e), float(l)))
print("AES-256-GCM seal on core '"$core"', medians of '"$rounds"' alternating rounds (MB/s per CPU second)")
for n in (16384, 1350):
    rows = by[n]
    speed = med(r[0] for r in rows)
    lib = med(r[2] for r in rows)
    print("  %5d B  openssl speed %6.0f   library loop (bench_aesgcm) %6.0f  %.2f x speed" % (n, speed, lib, med(r[2] / r[0] for r in rows)))
    if all(r[1] is not None for r in rows):
        ratios = [r[1] / r[0] for r in rows]
        print("  %5d B  engine (bench_aesgcm)  %6.0f  %.2f x openssl speed (rounds: %s)" % (
            n, med(r[1] for r in rows), med(ratios), " ".join("%.2f" % x for x in ratios)))
    else:
        print("  %5d B  engine: none on this processor (the record layers keep the library'"'"'s cipher)" % n)
'
