#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a DESTDIR of its own and uses the installed copy from
# outside, as a packager's user would. One case per run:
#   pkg-config-shared  cc consumer.c $(pkg-config --cflags --libs qk2): libqk2.so.1
#   pkg-config-static  the same with --static and -static: no shared libqk2
#   shared-wrapper     a shared object of the user's that carries libqk2.a inside
#   cmake-default      find_package(qk2 CONFIG) and qk2::qk2: libqk2.so.1
#   cmake-static       find_package(qk2 CONFIG) and qk2::qk2_static: no shared libqk2
#   versions           every installed piece names VERSION: pkg-config, the CMake
#                      package, the soname, the manual page, the header's macros and
#                      the library's version text (through the consumer), and the
#                      usage text of quenk2_prog; and the licence is installed
#   manual-pages       every program installed in bin has a manual page under its
#                      own name (a file or a link) whose NAME line names it, and no
#                      placeholder address is compiled into the compressor
#
#   package_test.sh BUILD_DIR CONSUMER_DIR VERSION CASE
# Environment: CC and CMAKE (the build's own), QK_CONSUMER_FLAGS (compile and
# link flags a sanitized build needs). Exit status 77 marks a case this build
# or machine cannot run (shown as skipped, with the reason).
set -euo pipefail
build=$1
consumer=$2
version=$3
case=$4
cc=${CC:-cc}
cmake=${CMAKE:-cmake}
read -r -a flags <<<"${QK_CONSUMER_FLAGS:-}"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "package test $case: $*" >&2
  exit 1
}
skip() {
  echo "package test $case skipped: $*"
  exit 77
}

# cmake --install writes its list of installed files into the build tree; this
# copy of the top install script writes it here instead (the scripts it
# includes write below DESTDIR only).
sed "s|file(WRITE \"$build/|file(WRITE \"$tmp/|" "$build/cmake_install.cmake" >"$tmp/install.cmake"
grep -q "file(WRITE \"$tmp/" "$tmp/install.cmake" || fail "cannot move the install manifest out of the build tree"
root=$tmp/root
prefix=/usr/local
DESTDIR=$root "$cmake" -DCMAKE_INSTALL_PREFIX=$prefix -P "$tmp/install.cmake" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "the install failed"; }

pc=$(find "$root" -name qk2.pc)
[ -n "$pc" ] || fail "no qk2.pc installed"
libdir=$(dirname "$(dirname "$pc")")
shared=$libdir/libqk2.so.$version
major=${version%%.*}

pkgconf() {
  command -v pkg-config >/dev/null || skip "no pkg-config on this machine"
  PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=$root pkg-config "$@"
}
need_shared() { [ -e "$libdir/libqk2.so" ] || skip "no shared library in this build (QK_BUILD_SHARED=OFF)"; }
needs_libqk2() { readelf -d "$1" | grep -q "(NEEDED).*\[libqk2\.so\.$major\]"; }

# The consumer program built by the user's project with find_package.
cmake_consumer() {
  "$cmake" -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$root$prefix" -DQK2_CONSUMER_TARGET="$1" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" \
    >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "the consumer project does not configure"; }
  "$cmake" --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log"; fail "the consumer project does not build"; }
}

# Runs a consumer program: it must print the version and give the round trip back.
run_consumer() {
  local out
  out=$(LD_LIBRARY_PATH=$libdir "$1") || fail "$1 failed"
  [ "$out" = "$version" ] || fail "the consumer printed \"$out\", not $version"
}

case $case in
pkg-config-shared)
  need_shared
  # shellcheck disable=SC2046
  "$cc" "${flags[@]}" "$consumer/consumer.c" $(pkgconf --cflags --libs qk2) -o "$tmp/consumer"
  needs_libqk2 "$tmp/consumer" || fail "the program is not linked with libqk2.so.$major"
  run_consumer "$tmp/consumer"
  ;;
pkg-config-static)
  [ ${#flags[@]} -eq 0 ] || skip "a static executable does not mix with the sanitizers"
  # shellcheck disable=SC2046
  "$cc" "$consumer/consumer.c" $(pkgconf --cflags --libs --static qk2) -static -o "$tmp/consumer"
  ! needs_libqk2 "$tmp/consumer" || fail "the static program needs libqk2.so"
  run_consumer "$tmp/consumer"
  ;;
shared-wrapper)
  # shellcheck disable=SC2046
  "$cc" "${flags[@]}" -shared -fPIC "$consumer/wrap.c" $(pkgconf --cflags qk2) "$libdir/libqk2.a" \
    -o "$tmp/libwrap.so" || fail "libqk2.a cannot go into a shared object"
  ! needs_libqk2 "$tmp/libwrap.so" || fail "the wrapper needs libqk2.so instead of carrying the archive"
  nm -D --defined-only "$tmp/libwrap.so" | grep -q ' wrapVersion$' || fail "the wrapper lacks its own function"
  ;;
cmake-default)
  need_shared
  cmake_consumer qk2::qk2
  needs_libqk2 "$tmp/cmake-build/consumer" || fail "qk2::qk2 did not link libqk2.so.$major"
  run_consumer "$tmp/cmake-build/consumer"
  ;;
cmake-static)
  cmake_consumer qk2::qk2_static
  ! needs_libqk2 "$tmp/cmake-build/consumer" || fail "qk2::qk2_static linked libqk2.so"
  run_consumer "$tmp/cmake-build/consumer"
  ;;
versions)
  [ "$(pkgconf --modversion qk2)" = "$version" ] || fail "qk2.pc says $(pkgconf --modversion qk2)"
  cmake_consumer qk2::qk2_static
  grep -q "qk2 package version $version\$" "$tmp/cmake.log" || fail "the CMake package is not version $version"
  run_consumer "$tmp/cmake-build/consumer"
  if [ -f "$shared" ]; then
    readelf -d "$shared" | grep -q "(SONAME).*\[libqk2\.so\.$major\]" || fail "the soname is not libqk2.so.$major"
    [ "$(readlink "$libdir/libqk2.so")" = "libqk2.so.$major" ] &&
      [ "$(readlink "$libdir/libqk2.so.$major")" = "libqk2.so.$version" ] ||
      fail "the links are not libqk2.so -> libqk2.so.$major -> libqk2.so.$version"
  fi
  man=$root$prefix/share/man/man1/quenk2.1
  grep -q "^\.TH QUENK2 1 .* \"quenk2 $version\" " "$man" || fail "the manual page's footer is not quenk2 $version"
  usage=$("$root$prefix/bin/quenk2_prog" --help 2>&1 || true)
  grep -q "Version $version, " <<<"$usage" || fail "quenk2_prog --help does not name version $version"
  cmp -s "$consumer/../../../LICENSE" "$root$prefix/share/doc/quenk2/LICENSE" ||
    fail "share/doc/quenk2/LICENSE is not the source tree's LICENSE"
  ;;
manual-pages)
  bin=$root$prefix/bin
  man1=$root$prefix/share/man/man1
  [ -e "$bin/quenk2" ] || fail "no quenk2 command installed"
  for program in "$bin"/*; do
    name=$(basename "$program")
    page=$man1/$name.1
    [ -e "$page" ] || fail "bin/$name has no manual page share/man/man1/$name.1 (or its link is broken)"
    sed -n '/^\.SH NAME/{n;p;q}' "$page" | grep -qw -- "$name" || fail "the NAME line of $name.1 does not name $name"
  done
  ! grep -qa "example\.org" "$bin/quenk2_prog" || fail "quenk2_prog carries a placeholder address"
  ;;
*)
  fail "no such case"
  ;;
esac
echo "package test $case: ok"
