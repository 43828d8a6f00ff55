#!/usr/bin/env bash
# run_target_install_test.sh SOURCE-DIR PLATFORM-STUBS INTERFACE-STUBS INTERFACE CC CXX TOOLCHAIN-FILE [EMULATOR...]
#
# Configures libbootvar for a platform whose libraries are libplatmts.so.7
# (the transport, by the path of its file), libplatinfo.so.3 (the info
# library, by link flags) and libplatsys.so.2 (the sink and the
# request/response call together, by flags), builds everything, and
# installs it with DESTDIR into a root file system that already holds the
# platform's files, among them libraries, headers and a pkg-config file
# under the names of this project's stand-ins (libmts.so.1, mts.h, mts.pc,
# ...). Checks that the platform's files are as they were, that only the
# library, its header, its man page, bootvar.pc and the CMake package were
# added, that no installed file names a path of the build machine (the root
# file system here stands for a sysroot), what the installed library needs,
# that the examples link no stand-in, and that a program of the target
# builds through bootvar.pc and through the CMake package and runs on the
# platform's libraries. Then each setting in turn is left empty (the program
# links that library itself): the same tree, configured again, builds
# everything, leaves the examples out with one line, and installs a library
# that leaves that library's names undefined and names no path of the build
# machine either. TOOLCHAIN-FILE may be empty.
set -euo pipefail
src=$1 plat=$2 standin_named=$3 interface=$4 cc=$5 cxx=$6 toolchain=$7; shift 7
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The platform's root file system: its libraries with their links, and
# files that carry the names of this project's stand-ins and their headers.
root=$work/rootfs
lib=$root/usr/lib
mkdir -p "$lib/pkgconfig" "$root/usr/include" "$root/usr/share/man/man3"
for so in libplatmts.so.7 libplatinfo.so.3 libplatsys.so.2; do
  cp "$plat/$so" "$lib/$so"
  ln -s "$so" "$lib/${so%.so.*}.so"
done
for name in mts bvinfo orlo cmi; do
  cp "$standin_named/lib$name.so.1" "$lib/lib$name.so.1"
  ln -s "lib$name.so.1" "$lib/lib$name.so"
done
for h in mts.h bvinfo.h orlo_syslog.h cmi.h; do
  printf '/* %s of the platform */\n' "$h" >"$root/usr/include/$h"
done
printf 'Name: mts\nDescription: the platform transport\nVersion: 7\nLibs: -lmts\n' >"$lib/pkgconfig/mts.pc"
printf '.TH MTS 3\n' >"$root/usr/share/man/man3/mts.3"
# Every entry: files by their contents, links by their targets.
inventory() {
  (cd "$root" && find . \( -type f -o -type l \) -print | sort | while read -r f; do
    if [[ -L $f ]]; then echo "$f -> $(readlink "$f")"; else echo "$f $(sha256sum <"$f" | cut -c1-64)"; fi
  done)
}
inventory >"$work/before"

# The configuration of the target, and everything built.
build=$work/build
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTVAR_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_SKIP_RPATH=ON \
  -DBOOTVAR_PLATFORM_TRANSPORT="$lib/libplatmts.so.7" \
  -DBOOTVAR_PLATFORM_INFO="-L$lib;-lplatinfo" \
  -DBOOTVAR_PLATFORM_SINK=-lplatsys -DBOOTVAR_PLATFORM_REQRESP=-lplatsys \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j "${JOBS:-2}" >"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log"; fail "cmake --build of everything fails for the target"; }
DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "install"; }
echo "built everything and installed into a root file system with the platform's files"

# The platform's files are as they were, and only the library's were added.
inventory >"$work/after"
changed=$(comm -23 <(sort "$work/before") <(sort "$work/after"))
[[ -z $changed ]] || { echo "$changed"; fail "the install changed the platform's files (above)"; }
added=$(comm -13 <(sort "$work/before") <(sort "$work/after") | sed 's/ .*//' | sort)
want=$(sort <<'EOF'
./usr/include/bootvar.h
./usr/lib/cmake/bootvar/bootvarConfig.cmake
./usr/lib/cmake/bootvar/bootvarConfigVersion.cmake
./usr/lib/cmake/bootvar/bootvarTargets-release.cmake
./usr/lib/cmake/bootvar/bootvarTargets.cmake
./usr/lib/libbootvar.so
./usr/lib/libbootvar.so.1
./usr/lib/libbootvar.so.1.0.0
./usr/lib/pkgconfig/bootvar.pc
./usr/share/man/man3/bootvar.3
EOF
)
[[ $added == "$want" ]] || { diff <(echo "$want") <(echo "$added") || true; fail "the install added other files than the library's (> above)"; }
if command -v groff >/dev/null; then
  said=$(groff -man -ww -z "$root/usr/share/man/man3/bootvar.3" 2>&1)
  [[ -z $said ]] || fail "bootvar(3) renders with warnings: $said"
fi
echo "the platform's files are untouched; added: the library, its header and man page, bootvar.pc, the CMake package"

# no_build_paths ROOT: no installed file of the library names a folder of
# the build machine: the sysroot, the build tree or anything else below
# the work folder, or the folder of the platform's libraries in the tree
# that runs this test.
no_build_paths() {
  local f found=()
  for f in $want; do
    [[ -L $1/$f ]] && continue
    grep -qF -e "$work" -e "$plat" "$1/$f" && found+=("$f")
  done
  [[ ${#found[@]} -eq 0 ]] || { grep -nF -e "$work" -e "$plat" "${found[@]/#/$1/}" | cut -c1-300; fail "installed files name the build machine's paths: ${found[*]}"; }
}
no_build_paths "$root"
echo "no installed file names a path of the build machine"

# The examples link what the settings name: the library and the platform's
# libraries, never a stand-in. Those that open a queue of their own need
# calls that the platform's transport here does not have.
[[ -x $build/examples/hello ]] || fail "the example hello was not built"
for prog in "$build"/examples/hello "$build"/examples/async_client "$build"/examples/boot_report; do
  [[ -e $prog ]] || continue
  needed=$(readelf -d "$prog" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
  grep -qE '^lib(mts|bvinfo|orlo|cmi)\.so' <<<"$needed" && fail "$(basename "$prog") links a stand-in: $needed"
done
grep -q "Examples async_client and boot_report left out: BOOTVAR_PLATFORM_TRANSPORT" "$work/configure.log" \
  || fail "no line says why the examples that open a queue are left out"
echo "the examples link no stand-in; those that open a queue of their own are left out, with the reason"

# What the installed library needs: the platform's libraries by their
# SONAMEs and the C runtime, no stand-in, no extension, no run path.
installed=$lib/libbootvar.so.1.0.0
"$src/tests/abi/check_exports.sh" "$installed" "$src/tests/abi/exports.txt" "$interface" \
  --needed libplatmts.so.7 --needed libplatinfo.so.3 --needed libplatsys.so.2 --no-extensions \
  || fail "the installed library needs what it should not"
if readelf -d "$installed" | grep -qE '\((RUNPATH|RPATH)\)'; then
  readelf -d "$installed" | grep -E 'RUNPATH|RPATH'
  fail "the installed library carries a run path"
fi

# bootvar.pc links the platform's libraries and requires no package.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH=
libs=()
for word in $(pkg-config --libs bootvar); do
  [[ $word == -L* ]] && word=-L$(realpath "${word#-L}")
  libs+=("$word")
done
[[ ${libs[*]} == "-L$lib -lbootvar -l:libplatmts.so.7 -lplatinfo -lplatsys" ]] \
  || fail "pkg-config --libs bootvar gives '${libs[*]}'"
[[ -z $(pkg-config --print-requires bootvar) ]] || fail "bootvar.pc requires $(pkg-config --print-requires bootvar)"
grep -q '^Requires' "$lib/pkgconfig/bootvar.pc" && fail "bootvar.pc has a Requires field"

# A program of the target, through bootvar.pc and through the CMake package,
# run on the platform's libraries of the root file system.
consumer=$src/tests/target/through_stubs.c
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror $(pkg-config --cflags bootvar) "$consumer" -o "$work/consumer-pc" \
  $(pkg-config --libs bootvar) || fail "a program does not build through bootvar.pc"
cmake_args=(-S "$src/tests/install/target_consumer" -B "$work/consumer-cmake"
            -DCMAKE_PREFIX_PATH="$root/usr" -DCONSUMER_SOURCE="$consumer"
            -DCMAKE_C_COMPILER="$cc")
[[ -n $toolchain ]] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${cmake_args[@]}" >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "a program does not build through the CMake package"; }
for prog in "$work/consumer-pc" "$work/consumer-cmake/consumer"; do
  needed=$(readelf -d "$prog" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
  grep -qE '^lib(mts|bvinfo|orlo|cmi)\.so' <<<"$needed" && fail "$(basename "$prog") needs a stand-in: $needed"
  LD_LIBRARY_PATH=$lib "${emulator[@]}" "$prog" >"$work/out" 2>"$work/err" \
    || { cat "$work/out" "$work/err"; fail "$prog does not run on the platform's libraries"; }
  grep -q '^stub: mts_send$' "$work/err" || { cat "$work/err"; fail "$prog did not reach the platform's transport"; }
done
echo "a program of the target builds through bootvar.pc and the CMake package and runs on the platform's libraries"

# Each setting left empty in turn, in the same tree: only the links change.
# Each setting names a library of its own kind alone and its folder, so
# that nothing else defines the names of the one left out and the others
# still link; two of those folders are the build tree's (another path of
# the build machine that no installed file may name).
declare -A setting=([TRANSPORT]="$lib/libplatmts.so.7" [INFO]="-L$lib;-lplatinfo"
                    [SINK]="-L$plat;-lsink-stub" [REQRESP]="-L$plat;-lreqresp-stub")
declare -A soname_of=([TRANSPORT]=libplatmts.so.7 [INFO]=libplatinfo.so.3
                      [SINK]=libsink-stub.so.2 [REQRESP]=libreqresp-stub.so.3)
declare -A kind_of=([TRANSPORT]=transport [INFO]=info [SINK]=sink [REQRESP]=reqresp)
rm -f "$build"/examples/hello "$build"/examples/async_client "$build"/examples/boot_report
for empty in TRANSPORT INFO SINK REQRESP; do
  args=()
  for k in TRANSPORT INFO SINK REQRESP; do
    if [[ $k == "$empty" ]]; then args+=(-DBOOTVAR_PLATFORM_$k=); else args+=(-DBOOTVAR_PLATFORM_$k="${setting[$k]}"); fi
  done
  log=$work/configure-$empty.log
  cmake "$build" "${args[@]}" >"$log" 2>&1 || { cat "$log"; fail "configure with BOOTVAR_PLATFORM_$empty empty"; }
  grep -q "Examples left out: BOOTVAR_PLATFORM_$empty empty" "$log" \
    || { cat "$log"; fail "no line says that the examples are left out with BOOTVAR_PLATFORM_$empty empty"; }
  cmake --build "$build" -j "${JOBS:-2}" >"$work/build-$empty.log" 2>&1 \
    || { tail -n 40 "$work/build-$empty.log"; fail "cmake --build of everything fails with BOOTVAR_PLATFORM_$empty empty"; }
  for prog in hello async_client boot_report; do
    [[ -e $build/examples/$prog ]] && fail "the example $prog was built with BOOTVAR_PLATFORM_$empty empty"
  done
  dest=$work/dest-$empty
  DESTDIR=$dest cmake --install "$build" >"$work/install-$empty.log" 2>&1 \
    || { cat "$work/install-$empty.log"; fail "install with BOOTVAR_PLATFORM_$empty empty"; }
  got=$(cd "$dest" && find . \( -type f -o -type l \) -print | sort)
  [[ $got == "$want" ]] || { diff <(echo "$want") <(echo "$got") || true; fail "with BOOTVAR_PLATFORM_$empty empty the install holds other files (> above)"; }
  no_build_paths "$dest"
  # The library left to the program is not needed, and its names stay
  # undefined.
  readelf -d "$dest/usr/lib/libbootvar.so.1.0.0" | grep -qF "[${soname_of[$empty]}]" \
    && fail "with BOOTVAR_PLATFORM_$empty empty the library needs ${soname_of[$empty]}"
  undefined=$(nm -D --undefined-only "$dest/usr/lib/libbootvar.so.1.0.0" | awk '{print $NF}')
  for name in $(awk -v k="${kind_of[$empty]}" '$1 == k && $3 != "extension" {print $2}' "$interface"); do
    grep -qx "$name" <<<"$undefined" || fail "with BOOTVAR_PLATFORM_$empty empty, $name is not left undefined"
  done
done
echo "each setting left empty in turn: everything builds, the examples are left out with one line, the install names no path of the build machine"
