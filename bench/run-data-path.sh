#!/usr/bin/env bash
# The data path's figures side by side with their references, in one run on
# this machine: the cipher alone (openssl speed, one core), the TLS stream
# carrier, the session's stream path, the relayed path a TCP flow takes (a TCP
# source, the client's Relay, the sessions over one or four TLS carriers, the
# node's Relay, a TCP sink) beside a stunnel4 TLS 1.3 tunnel carrying the same
# bytes over loopback (a TCP source, stunnel's client, its server, a TCP
# sink), one stream over four UDP carriers through the impairing relay
# (lossless and at 1 % loss) beside the same tunnel, and the UDP carrier's
# CPU per record.
#
#   bench/run-data-path.sh [build-dir]      (default build/release)
#
# It configures and builds the release preset's benchmarks when the build
# directory has none, and installs stunnel4 when it is missing. Run it on a
# quiet machine: every figure is a rate of loopback traffic between two
# threads or processes. TUNNEL_MB sets the bytes pushed through the tunnel,
# TLS_ROUNDS how often the TLS Conn and openssl speed alternate (default 5),
# STREAM_ROUNDS how often the tunnel, the relayed path and the UDP carriers
# do (default 3), UDP_MB the bytes of each UDP carrier run (default 1024).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
tunnelMB=${TUNNEL_MB:-2000}
jobs=${JOBS:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

if [[ ! -x $build/bench/bench_streamcarrier || ! -x $build/bench/bench_session || ! -x $build/bench/bench_udpcarrier || ! -x $build/bench/bench_tlsrecord || ! -x $build/bench/bench_aesgcm ]]; then
  (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" -j"$jobs" --target bench_tlsrecord bench_streamcarrier bench_session bench_udpcarrier bench_aesgcm
  cmake --build "$build" -j"$jobs" --target bench_nodeudp bench_udpsession 2>/dev/null || true
fi

if ! command -v stunnel4 >/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stunnel4 >/dev/null
fi

# --- the cipher alone -------------------------------------------------------
# openssl speed divides by the CPU time it used unless told -elapsed: on a
# busy machine that figure holds while every rate of ours, measured on the
# wall clock, drops. So a wall-clock rate is set beside speed -elapsed, and a
# rate per CPU second beside plain speed. speed runs one thread, free to
# move over the cores this script may use as the Conn's loops do: pinned to
# one, it would read that core's rate, and the cores of a shared or virtual
# machine differ by a quarter and more.
speedOnce() {  # seconds, extra flags
  openssl speed -seconds "$1" $2 -evp aes-256-gcm -bytes 16384 2>/dev/null |
    awk '/^AES-256-GCM/ { v = $2; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1e6 }'
}

# --- our benchmarks ----------------------------------------------------------
# bench name, filter -> MB/s (bytes_per_second) or a named counter.
gbench() {
  local bin=$1 filter=$2
  "$build/bench/$bin" --benchmark_filter="$filter" --benchmark_format=json --benchmark_min_time=2 2>/dev/null
}
field() {  # json, benchmark name prefix, field
  python3 -c '
import json, sys
doc = json.loads(sys.argv[1])
for b in doc["benchmarks"]:
    if b["name"].startswith(sys.argv[2]) and b.get("run_type", "iteration") == "iteration":
        v = b.get(sys.argv[3])
        if isinstance(v, str):
            print(v)
            break
        if v is not None:
            print("%.2f" % (v / 1e6 if sys.argv[3] == "bytes_per_second" else v))
            break
' "$1" "$2" "$3"
}

# The TLS Conn beside openssl speed, alternated: on a shared machine one
# noisy moment can halve either figure, so each round measures them back to
# back and the ratios reported are the medians of the rounds'.
rounds=${TLS_ROUNDS:-5}
# The Conn's sockets send with cubic, the kernel's default: a host that
# defaults to a pacing congestion control (bbr) has loopback TCP arm a pacing
# timer on every write, which costs the sender more than the Conn's own work
# beyond the seals. Such a host's figure is measured beside it, in the same
# rounds.
hostCC=$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo cubic)
conn() {  # congestion control ('' for the host's), [library] -> one row's Conn fields
  local c
  c=$(BENCH_TCP_CONGESTION=$1 BENCH_AESGCM=${2:-} "$build/bench/bench_streamcarrier" --benchmark_filter='BM_TLSStreamCarrier/4/' \
    --benchmark_format=json --benchmark_min_time=1 2>/dev/null)
  echo "$(field "$c" BM_TLSStreamCarrier/4/ bytes_per_second) $(field "$c" BM_TLSStreamCarrier/4/ sender_MB_per_cpu_s) $(field "$c" BM_TLSStreamCarrier/4/ receiver_MB_per_cpu_s)"
}
# Where the record layers run an AES-GCM engine of their own, the same Conn
# on the library's cipher is measured in the same rounds: what the engine
# gives, and what the rest of the Conn costs beside the library's cipher.
# Empty where the processor has no engine (the rows are skipped there).
engine=$(gbench bench_aesgcm 'BM_(Seal|Open)Engine/16384/0')
engineSeal=$(field "$engine" BM_SealEngine/16384/0 bytes_per_second)
engineOpen=$(field "$engine" BM_OpenEngine/16384/0 bytes_per_second)
pairs=() hostPairs=() libPairs=()
for ((i = 0; i < rounds; i++)); do
  cpuSpeed=$(speedOnce 1 "")
  wallSpeed=$(speedOnce 1 -elapsed)
  read -r rate send recv <<<"$(conn cubic)"
  pairs+=("$wallSpeed $rate $cpuSpeed $send $recv")
  if [[ -n $engineSeal ]]; then
    read -r rate send recv <<<"$(conn cubic library)"
    libPairs+=("$wallSpeed $rate $cpuSpeed $send $recv")
  fi
  if [[ $hostCC != cubic ]]; then
    read -r rate send recv <<<"$(conn "")"
    hostPairs+=("$wallSpeed $rate $cpuSpeed $send $recv")
  fi
done
# Each row: speed -elapsed, the Conn's rate, speed, the sender's and the
# receiver's MB per CPU second.
roundStats() {
  python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if len(l.split()) == 5]
if not rows:
    print("- - - - - - - - -"); sys.exit()
med = statistics.median
wall = [c / w for w, c, _, _, _ in rows]
cpu = [min(a, b) / s for _, _, s, a, b in rows]
print("%.0f %.2f %.2f %.2f %.2f %.0f %.0f %.0f %.0f" % (
    med(r[2] for r in rows), med(wall), max(wall), med(cpu), max(cpu),
    med(r[1] for r in rows), med(r[3] for r in rows), med(r[4] for r in rows), med(r[0] for r in rows)))
'
}
read -r speed tlsRatio tlsRatioBest tlsBoundRatio tlsBoundRatioBest tlsConn tlsSendCPU tlsRecvCPU wallSpeed \
  <<<"$(printf '%s\n' "${pairs[@]}" | roundStats)"
if ((${#libPairs[@]} > 0)); then
  read -r _ libRatio libRatioBest libBoundRatio libBoundRatioBest libConn libSendCPU libRecvCPU _ \
    <<<"$(printf '%s\n' "${libPairs[@]}" | roundStats)"
fi
if ((${#hostPairs[@]} > 0)); then
  read -r _ hostRatio hostRatioBest hostBoundRatio hostBoundRatioBest hostConn hostSendCPU hostRecvCPU _ \
    <<<"$(printf '%s\n' "${hostPairs[@]}" | roundStats)"
fi

# The engine's seal beside openssl speed on one core, at a full record and
# at a full-sized packet's (its own alternating rounds).
engineOnCore=$(AESGCM_ROUNDS=${AESGCM_ROUNDS:-5} "$root/bench/run-aesgcm.sh" "$build")

tlsrecord=$(gbench bench_tlsrecord 'BM_BareAES256GCM|BM_RecordSealOpen/4866|BM_SealOnly')
carrier=$(BENCH_TCP_CONGESTION=cubic gbench bench_streamcarrier 'BM_TLSStreamCarrier/1/|BM_TLSStreamCarrierDown/4/')
session=$(gbench bench_session 'BM_BareTLSConn|BM_SessionStream|BM_SessionStriped')
udp=$("$build/bench/bench_udpcarrier" --benchmark_format=json 2>/dev/null)
# The client against the node's own UDP ports, carrier and answers; built
# with the tests.
nodeudp='{"benchmarks": []}'
if [[ -x $build/bench/bench_nodeudp ]]; then nodeudp=$("$build/bench/bench_nodeudp" --benchmark_format=json 2>/dev/null); fi

bare=$(field "$tlsrecord" BM_BareAES256GCM bytes_per_second)
sealOnly=$(field "$tlsrecord" BM_SealOnly bytes_per_second)
# Each byte sealed and then opened by the engine, as the bare loop above
# does with the library's cipher.
engineSealOpen=
if [[ -n $engineSeal && -n $engineOpen ]]; then
  engineSealOpen=$(python3 -c "import sys; s, o = map(float, sys.argv[1:]); print('%.2f' % (1 / (1 / s + 1 / o)))" \
    "$engineSeal" "$engineOpen")
fi
# Four records to a write (the rounds above), as the session's writer hands
# them over when busy; one record to a write beside it.
tlsSendCPU1=$(field "$carrier" BM_TLSStreamCarrier/1/ sender_MB_per_cpu_s)
tlsRecvCPU1=$(field "$carrier" BM_TLSStreamCarrier/1/ receiver_MB_per_cpu_s)
busier() { python3 -c "import sys; print('%.2f' % min(map(float, sys.argv[1:])))" "$@"; }
tlsBound=$(busier "$tlsSendCPU" "$tlsRecvCPU")  # medians of the rounds
tlsBound1=$(busier "$tlsSendCPU1" "$tlsRecvCPU1")
# The other way, the node sending through OpenSSL and the client reading.
tlsDown=$(field "$carrier" BM_TLSStreamCarrierDown/4/ bytes_per_second)
tlsDownSendCPU=$(field "$carrier" BM_TLSStreamCarrierDown/4/ sender_MB_per_cpu_s)
tlsDownRecvCPU=$(field "$carrier" BM_TLSStreamCarrierDown/4/ receiver_MB_per_cpu_s)
bareSession=$(field "$session" BM_BareTLSConn bytes_per_second)
stream=$(field "$session" BM_SessionStream/0/ bytes_per_second)
streamOwn=$(field "$session" BM_SessionStream/1/ bytes_per_second)
striped1=$(field "$session" BM_SessionStriped/1/ bytes_per_second)
striped4=$(field "$session" BM_SessionStriped/4/ bytes_per_second)
striped4Used=$(field "$session" BM_SessionStriped/4/ carriers_used)
udpRate=$(field "$udp" BM_UDPCarrierRecords MB_per_s)
udpClient=$(field "$udp" BM_UDPCarrierRecords client_cpu_us_per_record)
udpProcess=$(field "$udp" BM_UDPCarrierRecords process_cpu_us_per_record)
udpResent=$(field "$udp" BM_UDPCarrierRecords resent)
udpNodeEnd=$(field "$nodeudp" BM_NodeUDPRecords node_cpu_us_per_record)
udpClientEnd=$(field "$nodeudp" BM_NodeUDPRecords client_cpu_us_per_record)
udpNodeResent=$(field "$nodeudp" BM_NodeUDPRecords resent)
# The cipher the ends agreed on (the benchmark's label).
udpCipher=$(field "$nodeudp" BM_NodeUDPRecords label)

# --- stunnel4: one TLS 1.3 connection through a client and a server tunnel ---
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tunnel \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ports=($(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])
for s in ss: s.close()'))
sinkPort=${ports[0]} serverPort=${ports[1]} clientPort=${ports[2]}
common="foreground = yes
pid =
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_256_GCM_SHA384
"
printf '%s[s]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\ncert = %s\nkey = %s\n' \
  "$common" "$serverPort" "$sinkPort" "$work/cert.pem" "$work/key.pem" >"$work/server.conf"
printf '%sclient = yes\n[c]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\n' \
  "$common" "$clientPort" "$serverPort" >"$work/client.conf"
stunnel4 "$work/server.conf" 2>"$work/server.log" &
serverPid=$!
stunnel4 "$work/client.conf" 2>"$work/client.log" &
clientPid=$!
# One connection's worth of bytes through the tunnel, a mebibyte to a send and
# to a receive: the sink's rate, and its bytes per CPU second of the two
# stunnel processes while they carried them.
cat >"$work/tunnel.py" <<'EOF'
import os, socket, sys, threading, time
sink_port, client_port, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
pids = sys.argv[4:]
total = mb << 20
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    s = 0
    for p in pids:
        with open("/proc/%s/stat" % p) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        s += int(fields[11]) + int(fields[12])  # utime, stime
    return s / tick
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", sink_port))
lst.listen(1)
result = {}
def sink():
    c, _ = lst.accept()
    buf = bytearray(1 << 20)
    got = 0
    start = None
    while got < total:
        n = c.recv_into(buf)
        if n == 0:
            break
        if start is None:
            start, cpu0 = time.monotonic(), cpu()
        got += n
    result["secs"] = time.monotonic() - start
    result["cpu"] = cpu() - cpu0
    result["bytes"] = got
    c.close()
t = threading.Thread(target=sink)
t.start()
for _ in range(100):
    try:
        out = socket.create_connection(("127.0.0.1", client_port))
        break
    except OSError:
        time.sleep(0.05)
data = b"\x5a" * (1 << 20)
sent = 0
while sent < total:
    out.sendall(data)
    sent += len(data)
t.join()
out.close()
lst.close()
if result.get("bytes") == total:
    print("%.2f %.2f" % (total / result["secs"] / 1e6, total / max(result["cpu"], 1 / tick) / 1e6))
else:
    print("failed failed")
EOF

# Runs a command, prints its output and then, on a last line of its own, the
# cores' worth of CPU that the rest of the machine used meanwhile on the cores
# this script may use: everything busy there but the command, its children and
# the processes named (the stunnel daemons). Every rate here is a share of
# those cores, so a round measured beside other busy programs reads low, and
# a path that spends more CPU per byte reads lower than one that spends less.
cat >"$work/others.py" <<'EOF'
import os, resource, subprocess, sys
sep = sys.argv.index("--")
pids, cmd = sys.argv[1:sep], sys.argv[sep + 1:]
cores = os.sched_getaffinity(0)
tick = os.sysconf("SC_CLK_TCK")
def busy():  # busy and total jiffies of the allowed cores
    b = t = 0
    with open("/proc/stat") as f:
        for l in f:
            name, *v = l.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                v = list(map(int, v))
                b += sum(v) - v[3] - v[4]
                t += sum(v)
    return b, t
def own():
    s = 0
    for p in pids:
        with open("/proc/%s/stat" % p) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        s += int(fields[11]) + int(fields[12])
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return s / tick + r.ru_utime + r.ru_stime
b0, t0, o0 = *busy(), own()
out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
b1, t1, o1 = *busy(), own()
wall = (t1 - t0) / len(cores) / tick  # seconds
sys.stdout.write(out if out.endswith("\n") else out + "\n")
print("%.1f" % max(((b1 - b0) / tick - (o1 - o0)) / max(wall, 1e-9), 0.0))
EOF

# --- the relayed path beside the tunnel, alternated ----------------------------
# Both carry one connection's bytes from a TCP source to a TCP sink through
# TLS over loopback, and every socket of both keeps the host's default
# congestion control. Each round runs the tunnel, then the relayed path over
# one carrier and over four; the ratios reported are the medians of the
# rounds'.
streamRounds=${STREAM_ROUNDS:-3}
udpMB=${UDP_MB:-1024}
# One stream over four UDP carriers, each through a relay of its own with
# no delay and no rate limit (as the tunnel has neither), losing a share of
# the datagrams each way: the MB/s its sink saw, 0 when it failed.
udpStream() {  # loss
  if [[ ! -x $build/bench/bench_udpsession ]]; then echo 0; return; fi
  "$build/bench/bench_udpsession" --carriers 4 --mbit 0 --delay 0 --loss "$1" --bytes $((udpMB << 20)) --quiet \
    2>/dev/null | awk '/^rate / { r = $2 } END { print r ? r : 0 }'
}
streamRows=() loadRows=() udpRows=()
for ((i = 0; i < streamRounds; i++)); do
  out=$(python3 "$work/others.py" "$serverPid" "$clientPid" -- \
    python3 "$work/tunnel.py" "$sinkPort" "$clientPort" "$tunnelMB" "$serverPid" "$clientPid")
  read -r tunRate tunCPU <<<"$(head -n 1 <<<"$out")"
  tunLoad=$(tail -n 1 <<<"$out")
  out=$(python3 "$work/others.py" -- "$build/bench/bench_session" --benchmark_filter=BM_RelayPath \
    --benchmark_format=json --benchmark_min_time=2)
  relayed=$(sed '$d' <<<"$out")
  loadRows+=("$tunLoad $(tail -n 1 <<<"$out")")
  row="$tunRate $tunCPU"
  for c in 1 4; do
    row+=" $(field "$relayed" "BM_RelayPath/$c/" bytes_per_second) $(field "$relayed" "BM_RelayPath/$c/" path_MB_per_cpu_s)"
  done
  streamRows+=("$row")
  udpRows+=("$tunRate $(udpStream 0) $(udpStream 0.01)")
done
# Each row: the tunnel's MB/s, then the UDP carriers' lossless and at 1 %.
# Prints the medians of the UDP rates, of their ratios to the tunnel, and of
# the lossy run's ratio to the lossless one.
udpStats() {
  python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if len(l.split()) == 3]
rows = [r for r in rows if r[0] > 0]
if not rows:
    print("- - - - -"); sys.exit()
med = statistics.median
print("%.2f %.2f %.2f %.2f %.2f" % (med(r[1] for r in rows), med(r[2] for r in rows), med(r[1] / r[0] for r in rows),
      med(r[2] / r[0] for r in rows), med(r[2] / r[1] if r[1] else 0 for r in rows)))
'
}
read -r udp4 udp4Lossy udp4Ratio udp4LossyRatio udp4Kept <<<"$(printf '%s\n' "${udpRows[@]}" | udpStats)"
# Each row: the tunnel's MB/s and MB per CPU second, then the relayed path's
# over one carrier and over four. Prints every column's median, then the
# medians of the four ratios to the tunnel's.
streamStats() {
  python3 -c '
import statistics, sys
rows = []
for l in sys.stdin:
    try:
        rows.append(list(map(float, l.split())))
    except ValueError:
        pass
rows = [r for r in rows if len(r) == 6 and r[0] > 0 and r[1] > 0]
if not rows:
    print(" ".join(["-"] * 10)); sys.exit()
med = statistics.median
cols = [med(r[k] for r in rows) for k in range(6)]
ratios = [med(r[k] / r[k % 2] for r in rows) for k in (2, 3, 4, 5)]
print(" ".join("%.2f" % v for v in cols + ratios))
'
}
relay4Used=$(field "$relayed" BM_RelayPath/4/ carriers_used)
# The last round's: how far the node's receive buffer ran out of order, and
# the record buffers the pools allocated afresh meanwhile.
relay4Held=$(field "$relayed" BM_RelayPath/4/ held_MB_max)
relay4Pieces=$(field "$relayed" BM_RelayPath/4/ pieces_max)
relay4Fresh=$(field "$relayed" BM_RelayPath/4/ fresh_records_per_MB)
read -r tunnel tunnelCPU relay1 relay1CPU relay4 relay4CPU relay1Ratio relay1CPURatio relay4Ratio relay4CPURatio \
  <<<"$(printf '%s\n' "${streamRows[@]}" | streamStats)"

ratio() { python3 -c "import sys; a, b = sys.argv[1:]; print('%.2f' % (float(a) / float(b)) if a and b and b != 'failed' and float(b) else '-')" "$1" "$2"; }

roundTable() {  # title, rows
  local title=$1
  shift
  printf 'TLS Conn beside openssl speed, round by round, %s (MB/s; the Conn writes four records at a time):\n' "$title"
  printf '  %5s %14s %10s %6s   %10s %14s %14s %6s\n' round "speed -elapsed" Conn ratio speed "sender/cpu-s" "receiver/cpu-s" ratio
  local i=0 w c s a b
  for row in "$@"; do
    read -r w c s a b <<<"$row"
    printf '  %5d %14s %10s %6s   %10s %14s %14s %6s\n' $((++i)) "$w" "$c" "$(ratio "$c" "$w")" "$s" "$a" "$b" \
      "$(ratio "$(busier "$a" "$b")" "$s")"
  done
}
roundTable "sockets on cubic" "${pairs[@]}"
if ((${#hostPairs[@]} > 0)); then roundTable "sockets on the host's $hostCC" "${hostPairs[@]}"; fi
if ((${#libPairs[@]} > 0)); then roundTable "sockets on cubic, the library's AES-GCM in both record layers" "${libPairs[@]}"; fi
echo
printf 'The defined path (TCP source -> Relay -> session -> TLS -> session -> Relay -> TCP sink) beside the\n'
printf 'stunnel4 tunnel (TCP source -> stunnel -> TLS 1.3 -> stunnel -> TCP sink), round by round; every socket\n'
printf 'of both on the host'"'"'s default congestion control (%s). MB/s, and MB per CPU second of what lies\n' "$hostCC"
printf 'between source and sink (the stunnel processes; our process without its source and sink threads).\n'
printf 'others: cores busy meanwhile with other programs, of the %s this script may use (tunnel, relayed path):\n' \
  "$(nproc)"
printf '  %5s %9s %9s   %9s %6s %9s %6s   %9s %6s %9s %6s   %9s\n' round tunnel "tun/cpu-s" "1 carrier" ratio "cpu-s" ratio \
  "4 carrier" ratio "cpu-s" ratio others
i=0
for row in "${streamRows[@]}"; do
  read -r tr tc r1 c1 r4 c4 <<<"$row"
  read -r lt lr <<<"${loadRows[$i]}"
  printf '  %5d %9s %9s   %9s %6s %9s %6s   %9s %6s %9s %6s   %9s\n' $((++i)) "$tr" "$tc" "$r1" "$(ratio "$r1" "$tr")" "$c1" \
    "$(ratio "$c1" "$tc")" "$r4" "$(ratio "$r4" "$tr")" "$c4" "$(ratio "$c4" "$tc")" "$lt, $lr"
done
echo
printf '%-52s %12s %s\n' "figure" "value" "reference"
printf '%-52s %9s MB/s  (median of the rounds; per CPU second)\n' "openssl speed aes-256-gcm 16384 B, one core" "$speed"
printf '%-52s %9s MB/s  (median of the rounds; wall clock)\n' "openssl speed -elapsed, the same" "$wallSpeed"
printf '%-52s %9s MB/s  %s x openssl speed (seal and open per byte: 0.5 at best)\n' "bare AES-256-GCM seal+open loop (bench_tlsrecord)" "$bare" "$(ratio "$bare" "$speed")"
printf '%-52s %9s MB/s  %s x openssl speed\n' "bare AES-256-GCM seal-only loop (bench_tlsrecord)" "$sealOnly" "$(ratio "$sealOnly" "$speed")"
printf '%-52s %9s MB/s  %s x openssl speed (the record layers'"'"' cipher; none: the library'"'"'s)\n' "AES-256-GCM engine seal-only loop (bench_aesgcm)" "${engineSeal:-none}" "$(ratio "$engineSeal" "$speed")"
printf '%-52s %9s MB/s  %s x openssl speed (seal and open per byte: 0.5 at best)\n' "AES-256-GCM engine seal then open (bench_aesgcm)" "${engineSealOpen:-none}" "$(ratio "$engineSealOpen" "$speed")"
printf '%s\n' "$engineOnCore"
printf '%-52s %9s MB/s  %s x speed -elapsed, median of %s rounds (best %s; two seals per byte: 0.5 at best)\n' "TLS Conn, full records, cubic (bench_streamcarrier)" "$tlsConn" "$tlsRatio" "$rounds" "$tlsRatioBest"
printf '%-52s %9s MB/s  %s x openssl speed, median (best %s; per CPU second of the busier loop)\n' "TLS Conn, on a core of its own, cubic" "$tlsBound" "$tlsBoundRatio" "$tlsBoundRatioBest"
if ((${#hostPairs[@]} > 0)); then
  printf '%-52s %9s MB/s  %s x speed -elapsed, median (best %s)\n' "  the same, sockets on the host's $hostCC" "$hostConn" "$hostRatio" "$hostRatioBest"
  printf '%-52s %9s MB/s  %s x openssl speed, median (best %s; sender %s, receiver %s)\n' "  the same, on a core of its own, on $hostCC" \
    "$(busier "$hostSendCPU" "$hostRecvCPU")" "$hostBoundRatio" "$hostBoundRatioBest" "$hostSendCPU" "$hostRecvCPU"
fi
if ((${#libPairs[@]} > 0)); then
  printf '%-52s %9s MB/s  %s x speed -elapsed, median (best %s; sender %s, receiver %s per CPU second)\n' \
    "  the same, the library's AES-GCM, cubic" "$libConn" "$libRatio" "$libRatioBest" "$libSendCPU" "$libRecvCPU"
fi
printf '%-52s %9s MB/s  (sender %s, receiver %s)\n' "  the same, one record to a write" "$tlsBound1" "$tlsSendCPU1" "$tlsRecvCPU1"
printf '%-52s %9s MB/s  %s x openssl speed per CPU second of the busier loop (node %s, client %s)\n' "TLS Conn, node to client" "$tlsDown" \
  "$(ratio "$(busier "$tlsDownSendCPU" "$tlsDownRecvCPU")" "$speed")" "$tlsDownSendCPU" "$tlsDownRecvCPU"
printf '%-52s %9s MB/s  %s x stunnel4\n' "TLS Conn, full records (bench_session bare)" "$bareSession" "$(ratio "$bareSession" "$tunnel")"
printf '%-52s %9s MB/s  (median of %s rounds; %s MB per CPU second)\n' "stunnel4 TLS 1.3 tunnel, one connection" "$tunnel" "$streamRounds" "$tunnelCPU"
printf '%-52s %9s MB/s  %s x stunnel4, median of the rounds'"'"' ratios (per CPU second: %s, %s MB)\n' \
  "RELAYED PATH, TCP to TCP, one TLS carrier" "$relay1" "$relay1Ratio" "$relay1CPURatio" "$relay1CPU"
printf '%-52s %9s MB/s  %s x stunnel4 (goal >= 4), %s x one carrier (goal >= 1.6), median of the rounds'"'"' ratios (per CPU second: %s, %s MB); %s carriers used\n' \
  "RELAYED PATH, TCP to TCP, four TLS carriers striped" "$relay4" "$relay4Ratio" "$(ratio "$relay4" "$relay1")" "$relay4CPURatio" "$relay4CPU" "$relay4Used"
printf '%-52s %9s MB    held behind a gap at most, %s pieces held at most, %s record buffers allocated per MB (last round)\n' \
  "  the node's receive buffer over four carriers" "${relay4Held:--}" "${relay4Pieces:--}" "${relay4Fresh:--}"
printf 'The session rows below write and read the stream itself: no Relay and no TCP connection at either end.\n'
printf '%-52s %9s MB/s  %s x stunnel4, %s x bare TLS Conn\n' "session stream, one TLS carrier (bench_session)" "$stream" "$(ratio "$stream" "$tunnel")" "$(ratio "$stream" "$bareSession")"
printf '%-52s %9s MB/s  %s x stunnel4\n' "  the same, the carriers on loops of their own" "$streamOwn" "$(ratio "$streamOwn" "$tunnel")"
printf '%-52s %9s MB/s  %s x stunnel4\n' "session bulk stream, one TLS carrier, own loops" "$striped1" "$(ratio "$striped1" "$tunnel")"
printf '%-52s %9s MB/s  %s x stunnel4, %s x one carrier; %s carriers used\n' "session bulk stream striped over four TLS carriers" "$striped4" "$(ratio "$striped4" "$tunnel")" "$(ratio "$striped4" "$striped1")" "$striped4Used"
printf 'One stream over four UDP carriers through the impairing relay (no delay, no rate limit), round by round\n'
printf 'beside the tunnel of the same round (MB/s):\n'
printf '  %5s %9s   %9s %6s   %9s %6s %9s\n' round tunnel "0 % loss" ratio "1 % loss" ratio "kept"
i=0
for row in "${udpRows[@]}"; do
  read -r tr u0 u1 <<<"$row"
  printf '  %5d %9s   %9s %6s   %9s %6s %9s\n' $((++i)) "$tr" "$u0" "$(ratio "$u0" "$tr")" "$u1" "$(ratio "$u1" "$tr")" \
    "$(ratio "$u1" "$u0")"
done
printf '%-52s %9s MB/s  %s x stunnel4 (goal >= 2), median of the rounds'"'"' ratios\n' \
  "STREAM OVER FOUR UDP CARRIERS, relay at 0 % loss" "$udp4" "$udp4Ratio"
printf '%-52s %9s MB/s  %s x stunnel4; %s x its own lossless figure (goal >= 0.7), medians\n' \
  "STREAM OVER FOUR UDP CARRIERS, relay at 1 % loss" "$udp4Lossy" "$udp4LossyRatio" "$udp4Kept"
printf '%-52s %9s MB/s\n' "UDP carrier, 1175-byte records" "$udpRate"
printf '%-52s %9s us    (against the stand-in node, one answer per datagram)\n' "UDP carrier, client loop CPU per record" "$udpClient"
printf '%-52s %9s us    (both ends and the kernel)\n' "UDP carrier, process CPU per record" "$udpProcess"
printf '%-52s %9s\n' "UDP carrier, records resent" "$udpResent"
printf '%-52s %9s us    (goal <= 1 per end; loop threads, kernel included; %s)\n' "UDP to the node's ports, node CPU per record" "$udpNodeEnd" "${udpCipher:-cipher unknown}"
printf '%-52s %9s us    (goal <= 1 per end)\n' "UDP to the node's ports, client CPU per record" "$udpClientEnd"
printf '%-52s %9s\n' "UDP to the node's ports, records resent" "$udpNodeResent"
