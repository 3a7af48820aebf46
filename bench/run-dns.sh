#!/usr/bin/env bash
# The DNS server answering from its cache, behind the loopback front,
# beside a caching dnsmasq asked for the same names, in one run: both
# forward to an authoritative dnsmasq, are warmed with one pass over the
# names, and are then measured by dnsperf in turn, each pinned to the same
# core (CPU, default 2; dnsperf runs on PERF_CPUS, default 4-5). Printed:
# answers per second, 50th/99th latency percentiles and the server's CPU time
# per answer, medians of REPEAT runs (default 5) of SECONDS each (default 5).
# On a loaded machine dnsperf itself may set the pace: the CPU time per
# answer then still compares the two servers. The server's figure without
# sockets comes from bench_dns itself (BM_ServerCached).
#
#   bench/run-dns.sh [build-dir]      (default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
repeat=${REPEAT:-5}
secs=${SECONDS_PER_RUN:-5}
cpu=${CPU:-2}
perfcpus=${PERF_CPUS:-4-5}
names=${NAMES:-1000}

if [[ ! -x $build/bench/bench_dns ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" -j"${JOBS:-3}" --target bench_dns
fi
for p in dnsmasq dnsperf; do
  command -v "$p" >/dev/null || { echo "$p is not installed (scripts/setup)" >&2; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
dnsmasq_common=(--keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --pid-file= --bind-interfaces
                --listen-address=127.0.0.1 --user=)

for ((i = 0; i < names; i++)); do
  echo "192.0.2.$((i % 250 + 1)) n$i.bench.test" >>"$dir/hosts"
  echo "n$i.bench.test A" >>"$dir/queries"
done

auth=$(freeport)
dnsmasq "${dnsmasq_common[@]}" --port="$auth" --local=/bench.test/ --local-ttl=3600 --addn-hosts="$dir/hosts" \
  >/dev/null 2>&1 &
pids+=($!)
cache=$(freeport)
taskset -c "$cpu" dnsmasq "${dnsmasq_common[@]}" --port="$cache" --server="127.0.0.1#$auth" --cache-size=10000 \
  >/dev/null 2>&1 &
pids+=($!)
cachepid=$!
# The server reads its standard input until it closes: a pipe held here.
mkfifo "$dir/in"
taskset -c "$cpu" "$build/bench/bench_dns" --serve="$auth" <"$dir/in" >"$dir/port" &
pids+=($!)
vrxpid=$!
exec 3>"$dir/in"
for _ in $(seq 50); do [[ -s $dir/port ]] && break; sleep 0.1; done
vrx=$(head -1 "$dir/port")
sleep 0.5

cputime() {  # pid -> nanoseconds its threads ran
  cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

perf() {  # port run|pass [pid] -> the verbose output file, and the server's CPU time on its last line
  local out="$dir/perf-$1"
  if [[ $2 == pass ]]; then
    taskset -c "$perfcpus" dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -n 1 >/dev/null
  else
    local before after
    before=$(cputime "$3")
    taskset -c "$perfcpus" dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -l "$secs" -c 4 -q 64 -v >"$out"
    after=$(cputime "$3")
    echo "cpu-ns $((after - before))" >>"$out"
    echo "$out"
  fi
}
perf "$cache" pass
perf "$vrx" pass

results="$dir/results"
for ((r = 0; r < repeat; r++)); do
  for target in dnsmasq vrx; do
    port=$cache pid=$cachepid
    [[ $target == vrx ]] && port=$vrx pid=$vrxpid
    f=$(perf "$port" run "$pid")
    python3 - "$target" "$f" >>"$results" <<'PY'
import re, sys
lat, qps, lost, done, cpu = [], 0.0, 0, 0, 0
for line in open(sys.argv[2]):
    if line.startswith("> "):
        lat.append(float(line.split()[-1]))
    elif "Queries per second:" in line:
        qps = float(line.split()[-1])
    elif "Queries lost:" in line:
        lost = int(line.split()[2])
    elif "Queries completed:" in line:
        done = int(line.split()[2])
    elif line.startswith("cpu-ns "):
        cpu = int(line.split()[1])
lat.sort()
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e6 if lat else float("nan")
print(sys.argv[1], qps, p(0.50), p(0.99), lost, cpu / 1e3 / done if done else float("nan"))
PY
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, qps, p50, p99, lost, cpu = line.split()
    rows.setdefault(name, []).append((float(qps), float(p50), float(p99), float(cpu), int(lost)))
print(f"{'server':<10}{'answers/s':>12}{'p50 us':>10}{'p99 us':>10}{'CPU us/answer':>15}{'lost':>8}"
      f"   (medians of {len(rows['vrx'])} runs)")
med = {}
for name in ("dnsmasq", "vrx"):
    r = rows[name]
    med[name] = [statistics.median(x[i] for x in r) for i in range(4)]
    m = med[name]
    print(f"{name:<10}{m[0]:>12.0f}{m[1]:>10.0f}{m[2]:>10.0f}{m[3]:>15.2f}{sum(x[4] for x in r):>8}")
v, d = med["vrx"], med["dnsmasq"]
print(f"vrx/dnsmasq: answers/s {v[0] / d[0]:.2f}x, p99 {v[2] / d[2]:.2f}x, CPU per answer {v[3] / d[3]:.2f}x")
PY
