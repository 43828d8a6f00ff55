#!/usr/bin/env bash
# Figures of bootvard beside peers that write their own messages and users
# who hold its connections, for docs/RELIABILITY.md: figures, never a
# verdict, and not part of the test suites. Each scenario starts a bootvard
# of its own on a private runtime directory (bench/bootvard_load drives it):
#   1. a connection that claims the address of a client queue sends 400
#      queries and never reads: how the client is answered (100 queries one
#      after the other, 140 s at most in all);
#   2. a user of a --group (made for the run) opens as many connections to a
#      bootvard with a limit of 2048 descriptors as the kernel lets it (its
#      own limit raised to the hard one) and sends nothing: 8 calls of root,
#      each on a queue of its own with a limit of 3 s;
#   3. a query claims the address of a socket that never accepts, its backlog
#      full, on a connection that ends at once: 3 calls.
# Each ends with a SIGTERM while the peers are still there: how long bootvard
# takes to end.
# Needs root (scenario 2 makes a user and a group, removed afterwards).
# usage: scripts/hostile-figures.sh [BUILD]   (default: the host build,
# built first; give another build tree, an older one for instance, to
# compare: its bootvard and its libmts, for the clients too, are used; the
# load tool is always this tree's)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

HERE=$TEST_TREES/host
log "build ($HERE)"
mkdir -p "$HERE"
configure_build "$HERE" --target bootvard bootvard_load -- -DBOOTVAR_BUILD_BENCH=ON
BUILD=$(realpath "${1:-$HERE}")
BOOTVARD=$BUILD/service/bootvard
LOAD=$HERE/bench/bootvard_load
# The clients' transport is the one of the build compared.
export LD_LIBRARY_PATH=$BUILD/platform/mts
work=$(mktemp -d)
chmod 711 "$work"
cp "$ROOT/service/sample-store.json" "$work/store.json"
tag=bvfig$$
pid=
cleanup() {
  [[ -n $pid ]] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  # userdel refuses while a process of the user is still ending.
  if getent passwd "$tag" >/dev/null; then
    for _ in $(seq 50); do userdel "$tag" 2>/dev/null && break; sleep 0.1; done
  fi
  groupdel "$tag" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export ORLO_SYSLOG_FILE=$work/log

# start [PRLIMIT-OPTION] [BOOTVARD-OPTIONS...]: bootvard in the foreground
# on a runtime directory of its own, until it serves ($pid).
start() {
  local limit=()
  if [[ ${1:-} == --nofile=* ]]; then limit=(prlimit "$1"); shift; fi
  export MTS_RUNTIME_DIR=$work/rt$RANDOM
  : >"$work/ready"
  : >"$work/log"
  "${limit[@]}" "$BOOTVARD" --foreground --store "$work/store.json" --ready-fd 3 "$@" 3>"$work/ready" &
  pid=$!
  for _ in $(seq 500); do [[ -s $work/ready ]] && return 0; sleep 0.01; done
  echo "bootvard did not start"; exit 1
}
now() { date +%s%N; }
# SIGTERM, and how long bootvard takes to end (10 s at most; then SIGKILL),
# unless it has ended already.
stop() {
  local t
  if kill -0 "$pid" 2>/dev/null && [[ $(awk '{print $3}' "/proc/$pid/stat") != Z ]]; then
    t=$(now)
    kill "$pid"
    for _ in $(seq 1000); do [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) =~ ^(Z|)$ ]] && break; sleep 0.01; done
    if [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) =~ ^(Z|)$ ]]; then
      echo "SIGTERM: bootvard ended after $(( ($(now) - t) / 1000000 )) ms"
    else
      echo "SIGTERM: bootvard still running after 10 s"
    fi
  fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

echo "== 1. a connection that claims a client's address sends 400 queries and never reads"
start
"$LOAD" "$pid" claimed 400 100 140
stop

echo "== 2. one user holds as many connections as the kernel lets it open (bootvard: 2048 descriptors)"
groupadd "$tag"
useradd --no-create-home --shell /usr/sbin/nologin --gid "$tag" "$tag"
start --nofile=2048:2048 --group "$tag"
MTS_TIMEOUT_SCALE_MS=50 "$LOAD" "$pid" hog "$(id -u "$tag")" "$(getent group "$tag" | cut -d: -f3)" 8
echo "  bootvard's log: $(grep -c "refused" "$work/log" || true) lines of refused connections, $(grep -c "more lines about requests left out" "$work/log" || true) that count those left out; the first:"
{ grep -E "refused|takes at most" "$work/log" || echo "(none)"; } | head -2 | sed 's/^/    /'
stop

echo "== 3. an answer whose connection has ended, to a socket that never accepts"
start
MTS_TIMEOUT_SCALE_MS=50 "$LOAD" "$pid" plug 3
stop
