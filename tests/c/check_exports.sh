#!/bin/sh
# Usage: check_exports.sh path/to/libtavrin.so.0
set -eu
lib=$1
status=0

symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
if [ -z "$symbols" ]; then
  echo "no dynamic symbols defined in $lib"; status=1
fi
foreign=$(printf '%s\n' "$symbols" | grep -v '^tavrin_' || true)
if [ -n "$foreign" ]; then
  echo "symbols outside tavrin_ exported:"; printf '%s\n' "$foreign"; status=1
fi
printf '%s\n' "$symbols" | grep -qx 'tavrin_last_error' || { echo "tavrin_last_error missing"; status=1; }

dynamic=$(readelf -d "$lib")
printf '%s\n' "$dynamic" | grep -q 'SONAME.*\[libtavrin\.so\.0\]' || { echo "SONAME is not libtavrin.so.0"; status=1; }
if printf '%s\n' "$dynamic" | grep 'NEEDED' | grep -Eq 'libibverbs|libmlx5'; then
  echo "links a verbs library:"; printf '%s\n' "$dynamic" | grep NEEDED; status=1
fi
exit $status
