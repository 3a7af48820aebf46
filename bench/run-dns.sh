#!/usr/bin/env bash
# The DNS server answering from its cache, behind the loopback front, on a
# plain forwarding resolver ("vrx") and on the engine's DNS hub ("hub",
# its server reached through the datagram router), beside a caching
# dnsmasq asked for the same names, in one run: all forward to an
# authoritative dnsmasq, are warmed with one pass over the names, and are
# then measured by dnsperf in turn, each pinned to the same core (CPU,
# default 2; dnsperf runs on PERF_CPUS, default 4-5). Printed: answers per
# second, 50th/99th latency percentiles and the server's CPU time per
# answer, medians of REPEAT runs (default 5) of SECONDS each (default 5).
# Then the latency of a miss: MISSES names (default 2000) never asked
# before, one at a time, per server and run; printed as the median of the
# runs' medians. On a loaded machine dnsperf itself may set the pace: the
# CPU time per answer then still compares the servers. The server's figure
# without sockets comes from bench_dns itself (BM_ServerCached).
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
misses=${MISSES:-2000}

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
  --address=/miss.test/192.0.2.250 >/dev/null 2>&1 &
pids+=($!)
cache=$(freeport)
taskset -c "$cpu" dnsmasq "${dnsmasq_common[@]}" --port="$cache" --server="127.0.0.1#$auth" --cache-size=10000 \
  >/dev/null 2>&1 &
pids+=($!)
cachepid=$!
# Each server reads its standard input until it closes: a pipe held here.
declare -A port pid
port[dnsmasq]=$cache pid[dnsmasq]=$cachepid
fd=3
for mode in serve hub; do
  target=vrx
  [[ $mode == hub ]] && target=hub
  mkfifo "$dir/in-$target"
  taskset -c "$cpu" "$build/bench/bench_dns" --$mode="$auth" <"$dir/in-$target" >"$dir/port-$target" &
  pids+=($!)
  pid[$target]=$!
  eval "exec $fd>\"$dir/in-$target\""
  fd=$((fd + 1))
  for _ in $(seq 50); do [[ -s $dir/port-$target ]] && break; sleep 0.1; done
  port[$target]=$(head -1 "$dir/port-$target")
done
targets=(dnsmasq vrx hub)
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
for target in "${targets[@]}"; do perf "${port[$target]}" pass; done

# One query at a time over names nobody asked before: each answer is a miss
# forwarded to the authoritative server. Prints the median latency in µs.
miss() {  # port round target
  local q="$dir/miss-$2-$3"
  for ((i = 0; i < misses; i++)); do echo "m$i.$3.r$2.miss.test A"; done >"$q"
  taskset -c "$perfcpus" dnsperf -s 127.0.0.1 -p "$1" -d "$q" -n 1 -c 1 -q 1 -v |
    awk '/^> / { print $NF * 1e6 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

results="$dir/results"
for ((r = 0; r < repeat; r++)); do
  for target in "${targets[@]}"; do
    echo "miss $target $(miss "${port[$target]}" "$r" "$target")" >>"$dir/misses"
    f=$(perf "${port[$target]}" run "${pid[$target]}")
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

python3 - "$results" "$dir/misses" <<'PY'
import statistics, sys
rows, misses = {}, {}
for line in open(sys.argv[1]):
    name, qps, p50, p99, lost, cpu = line.split()
    rows.setdefault(name, []).append((float(qps), float(p50), float(p99), float(cpu), int(lost)))
for line in open(sys.argv[2]):
    _, name, us = line.split()
    misses.setdefault(name, []).append(float(us))
print(f"{'server':<10}{'answers/s':>12}{'p50 us':>10}{'p99 us':>10}{'CPU us/answer':>15}{'lost':>8}{'miss p50 us':>13}"
      f"   (medians of {len(rows['vrx'])} runs)")
med = {}
for name in ("dnsmasq", "vrx", "hub"):
    r = rows[name]
    med[name] = [statistics.median(x[i] for x in r) for i in range(4)] + [statistics.median(misses[name])]
    m = med[name]
    print(f"{name:<10}{m[0]:>12.0f}{m[1]:>10.0f}{m[2]:>10.0f}{m[3]:>15.2f}{sum(x[4] for x in r):>8}{m[4]:>13.0f}")
d = med["dnsmasq"]
for name in ("vrx", "hub"):
    v = med[name]
    print(f"{name}/dnsmasq: answers/s {v[0] / d[0]:.2f}x, p99 {v[2] / d[2]:.2f}x, CPU per answer {v[3] / d[3]:.2f}x, "
          f"miss latency {v[4] / d[4]:.2f}x")
PY
