#!/bin/sh
# Usage: check_exports.sh path/to/libtavrin.so.0 path/to/exports.map
set -eu
lib=$1
map=$2
status=0

# "name@@TAVRIN_0.1" for a default-version definition; the version node itself shows as an
# absolute symbol of that name.
defined=$(nm -D --defined-only "$lib")
symbols=$(printf '%s\n' "$defined" | awk '$2 != "A" {print $NF}')
if [ -z "$symbols" ]; then
  echo "no dynamic symbols defined in $lib"; status=1
fi
foreign=$(printf '%s\n' "$symbols" | grep -v '^tavrin_' || true)
if [ -n "$foreign" ]; then
  echo "symbols outside tavrin_ exported:"; printf '%s\n' "$foreign"; status=1
fi
unversioned=$(printf '%s\n' "$symbols" | grep -v '@@TAVRIN_[0-9.]*$' || true)
if [ -n "$unversioned" ]; then
  echo "exports without a TAVRIN_ version node:"; printf '%s\n' "$unversioned"; status=1
fi
printf '%s\n' "$symbols" | grep -qx 'tavrin_last_error@@TAVRIN_0.1' || { echo "tavrin_last_error@@TAVRIN_0.1 missing"; status=1; }
# Exactly the functions that the version script lists.
listed=$(sed -n 's/^ *\(tavrin_[a-z0-9_]*\);$/\1/p' "$map" | sort)
exported=$(printf '%s\n' "$symbols" | sed -n 's/@@.*//p' | sort)
if [ "$listed" != "$exported" ]; then
  echo "exports differ from $map:"; printf '%s\n' "$listed" > "${TMPDIR:-/tmp}/listed.$$"
  printf '%s\n' "$exported" | diff "${TMPDIR:-/tmp}/listed.$$" - || true; rm -f "${TMPDIR:-/tmp}/listed.$$"; status=1
fi

dynamic=$(readelf -d "$lib")
printf '%s\n' "$dynamic" | grep -q 'SONAME.*\[libtavrin\.so\.0\]' || { echo "SONAME is not libtavrin.so.0"; status=1; }
if printf '%s\n' "$dynamic" | grep 'NEEDED' | grep -Eq 'libibverbs|libmlx5'; then
  echo "links a verbs library:"; printf '%s\n' "$dynamic" | grep NEEDED; status=1
fi
exit $status
