#!/usr/bin/env bash
# Figures of bootvard and libmts whose readers stop, for docs/RELIABILITY.md:
# figures, never a verdict, and not part of the test suites. Each scenario
# starts a bootvard of its own on a private runtime directory and asks it
# 1000 presence tests in one run of bootvarctl (2000 messages, more than a
# pipe holds), then stops it:
#   1. --capture into a FIFO whose reader has stopped;
#   2. a log (ORLO_SYSLOG_FILE) that is a FIFO whose reader has stopped
#      (3000 tests: a short line for each);
#   3. MTS_CAPTURE into a FIFO whose reader has stopped;
#   4. a monitor that has stopped (bootvarctl monitor, SIGSTOP), and none;
#   5. --capture into a FIFO that nobody reads, detached: when the starter
#      returns, and when a SIGTERM sent to it meanwhile ends it;
#   6. 30 processes at once with MTS_CAPTURE and MTS_CAPTURE_MAX_SIZE=4096:
#      the size of the one file.
# usage: scripts/readers-figures.sh [BUILD]   (default: build/test/host,
# built first; give another build tree, an older one for instance, to
# compare: its bootvard, bootvarctl and libraries are used)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [[ $# -gt 0 ]]; then
  BUILD=$(realpath "$1")
else
  BUILD=$TEST_TREES/host
  log "build ($BUILD)"
  mkdir -p "$BUILD"
  configure_build "$BUILD" --target bootvard bootvarctl --
fi
BOOTVARD=$BUILD/service/bootvard
CTL=$BUILD/tools/bootvarctl/bootvarctl
STORE=$ROOT/service/sample-store.json
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A wait that runs out ends in 60 units of 50 ms: 3 s.
export MTS_TIMEOUT_SCALE_MS=50
now() { date +%s%N; }
ms_since() { echo $(( ($(now) - $1) / 1000000 )); }

# A reader of FIFO $1 that never reads: it holds the FIFO open and sleeps.
stalled_reader() {
  sleep 1000 <"$1" &
  pids+=($!)
}

# Starts bootvard in the foreground on a runtime directory of its own,
# with the options given, and waits until it serves ($pid).
start() {
  export MTS_RUNTIME_DIR=$work/rt$RANDOM
  : >"$work/ready"
  "$BOOTVARD" --foreground --store "$STORE" --ready-fd 3 "$@" 3>"$work/ready" 2>>"$work/log" &
  pid=$!
  pids+=($pid)
  for _ in $(seq 500); do [[ -s $work/ready ]] && return 0; sleep 0.01; done
  echo "bootvard did not start"
}

# ${1:-1000} presence tests in one run of bootvarctl, given 20 s at most.
queries() {
  local n=${1:-1000} t args=() answered
  for _ in $(seq "$n"); do args+=(is-set BOOT); done
  t=$(now)
  answered=$(timeout -k 1 20 "$CTL" "${args[@]}" 2>/dev/null | grep -c "BOOT is set" || true)
  echo "  $answered of $n answered, in $(ms_since "$t") ms"
}

# SIGTERM, and how long bootvard takes to end (10 s at most).
stop() {
  local t
  t=$(now)
  kill "$pid"
  for _ in $(seq 1000); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "  SIGTERM: still running after 10 s"
    kill -9 "$pid"
  else
    echo "  SIGTERM: ended after $(ms_since "$t") ms"
  fi
  wait "$pid" 2>/dev/null || true
}

echo "== 1. --capture into a FIFO whose reader has stopped"
mkfifo "$work/capture.fifo"
stalled_reader "$work/capture.fifo"
start --capture "$work/capture.fifo"
queries
stop

echo "== 2. ORLO_SYSLOG_FILE a FIFO whose reader has stopped (--verbose: a line per request)"
mkfifo "$work/log.fifo"
stalled_reader "$work/log.fifo"
export ORLO_SYSLOG_FILE=$work/log.fifo
start --verbose
unset ORLO_SYSLOG_FILE
queries 3000
stop

echo "== 3. MTS_CAPTURE into a FIFO whose reader has stopped"
mkfifo "$work/mts.fifo"
stalled_reader "$work/mts.fifo"
export MTS_CAPTURE=$work/mts.fifo
start
unset MTS_CAPTURE
queries
stop

echo "== 4. a monitor that has stopped reading"
if "$CTL" help monitor >/dev/null 2>&1; then
  start
  echo " none attached:"
  queries
  "$CTL" monitor >/dev/null 2>&1 &
  mon=$!
  pids+=($mon)
  sleep 0.5
  kill -STOP "$mon"
  echo " one attached, stopped:"
  queries
  stop
  kill -9 "$mon"; wait "$mon" 2>/dev/null || true
else
  echo "  this bootvarctl has no monitor"
fi

echo "== 5. --capture into a FIFO that nobody reads, detached"
mkfifo "$work/unread.fifo"
export MTS_RUNTIME_DIR=$work/rt-detached
t=$(now)
set +e
timeout -k 1 20 "$BOOTVARD" --store "$STORE" --capture "$work/unread.fifo" \
  --pid-file "$work/detached1.pid" 2>/dev/null
rc=$?
set -e
echo "  the starter returned $rc after $(ms_since "$t") ms"
MTS_RUNTIME_DIR=$work/rt-detached2 "$BOOTVARD" --store "$STORE" --capture "$work/unread.fifo" \
  --pid-file "$work/detached2.pid" 2>/dev/null &
starter=$!
pids+=($starter)
sleep 0.5
t=$(now)
kill "$starter"
for _ in $(seq 1000); do kill -0 "$starter" 2>/dev/null || break; sleep 0.01; done
if kill -0 "$starter" 2>/dev/null; then
  echo "  SIGTERM to the starter: still running after 10 s"
else
  echo "  SIGTERM to the starter: ended after $(ms_since "$t") ms"
fi
# A service left behind waits in open(): a reader lets it go, and it is
# stopped by the process id that it writes once it serves.
timeout 2 cat "$work/unread.fifo" >/dev/null || true
for f in "$work"/detached1.pid "$work"/detached2.pid; do
  for _ in $(seq 100); do [[ -s $f ]] && break; sleep 0.01; done
  if [[ -s $f ]]; then kill "$(cat "$f")" 2>/dev/null || true; fi
done

echo "== 6. 30 processes with MTS_CAPTURE and MTS_CAPTURE_MAX_SIZE=4096"
start
clients=()
for _ in $(seq 30); do
  MTS_CAPTURE=$work/shared.pcap MTS_CAPTURE_MAX_SIZE=4096 "$CTL" is-set BOOT is-set BOOT >/dev/null 2>&1 &
  clients+=($!)
done
for c in "${clients[@]}"; do wait "$c" 2>/dev/null || true; done
stop
echo "  the file holds $(stat -c %s "$work/shared.pcap") bytes"
