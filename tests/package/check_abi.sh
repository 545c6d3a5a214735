#!/bin/sh
# The built library against the stored ABI of the last release (abi/libtavrin.so.0.abi, written
# by scripts/abi-baseline). Added functions pass (with their report); removed or changed
# functions, changed records and a changed soname fail.
#
# Usage: check_abi.sh BASELINE LIBRARY HEADERS_DIR
set -eu
baseline=$1 lib=$2 headers=$3
if ! command -v abidiff > /dev/null; then
  echo "abidiff not found (Debian package abigail-tools)"; exit 77
fi
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "$lib has no debug information (build type RelWithDebInfo or Debug needed)"; exit 77
fi
rc=0
abidiff --exported-interfaces-only --headers-dir2 "$headers" "$baseline" "$lib" || rc=$?
# abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change, 8 incompatible change.
case $rc in
  0) echo "ABI unchanged" ;;
  4) echo "compatible ABI additions (update the baseline with the release that ships them)" ;;
  *) echo "ABI check failed (abidiff status $rc)"; exit 1 ;;
esac
