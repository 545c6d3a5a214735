#!/bin/sh
# check_abi.sh's verdicts on the stored ABI against copies of it with one change planted each:
# the same ABI and an added function pass; a removed function, a field whose type changed and
# a changed soname fail.
#
# Usage: check_abi_test.sh BASELINE WORKDIR
set -eu
baseline=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v abidiff > /dev/null || { echo "abidiff not found (Debian package abigail-tools)"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
status=0

# A copy of the baseline with tavrin_write_end gone (its symbol and its declaration).
sed -e "/<elf-symbol name='tavrin_write_end'/d" \
    -e "/<function-decl name='tavrin_write_end'/,/<\/function-decl>/d" "$baseline" > "$work/without_write_end.abi"
# tavrin_stats.grant_failures as uint32_t instead of uint64_t.
u32=$(sed -n "s/.*<typedef-decl name='uint32_t'.* id='\([^']*\)'.*/\1/p" "$baseline" | head -1)
sed "s/\(<var-decl name='grant_failures' type-id='\)[^']*'/\1$u32'/" "$baseline" > "$work/narrow_field.abi"
sed "s/soname='libtavrin.so.0'/soname='libtavrin.so.1'/" "$baseline" > "$work/soname.abi"
for f in without_write_end narrow_field soname; do
  cmp -s "$baseline" "$work/$f.abi" && { echo "FAIL: could not plant $f: the baseline's format changed"; status=1; }
done

verdict() { # case, expected (pass|fail), baseline, current
  if "$here/check_abi.sh" judge "$3" "$4" "$work/$1" > "$work/$1.log" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" = "$2" ]; then echo "ok   $1"; else echo "FAIL $1: expected $2, got $got"; cat "$work/$1.log"; status=1; fi
}
verdict unchanged pass "$baseline" "$baseline"
verdict function-added pass "$work/without_write_end.abi" "$baseline"
verdict function-removed fail "$baseline" "$work/without_write_end.abi"
verdict field-type-changed fail "$baseline" "$work/narrow_field.abi"
verdict soname-changed fail "$baseline" "$work/soname.abi"
exit $status
