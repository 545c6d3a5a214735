#!/bin/sh
# The Debian packages that scripts/package wrote into DIR: their control data, then their files
# unpacked into a scratch root and used as check_installed.sh uses an installation.
#
# Usage: check_debs.sh DIR
set -eu
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0
fail() { echo "FAIL: $*"; status=1; }

deb() { ls "$dir"/"$1"_*.deb 2>/dev/null | head -1; }
runtime=$(deb libtavrin0) dev=$(deb libtavrin-dev) fabric=$(deb tavrin-softfabric)
for p in "$runtime" "$dev" "$fabric"; do [ -n "$p" ] || { echo "FAIL: packages missing in $dir"; exit 1; }; done

echo "== control data"
recommends=$(dpkg-deb -f "$runtime" Recommends)
[ "$recommends" = "libibverbs1, ibverbs-providers" ] || fail "libtavrin0 recommends '$recommends'"
dpkg-deb -f "$dev" Depends | grep -q "^libtavrin0 (= $(dpkg-deb -f "$runtime" Version))" || fail "libtavrin-dev does not depend on this libtavrin0"
# tavrin-perf's key proof takes its HMAC from libcrypto.
tools=$(deb tavrin-tools)
if [ -n "$tools" ]; then
  dpkg-deb -f "$tools" Depends | grep -q "libssl3" || fail "tavrin-tools does not depend on libssl3 (libcrypto)"
fi
ctrl=$(mktemp -d)
dpkg-deb -e "$runtime" "$ctrl"
for f in symbols shlibs triggers; do [ -f "$ctrl/$f" ] || fail "libtavrin0 has no $f control file"; done
if [ -f "$ctrl/symbols" ]; then
  versions=$(grep -c '@TAVRIN_[0-9.]* ' "$ctrl/symbols")
  exports=$(grep -c '^    tavrin_[a-z0-9_]*;$' "$here/../../tavrin/exports.map")
  nodes=$(grep -c '^TAVRIN_[0-9.]* *{' "$here/../../tavrin/exports.map")
  [ "$versions" -eq $((exports + nodes)) ] || fail "symbols file lists $versions symbols for $exports exports and their $nodes nodes"
fi
rm -rf "$ctrl"
# Every package carries the licence where Debian looks for it.
for p in "$runtime" "$dev" "$fabric" $tools; do
  name=$(dpkg-deb -f "$p" Package)
  text=$(dpkg-deb --fsys-tarfile "$p" | tar -xOf - "./usr/share/doc/$name/copyright" 2>/dev/null) ||
    { fail "$name has no /usr/share/doc/$name/copyright"; continue; }
  printf '%s\n' "$text" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$name: copyright is not in the machine-readable format"
  printf '%s\n' "$text" | grep -q '^License: Apache-2.0$' || fail "$name: copyright names no Apache-2.0 licence"
done
# The runtime package holds the library and its soname link (and its copyright file), nothing
# for building against it.
runtime_files=$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ {print $6}' | grep -v '/usr/share/doc/' | sed 's|.*/||' | sort | tr '\n' ' ')
[ "$runtime_files" = "libtavrin.so.0 libtavrin.so.$(dpkg-deb -f "$runtime" Version | sed 's/-.*//') " ] ||
  fail "libtavrin0 holds: $runtime_files"
# Only the runtime package holds files on the system library path, and no verbs library.
for p in "$dev" "$fabric"; do
  dpkg-deb -c "$p" | awk '{print $NF}' | grep -E '^\./usr/lib/[^/]+/lib[^/]*\.so\.[0-9]' && fail "$p puts a library on the system path"
done
dpkg-deb -c "$fabric" | grep '/tavrin/softfabric/libibverbs\.so\.1$' > /dev/null || fail "the fabric's libibverbs.so.1 is not in its private folder"

echo "== unpacked"
root=$dir/unpacked
rm -rf "$root" && mkdir -p "$root"
for p in "$dir"/*.deb; do dpkg-deb -x "$p" "$root"; done
libdir=$(dirname "$(find "$root/usr/lib" -name 'libtavrin.so.0' | head -1)")
"$here/check_installed.sh" "$root/usr" "$libdir" "$dir/check" "$root" || status=1
exit $status
