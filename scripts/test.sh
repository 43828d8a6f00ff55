#!/usr/bin/env bash
# Builds libbootvar and runs every test suite: for the host (x86_64) and for
# the 32-bit target (i386), then under the sanitizers.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_PACKAGES[@]}"

OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}
mkdir -p "$OUT"
failed=()

# run_suite NAME BUILD-DIR [cmake options...]
run_suite() {
  local name=$1 dir=$2; shift 2
  log "$name: build"
  if ! configure_build "$dir" "$@"; then failed+=("$name (build)"); return; fi
  log "$name: test"
  if ! (cd "$dir" && ctest --output-on-failure -j "$JOBS"); then failed+=("$name"); fi
}

# The host build also compiles the benchmarks (not run), so that they cannot rot.
run_suite x86_64 "$OUT/host" -DBOOTVAR_BUILD_BENCH=ON
run_suite i386 "$OUT/i386" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i386.cmake"
run_suite asan+ubsan "$OUT/asan" -DBOOTVAR_SANITIZE=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

if [[ ${#failed[@]} -gt 0 ]]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "all suites passed"
