#!/bin/sh
# run_fuzz.sh PROGRAM RUNS SCRATCH-DIR SEED-DIR: a bounded, repeatable run of
# one fuzz target over its seed corpus. New inputs go to SCRATCH-DIR; a
# finding ends the run with a non-zero status and leaves its input there.
set -eu
prog=$1 runs=$2 scratch=$3 seeds=$4
mkdir -p "$scratch"
# Leak checking stays on: a leak is a finding like any other.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1 \
  exec "$prog" -runs="$runs" -seed=1 -max_len=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch" "$seeds"
