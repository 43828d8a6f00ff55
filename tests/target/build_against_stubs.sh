#!/usr/bin/env bash
# build_against_stubs.sh SOURCE-DIR STUBS OTHER-STUBS INTERFACE CC CXX TOOLCHAIN-FILE [EMULATOR...]
#
# Builds libbootvar as for a target whose platform libraries are the stubs
# made from the interface's names (unversioned): the transport by the path
# of its file, the info library by link flags, the logging sink by the path
# of a library under another SONAME, and the request/response call left to
# the program, which links a stub of another SONAME itself. Checks what the
# built library needs (NEEDED, undefined names, symbol versions), runs a
# program through it, and shows that -z defs is relaxed for the names left
# to the program alone. TOOLCHAIN-FILE may be empty.
set -euo pipefail
src=$1 stubs=$2 other=$3 interface=$4 cc=$5 cxx=$6 toolchain=$7; shift 7
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

configure() {
  cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBOOTVAR_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    -DBOOTVAR_PLATFORM_INFO="-L$stubs;-lbvinfo" \
    -DBOOTVAR_PLATFORM_SINK="$other/libsink-stub.so" \
    -DBOOTVAR_PLATFORM_REQRESP= "$@" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure"; }
}
build() { cmake --build "$work/build" -j "${JOBS:-2}" --target bootvar >"$work/build.log" 2>&1; }

configure -DBOOTVAR_PLATFORM_TRANSPORT="$stubs/libmts.so"
build || { tail -n 40 "$work/build.log"; fail "the library does not build against the stubs"; }
lib=$work/build/src/libbootvar.so
# Built for a transport that is not the stand-in, it refers to none of the
# stand-in's additions, the received-size call included.
"$src/tests/abi/check_exports.sh" "$lib" "$src/tests/abi/exports.txt" "$interface" \
  --needed libmts.so.1 --needed libbvinfo.so.1 --needed libsink-stub.so.2 --no-extensions \
  || fail "the library built against the stubs needs what it should not"

# A program of the target: it brings the request/response call itself.
"$cc" -Wall -Wextra -Werror -I"$src/include" "$here/through_stubs.c" -o "$work/through_stubs" \
  -L"$work/build/src" -lbootvar -L"$other" -lreqresp-stub -Wl,-rpath-link,"$stubs:$other" \
  || fail "a program does not link through the library"
LD_LIBRARY_PATH="$work/build/src:$stubs:$other" "${emulator[@]}" "$work/through_stubs" \
  >"$work/out" 2>"$work/err" || { cat "$work/out" "$work/err"; fail "the program failed"; }
cat "$work/out"
# Initialisation's lines reach the sink, the request the transport, the
# probe the request/response call; the loader has nothing to say.
want=$'stub: mts_my_addr_get\nstub: mts_send\nstub: cmi_req_resp'
if [[ $(grep -v '^stub: orlo_syslog$' "$work/err") != "$want" ]] || ! grep -q '^stub: orlo_syslog$' "$work/err" \
   || [[ $(head -n 1 "$work/err") != "stub: orlo_syslog" ]]; then
  cat "$work/err"; fail "the program did not run through the stubs as expected"
fi
echo "ran through the stubs: $(grep -c orlo_syslog "$work/err") lines to the sink, then the transport and the request/response call"

# Only the names of the library left to the program may stay undefined: a
# transport that lacks its names fails the build.
configure -DBOOTVAR_PLATFORM_TRANSPORT="$other/libsink-stub.so"
if build; then fail "the library links although the transport's names are missing"; fi
grep -q "undefined reference to \`mts_" "$work/build.log" \
  || { tail -n 40 "$work/build.log"; fail "the failed link does not name the transport's names"; }
echo "a transport without its names fails the link"
