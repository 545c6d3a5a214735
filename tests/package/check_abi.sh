#!/bin/sh
# The ABI of libtavrin.so.0 as abigail sees it: the exported functions and the types they reach
# from include/tavrin.h.
#
#   check_abi.sh dump LIBRARY HEADERS_DIR OUT      write LIBRARY's ABI to OUT (scripts/abi-baseline)
#   check_abi.sh compare BASELINE LIBRARY HEADERS_DIR WORKDIR
#       hold LIBRARY to the released ABI in BASELINE: added functions pass (with their report);
#       removed or changed functions, records that changed (a field's type, size or offset) and
#       a changed soname fail.
#   check_abi.sh judge BASELINE CURRENT WORKDIR    the same verdict on two written ABIs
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
    mkdir -p "$5"
    dump "$3" "$4" "$5/current.abi"
    exec "$0" judge "$2" "$5/current.abi" "$5"
    ;;
  judge)
    baseline=$2 current=$3 work=$4
    mkdir -p "$work"
    # Both sides are written alike by dump, so that only the ABI can differ. No --headers-dir
    # here: it would count a field whose new type comes from a system header (uint64_t to
    # uint32_t) as private and filter the change out.
    rc=0
    abidiff "$baseline" "$current" > "$work/abidiff.txt" || rc=$?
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
