#!/usr/bin/env bash
# tavrin-perf's plain writes in batches against Debian's perftest ib_write_bw -c DC on the
# software fabric: message rate and bandwidth at each size, one writer thread each, two
# processes each (server on mlx5_0, client on mlx5_1). The two alternate within every round
# (which goes first changes from round to round) and the medians over the rounds are compared.
#
#   bench/perf_vs_perftest.sh [--build DIR] [--rounds N] [--seconds S] [--batch N]
#                             [--sizes 64,4096,65536] [--target 0.8]
#
# Prints each run's figures as they come, then per size the medians and tavrin-perf's share of
# ib_write_bw's; exits 1 when a share is below the target, 77 when perftest is not installed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
rounds=5
seconds=2
batch=64
sizes=64,4096,65536
target=0.8
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "perf_vs_perftest: unknown argument '$1' (--help lists them)" >&2; exit 2 ;;
  esac
done
fabric="$build/softfabric"
perf="$build/bin/tavrin-perf"
[ -e "$fabric/libibverbs.so.1" ] || { echo "perf_vs_perftest: no fabric in $fabric (build the project first)" >&2; exit 2; }
[ -x "$perf" ] || { echo "perf_vs_perftest: no $perf (build the tavrin-perf target)" >&2; exit 2; }
command -v ib_write_bw >/dev/null || { echo "perf_vs_perftest: perftest is not installed (apt-get install perftest)" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LD_LIBRARY_PATH="$fabric"
limit=$((seconds * 4 + 60))

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

wait_listening() { # port, pid
  for _ in $(seq 500); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# One ib_write_bw pair; prints "<messages per second> <bytes per second>".
perftest_run() { # size
  local port pid out=$work/pt.client
  port=$(free_port)
  timeout "$limit" ib_write_bw -d mlx5_0 -c DC -p "$port" -s "$1" -D "$seconds" >"$work/pt.server" 2>&1 &
  pid=$!
  wait_listening "$port" "$pid"
  timeout "$limit" ib_write_bw -d mlx5_1 -c DC -p "$port" -s "$1" -D "$seconds" 127.0.0.1 >"$out" 2>&1
  local rc=$?
  wait "$pid" || rc=1
  if [ "$rc" -ne 0 ]; then
    echo "perf_vs_perftest: ib_write_bw -s $1 failed:" >&2
    tail -n 5 "$out" "$work/pt.server" >&2
    return 1
  fi
  # The row under " #bytes": bytes, iterations, peak and average MiB/s, Mpps.
  awk '/^ #bytes/ {on=1; next} on && /^ *[0-9]/ {printf "%.0f %.0f\n", $5 * 1e6, $4 * 1048576; exit}' "$out"
}

# One tavrin-perf pair; prints "<messages per second> <bytes per second>".
tavrin_run() { # size
  local pid out=$work/tp.client port
  "$perf" server -d mlx5_0 -p 0 >/dev/null 2>"$work/tp.server" &
  pid=$!
  for _ in $(seq 500); do
    port=$(sed -n 's/.*listening on port \([0-9]*\);.*/\1/p' "$work/tp.server")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  timeout "$limit" "$perf" client 127.0.0.1 -p "$port" -d mlx5_1 -R --batch "$batch" -s "$1" -D "$seconds" \
    --json >"$out" 2>"$work/tp.err"
  local rc=$?
  wait "$pid" || rc=1
  if [ "$rc" -ne 0 ]; then
    echo "perf_vs_perftest: tavrin-perf -s $1 --batch $batch failed:" >&2
    tail -n 5 "$work/tp.err" "$work/tp.server" >&2
    return 1
  fi
  /usr/bin/python3 -c 'import json, sys; j = json.loads(sys.stdin.readline()); print("%.0f %.0f" % (j["msg_rate"], j["gbps"] * 1e9))' <"$out"
}

IFS=, read -r -a size_list <<<"$sizes"
echo "load before: $(uptime)"
for r in $(seq "$rounds"); do
  for s in "${size_list[@]}"; do
    # Odd rounds start with perftest, even ones with tavrin-perf.
    order=(perftest tavrin)
    [ $((r % 2)) -eq 0 ] && order=(tavrin perftest)
    for tool in "${order[@]}"; do
      figures=$("${tool}_run" "$s") || exit 1
      echo "$tool $s $figures" >>"$work/figures"
      printf 'round %d %-8s %6d B: %s\n' "$r" "$tool" "$s" "$figures"
    done
  done
done
echo "load after: $(uptime)"

/usr/bin/python3 - "$work/figures" "$target" "$batch" <<'PY'
import statistics, sys
path, target, batch = sys.argv[1], float(sys.argv[2]), sys.argv[3]
runs = {}
for line in open(path):
    tool, size, rate, bw = line.split()
    runs.setdefault((int(size), tool), []).append((float(rate), float(bw)))
short = False
print(f"\nmedians over the rounds; tavrin-perf -R --batch {batch} against ib_write_bw -c DC, one thread each")
print(f"{'bytes':>8} {'ib_write_bw Mmsg/s':>19} {'tavrin Mmsg/s':>14} {'share':>6} "
      f"{'ib_write_bw GB/s':>17} {'tavrin GB/s':>12} {'share':>6}")
for size in sorted({s for s, _ in runs}):
    pt, tv = runs[(size, "perftest")], runs[(size, "tavrin")]
    pr, pb = statistics.median(r for r, _ in pt), statistics.median(b for _, b in pt)
    tr, tb = statistics.median(r for r, _ in tv), statistics.median(b for _, b in tv)
    rate_share, bw_share = tr / pr, tb / pb
    mark = "" if min(rate_share, bw_share) >= target else f"  below {target}"
    short = short or bool(mark)
    print(f"{size:>8} {pr / 1e6:>19.3f} {tr / 1e6:>14.3f} {rate_share:>6.2f} "
          f"{pb / 1e9:>17.3f} {tb / 1e9:>12.3f} {bw_share:>6.2f}{mark}")
sys.exit(1 if short else 0)
PY
