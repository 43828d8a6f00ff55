#!/usr/bin/env bash
# Figures of bootvard --replay with large captures, for docs/RELIABILITY.md:
# figures, never a verdict, and not part of the test suites. For each
# capture (made by scripts/replay_capture.py: requests never answered, a
# session played again and again, requests each answered once, as many as
# the default --capture-max-size holds and 1 GB of them) it starts
# bootvard --replay under /usr/bin/time -v on a private runtime directory,
# waits until it serves (or refuses), reads its resident memory then, stops
# it, and prints the time to serve, VmRSS while serving and the peak
# (time's "Maximum resident set size").
# usage: scripts/replay-figures.sh [BUILD]   (default: build/test/host, built
# first; give another build tree, an older one for instance, to compare).
# Needs about 4.5 GB in $TMPDIR for the captures.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [[ $# -gt 0 ]]; then
  BUILD=$(realpath "$1")
else
  BUILD=$TEST_TREES/host
  log "build ($BUILD)"
  mkdir -p "$BUILD"
  configure_build "$BUILD" --target bootvard --
fi
BOOTVARD=$BUILD/service/bootvard
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -9 "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo '{"variables": {}}' >"$work/store.json"
now() { date +%s%N; }

# replay NAME CAPTURE: one bootvard --replay CAPTURE, and its figures.
replay() {
  local name=$1 capture=$2 start rss=- said
  export MTS_RUNTIME_DIR=$work/rt$RANDOM
  : >"$work/ready"
  : >"$work/log"
  start=$(now)
  /usr/bin/time -v -o "$work/time" "$BOOTVARD" --foreground --store "$work/store.json" \
    --replay "$capture" --ready-fd 3 3>"$work/ready" 2>"$work/log" &
  pid=$!
  # The child of time(1) is bootvard.
  local served=no
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -s $work/ready ]]; then served=yes; break; fi
    sleep 0.05
  done
  local ms=$(( ($(now) - start) / 1000000 ))
  if [[ $served == yes ]]; then
    local child
    child=$(pgrep -P "$pid" -x bootvard || true)
    [[ -n $child ]] && rss=$(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$child/status")
    kill -TERM "$child" 2>/dev/null || true
  fi
  wait "$pid" || true
  pid=
  said=$(grep -m1 -o 'replaying.*\|--replay .*' "$work/log" || true)
  printf '%-44s %7s MB  %s in %d ms; VmRSS serving %s, peak %s kB\n    %s\n' "$name" \
    "$(( $(stat -c %s "$capture") / 1000000 ))" "$( [[ $served == yes ]] && echo served || echo refused)" \
    "$ms" "$rss" "$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")" "$said"
}

make_capture() {  # KIND SIZE FILE
  python3 "$ROOT/scripts/replay_capture.py" "$1" "$2" "$3"
}

log "captures"
make_capture unanswered 1050000000 "$work/unanswered-1050.pcap"
make_capture unanswered 319000000 "$work/unanswered-319.pcap"
make_capture session 1000000000 "$work/session-1000.pcap"
make_capture distinct 67108864 "$work/distinct-64.pcap"
make_capture distinct 1000000000 "$work/distinct-1000.pcap"
log "replays ($BOOTVARD)"
replay "requests never answered, 1.05 GB" "$work/unanswered-1050.pcap"
replay "requests never answered, 319 MB" "$work/unanswered-319.pcap"
replay "one session played again and again, 1 GB" "$work/session-1000.pcap"
replay "requests each answered once, 64 MiB" "$work/distinct-64.pcap"
replay "requests each answered once, 1 GB" "$work/distinct-1000.pcap"
