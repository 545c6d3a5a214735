#!/usr/bin/env bash
# Instructions per warm notified 64 B write, split into library code (libtavrin.so.0, which
# holds the RDMA core too), fabric code (<build>/softfabric/*.so) and the rest (libc, the C++
# runtime, the loader). Runs the bench binary's --callgrind-driver mode under callgrind,
# collecting only inside tavrin_write_one, which the driver calls for the measured writes alone.
#   bench/callgrind_write.sh [build-dir [writes]]      (defaults: build, 2000)
# With a third argument B, the same per operation of `writes` warm tavrin_write_batch calls of B
# plain 64 B writes each (collected inside tavrin_write_batch; 200 warm-up calls come first and
# are collected too).
#   bench/callgrind_write.sh build 2000 64
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$top/build}" && pwd)
writes=${2:-2000}
batch=${3:-0}
driver="--callgrind-driver=$writes"
collect=tavrin_write_one
if [ "$batch" -gt 0 ]; then
  driver="--callgrind-batch-driver=$writes,$batch"
  collect=tavrin_write_batch
fi
bin="$dir/bench/tavrin_bench"
[ -x "$bin" ] || { echo "no $bin: build the tavrin_bench target first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

LD_LIBRARY_PATH="$dir/softfabric" valgrind --tool=callgrind --collect-atstart=no \
  --toggle-collect=$collect --callgrind-out-file="$out/cg.out" \
  "$bin" "$driver" >"$out/driver.txt" 2>"$out/valgrind.txt" || {
  cat "$out/driver.txt" "$out/valgrind.txt" >&2
  exit 1
}
cat "$out/driver.txt"

# Self cost per object and per function from the profile (cost lines after calls= lines are
# inclusive costs of the callee and are skipped).
python3 - "$out/cg.out" "$writes" "$batch" <<'PY'
import re, sys, collections
path, writes, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
obj_names, fn_names, fn_obj = {}, {}, {}
def name(table, spec):
    m = re.match(r'\((\d+)\)(?:\s+(.*))?', spec)
    if not m:
        return spec
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), spec)
def kind(o):
    o = o or ''
    if 'libtavrin' in o:
        return 'library'
    if '/softfabric/' in o:
        return 'fabric'
    return 'other'
by_obj, by_fn = collections.Counter(), collections.Counter()
ob = fn = None
cfn = cob = None
via = collections.Counter()  # inclusive cost of calls from library/fabric code into "other"
call_edge = None
skip = False
measured = 0
events = None
with open(path, errors='replace') as f:
    for line in f:
        line = line.rstrip('\n')
        if line.startswith('events:'):
            events = line.split()[1:]
        elif line.startswith('ob='):
            ob = name(obj_names, line[3:])
        elif line.startswith('fn='):
            fn = name(fn_names, line[3:])
            fn_obj[fn] = ob
        elif line.startswith(('cob=', 'cfi=', 'cfn=', 'fl=', 'fi=', 'fe=')):
            if line.startswith('cob='):
                cob = name(obj_names, line[4:])
            elif line.startswith('cfn='):
                cfn = name(fn_names, line[4:])
        elif line.startswith('calls='):
            skip = True
            call_edge = (ob, cob if cob is not None else ob)
            # Each collected tavrin_write_one (tavrin_write_batch) calls the internal write
            # (batch) once.
            outer, inner = ('tavrin_write_batch', 'tavrin::write_batch(') if batch else \
                ('tavrin_write_one', 'tavrin::write_one_on_nic(')
            if fn == outer and cfn and cfn.startswith(inner):
                measured += int(line[6:].split()[0])
        elif line and (line[0].isdigit() or line[0] in '+-*'):
            if skip:
                skip = False
                caller, callee = call_edge
                if kind(callee) == 'other' and kind(caller) != 'other':
                    parts = line.split()
                    if len(parts) >= 2:
                        via[kind(caller)] += int(parts[1])
                cob = None
                continue
            parts = line.split()
            if len(parts) >= 2:
                ir = int(parts[1])
                by_obj[ob] += ir
                by_fn[(ob, fn)] += ir
totals = collections.Counter()
for o, ir in by_obj.items():
    totals[kind(o)] += ir
total = sum(totals.values())
expected = writes + 200 if batch else writes
if measured != expected:
    print(f"warning: {measured} collected calls, {expected} expected; dividing by {measured}")
writes = (measured or expected) * max(batch, 1)
what = f"plain write in batches of {batch}" if batch else "notified write"
print(f"instructions per {what} ({writes} collected): total {total / writes:.0f}")
for k in ('library', 'fabric', 'other'):
    print(f"  {k:8s} {totals[k] / writes:8.0f}")
print("with the libc/C++ runtime calls each makes:")
for k in ('library', 'fabric'):
    print(f"  {k:8s} {(totals[k] + via[k]) / writes:8.0f}  (of which libc/runtime {via[k] / writes:.0f})")
print("by object:")
for o, ir in by_obj.most_common():
    print(f"  {ir / writes:8.0f}  {o}")
print("top library functions (self):")
lib = [(ir, fn) for (o, fn), ir in by_fn.items() if kind(o) == 'library']
for ir, fn in sorted(lib, reverse=True)[:15]:
    print(f"  {ir / writes:8.0f}  {fn[:150]}")
print("top other functions (self):")
oth = [(ir, fn, o) for (o, fn), ir in by_fn.items() if kind(o) == 'other']
for ir, fn, o in sorted(oth, reverse=True)[:8]:
    print(f"  {ir / writes:8.0f}  {fn[:100]}  [{o.split('/')[-1]}]")
PY
