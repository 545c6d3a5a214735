#!/usr/bin/env bash
# tavrin-perf's plain writes in batches against Debian's perftest ib_write_bw -c DC on the
# software fabric: message rate and bandwidth at each size, one writer thread each, two
# processes each (server on mlx5_0, client on mlx5_1). The two alternate within every round
# (which goes first changes from round to round) and the medians over the rounds are compared.
#
#   bench/perf_vs_perftest.sh [--build DIR] [--rounds N] [--seconds S] [--batch N]
#                             [--sizes 64,4096,65536] [--target 0.8] [--instructions]
#
# Prints each run's figures as they come, then per size the medians and tavrin-perf's share of
# ib_write_bw's; exits 1 when a share is below the target, 77 when perftest is not installed.
# --instructions counts instead, under callgrind, the instructions each client spends per
# write (the difference between runs of 64000 and 640 writes, so that start-up drops out),
# split into the tool, libtavrin, the fabric, memcpy and the rest of libc: a measure that the
# machine's load does not move.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
rounds=5
seconds=2
batch=64
sizes=64,4096,65536
target=0.8
instructions=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --instructions) instructions=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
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

# Self cost per object from a callgrind profile's function summary: "object instructions" lines.
cost_by_object() { # profile
  callgrind_annotate --inclusive=no --threshold=100 "$1" | /usr/bin/python3 -c '
import collections, re, sys
text = sys.stdin.read().split("Auto-annotated source")[0].split("User-annotated source")[0]
cost = collections.Counter()
for line in text.splitlines():
    m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
    if not m or "PROGRAM TOTALS" in line:
        continue
    ir, name = int(m.group(1).replace(",", "")), m.group(2)
    obj = re.search(r"\[([^\]]+)\]\s*$", name)
    if "memmove" in name or "memcpy" in name:
        where = "memcpy"
    elif obj:
        where = obj.group(1).rsplit("/", 1)[-1]
    else:  # inlined code, named by its namespace
        where = ("libibverbs.so.1" if "sf::" in name else "tavrin-perf" if "tavrin_perf::" in name
                 else "libtavrin.so.0" if "tavrin::" in name or "morvane_core::" in name else "other")
    where = {"libibverbs.so.1": "fabric", "libmlx5.so.1": "fabric", "libc.so.6": "libc", "tavrin-perf": "tool",
             "ib_write_bw": "tool"}.get(where, "libtavrin" if where.startswith("libtavrin") else where)
    cost[where] += ir
for k, v in cost.items():
    print(k.replace(" ", "_"), v)
'
}

# One client under callgrind: $1 tool (perftest|tavrin), $2 size, $3 writes; its profile path.
profiled_run() {
  local out=$work/cg.$1.$2.$3 port pid
  if [ "$1" = perftest ]; then
    port=$(free_port)
    timeout 600 ib_write_bw -d mlx5_0 -c DC -p "$port" -s "$2" -n "$3" >"$work/pt.server" 2>&1 &
    pid=$!
    wait_listening "$port" "$pid"
    timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" \
      ib_write_bw -d mlx5_1 -c DC -p "$port" -s "$2" -n "$3" 127.0.0.1 >"$work/pt.client" 2>&1
  else
    "$perf" server -d mlx5_0 -p 0 >/dev/null 2>"$work/tp.server" &
    pid=$!
    for _ in $(seq 500); do
      port=$(sed -n 's/.*listening on port \([0-9]*\);.*/\1/p' "$work/tp.server")
      [ -n "$port" ] && break
      sleep 0.02
    done
    timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" "$perf" client 127.0.0.1 -p "$port" \
      -d mlx5_1 -R --batch "$batch" -s "$2" -n "$3" -w 0 >"$work/tp.client" 2>&1
  fi
  local rc=$?
  wait "$pid" || rc=1
  [ "$rc" -eq 0 ] || { echo "perf_vs_perftest: $1 -s $2 -n $3 under callgrind failed" >&2; return 1; }
  echo "$out"
}

if [ "$instructions" -eq 1 ]; then
  command -v valgrind >/dev/null || { echo "perf_vs_perftest: --instructions needs valgrind" >&2; exit 77; }
  echo "instructions per write of the client (runs of 64000 writes less runs of 640)"
  printf '%-11s %6s %8s %8s %10s %8s %8s %8s %8s\n' tool bytes total tool libtavrin fabric memcpy libc other
  for s in "${size_list[@]}"; do
    for tool in perftest tavrin; do
      long=$(profiled_run "$tool" "$s" 64000) && short=$(profiled_run "$tool" "$s" 640) || exit 1
      cost_by_object "$long" >"$work/long"
      cost_by_object "$short" >"$work/short"
      /usr/bin/python3 - "$work/long" "$work/short" "$tool" "$s" <<'PY'
import collections, sys
def read(path):
    return collections.Counter({k: int(v) for k, v in (l.split() for l in open(path))})
long, short = read(sys.argv[1]), read(sys.argv[2])
per = {k: (long[k] - short[k]) / (64000 - 640) for k in set(long) | set(short)}
known = ("tool", "libtavrin", "fabric", "memcpy", "libc")
other = sum(v for k, v in per.items() if k not in known)
name = "ib_write_bw" if sys.argv[3] == "perftest" else "tavrin"
print(f"{name:<11} {int(sys.argv[4]):>6} {sum(per.values()):>8.0f} " +
      " ".join(f"{per.get(k, 0):>{10 if k == 'libtavrin' else 8}.0f}" for k in known) + f" {other:>8.0f}")
PY
    done
  done
  exit 0
fi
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
