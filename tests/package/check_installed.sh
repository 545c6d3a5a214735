#!/bin/sh
# Builds and runs the installed examples against an installed tavrin only, through pkg-config and through
# find_package, on the installed software fabric.
#
# Usage: check_installed.sh PREFIX LIBDIR WORKDIR [SYSROOT]
#   PREFIX, LIBDIR  where the files are (LIBDIR absolute, e.g. PREFIX/lib/x86_64-linux-gnu)
#   WORKDIR         scratch folder for the builds (emptied first)
#   SYSROOT         for an unpacked package: the folder the package was unpacked into; its
#                   tavrin.pc names /usr, which pkg-config then finds below SYSROOT
# CC names the C compiler (default cc); SRCDIR the source tree (default: two folders up);
# MAN_PAGES=OFF for a build without the man pages.
set -eu
prefix=$1 libdir=$2 work=$3 sysroot=${4:-}
cc=${CC:-cc}
src=${SRCDIR:-$(cd "$(dirname "$0")/../.." && pwd)}
version=$(sed -n 's/^project(tavrin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
fabric=$libdir/tavrin/softfabric
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$work" && mkdir -p "$work"
# The installed examples, built in a folder of their own: nothing but the installed header
# is near.
examples=$prefix/share/doc/libtavrin-dev/examples
for example in two_hosts minimal; do
  if [ -f "$examples/$example.c" ]; then
    cp "$examples/$example.c" "$work/"
  else
    echo "FAIL: $examples/$example.c not installed"; exit 1
  fi
done

echo "== installed files under $prefix"
[ -f "$libdir/libtavrin.so.$version" ] && [ ! -L "$libdir/libtavrin.so.$version" ] || fail "no libtavrin.so.$version"
[ "$(readlink "$libdir/libtavrin.so.0")" = "libtavrin.so.$version" ] || fail "libtavrin.so.0 is not a link to libtavrin.so.$version"
[ "$(readlink "$libdir/libtavrin.so")" = "libtavrin.so.0" ] || fail "libtavrin.so is not a link to libtavrin.so.0"
readelf -d "$libdir/libtavrin.so.$version" | grep -q 'SONAME.*\[libtavrin\.so\.0\]' || fail "soname is not libtavrin.so.0"
readelf -d "$libdir/libtavrin.so.$version" | grep -q 'R.*PATH' && fail "installed library keeps a build RPATH/RUNPATH"
for f in "$prefix/include/tavrin.h" "$libdir/pkgconfig/tavrin.pc" "$libdir/cmake/tavrin/tavrin-config.cmake" \
         "$libdir/cmake/tavrin/tavrin-config-version.cmake" "$libdir/cmake/tavrin/tavrin-targets.cmake" \
         "$fabric/libibverbs.so.1" "$fabric/libmlx5.so.1"; do
  [ -f "$f" ] || fail "missing $f"
done
if [ "${MAN_PAGES:-ON}" != OFF ]; then
  [ -f "$prefix/share/man/man7/tavrin.7" ] || fail "missing $prefix/share/man/man7/tavrin.7"
  pages=$(ls "$prefix/share/man/man3" 2>/dev/null | grep -c '^tavrin_.*\.3$' || true)
  exports=$(grep -c '^    tavrin_[a-z0-9_]*;$' "$src/tavrin/exports.map")
  [ "$pages" -eq "$exports" ] || fail "$pages man pages in man3 for $exports exports"
fi
# The fabric's stand-ins must never shadow the system's verbs libraries.
ls "$libdir" | grep -Eq '^lib(ibverbs|mlx5)\.so' && fail "verbs libraries installed into $libdir"

# Installed programs (the tools, when built) find every library they need in the installation.
for tool in "$prefix"/bin/*; do
  [ -f "$tool" ] || continue
  if [ "${MAN_PAGES:-ON}" != OFF ]; then
    [ -f "$prefix/share/man/man1/$(basename "$tool").1" ] || fail "no man page $prefix/share/man/man1/$(basename "$tool").1"
  fi
  resolved=$(LD_LIBRARY_PATH="$libdir" ldd "$tool" 2>&1) || { fail "ldd $tool: $resolved"; continue; }
  printf '%s\n' "$resolved" | grep -q 'not found' && fail "$tool misses libraries: $(printf '%s\n' "$resolved" | grep 'not found')"
  if printf '%s\n' "$resolved" | grep -q 'libtavrin\.so\.0' && ! printf '%s\n' "$resolved" | grep -q "libtavrin.so.0 => $libdir/"; then
    fail "$tool does not load the installed libtavrin.so.0"
  fi
done

run() { # name, binary: both hosts on the installed fabric, the library from LIBDIR
  if ! LD_LIBRARY_PATH="$fabric:$libdir" ldd "$2" | grep -q "libtavrin.so.0 => $libdir/"; then
    fail "$1 does not load the installed libtavrin.so.0"
  fi
  if LD_LIBRARY_PATH="$fabric:$libdir" "$2" > "$work/$1.out" 2>&1; then
    echo "$1: ok"
  else
    fail "$1 exited with $? ($work/$1.out):"; tail -20 "$work/$1.out"
  fi
}

echo "== pkg-config"
pc_env="PKG_CONFIG_LIBDIR=$libdir/pkgconfig"
[ -n "$sysroot" ] && pc_env="$pc_env PKG_CONFIG_SYSROOT_DIR=$sysroot"
pc_version=$(env $pc_env pkg-config --modversion tavrin)
[ "$pc_version" = "$version" ] || fail "pkg-config says version $pc_version, the project $version"
flags=$(env $pc_env pkg-config --cflags --libs tavrin)
echo "cc ... $flags"
for example in two_hosts minimal; do
  # shellcheck disable=SC2086
  if $cc -std=c11 -Wall -Wextra -Werror -o "$work/${example}_pc" "$work/$example.c" $flags; then
    run "${example} (pkg-config)" "$work/${example}_pc"
  else
    fail "$example does not build with pkg-config"
  fi
done

echo "== find_package"
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(tavrin $version CONFIG REQUIRED)
if(NOT tavrin_VERSION VERSION_EQUAL $version)
  message(FATAL_ERROR "found tavrin \${tavrin_VERSION} in \${tavrin_DIR}")
endif()
message(STATUS "tavrin \${tavrin_VERSION} from \${tavrin_DIR}")
add_executable(two_hosts ../two_hosts.c)
target_link_libraries(two_hosts PRIVATE tavrin::tavrin)
CMAKE
if cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF > "$work/consumer.log" 2>&1 &&
   grep -q "tavrin $version from $libdir/cmake/tavrin" "$work/consumer.log" &&
   cmake --build "$work/consumer/build" >> "$work/consumer.log" 2>&1; then
  run "two_hosts (find_package)" "$work/consumer/build/two_hosts"
else
  fail "the find_package build failed ($work/consumer.log):"; tail -20 "$work/consumer.log"
fi
# A request for the next major version must not be met by this one.
next=$(( ${version%%.*} + 1 ))
sed -i "s/find_package(tavrin $version CONFIG REQUIRED)/find_package(tavrin $next.0 CONFIG REQUIRED)/" "$work/consumer/CMakeLists.txt"
if cmake -S "$work/consumer" -B "$work/consumer/build-next" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null 2>&1; then
  fail "find_package(tavrin $next.0) accepted version $version"
fi
exit $status
