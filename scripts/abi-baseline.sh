#!/usr/bin/env bash
# Records the ABI of libbootvar.so, for x86_64, i386 and armhf, as the baseline
# that the `abi` test compares every build with. Run it only when a change
# of a record or a signature is intended, and commit the result.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_PACKAGES[@]}"

OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/abi
mkdir -p "$OUT"
record() {
  local arch=$1; shift
  log "$arch: build"
  configure_build "$OUT/$arch" --target bootvar_abi_view -- -DBOOTVAR_BUILD_TESTS=OFF "$@"
  "$ROOT/tests/abi/abi_dump.sh" "$OUT/$arch/src/abi-view/libbootvar.so" "$ROOT/include" \
    "$ROOT/tests/abi/libbootvar.$arch.abi"
  log "$arch: recorded tests/abi/libbootvar.$arch.abi"
}
record x86_64
record i386 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i386.cmake"
record armhf -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake"
