#!/bin/sh
# Usage: check_exports.sh path/to/libtavrin.so.0 path/to/tavrin.h c-compiler c-program...
# The library must export exactly the functions the header declares, and every one of them
# must be called from at least one of the C programs (their undefined dynamic symbols).
set -eu
lib=$1
header=$2
cc=$3
shift 3
status=0

symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
if [ -z "$symbols" ]; then
  echo "no dynamic symbols defined in $lib"; status=1
fi
foreign=$(printf '%s\n' "$symbols" | grep -v '^tavrin_' || true)
if [ -n "$foreign" ]; then
  echo "symbols outside tavrin_ exported:"; printf '%s\n' "$foreign"; status=1
fi

# Declared functions: names followed by "(" once the preprocessor has dropped the comments
# (callback typedefs read "(*tavrin_x_cb)(", which does not match).
declared=$("$cc" -E -P -x c "$header" | grep -oE '\btavrin_[a-z0-9_]+[[:space:]]*\(' |
  sed 's/[[:space:]]*($//' | sort -u)
if [ -z "$declared" ]; then
  echo "no functions declared in $header"; status=1
fi
undeclared=$(printf '%s\n' "$symbols" | grep '^tavrin_' | grep -vxF "$declared" || true)
if [ -n "$undeclared" ]; then
  echo "exported but not declared in the header:"; printf '%s\n' "$undeclared"; status=1
fi
missing=$(printf '%s\n' "$declared" | grep -vxF "$symbols" || true)
if [ -n "$missing" ]; then
  echo "declared in the header but not exported:"; printf '%s\n' "$missing"; status=1
fi

called=$(for program in "$@"; do nm -D --undefined-only "$program" | awk '{print $NF}'; done |
  sed 's/@.*//' | sort -u)
uncalled=$(printf '%s\n' "$symbols" | grep -vxF "$called" || true)
if [ -n "$uncalled" ]; then
  echo "exported but called from no C program ($*):"; printf '%s\n' "$uncalled"; status=1
fi

dynamic=$(readelf -d "$lib")
printf '%s\n' "$dynamic" | grep -q 'SONAME.*\[libtavrin\.so\.0\]' || { echo "SONAME is not libtavrin.so.0"; status=1; }
if printf '%s\n' "$dynamic" | grep 'NEEDED' | grep -Eq 'libibverbs|libmlx5'; then
  echo "links a verbs library:"; printf '%s\n' "$dynamic" | grep NEEDED; status=1
fi
exit $status
