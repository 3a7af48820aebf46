#!/usr/bin/env bash
# The capture's TCP path beside its references, in one run on this machine,
# every figure an iperf3 transfer between two network namespaces:
#
#   kernel   iperf3 over a veth pair (the kernel alone);
#   copier   kernel TCP through bench/tuncopy.c, a one-thread program that
#            copies packets between two TUN devices, at MTU 1500 and 9000,
#            without and with the virtio header (checksum and segmentation
#            offload);
#   capture  iperf3 -c in the application namespace -> TUN -> the stack ->
#            a direct relay -> veth -> iperf3 -s, on one loop
#            (bench_capturepath), "up" (the application sends) and "down"
#            (iperf3 -R: the application receives); with offload (the
#            device's virtio header: super-segments both ways); and "up"
#            with 1 % of the packets dropped each way between the device and
#            the stack;
#   connrate 10,000 short connections one after another (bench/connrate.c),
#            straight to a kernel listener over the veth, and through the
#            capture, whose dispatcher answers "direct" at once.
#
#   bench/run-capture.sh [build-dir]      (default build/release)
#
# Needs root. It configures and builds bench_capturepath in the release
# preset when it is missing, compiles the copier itself and installs iperf3
# when it is missing. Rows alternate within each round and every figure is
# the median of the rounds. ROUNDS (default 3), SECONDS_PER_RUN (default 5),
# ROWS (a regular expression picking rows), and the cores: CLIENT_CPU,
# SERVER_CPU, MIDDLE_CPU (defaults 4, 5, 6; keep them off cores 0-1 on the
# shared machine), PRIO (a priority for the measured programs, below).
# BASELINE names another build's bench_capturepath (of the commit before a
# change, say): rows named in EXTRA_ROWS with "-base" appended run it, for
# figures before and after the change side by side, e.g.
#   BASELINE=/tmp/old/bench_capturepath EXTRA_ROWS=connrate-capture-base
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_RUN:-5}
rowFilter=${ROWS:-.}
clientCPU=${CLIENT_CPU:-4}
serverCPU=${SERVER_CPU:-5}
middleCPU=${MIDDLE_CPU:-6}
jobs=${JOBS:-2}
# PRIO, a command that runs the measured programs, such as "chrt -f 10":
# on a machine that others load too, it gives them the cores they are
# pinned to.
prio=${PRIO:-}
work=$(mktemp -d)
tag=c47$$
nsList=()
middle=""

cleanup() {
  [[ -n $middle ]] && kill "$middle" 2>/dev/null && wait "$middle" 2>/dev/null || true
  for ns in "${nsList[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

if [[ $(id -u) -ne 0 ]]; then
  echo "run-capture.sh: needs root (namespaces and TUN devices)" >&2
  exit 1
fi
if ! command -v iperf3 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
fi
cc -O2 -Wall -o "$work/tuncopy" "$root/bench/tuncopy.c"
cc -O2 -Wall -o "$work/connrate" "$root/bench/connrate.c"
conns=${CONNS:-10000}

rows=(kernel copier-1500 copier-1500-vnet copier-9000 copier-9000-vnet
      capture-1500-up capture-9000-up capture-9000-down capture-9000-offload-up capture-9000-offload-down
      capture-9000-loss-up connrate-kernel connrate-capture ${EXTRA_ROWS:-})
selected=()
for r in "${rows[@]}"; do [[ $r =~ $rowFilter ]] && selected+=("$r"); done
if [[ " ${selected[*]}" == *" capture-"* || " ${selected[*]}" == *connrate-capture* ]] &&
   [[ ! -x $build/bench/bench_capturepath ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  taskset -c 2-7 cmake --build "$build" -j"$jobs" --target bench_capturepath
fi

# --- namespaces ---------------------------------------------------------------
newNS() {
  ip netns add "$1"
  nsList+=("$1")
  ip -n "$1" link set lo up
}
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# kernel: ka 10.99.0.1 <-veth-> kb 10.99.0.2
newNS ${tag}ka; newNS ${tag}kb
ip link add k0 netns ${tag}ka type veth peer name k1 netns ${tag}kb
nsx ${tag}ka ip addr add 10.99.0.1/24 dev k0; nsx ${tag}ka ip link set k0 up
nsx ${tag}kb ip addr add 10.99.0.2/24 dev k1; nsx ${tag}kb ip link set k1 up
# copier: ca 10.88.0.1 <-tun, tuncopy, tun-> cb 10.88.0.2 (devices come with the copier)
newNS ${tag}ca; newNS ${tag}cb
# capture: pa (the application, TUN vrx0, veth 10.77.0.1) <-veth-> pb 10.77.0.2
newNS ${tag}pa; newNS ${tag}pb
ip link add p0 netns ${tag}pa type veth peer name p1 netns ${tag}pb
nsx ${tag}pa ip addr add 10.77.0.1/24 dev p0; nsx ${tag}pa ip link set p0 up
nsx ${tag}pb ip addr add 10.77.0.2/24 dev p1; nsx ${tag}pb ip link set p1 up

for ns in ${tag}kb ${tag}cb ${tag}pb; do
  $prio ip netns exec $ns taskset -c "$serverCPU" iperf3 -s -D --logfile /dev/null
done
declare -A connServer
for ns in ${tag}kb ${tag}pb; do
  # ip netns exec and taskset replace themselves: the pid is the server's.
  $prio ip netns exec $ns taskset -c "$serverCPU" "$work/connrate" serve 5301 >/dev/null &
  connServer[$ns]=$!
done

# --- the middle process of a row ----------------------------------------------
waitReady() {  # file
  for _ in $(seq 100); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run-capture.sh: the middle process did not start:" >&2
  cat "$1" >&2
  exit 1
}
startCopier() {  # mtu, vnet|plain
  $prio taskset -c "$middleCPU" "$work/tuncopy" ${tag}ca t0 ${tag}cb t1 "$2" >"$work/middle.out" 2>&1 &
  middle=$!
  waitReady "$work/middle.out"
  nsx ${tag}ca ip link set t0 mtu "$1" up
  nsx ${tag}cb ip link set t1 mtu "$1" up
  nsx ${tag}ca ip addr add 10.88.0.1 peer 10.88.0.2 dev t0
  nsx ${tag}cb ip addr add 10.88.0.2 peer 10.88.0.1 dev t1
}
startCapture() {  # mtu, extra flags
  local bin=$build/bench/bench_capturepath
  [[ -n ${BASE:-} ]] && bin=$BASELINE
  $prio ip netns exec ${tag}pa taskset -c "$middleCPU" "$bin" --upstream 10.77.0.2 --mtu "$1" $2 \
    >"$work/middle.out" 2>&1 &
  middle=$!
  waitReady "$work/middle.out"
  nsx ${tag}pa ip route add 192.0.2.0/24 dev vrx0
}
stopMiddle() {
  if [[ -n $middle ]]; then
    kill "$middle" 2>/dev/null || true
    wait "$middle" 2>/dev/null || true
    middle=""
  fi
}
middleCPUTicks() {  # the middle process's user + system ticks
  [[ -n $middle ]] || { echo 0; return; }
  local pid=$middle
  # ip netns exec replaces itself with the program: the pid is the program's.
  awk '{ print $14 + $15 }' "/proc/$pid/stat"
}

cpuNanos() {  # pid: the CPU time of all its threads, in nanoseconds
  [[ -n $1 ]] || { echo 0; return; }
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
}

# --- one measurement ------------------------------------------------------------
# Prints: Mbit/s, sender CPU s/GB, receiver CPU s/GB, middle CPU s/GB,
# the sender's retransmissions.
measure() {  # client namespace, server address, extra iperf3 flags
  local before after json
  before=$(middleCPUTicks)
  # The server takes one test at a time and may still be ending the last.
  for try in 1 2 3; do
    json=$($prio ip netns exec "$1" taskset -c "$clientCPU" iperf3 -c "$2" -t "$secs" -J $3) && break
    sleep 1
  done
  after=$(middleCPUTicks)
  python3 - "$json" "$before" "$after" "$(getconf CLK_TCK)" "$3" <<'EOF'
import json, sys
d = json.loads(sys.argv[1])
if "error" in d:
    print("error: " + d["error"], file=sys.stderr); sys.exit(1)
end = d["end"]
recv = end["sum_received"]
gb = recv["bytes"] / 1e9
secs = recv["seconds"]
cpu = end["cpu_utilization_percent"]
reverse = "-R" in sys.argv[5]
snd, rcv = (cpu["remote_total"], cpu["host_total"]) if reverse else (cpu["host_total"], cpu["remote_total"])
mid = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
print("%.0f %.2f %.2f %.2f %d" % (recv["bits_per_second"] / 1e6, snd / 100 * secs / gb, rcv / 100 * secs / gb, mid / gb, end["sum_sent"].get("retransmits", 0)))
EOF
}

# --- rows -------------------------------------------------------------------------
# Prints: connections per second and the client's, the server's and the
# middle process's CPU microseconds per connection, as a row of measure's form.
connRate() {  # client namespace, server namespace, server address
  local r rate failed client s0 s1 m0 m1
  s0=$(cpuNanos "${connServer[$2]}"); m0=$(cpuNanos "$middle")
  r=$($prio ip netns exec "$1" taskset -c "$clientCPU" "$work/connrate" dial "$3" 5301 "$conns")
  s1=$(cpuNanos "${connServer[$2]}"); m1=$(cpuNanos "$middle")
  read -r rate failed client <<<"$r"
  echo "$rate $client $(((s1 - s0) / conns / 1000)).$(((s1 - s0) / conns / 100 % 10)) $(((m1 - m0) / conns / 1000)).$(((m1 - m0) / conns / 100 % 10)) 0"
  [[ $failed == 0 ]] || echo "run-capture.sh: $failed connections failed" >&2
}
runRow() {
  # A row ending in "-base" runs the capture of $BASELINE.
  local BASE=""
  if [[ $1 == *-base ]]; then
    BASE=1
    set -- "${1%-base}"
  fi
  case $1 in
    kernel) measure ${tag}ka 10.99.0.2 "" ;;
    copier-*)
      local mtu=${1#copier-}; mtu=${mtu%-vnet}
      local mode=plain; [[ $1 == *-vnet ]] && mode=vnet
      startCopier "$mtu" $mode
      measure ${tag}ca 10.88.0.2 ""
      stopMiddle ;;
    capture-*)
      local rest=${1#capture-} mtu flags="" dir
      mtu=${rest%%-*}; dir=${rest##*-}
      [[ $rest == *-offload-* ]] && flags=--offload
      [[ $rest == *-loss-* ]] && flags="--loss 0.01"
      startCapture "$mtu" "$flags"
      if [[ $dir == down ]]; then measure ${tag}pa 192.0.2.2 -R; else measure ${tag}pa 192.0.2.2 ""; fi
      stopMiddle ;;
    connrate-kernel) connRate ${tag}ka ${tag}kb 10.99.0.2 ;;
    connrate-capture)
      startCapture 9000 ""
      connRate ${tag}pa ${tag}pb 192.0.2.2
      stopMiddle ;;
  esac
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds of ${secs} s; cores client $clientCPU server $serverCPU middle $middleCPU"
for ((round = 0; round < rounds; round++)); do
  # Each round starts one row further on, so no row always runs first.
  n=${#selected[@]}
  for ((i = 0; i < n; i++)); do
    r=${selected[$(((i + round) % n))]}
    echo "$r $(runRow "$r")" >>"$work/results"
  done
  echo "round $((round + 1)) done, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$work/results" "${selected[@]}" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], []).append([float(x) for x in f[1:]])
med = {r: [statistics.median(c) for c in zip(*v)] for r, v in rows.items()}
print("%-26s %10s %12s %12s %12s %8s   (medians of %d rounds; CPU in seconds per GB)" %
      ("row", "Mbit/s", "sender CPU", "recv CPU", "middle CPU", "retrans", max(len(v) for v in rows.values())))
for r in sys.argv[2:]:
    if r in med:
        m = med[r]
        if r.startswith("connrate"):
            print("%-26s %10.0f conn/s; CPU us/conn client %.1f server %.1f middle %.1f   runs %s" %
                  (r, m[0], m[1], m[2], m[3], " ".join("%.0f" % x[0] for x in rows[r])))
            continue
        print("%-26s %10.0f %12.2f %12.2f %12.2f %8.0f   runs %s" % (r, m[0], m[1], m[2], m[3], m[4],
              " ".join("%.0f" % x[0] for x in rows[r])))
def ratio(a, b):
    if a in med and b in med:
        print("%-40s %.2fx" % (a + " / " + b, med[a][0] / med[b][0]))
print()
for mtu in ("1500", "9000"):
    for d in ("up", "down"):
        ratio("capture-%s-%s" % (mtu, d), "copier-%s" % mtu)
        ratio("capture-%s-offload-%s" % (mtu, d), "copier-%s-vnet" % mtu)
ratio("capture-9000-up", "kernel")
ratio("capture-9000-loss-up", "capture-9000-up")
for r in sorted(med):
    if r.startswith("connrate-capture"):
        ratio(r, "connrate-kernel")
EOF
