#!/usr/bin/env bash
# Builds libbootvar and runs every test suite: for the host (x86_64) and for
# the 32-bit targets (i386, a Release build, and armhf under qemu-arm), then
# under ASan+UBSan (with the fuzz targets' bounded runs), the unit suite under
# valgrind, the concurrency test under ThreadSanitizer, and a longer soak of
# bootvard on the host build; then builds the remaining build types without
# their tests, and builds the Debian packages and tests them installed in a
# fresh root. Warnings are errors in every build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
clock_start
ensure_packages "${BOOTVAR_PACKAGES[@]}"

OUT=$TEST_TREES
mkdir -p "$OUT"
failed=()

# run_suite NAME BUILD-DIR [cmake options...]: builds a tree and runs its
# tests; their whole output goes to BUILD-DIR.ctest.log.
run_suite() {
  local name=$1 dir=$2; shift 2
  log "$name: build"
  if ! configure_build "$dir" "$@"; then failed+=("$name (build: $dir.build.log)"); return; fi
  log "$name: test"
  ctest_summary "$dir" "$dir.ctest.log" || failed+=("$name (tests: $dir.ctest.log)")
}

# step NAME LOG COMMAND...: one more check, recorded like a suite, its whole
# output in LOG and its last line shown (the last 40 on a failure).
step() {
  local name=$1 out=$2; shift 2
  log "$name"
  if "$@" >"$out" 2>&1; then
    tail -n 1 "$out"
  else
    tail -n 40 "$out"
    echo "(whole output: $out)"
    failed+=("$name ($out)")
  fi
}

# The host build also compiles the benchmarks (not run), so that they cannot rot.
# Its tests run beside a bootvard that serves the machine's default runtime
# directory and store, in a mount namespace of their own (root only): none
# may reach it.
ctest_prefix=("$ROOT/scripts/beside-bootvard.sh" "$OUT/host/service/bootvard")
run_suite x86_64 "$OUT/host" -DBOOTVAR_BUILD_BENCH=ON
ctest_prefix=(env)
step "x86_64: unit suite under valgrind" "$OUT/host.memcheck.log" "$ROOT/scripts/memcheck.sh" "$OUT/host" unit
# The soak in the suites above runs a few seconds; this one runs longer.
step "x86_64: soak of bootvard" "$OUT/host.soak.log" env BOOTVAR_SOAK_SECONDS="${BOOTVAR_SOAK_SECONDS:-20}" \
  "$OUT/host/tests/stress/soak_test"
# The 32-bit build is also the suites' Release build (GCC at -O3). Nothing
# runs the 32-bit trees' test programs under valgrind or a sanitizer, whose
# reports would want their line tables: they are built without them.
cross_tests=(-DBOOTVAR_TEST_COMPILE_OPTIONS="-Og;-g0")
run_suite i386 "$OUT/i386" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release "${cross_tests[@]}"

# armhf under qemu-arm, a MinSizeRel build with every suite that runs on the 32-bit targets:
# the test programs run under the toolchain's emulator, and so do the programs they start
# (bootvard, bootvarctl, the helpers: tests/support/program.h). Its soak is the suite's short
# one; the longer soak runs on x86_64 alone.
run_suite armhf "$OUT/armhf" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel "${cross_tests[@]}"
# LeakSanitizer is on with ASan on x86_64 and stays on: nothing here turns it off.
# The test programs of the sanitized trees at -O0: clang's -Og is -O1, which
# under the sanitizers takes as long to compile as -O2.
sanitized_tests=(-DBOOTVAR_TEST_COMPILE_OPTIONS="-O0;-g1")
run_suite asan+ubsan "$OUT/asan" -DBOOTVAR_SANITIZE=address,undefined -DBOOTVAR_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitized_tests[@]}"
# ThreadSanitizer: only what the concurrency test needs is built.
log "tsan: build"
if configure_build "$OUT/tsan" --target concurrency_test -- -DBOOTVAR_SANITIZE=thread \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${sanitized_tests[@]}"; then
  step "tsan: concurrency" "$OUT/tsan.concurrency.log" env TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    "$OUT/tsan/tests/stress/concurrency_test"
else
  failed+=("tsan (build: $OUT/tsan.build.log)")
fi

# The Debian packages: built by dpkg-buildpackage from a copy of the tree (GCC,
# build type None with the distribution's flags, no tests: the build that
# build-types.sh --ci leaves to this step), checked with lintian, installed
# into a fresh root (an overlay of / in a mount namespace, root only) and
# tested there by their autopkgtests.
step "packages: build, lintian, autopkgtests in a fresh root" "$OUT/packages.log" \
  env BOOTVAR_BUILD_DIR="$OUT" "$ROOT/scripts/package.sh"

# The build types and compilers that the steps above do not build, without
# their tests (scripts/build-types.sh without --ci builds every one).
log "build types"
"$ROOT/scripts/build-types.sh" --ci || failed+=("build types")

if [[ ${#failed[@]} -gt 0 ]]; then
  log "FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
log "all suites passed"
