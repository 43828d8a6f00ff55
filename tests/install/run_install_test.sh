#!/usr/bin/env bash
# run_install_test.sh BUILD-DIR CC "CFLAGS" [TOOLCHAIN-FILE [EMULATOR...]]
# Installs the build into a temporary prefix, checks what landed there,
# builds the consumer out of tree through the README's pkg-config recipe and
# through find_package, and runs both, and the installed bootvarctl, against
# bootvard started from the prefix on a private runtime directory; no
# program is told where its libraries are. The installed programs run
# under EMULATOR where it is given (a build for another architecture).
set -euo pipefail
build=$1 cc=$2 cflags=$3 toolchain=${4:-}
shift $(($# < 4 ? $# : 4))
run=("$@")
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
work=$(mktemp -d)
pidfile=$work/run/bootvard.pid
unit_pid=
cleanup() {
  [[ -n $unit_pid ]] && kill "$unit_pid" 2>/dev/null && wait "$unit_pid" 2>/dev/null
  if [[ -f $pidfile ]]; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[[ -n $libdir ]] || libdir=lib
pythondir=$(sed -n 's/^BOOTVAR_INSTALL_PYTHONDIR:STRING=//p' "$build/CMakeCache.txt")

# What a developer finds in the prefix. The stand-ins' headers have a folder
# of their own; nothing of theirs lies among the prefix's other headers.
for f in include/bootvar.h include/bootvar-platform/mts.h include/bootvar-platform/bvinfo.h \
         include/bootvar-platform/orlo_syslog.h include/bootvar-platform/cmi.h \
         include/bootvar-platform/mts_capture.h share/bootvar/wireshark/bootvar.lua \
         bin/bootvarctl sbin/bootvard share/bootvard/sample-store.json \
         "$libdir/pkgconfig/bootvar.pc" "$libdir/pkgconfig/mts.pc" \
         "$libdir/cmake/bootvar/bootvarConfig.cmake" "$libdir/cmake/bootvar/bootvarConfigVersion.cmake" \
         share/man/man1/bootvarctl.1 share/man/man8/bootvard.8 share/man/man3/bootvar.3 \
         "$pythondir/bootvar/__init__.py" "$pythondir/bootvar/pytest_plugin.py" \
         "$pythondir/bootvar/_tables.py" \
         "$libdir/bootvar/libbootvar-callbacks.so"; do
  [[ -e $prefix/$f ]] || fail "$f is not installed"
done
others=$(cd "$prefix/include" && ls | grep -vxF -e bootvar.h -e bootvar-platform || true)
[[ -z $others ]] || fail "include/ holds more than bootvar.h and bootvar-platform/: $others"
for lib in bootvar mts bvinfo orlo cmi; do
  [[ $(readlink "$prefix/$libdir/lib$lib.so") == "lib$lib.so.1" ]] || fail "lib$lib.so does not link to lib$lib.so.1"
  [[ $(readlink "$prefix/$libdir/lib$lib.so.1") == "lib$lib.so.1.0.0" ]] || fail "lib$lib.so.1 does not link to lib$lib.so.1.0.0"
  [[ -f $prefix/$libdir/lib$lib.so.1.0.0 ]] || fail "lib$lib.so.1.0.0 is not installed"
done
echo "installed: library with SONAME links, headers, stand-ins, tools, pkg-config, CMake package, man pages, Python package"

# The consumer through pkg-config, built with the README's own command line.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pc_flags=$(pkg-config --cflags --libs bootvar)
[[ $pc_flags == *-lbootvar* && $pc_flags == *-lmts* && $pc_flags == *"/include/bootvar-platform "* ]] \
  || fail "pkg-config gives '$pc_flags'"
recipe=$(grep -m1 '^cc my_service.c ' "$readme") || fail "README.md has no line 'cc my_service.c ...'"
recipe=${recipe%%#*}
recipe=${recipe/#cc /\"\$cc\" \$cflags -Wall -Wextra -Werror }
recipe=${recipe/my_service.c/\"\$here/consumer/consumer.c\"}
recipe=${recipe/-o my_service/-o \"\$work/consumer-pc\"}
eval "$recipe" || fail "the consumer does not build with the README's recipe: $recipe"

# The consumer through find_package(bootvar).
cmake_args=(-S "$here/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix"
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags")
[[ -n $toolchain ]] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${cmake_args[@]}" >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "the consumer does not build through find_package"; }

# The service from the prefix, on a private runtime directory.
export MTS_RUNTIME_DIR=$work/run
export MTS_TIMEOUT_SCALE_MS=${MTS_TIMEOUT_SCALE_MS:-50}
export ORLO_SYSLOG_FILE=$work/bootvard.log
mkdir -m 700 "$MTS_RUNTIME_DIR"
# The clients know no store file: the info library asks the service.
cp "$prefix/share/bootvard/sample-store.json" "$work/store.json"
unset BOOTVAR_STORE LD_LIBRARY_PATH
"${run[@]}" "$prefix/sbin/bootvard" --store "$work/store.json" --pid-file "$pidfile" \
  || { cat "$ORLO_SYSLOG_FILE" 2>/dev/null; fail "bootvard from the prefix did not start"; }

want="BOOT is_set=1 result=0x00000000"
got=$("${run[@]}" "$work/consumer-pc" BOOT) || fail "consumer (pkg-config) failed: $got"
[[ $got == "$want" ]] || fail "consumer (pkg-config) printed '$got', not '$want'"
got=$("${run[@]}" "$work/consumer-cmake/consumer" BOOT) || fail "consumer (find_package) failed: $got"
[[ $got == "$want" ]] || fail "consumer (find_package) printed '$got', not '$want'"
got=$("${run[@]}" "$work/consumer-pc" RECOVERY) || fail "consumer failed for RECOVERY"
[[ $got == "RECOVERY is_set=0 result=0x00000000" ]] || fail "consumer printed '$got' for RECOVERY"
# The installed tool finds its libraries in the prefix by itself.
got=$("${run[@]}" "$prefix/bin/bootvarctl" --json get-uri BOOT) || fail "the installed bootvarctl failed: $got"
[[ $got == *'"uri":"flash0:/bootimg-4.2.1.bin","swid":"bootimg-4.2.1"'* ]] \
  || fail "the installed bootvarctl printed '$got'"
echo "consumers built through pkg-config and find_package, and the installed bootvarctl, ask the service"

# The systemd unit: it runs the installed bootvard in the foreground. Its
# command line, run as systemd would run it (on a runtime directory of its
# own), serves.
unit=$prefix/lib/systemd/system/bootvard.service
[[ -f $unit ]] || fail "lib/systemd/system/bootvard.service is not installed"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/sbin/bootvard --foreground" ]] || fail "the unit runs '$exec_start'"
if command -v systemd-analyze >/dev/null; then
  said=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $said"
  [[ -z $said ]] || fail "systemd-analyze verify: $said"
fi
export MTS_RUNTIME_DIR=$work/run-unit
mkdir -m 700 "$MTS_RUNTIME_DIR"
# The unit's store is BOOTVAR_STORE where the machine's state folder is not
# to be touched.
# shellcheck disable=SC2086
BOOTVAR_STORE=$work/store.json "${run[@]}" $exec_start --pid-file "$work/unit.pid" 2>>"$work/unit.log" &
unit_pid=$!
for _ in $(seq 100); do [[ -f $work/unit.pid ]] && break; sleep 0.05; done
[[ -f $work/unit.pid && $(cat "$work/unit.pid") == "$unit_pid" ]] || { cat "$work/unit.log"; fail "the unit's bootvard did not serve in the foreground"; }
got=$("${run[@]}" "$work/consumer-cmake/consumer" BOOT) || fail "consumer against the unit's bootvard failed: $got"
[[ $got == "$want" ]] || fail "consumer against the unit's bootvard printed '$got'"
kill "$unit_pid"
wait "$unit_pid" || fail "the unit's bootvard stopped with $? on SIGTERM"
unit_pid=
echo "the systemd unit runs the installed bootvard in the foreground"
