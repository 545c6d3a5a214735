#!/usr/bin/env bash
# Runs tavrin_batch_bench with its benchmarks interleaved at random, and prints the median of
# each and the ratios between the library and its baselines: tavrin_write_batch against the
# same work requests on the bare fabric, and against tavrin_write_one in a loop.
#   bench/batch_ratios.sh [build-dir [repetitions]]      (defaults: build, 9)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$top/build}" && pwd)
reps=${2:-9}
bin="$dir/bench/tavrin_batch_bench"
[ -x "$bin" ] || { echo "no $bin: build the tavrin_batch_bench target first" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
LD_LIBRARY_PATH="$dir/softfabric" "$bin" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
# Rates by wall-clock time, and by the CPU time of the measuring threads (less moved by
# other work on a loaded machine: the fabric executes a request in the thread that posts it).
rate, cpu_rate = {}, {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    value = r.get("items_per_second") or r.get("bytes_per_second")
    rate.setdefault(r["run_name"], []).append(value)
    cpu_rate.setdefault(r["run_name"], []).append(value * r["real_time"] / r["cpu_time"] * r.get("threads", 1))
med = {name: statistics.median(v) for name, v in rate.items()}
cpu_med = {name: statistics.median(v) for name, v in cpu_rate.items()}
for name, m in sorted(med.items()):
    unit, scale = ("GB/s", 1e9) if "Kv" in name else ("M ops/s", 1e6)
    print(f"{name:36s} median {m / scale:8.3f} {unit}, by CPU time {cpu_med[name] / scale:8.3f}"
          f"  ({len(rate[name])} runs)")
pairs = [("BM_Batch64/real_time", "BM_RawChain64/real_time", "64 B batches / bare chains", 0.8),
         ("BM_Batch64/real_time", "BM_WriteOne64/real_time", "64 B batches / tavrin_write_one", 5.0),
         ("BM_BatchKv/real_time/threads:1", "BM_RawKv/real_time/threads:1", "KV, 1 thread / bare", 0.8),
         ("BM_BatchKv/real_time/threads:8", "BM_RawKv/real_time/threads:8", "KV, 8 threads / bare", 0.8)]
print(f"{'':36s} {'wall':>6s} {'CPU':>6s}")
for lib, base, what, goal in pairs:
    if lib in med and base in med:
        print(f"{what:36s} {med[lib] / med[base]:6.2f} {cpu_med[lib] / cpu_med[base]:6.2f}  (at least {goal})")
PY
