#!/usr/bin/env bash
# The whole client's throughput beside its references, in one run. Network
# namespaces: client (vrx-engine with its capture on) and bare (nothing of
# ours) each on a veth to a router; behind the router a node namespace
# running vrx-node and an internet namespace running iperf3 -s. Measured,
# in alternating rounds:
#   bare      iperf3 from bare straight to the internet (the veth path)
#   direct    iperf3 from client through the capture, sent direct by rule
#   node      iperf3 from client through the capture and the node
#   proxy     iperf3 from client through the engine's local proxy (HTTP
#             CONNECT via socat) and the same node: the node connection
#             without the capture
# Printed per path: the median rate of ROUNDS runs (default 3) of SECONDS
# each (default 5), download (iperf3 -R) and upload; the ratios direct/bare
# and node/proxy; and the engine's and the node's CPU seconds per GB moved.
#
#   bench/run-client.sh [build-dir]      (default build/release; root)
#
# ENGINE_CPUS and NODE_CPUS pin the engine and the node (default 4-5 and
# 6-7), IPERF_CPUS the iperf3 ends (default 2-3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_RUN:-5}
engineCPUs=${ENGINE_CPUS:-4-5}
nodeCPUs=${NODE_CPUS:-6-7}
iperfCPUs=${IPERF_CPUS:-2-3}

[[ $(id -u) -eq 0 ]] || { echo "run-client.sh needs root for network namespaces" >&2; exit 1; }
for p in iperf3 socat ip nft; do
  command -v "$p" >/dev/null || { echo "$p is not installed (scripts/setup)" >&2; exit 1; }
done
if [[ ! -x $build/engine/cmd/vrx-engine/vrx-engine || ! -x $build/engine/cmd/vrx-node/vrx-node ||
      ! -x $build/engine/cmd/vrxctl/vrxctl ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" -j"${JOBS:-2}" --target vrx-engine vrx-node vrxctl
fi
engineBin=$build/engine/cmd/vrx-engine/vrx-engine
nodeBin=$build/engine/cmd/vrx-node/vrx-node
ctlBin=$build/engine/cmd/vrxctl/vrxctl

tag=b$$
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in client bare router node inet; do ip netns del "$tag-$n" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

inns() { local n=$1; shift; ip netns exec "$tag-$n" "$@"; }
for n in client bare router node inet; do
  ip netns add "$tag-$n"
  ip -n "$tag-$n" link set lo up
done
# 10.52.<net>.1 is the router's side of each link, .2 the other end.
net=1
for n in client node inet bare; do
  ip -n "$tag-router" link add "r$net" type veth peer name eth0 netns "$tag-$n"
  ip -n "$tag-router" addr add "10.52.$net.1/24" dev "r$net"
  ip -n "$tag-router" link set "r$net" up
  ip -n "$tag-$n" addr add "10.52.$net.2/24" dev eth0
  ip -n "$tag-$n" link set eth0 up
  ip -n "$tag-$n" route add default via "10.52.$net.1"
  net=$((net + 1))
done
# The internet's second address is reached through the node by rule.
ip -n "$tag-inet" addr add 10.52.3.3/24 dev eth0
inns router sysctl -qw net.ipv4.ip_forward=1

inns inet taskset -c "$iperfCPUs" iperf3 -s -D -I "$dir/iperf.pid" >/dev/null
pids+=("$(cat "$dir/iperf.pid" 2>/dev/null || echo 0)")

mkdir -p "$dir/node" "$dir/engine"
"$nodeBin" init --host 10.52.2.2 --ports tcp:4430,udp:4430 --allow-private --config "$dir/node/node.json" >/dev/null
link=$("$nodeBin" link --config "$dir/node/node.json" | head -1)
ip netns exec "$tag-node" taskset -c "$nodeCPUs" "$nodeBin" run --config "$dir/node/node.json" --control "$dir/node/sock" \
  >"$dir/node/log" 2>&1 &
pids+=($!)
nodePid=$!

pipe=/run/vrx/vrx-control-$(openssl rand -hex 16)
mkdir -p /run/vrx
export VRX_MACHINE_KEY=$dir/machine.key
ip netns exec "$tag-client" taskset -c "$engineCPUs" "$engineBin" run --data "$dir/engine" --pipe "$pipe" >"$dir/engine.log" 2>&1 &
pids+=($!)
enginePid=$!
for _ in $(seq 100); do [[ -S $pipe ]] && break; sleep 0.1; done
[[ -S $pipe ]] || { echo "the engine did not start:" >&2; cat "$dir/engine.log" >&2; exit 1; }
ctl() { "$ctlBin" --pipe "$pipe" "$@" >/dev/null; }
echo "$link" | ctl nodes add
ctl settings set inbound.listen=127.0.0.1:1080 capture.enabled=true defaultAction=direct
echo '{"id":"via","ips":["10.52.3.3/32"],"action":"node","node":"auto"}' | ctl rules add
ctl connect
for _ in $(seq 300); do
  "$ctlBin" --pipe "$pipe" --json status 2>/dev/null | grep -q '"state":"connected"' &&
    ip -n "$tag-client" link show vrx >/dev/null 2>&1 && break
  sleep 0.1
done
"$ctlBin" --pipe "$pipe" --json status | grep -q '"state":"connected"' ||
  { echo "the engine did not connect:" >&2; "$ctlBin" --pipe "$pipe" status >&2; exit 1; }

# The proxy path: socat turns each iperf3 connection into an HTTP CONNECT
# through the engine's local proxy.
ip netns exec "$tag-client" socat TCP-LISTEN:5299,bind=127.0.0.1,reuseaddr,fork \
  PROXY:127.0.0.1:10.52.3.3:5201,proxyport=1080 2>/dev/null &
pids+=($!)
sleep 0.5

cputicks() {  # pid -> nanoseconds its threads ran
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
results=$dir/results
measure() {  # path ns host port direction(down|up)
  local path=$1 ns=$2 host=$3 port=$4 dir=$5 flag="" e0 n0 out bytes
  [[ $dir == down ]] && flag=-R
  e0=$(cputicks "$enginePid")
  n0=$(cputicks "$nodePid")
  out=$(inns "$ns" taskset -c "$iperfCPUs" iperf3 -c "$host" -p "$port" -t "$secs" $flag -J 2>/dev/null) || true
  bytes=$(python3 -c 'import json,sys
try: print(int(json.loads(sys.stdin.read())["end"]["sum_received"]["bytes"]))
except Exception: print(0)' <<<"$out")
  echo "$path $dir $bytes $(($(cputicks "$enginePid") - e0)) $(($(cputicks "$nodePid") - n0))" >>"$results"
}
for ((r = 0; r < rounds; r++)); do
  for d in down up; do
    measure bare bare 10.52.3.2 5201 "$d"
    measure direct client 10.52.3.2 5201 "$d"
    measure node client 10.52.3.3 5201 "$d"
    measure proxy client 127.0.0.1 5299 "$d"
  done
done

echo "whole client, $rounds rounds of ${secs}s, engine on $engineCPUs, node on $nodeCPUs, iperf3 on $iperfCPUs"
python3 - "$results" "$secs" <<'PY'
import statistics, sys
secs = float(sys.argv[2])
rows = {}
for line in open(sys.argv[1]):
    path, d, b, e, n = line.split()
    rows.setdefault((path, d), []).append((int(b), int(e), int(n)))
med = statistics.median
def rate(path, d):
    r = rows.get((path, d), [])
    return med(b * 8 / secs / 1e9 for b, _, _ in r) if r else float("nan")
def perGB(path, d, k):
    r = [x for x in rows.get((path, d), []) if x[0] > 0]
    return med(x[k] / 1e9 / (x[0] / 1e9) for x in r) if r else float("nan")
print("%-8s %-5s %10s %16s %14s" % ("path", "dir", "Gbit/s", "engine CPU s/GB", "node CPU s/GB"))
for path in ("bare", "direct", "node", "proxy"):
    for d in ("down", "up"):
        print("%-8s %-5s %10.2f %16.2f %14.2f" % (path, d, rate(path, d), perGB(path, d, 1), perGB(path, d, 2)))
for d in ("down", "up"):
    print("%s: direct/bare %.2f, node/proxy %.2f, node/bare %.2f" % (
        d, rate("direct", d) / rate("bare", d), rate("node", d) / rate("proxy", d), rate("node", d) / rate("bare", d)))
PY
