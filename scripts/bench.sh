#!/usr/bin/env bash
# Benchmarks of libbootvar: figures, never a verdict, and not part of CI.
#   1. instructions per call under callgrind, beside the floors (bench/icount.cc);
#   2. end to end through the host transport and bootvard (bench/e2e.cc);
#   3. with --wall, the Google Benchmark wall times (bench/micro.cc);
#   4. with --transport, the host transport alone: keeping and taking
#      10 to 100,000 messages whatever their tokens (bench/mts_keep.cc), and
#      a receiver's memory under a flood (bench/mts_flood.cc).
# usage: scripts/bench.sh [--wall] [--quick] [--no-e2e] [--transport] [CALLS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_PACKAGES[@]}"

wall=0 quick=() e2e=1 transport=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --wall) wall=1 ;;
    --quick) quick=(--quick) ;;
    --no-e2e) e2e=0 ;;
    --transport) transport=1 ;;
    *) echo "usage: $0 [--wall] [--quick] [--no-e2e] [--transport] [CALLS]" >&2; exit 2 ;;
  esac
  shift
done
CALLS=${1:-20000}
OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/bench
mkdir -p "$OUT"

log "build ($OUT)"
configure_build "$OUT" -DBOOTVAR_BUILD_BENCH=ON -DBOOTVAR_BUILD_TESTS=OFF
ICOUNT=$OUT/bench/bootvar_icount

log "machine"
echo "cores: $(nproc); CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
echo "compiler: $(${CXX:-c++} --version | head -n1); C library: $(ldd --version | head -n1)"

log "instructions per call ($CALLS calls per scenario, callgrind)"
CG=$OUT/callgrind
rm -rf "$CG" && mkdir -p "$CG"
valgrind --tool=callgrind --callgrind-out-file="$CG/cg.out" --compress-strings=no \
  --compress-pos=no "$ICOUNT" "$CALLS" >"$CG/run.log" 2>&1 || { cat "$CG/run.log"; exit 1; }
"$ICOUNT" --list >"$CG/list.txt"
python3 "$ROOT/scripts/callgrind_cost.py" bootvar_icount "$CALLS" "$CG"/cg.out.* >"$CG/costs.jsonl"
python3 "$ROOT/scripts/icount_table.py" "$CG/list.txt" "$CG/costs.jsonl"

if [[ $e2e -eq 1 ]]; then
  log "end to end (host transport, bootvard)"
  "$OUT/bench/bootvar_e2e" "${quick[@]}"
fi

if [[ $transport -eq 1 ]]; then
  log "host transport: keeping and taking, whatever the tokens"
  "$OUT/bench/mts_keep_bench"
  log "host transport: a receiver's memory under a flood"
  "$OUT/bench/mts_flood_bench" "${MTS_FLOOD_SECONDS:-8}"
fi

if [[ $wall -eq 1 ]]; then
  log "wall time (Google Benchmark, instant transport)"
  "$OUT/bench/bootvar_bench" --benchmark_min_time=0.2
fi
