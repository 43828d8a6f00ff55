#!/usr/bin/env bash
# Benchmarks of libbootvar: figures, never a verdict, and not part of CI.
#   1. instructions per call under callgrind, beside the floors (bench/icount.cc),
#      for x86_64 and for the 32-bit target (i386, the driver alone built with
#      cmake/toolchain-i386.cmake), each with the stand-in transport's
#      received-size call and without it, as the platform's transport;
#   2. end to end through the host transport and bootvard (bench/e2e.cc);
#   3. with --wall, the Google Benchmark wall times (bench/micro.cc);
#   4. with --transport, the host transport alone: keeping and taking
#      10 to 100,000 messages whatever their tokens (bench/mts_keep.cc), and
#      a receiver's memory under a flood (bench/mts_flood.cc);
#   5. with --clients, only this: 1 to 256 concurrent synchronous clients of
#      bootvard beside two bare echo servers (one datagram socket; epoll over a
#      SEQPACKET connection per client), and 16 clients beside one that floods
#      or never reads (sections 5 and 6 of bench/e2e.cc).
# usage: scripts/bench.sh [--wall] [--quick] [--no-e2e] [--transport] [--clients] [CALLS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_PACKAGES[@]}"

wall=0 quick=() e2e=1 transport=0 clients=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --wall) wall=1 ;;
    --quick) quick=(--quick) ;;
    --no-e2e) e2e=0 ;;
    --transport) transport=1 ;;
    --clients) clients=1 ;;
    *) echo "usage: $0 [--wall] [--quick] [--no-e2e] [--transport] [--clients] [CALLS]" >&2; exit 2 ;;
  esac
  shift
done
CALLS=${1:-20000}
OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/bench
mkdir -p "$OUT"

log "build ($OUT)"
configure_build "$OUT" -DBOOTVAR_BUILD_BENCH=ON -DBOOTVAR_BUILD_TESTS=OFF
if [[ $clients -eq 1 ]]; then
  log "machine"
  echo "cores: $(nproc); load: $(uptime); net.unix.max_dgram_qlen: $(cat /proc/sys/net/unix/max_dgram_qlen)"
  log "concurrent clients (host transport, bootvard, beside bare datagram and epoll echo servers)"
  "$OUT/bench/bootvar_e2e" "${quick[@]}" clients flood
  echo "load afterwards: $(uptime)"
  exit 0
fi
log "build ($OUT-i386: the instruction driver only)"
configure_build "$OUT-i386" --target bootvar_icount bootvar_icount_no_size -- \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i386.cmake" -DBOOTVAR_BUILD_BENCH=ON \
  -DBOOTVAR_BUILD_TESTS=OFF

log "machine"
echo "cores: $(nproc); CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n1); load: $(uptime)"
echo "compilers: $(${CXX:-c++} --version | head -n1); $(i686-linux-gnu-g++ --version | head -n1)"
echo "C libraries: $(ldd --version | head -n1); i386: $(dpkg-query -W -f='${Version}' libc6-i386)"

# count BUILD PROGRAM: callgrind dumps of every scenario of PROGRAM, and its
# costs per call in BUILD/callgrind/PROGRAM/costs.jsonl. The driver without
# the size call runs on libraries of the platform's interface alone.
count() {
  local build=$1 prog=$2 env=()
  local cg=$build/callgrind/$prog
  [[ $prog == *_no_size ]] && env=(env "LD_LIBRARY_PATH=$build/bench/interface-stubs")
  rm -rf "$cg" && mkdir -p "$cg"
  "${env[@]}" valgrind --tool=callgrind --callgrind-out-file="$cg/cg.out" --compress-strings=no \
    --compress-pos=no "$build/bench/$prog" "$CALLS" >"$cg/run.log" 2>&1 || { cat "$cg/run.log"; exit 1; }
  "${env[@]}" "$build/bench/$prog" --list >"$cg/list.txt"
  python3 "$ROOT/scripts/callgrind_cost.py" "$prog" "$CALLS" "$cg"/cg.out.* >"$cg/costs.jsonl"
}

log "instructions per call ($CALLS calls per scenario, callgrind)"
for build in "$OUT" "$OUT-i386"; do
  count "$build" bootvar_icount
  count "$build" bootvar_icount_no_size
done
for arch in x86_64 i386; do
  build=$OUT; [[ $arch == i386 ]] && build=$OUT-i386
  python3 "$ROOT/scripts/icount_table.py" "$arch" "$build/callgrind/bootvar_icount/list.txt" \
    "$build/callgrind/bootvar_icount/costs.jsonl" \
    "$build/callgrind/bootvar_icount_no_size/costs.jsonl"
done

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
