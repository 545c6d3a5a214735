#!/bin/sh
# Usage: check_exports.sh path/to/libtavrin.so.0 path/to/exports.map path/to/tavrin.h c-compiler c-program...
# The library exports exactly the functions that the version script lists and the header
# declares, each under its version node, and every one of them is called from at least one
# of the C programs (their undefined dynamic symbols).
set -eu
lib=$1
map=$2
header=$3
cc=$4
shift 4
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
exported=$(printf '%s\n' "$symbols" | sed -n 's/@@.*//p' | sort -u)

# Exactly the functions that the version script lists, each under the node it is listed in
# ("name@@node", as nm shows a default-version definition).
listed=$(awk '/^TAVRIN_[0-9.]+ *\{/ {node = $1} /^ *tavrin_[a-z0-9_]+;$/ {sub(/^ */, ""); sub(/;$/, ""); print $0 "@@" node}' "$map" | sort -u)
versioned=$(printf '%s\n' "$symbols" | grep '@@' | sort -u)
if [ "$listed" != "$versioned" ]; then
  echo "exports or their version nodes differ from $map:"; printf '%s\n' "$listed" > "${TMPDIR:-/tmp}/listed.$$"
  printf '%s\n' "$versioned" | diff "${TMPDIR:-/tmp}/listed.$$" - || true; rm -f "${TMPDIR:-/tmp}/listed.$$"; status=1
fi

# Each node of the script is defined, and each after the first inherits the one before it, so
# that a program asking for an older node finds it in every later release.
nodes=$(sed -n 's/^\(TAVRIN_[0-9.]*\) *{.*/\1/p' "$map")
[ -n "$nodes" ] || { echo "no TAVRIN_ version node in $map"; status=1; }
definitions=$(readelf -V "$lib" | sed -n '/Version definition/,/Version needs/p')
previous=
for node in $nodes; do
  printf '%s\n' "$definitions" | grep -q "Name: $node\$" || { echo "version node $node is not defined"; status=1; }
  if [ -n "$previous" ]; then
    printf '%s\n' "$definitions" | grep -A1 "Name: $node\$" | grep -q "Parent 1: $previous\$" ||
      { echo "version node $node does not inherit $previous"; status=1; }
  fi
  previous=$node
done

# Exactly the functions that the header declares: names followed by "(" once the
# preprocessor has dropped the comments (callback typedefs read "(*tavrin_x_cb)(", which does
# not match).
declared=$("$cc" -E -P -x c "$header" | grep -oE '\btavrin_[a-z0-9_]+[[:space:]]*\(' |
  sed 's/[[:space:]]*($//' | sort -u)
if [ -z "$declared" ]; then
  echo "no functions declared in $header"; status=1
fi
undeclared=$(printf '%s\n' "$exported" | grep -vxF "$declared" || true)
if [ -n "$undeclared" ]; then
  echo "exported but not declared in the header:"; printf '%s\n' "$undeclared"; status=1
fi
missing=$(printf '%s\n' "$declared" | grep -vxF "$exported" || true)
if [ -n "$missing" ]; then
  echo "declared in the header but not exported:"; printf '%s\n' "$missing"; status=1
fi

# Every export called from C.
called=$(for program in "$@"; do nm -D --undefined-only "$program" | awk '{print $NF}'; done |
  sed 's/@.*//' | sort -u)
uncalled=$(printf '%s\n' "$exported" | grep -vxF "$called" || true)
if [ -n "$uncalled" ]; then
  echo "exported but called from no C program ($*):"; printf '%s\n' "$uncalled"; status=1
fi

dynamic=$(readelf -d "$lib")
printf '%s\n' "$dynamic" | grep -q 'SONAME.*\[libtavrin\.so\.0\]' || { echo "SONAME is not libtavrin.so.0"; status=1; }
if printf '%s\n' "$dynamic" | grep 'NEEDED' | grep -Eq 'libibverbs|libmlx5'; then
  echo "links a verbs library:"; printf '%s\n' "$dynamic" | grep NEEDED; status=1
fi
exit $status
