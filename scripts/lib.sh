# Shared by the project's scripts: package installation and builds.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
# The build trees of the test scripts (test.sh, build-types.sh, fuzz.sh, the
# figures): trees of their own, never one that the README has the user build
# and install from (build/host), which they would leave configured for tests.
# BOOTVAR_BUILD_DIR puts them elsewhere.
TEST_TREES=${BOOTVAR_BUILD_DIR:-$ROOT/build/test}

# Debian packages that building the library, the service and the tools
# needs (scripts/demo.sh), and those that building and running every test
# suite needs besides (scripts/test.sh).
BOOTVAR_BUILD_PACKAGES=(cmake make g++ gcc nlohmann-json3-dev)
BOOTVAR_PACKAGES=("${BOOTVAR_BUILD_PACKAGES[@]}" g++-i686-linux-gnu lib32stdc++6 libc6-i386 clang
                  libclang-rt-14-dev googletest libbenchmark-dev valgrind pkg-config binutils
                  abigail-tools python3 groff)
# Captures: tshark, which runs the Wireshark dissector in the tests
# (bootvard and libmts write captures, and bootvarctl reads them, without
# libpcap).
BOOTVAR_PACKAGES+=(tshark)
# The Python package's tests: pytest, with Debian's python3.
BOOTVAR_PACKAGES+=(python3-pytest)
# The Debian packages of the kit (scripts/package.sh): building them, checking
# them, and what their autopkgtests need in the fresh root where they are
# installed (a root made of this machine's own).
BOOTVAR_DEB_PACKAGES=(debhelper dh-python dpkg-dev lintian cmake make gcc nlohmann-json3-dev python3
                      libc6-dev pkgconf python3-pytest tshark adduser)
BOOTVAR_PACKAGES+=("${BOOTVAR_DEB_PACKAGES[@]}")
# armhf: the cross compilers (with the target's C and C++ runtimes in
# /usr/arm-linux-gnueabihf) and qemu-arm, which runs its test programs.
BOOTVAR_PACKAGES+=(g++-arm-linux-gnueabihf qemu-user)

# One clock for a whole run: a script that starts it (clock_start) and
# every script it calls show the time since then in their headings.
clock_start() { export BOOTVAR_CLOCK_START=${BOOTVAR_CLOCK_START:-$(date +%s)}; }
elapsed() {
  local s=$(( $(date +%s) - ${BOOTVAR_CLOCK_START:-$(date +%s)} ))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}
log() {
  if [[ -n ${BOOTVAR_CLOCK_START:-} ]]; then printf '\n== [%s] %s\n' "$(elapsed)" "$*"
  else printf '\n== %s\n' "$*"; fi
}

# Installs whatever of the given packages is missing (needs root).
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root, or install them: apt-get install ${missing[*]})" >&2
    return 1
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# configure_build DIR [--target T... --] [cmake options...]: configures and
# builds one tree, or only the given targets of it; warnings are errors
# unless the options say -DBOOTVAR_WERROR=OFF.
configure_build() {
  local dir=$1; shift
  local targets=()
  if [[ ${1:-} == --target ]]; then
    shift
    while [[ $# -gt 0 && $1 != -- ]]; do targets+=(--target "$1"); shift; done
    shift
  fi
  # RelWithDebInfo with line tables only (-g1): enough for the file and line
  # of every valgrind and sanitizer report, at a quarter less compile time.
  # The test programs themselves at -Og, with the same line tables: what they
  # test (the library, the service, the tools) keeps the build type's flags,
  # and their build takes half the time.
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTVAR_WERROR=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DBOOTVAR_TEST_COMPILE_OPTIONS="-Og;-g1" \
    "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  # The build's status goes through a file: the pipe's would be the
  # progress reader's, or end a caller's `set -e` before the log is shown.
  { local st=0; cmake --build "$dir" -j "$JOBS" "${targets[@]}" 2>&1 || st=$?; echo "$st" >"$dir.build.status"; } \
    | build_progress "$(basename "$dir")" "$dir.build.log"
  [[ $(cat "$dir.build.status") -eq 0 ]] || { tail -n 60 "$dir.build.log"; echo "(whole build log: $dir.build.log)"; return 1; }
}

# build_progress NAME LOG: keeps a build's output (stdin) in LOG and shows
# how far it is from CMake's percentages: one line rewritten in place on a
# terminal, else a line at each quarter.
build_progress() {
  local name=$1 line pct shown=-1 quarter=0 log_fd
  exec {log_fd}>"$2"
  while IFS= read -r line; do
    printf '%s\n' "$line" >&"$log_fd"
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
    pct=${BASH_REMATCH[1]}
    if [[ -t 1 ]]; then
      [[ $pct -ne $shown ]] && printf '\r   %s: building, %3d%%' "$name" "$pct"
    elif (( pct / 25 > quarter )); then
      quarter=$((pct / 25))
      printf '   %s: %d%% built\n' "$name" $((quarter * 25))
    fi
    shown=$pct
  done
  exec {log_fd}>&-
  [[ -t 1 && $shown -ge 0 ]] && printf '\r   %s: building, done\n' "$name"
  return 0
}

# ctest_summary DIR LOG [ctest options...]: runs ctest in DIR (through the
# command in ctest_prefix, when a caller sets one) with its whole output in
# LOG and shows its summary; on a failure, also the output of each failed
# test and the log's name. Fails when a test fails.
ctest_prefix=(env)
ctest_summary() {
  local dir=$1 log=$2; shift 2
  local rc=0
  # Twice as many tests as cores: many of them spend their time waiting for
  # the processes they start.
  (cd "$dir" && "${ctest_prefix[@]}" ctest --output-on-failure -j $((2 * JOBS)) "$@") >"$log" 2>&1 || rc=$?
  if [[ $rc -ne 0 ]]; then
    # Each failed test's block: from its result line to the next test's.
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*(\*\*\*|Not Run|Timeout)/ { show = 1; print; next }
         /^ *[0-9]+\/[0-9]+ Test +#|^ *Start +[0-9]+: |tests passed,/ { show = 0 }
         show' "$log" | head -n 400
  fi
  sed -n '/tests passed, .* tests failed out of/,$p' "$log" | sed '/^Label Time Summary:/,/^$/d'
  [[ $rc -eq 0 ]] || echo "(whole ctest output: $log)"
  return "$rc"
}
