# Shared by the project's scripts: package installation and builds.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

# Debian packages that building the library, the service and the tools
# needs (scripts/demo.sh), and those that building and running every test
# suite needs besides (scripts/test.sh).
BOOTVAR_BUILD_PACKAGES=(cmake make g++ gcc nlohmann-json3-dev)
BOOTVAR_PACKAGES=("${BOOTVAR_BUILD_PACKAGES[@]}" g++-i686-linux-gnu lib32stdc++6 libc6-i386 clang
                  libclang-rt-14-dev googletest libbenchmark-dev valgrind pkg-config binutils
                  abigail-tools python3 groff)
# Captures: libpcap, with which bootvard writes them and bootvarctl reads
# them (the demo ends with its own), and tshark, which runs the Wireshark
# dissector in the tests.
BOOTVAR_BUILD_PACKAGES+=(libpcap-dev)
BOOTVAR_PACKAGES+=(libpcap-dev tshark)
# armhf: the cross compilers (with the target's C and C++ runtimes in
# /usr/arm-linux-gnueabihf) and qemu-arm, which runs its test programs.
BOOTVAR_PACKAGES+=(g++-arm-linux-gnueabihf qemu-user)

log() { printf '\n== %s\n' "$*"; }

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
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTVAR_WERROR=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS" "${targets[@]}" >"$dir.build.log" 2>&1 \
    || { tail -n 60 "$dir.build.log"; return 1; }
}
