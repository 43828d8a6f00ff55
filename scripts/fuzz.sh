#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [TARGET...]: builds the fuzz targets (in the
# sanitizer tree, with clang) and runs them side by side, one job per
# target, for SECONDS each (default 60). Each target keeps its corpus in
# build/test/fuzz-corpus/<target> between runs; findings are left there as
# crash-*/leak-*/timeout-* files. Prints the executions of each target and
# exits non-zero when any target found something.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_PACKAGES[@]}"

seconds=${1:-60}
shift || true
OUT=$TEST_TREES
dir=$OUT/asan
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(bootvar_dispatch bootvar_sync_reply bootvar_clear_all
                                       bootvar_autocopy bootvard_request bootvard_texts capture_decode)

log "fuzz: build"
mkdir -p "$OUT"
configure_build "$dir" -DBOOTVAR_SANITIZE=address,undefined -DBOOTVAR_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

log "fuzz: ${#targets[@]} targets for ${seconds}s each"
pids=()
for t in "${targets[@]}"; do
  corpus=$OUT/fuzz-corpus/$t
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1 "$dir/tests/fuzz/$t" -max_total_time="$seconds" -max_len=2048 \
    -print_final_stats=1 -artifact_prefix="$corpus/" "$corpus" "$ROOT/tests/fuzz/corpus/$t" \
    >"$OUT/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then failed+=("$t"); fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/fuzz-$t.log" | tail -n 1)
  printf '%-22s %14s executions\n' "$t" "${runs:-?}"
done
if [[ ${#failed[@]} -gt 0 ]]; then
  log "FINDINGS: ${failed[*]} (logs: $OUT/fuzz-<target>.log)"
  exit 1
fi
log "no findings"
