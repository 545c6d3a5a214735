#!/usr/bin/env bash
# Bandwidth and latency between two hosts of scripts/hosts (network namespaces joined by a
# bridge) over the fabric's TCP transport, beside plain TCP between the same namespaces:
#   1 MiB writes: Debian's ib_write_bw -c DC (its defaults but the size) and tavrin-perf (one
#   thread, plain writes; notified ones shown beside them) against one iperf3 stream;
#   64 B: ib_send_lat -c DC's typical one-way latency beside the median TCP round trip of
#   64 B messages (TCP_NODELAY);
#   under a partition: the p99 of tavrin-perf's 64 B plain writes from host 1 to host 3 before
#   and while host 1 is cut off from host 2 (nftables) with a run towards host 2 under way.
# The tools alternate within every round (which goes first changes from round to round); the
# medians over the rounds are compared. Root only.
#
#   bench/cross_host_bw.sh [--build DIR] [--rounds N] [--seconds S] [--target 0.8]
#
# Exits 1 when a bandwidth share is below the target, 77 when perftest or iperf3 is missing.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
rounds=3
seconds=2
target=0.8
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "cross_host_bw: unknown argument '$1' (--help lists them)" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
perf="$build/bin/tavrin-perf"
hosts="$top/scripts/hosts"
[ -x "$perf" ] || { echo "cross_host_bw: no $perf (build the project first)" >&2; exit 2; }
for tool in ib_write_bw ib_send_lat iperf3; do
  command -v "$tool" >/dev/null || { echo "cross_host_bw: $tool is not installed" >&2; exit 77; }
done

export TAVRIN_HOSTS_PREFIX=bw$(( $$ % 100000 ))x
work=$(mktemp -d)
trap '"$hosts" down >/dev/null 2>&1; rm -rf "$work"' EXIT
"$hosts" up 3 --build "$build" >/dev/null || { echo "cross_host_bw: the hosts could not be made" >&2; exit 1; }
a1=$("$hosts" addr 1)
a2=$("$hosts" addr 2)
on() { local i=$1; shift; "$hosts" exec "$i" "$@"; }
limit=$((seconds * 10 + 60))

# Each prints one number: bytes per second, or microseconds.
iperf_bw() {
  on 2 timeout "$limit" iperf3 -s -1 -p 18801 >/dev/null 2>&1 &
  local pid=$!
  sleep 0.3
  on 1 timeout "$limit" iperf3 -c "$a2" -p 18801 -t "$seconds" -J >"$work/iperf" 2>&1
  wait "$pid"
  /usr/bin/python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8))' \
    <"$work/iperf"
}

# GID 3 is the RoCE v2 entry of a host's IPv4 address.
perftest() { # tool, args...
  local tool=$1; shift
  on 2 timeout "$limit" "$tool" -c DC -d mlx5_0 -x 3 -F -p 18802 "$@" >"$work/pt.server" 2>&1 &
  local pid=$!
  sleep 0.3
  on 1 timeout "$limit" "$tool" -c DC -d mlx5_0 -x 3 -F -p 18802 "$@" "$a2" >"$work/pt.client" 2>&1
  local rc=$?
  wait "$pid" || rc=1
  [ $rc -eq 0 ] || { echo "cross_host_bw: $tool failed:" >&2; tail -n 5 "$work/pt.client" >&2; return 1; }
}

perftest_bw() {
  perftest ib_write_bw -s 1048576 || return 1
  awk '/^ #bytes/ {on=1; next} on && /^ *[0-9]/ {printf "%.0f\n", $4 * 1048576; exit}' "$work/pt.client"
}

perftest_lat() {
  perftest ib_send_lat -s 64 -n 5000 || return 1
  # Columns: bytes, iterations, t_min, t_max, t_typical, ...
  awk '/^ #bytes/ {on=1; next} on && /^ *[0-9]/ {print $5; exit}' "$work/pt.client"
}

tavrin_bw() { tavrin_perf -R; }
tavrin_notified_bw() { tavrin_perf -N; }

tavrin_perf() { # -R or -N
  on 2 timeout "$limit" "$perf" server -d "$a2" -p 18803 >/dev/null 2>"$work/tp.server" &
  local pid=$!
  sleep 0.5
  on 1 timeout "$limit" "$perf" client "$a2" -p 18803 -d "$a1" -s 1m -D "$seconds" "$1" --json >"$work/tp" \
    2>"$work/tp.err"
  local rc=$?
  wait "$pid" || rc=1
  [ $rc -eq 0 ] || { echo "cross_host_bw: tavrin-perf failed:" >&2; tail -n 5 "$work/tp.err" >&2; return 1; }
  /usr/bin/python3 -c 'import json,sys; print("%.0f" % (json.loads(sys.stdin.readline())["gbps"] * 1e9))' <"$work/tp"
}

tcp_rtt() {
  local code='
import socket, statistics, sys, time
if sys.argv[1] == "serve":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 18804)); s.listen(1); c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        m = c.recv(64, socket.MSG_WAITALL)
        if len(m) < 64: break
        c.sendall(m)
else:
    for _ in range(100):
        try:
            c = socket.create_connection((sys.argv[2], 18804)); break
        except OSError: time.sleep(0.05)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    m, rtts = b"x" * 64, []
    for _ in range(5000):
        t = time.perf_counter(); c.sendall(m); c.recv(64, socket.MSG_WAITALL); rtts.append(time.perf_counter() - t)
    print("%.2f" % (statistics.median(rtts) * 1e6))
'
  on 2 timeout "$limit" /usr/bin/python3 -c "$code" serve >/dev/null 2>&1 &
  local pid=$!
  on 1 timeout "$limit" /usr/bin/python3 -c "$code" connect "$a2"
  wait "$pid"
}

echo "load before: $(uptime)"
for r in $(seq "$rounds"); do
  order=(iperf_bw perftest_bw tavrin_bw tavrin_notified_bw tcp_rtt perftest_lat)
  [ $((r % 2)) -eq 0 ] && order=(perftest_lat tcp_rtt tavrin_notified_bw tavrin_bw perftest_bw iperf_bw)
  for m in "${order[@]}"; do
    v=$("$m") || exit 1
    echo "$m $v" >>"$work/figures"
    printf 'round %d %-13s %s\n' "$r" "$m" "$v"
  done
done
# p99 of 64 B plain writes towards host 3, through a server on port $1.
p99_to_3() {
  on 3 timeout "$limit" "$perf" server -d "$("$hosts" addr 3)" -p "$1" >/dev/null 2>&1 &
  local pid=$!
  sleep 0.5
  on 1 timeout "$limit" "$perf" client "$("$hosts" addr 3)" -p "$1" -d "$a1" -s 64 -R -n 20000 --json >"$work/p99" \
    2>"$work/p99.err" || { echo "cross_host_bw: tavrin-perf towards host 3 failed" >&2; return 1; }
  wait "$pid"
  /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["lat_p99_us"])' <"$work/p99"
}
if command -v nft >/dev/null; then
  before=$(p99_to_3 18810) || exit 1
  on 2 timeout "$limit" "$perf" server -d "$a2" -p 18811 >/dev/null 2>&1 &
  sleep 0.5
  on 1 timeout "$limit" "$perf" client "$a2" -p 18811 -d "$a1" -s 64 -R -D 30 >/dev/null 2>&1 &
  cut_run=$!
  sleep 0.5
  v6=$("$hosts" addr 2 --6)
  ll=$(on 2 ip -6 -o addr show dev eth0 scope link | awk '{print $4}' | cut -d/ -f1)
  on 1 nft -f - <<EOF
table inet cut {
  chain out { type filter hook output priority 0; ip daddr $a2 drop; ip6 daddr { $v6, $ll } drop; }
  chain in { type filter hook input priority 0; ip saddr $a2 drop; ip6 saddr { $v6, $ll } drop; }
}
EOF
  during=$(p99_to_3 18812) || exit 1
  on 1 nft delete table inet cut
  kill "$cut_run" 2>/dev/null
  echo "p99_before $before" >>"$work/figures.p99"
  echo "p99_during $during" >>"$work/figures.p99"
  printf 'p99 towards host 3: %s us before, %s us while host 2 is cut off\n' "$before" "$during"
fi
echo "load after: $(uptime)"

/usr/bin/python3 - "$work/figures" "$target" <<'PY'
import statistics, sys
path, target = sys.argv[1], float(sys.argv[2])
runs = {}
for line in open(path):
    name, value = line.split()
    runs.setdefault(name, []).append(float(value))
med = {k: statistics.median(v) for k, v in runs.items()}
tcp = med["iperf_bw"]
print("\nmedians over the rounds, between two hosts")
print(f"  iperf3, one TCP stream        {tcp / 1e9:7.3f} GB/s")
short = False
for name, label in (("perftest_bw", "ib_write_bw -c DC, 1 MiB"), ("tavrin_bw", "tavrin-perf, 1 MiB plain")):
    share = med[name] / tcp
    mark = "" if share >= target else f"  below {target}"
    short = short or bool(mark)
    print(f"  {label:<29} {med[name] / 1e9:7.3f} GB/s  {share:5.2f} of TCP{mark}")
# Notified writes are shown, not held to the target: they also wait on the library's credits
# and notices, which a loaded machine slows more than the transport (as on one host).
print(f"  {'tavrin-perf, 1 MiB notified':<29} {med['tavrin_notified_bw'] / 1e9:7.3f} GB/s  "
      f"{med['tavrin_notified_bw'] / tcp:5.2f} of TCP")
print(f"  ib_send_lat -c DC, 64 B       {med['perftest_lat']:7.2f} us one-way (typical)")
print(f"  TCP round trip, 64 B          {med['tcp_rtt']:7.2f} us")
try:
    p99 = dict(line.split() for line in open(path + ".p99"))
    b, d = float(p99["p99_before"]), float(p99["p99_during"])
    print(f"  tavrin-perf 64 B p99 to host 3 {b:7.2f} us before, {d:.2f} us during a partition of host 2"
          f" ({d / b:.2f}x)")
except OSError:
    pass
sys.exit(1 if short else 0)
PY
