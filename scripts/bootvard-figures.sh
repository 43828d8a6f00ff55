#!/usr/bin/env bash
# Figures of bootvard under load, for docs/RELIABILITY.md: figures, never a
# verdict, and not part of the test suites.
#   1. resident memory for a large store: once loaded, once an edited copy
#      of it was read (SIGHUP), and after a clear-all; VmHWM is the peak
#      since the start, each from a bootvard of its own;
#   2. memory with 5,000 answers of 64 KiB requests held back by a fault;
#   3. CPU while 200 clients that never read their queues wait for answers;
#   4. log lines for 30,000 malformed requests.
# usage: scripts/bootvard-figures.sh [BOOTVARD]   (default: the host build's;
# give another binary, an older one for instance, to compare)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/host
log "build ($OUT)"
mkdir -p "$OUT"
configure_build "$OUT" --target bootvard bootvard_load -- -DBOOTVAR_BUILD_BENCH=ON
BOOTVARD=$(realpath "${1:-$OUT/service/bootvard}")
LOAD=$OUT/bench/bootvard_load
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export MTS_RUNTIME_DIR=$work/rt ORLO_SYSLOG_FILE=$work/log
mkdir -m 700 "$MTS_RUNTIME_DIR"
# Older bootvards have no store size limit, and no option for it.
limit=()
"$BOOTVARD" --help | grep -q -- --max-store-size && limit=(--max-store-size 67108864)

start() {
  : >"$work/log"
  "$BOOTVARD" --foreground --store "$work/store.json" "$@" &
  pid=$!
  for _ in $(seq 600); do grep -q "bootvard: ready" "$work/log" && return 0; sleep 0.1; done
  echo "bootvard did not start:" >&2; cat "$work/log" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }

# A store of about $1 MB: variables with an identifier and two URIs each.
make_store() {
  python3 - "$1" "$work/store.json" <<'PY'
import json, sys
target, path = float(sys.argv[1]) * 1e6, sys.argv[2]
with open(path, "w") as f:
    f.write('{"autocopy": false, "variables": {')
    n, size = 0, 0
    while size < target:
        var = json.dumps({"swid": f"bootimg-4.2.{n}", "uris": {"0": f"flash0:/images/bootimg-4.2.{n}.bin",
                          "3": f"tftp://192.0.2.10/images/bootimg-4.2.{n}.bin"}})
        text = ('' if n == 0 else ', ') + f'"VAR{n:07d}": ' + var
        f.write(text)
        size += len(text)
        n += 1
    f.write('}}\n')
print(f"{n} variables")
PY
}

log "bootvard: $BOOTVARD"
log "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
log "1. memory for a large store (each figure from a bootvard of its own)"
for mb in 16 42; do
  vars=$(make_store "$mb")
  bytes=$(stat -c %s "$work/store.json")
  echo "store of $bytes bytes ($vars):"
  start "${limit[@]}"
  echo "  loaded:  $("$LOAD" "$pid" memory | sed 's/^now: //')"
  stop
  start "${limit[@]}"
  # An edit: one identifier changed, the file replaced; SIGHUP reads it.
  sed -i 's/"VAR0000000": {"swid": "bootimg-4.2.[04]"/"VAR0000000": {"swid": "bootimg-17.4.0"/' "$work/store.json"
  kill -HUP "$pid"
  for _ in $(seq 600); do grep -q "reloaded\|keeping the variables" "$work/log" && break; sleep 0.1; done
  echo "  edited:  $("$LOAD" "$pid" memory | sed 's/^now: //')"
  stop
  start "${limit[@]}"
  answer=$("$LOAD" "$pid" clear)
  echo "  cleared: $("$LOAD" "$pid" memory | sed 's/^now: //') ($answer)"
  stop
done

cp "$ROOT/service/sample-store.json" "$work/store.json"
log "2. answers held back by --fault-delay: 5,000 requests of 64 KiB"
start --fault-delay 600000
"$LOAD" "$pid" held 5000 65536
stop

log "3. CPU with 200 clients that never read: 16 requests each"
start
"$LOAD" "$pid" stalled 200 16 10
stop

log "4. log lines for 30,000 malformed requests"
start
"$LOAD" "$pid" malformed 30000
sleep 1.2
echo "lines about malformed requests: $(grep -c 'malformed request' "$work/log")"
echo "lines counting the ones left out: $(grep -c 'left out' "$work/log" || true)"
stop
