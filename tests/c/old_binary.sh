#!/bin/sh
# Usage: old_binary.sh OLD_PROGRAM NEW_PROGRAM LIBDIR FABRIC_DIR
# OLD_PROGRAM was linked against an unversioned libtavrin.so.0, NEW_PROGRAM against LIBDIR's.
set -eu
old=$1 new=$2 libdir=$3 fabric=$4
status=0
wants() { readelf -V "$1" | grep -q 'Name: TAVRIN_0\.1'; }
wants "$old" && { echo "$old asks for TAVRIN_0.1, so it was not linked against an unversioned library"; status=1; }
wants "$new" || { echo "$new does not ask for TAVRIN_0.1"; status=1; }
LD_LIBRARY_PATH="$libdir:$fabric" ldd "$old" | grep -q "libtavrin.so.0 => $libdir/" ||
  { echo "$old does not load $libdir/libtavrin.so.0"; status=1; }
if ! LD_LIBRARY_PATH="$libdir:$fabric" "$old"; then
  echo "$old fails against today's library"; status=1
fi
exit $status
