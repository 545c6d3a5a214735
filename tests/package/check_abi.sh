#!/bin/sh
# The ABI of libtavrin.so.0 as abigail sees it: the exported functions and the types they reach
# from include/tavrin.h.
#
#   check_abi.sh dump LIBRARY HEADERS_DIR OUT      write LIBRARY's ABI to OUT (scripts/abi-baseline)
#   check_abi.sh compare BASELINE LIBRARY HEADERS_DIR WORKDIR
#       hold LIBRARY to the released ABI in BASELINE: added functions pass (with their report);
#       removed or changed functions, records that changed (a field's type, size or offset) and
#       a changed soname fail.
set -eu
if ! command -v abidiff > /dev/null; then
  echo "abidiff not found (Debian package abigail-tools)"; exit 77
fi

dump() { # library, headers, out
  if ! readelf -S "$1" | grep -q '\.debug_info'; then
    echo "$1 has no debug information (build type RelWithDebInfo or Debug needed)"; exit 77
  fi
  abidw --headers-dir "$2" --exported-interfaces-only --drop-private-types --no-corpus-path \
    --no-comp-dir-path --short-locs --out-file "$3" "$1"
}

case $1 in
  dump) dump "$2" "$3" "$4" ;;
  compare)
    baseline=$2 lib=$3 headers=$4 work=$5
    mkdir -p "$work"
    # Both sides written alike, so that only the ABI can differ. No --headers-dir at the
    # comparison: it would count a field whose new type comes from a system header
    # (uint64_t to uint32_t) as private and filter the change out.
    dump "$lib" "$headers" "$work/current.abi"
    rc=0
    abidiff "$baseline" "$work/current.abi" > "$work/abidiff.txt" || rc=$?
    cat "$work/abidiff.txt"
    # abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change, 8 incompatible
    # change. A 4 alone may still be a changed record, so only a report that lists nothing
    # removed or changed passes.
    if [ "$rc" -eq 0 ]; then
      echo "ABI unchanged"
    elif [ "$rc" -eq 4 ] &&
         grep -q '^Functions changes summary: 0 Removed, 0 Changed' "$work/abidiff.txt" &&
         grep -q '^Variables changes summary: 0 Removed, 0 Changed' "$work/abidiff.txt" &&
         ! grep -qi 'soname' "$work/abidiff.txt"; then
      echo "functions added: compatible (the release that ships them updates the baseline)"
    else
      echo "ABI check failed (abidiff status $rc)"; exit 1
    fi
    ;;
  *) echo "usage: $0 dump|compare ..."; exit 2 ;;
esac
