#!/usr/bin/env bash
# Figures of bootvard under load, for docs/RELIABILITY.md: figures, never a
# verdict, and not part of the test suites.
#   1. resident memory for large stores, ordinary ones and the texts of the
#      largest size that cost a reader the most: once loaded, once an edited
#      copy of it was read (SIGHUP), and after a clear-all; VmHWM is the peak
#      since the start, each from a bootvard of its own. A text that is no
#      store is read (SIGHUP) over the costliest one that is;
#   2. memory with 5,000 answers of 64 KiB requests held back by a fault;
#   3. CPU while 200 clients that never read their queues wait for answers;
#   4. log lines for 30,000 malformed requests;
#   5. a client that sends bursts of 40 while 300 queues that never read
#      keep the held answers full: answers lost, round trips, beside the
#      same client alone;
#   6. image checks against a store of 700,000 URIs, beside queries;
#   7. queries with an invalid 64 KiB control file that stays as it is,
#      beside queries without one.
# usage: scripts/bootvard-figures.sh [BOOTVARD]   (default: build/test/host's;
# give another binary, an older one for instance, to compare)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

OUT=$TEST_TREES/host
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
  make_text ordinary "$(python3 -c "print(int(float('$1') * 1e6))")"
}

# make_text KIND BYTES: a text of at most BYTES bytes of one kind (FILE: the
# store's path, unless given as $3): ordinary variables; the shortest
# variables ("empty"); one short URI each; nested arrays, never closed or
# closed; nested objects; one string as long as the text.
make_text() {
  python3 - "$1" "$2" "${3:-$work/store.json}" <<'PY'
import json, sys
kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"
def name(n):
    out = chars[n % 64]
    n //= 64
    while n:
        out += chars[n % 64]
        n //= 64
    return out
def variables(one):
    parts, total, n = [], 16, 0
    while True:
        text = one(n)
        if total + len(text) + 1 > size: break
        parts.append(text)
        total += len(text) + 1
        n += 1
    return '{"variables":{' + ",".join(parts) + "}}", f"{n} variables"
if kind == "ordinary":
    text, what = variables(lambda n: f'"VAR{n:07d}": ' + json.dumps({"swid": f"bootimg-4.2.{n}", "uris": {
        "0": f"flash0:/images/bootimg-4.2.{n}.bin", "3": f"tftp://192.0.2.10/images/bootimg-4.2.{n}.bin"}}))
elif kind == "empty":
    text, what = variables(lambda n: f'"{name(n)}":{{}}')
elif kind == "one-uri":
    text, what = variables(lambda n: f'"{name(n)}":{{"uris":{{"0":"a:b"}}}}')
elif kind == "nested-open":
    text, what = "[" * size, "nested arrays, never closed"
elif kind == "nested-closed":
    text, what = "[" * (size // 2) + "]" * (size // 2), "nested arrays, closed"
elif kind == "nested-objects":
    depth = size // 6
    text, what = '{"a":' * depth + "1" + "}" * depth, "nested objects"
elif kind == "long-string":
    text, what = '{"variables":{"A":{"swid":"' + "x" * (size - 40) + '"}}}', "one long string"
open(path, "w").write(text)
print(what)
PY
}

# The three figures of the store in $work/store.json, each from a bootvard
# of its own: loaded; once an edited copy was read (SIGHUP), the edit made
# by the sed expression $1; and after a clear-all.
store_memory() {
  start "${limit[@]}"
  echo "  loaded:  $("$LOAD" "$pid" memory | sed 's/^now: //')"
  stop
  start "${limit[@]}"
  sed -i "$1" "$work/store.json"
  kill -HUP "$pid"
  for _ in $(seq 600); do grep -q "reloaded\|keeping the variables" "$work/log" && break; sleep 0.1; done
  echo "  edited:  $("$LOAD" "$pid" memory | sed 's/^now: //')"
  stop
  start "${limit[@]}"
  answer=$("$LOAD" "$pid" clear)
  echo "  cleared: $("$LOAD" "$pid" memory | sed 's/^now: //') ($answer)"
  stop
}

log "bootvard: $BOOTVARD"
log "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
log "1. memory for a large store (each figure from a bootvard of its own)"
for mb in 16 42; do
  vars=$(make_store "$mb")
  bytes=$(stat -c %s "$work/store.json")
  echo "store of $bytes bytes ($vars):"
  # An edit: one identifier changed.
  store_memory 's/"VAR0000000": {"swid": "bootimg-4.2.[04]"/"VAR0000000": {"swid": "bootimg-17.4.0"/'
done

log "1b. memory for the costliest texts of 16 MiB (each figure from a bootvard of its own)"
max=16777216
for kind in empty one-uri; do
  what=$(make_text "$kind" "$max")
  echo "store of $(stat -c %s "$work/store.json") bytes ($what):"
  # An edit: the first variable renamed.
  store_memory 's/^{"variables":{"A/{"variables":{"./'
done
for kind in nested-open nested-closed nested-objects long-string; do
  make_text empty "$max" >/dev/null
  start "${limit[@]}"
  what=$(make_text "$kind" "$max" "$work/next.json")
  mv "$work/next.json" "$work/store.json"
  kill -HUP "$pid"
  for _ in $(seq 600); do grep -q "reloaded\|keeping the variables" "$work/log" && break; sleep 0.1; done
  echo "$what, $(stat -c %s "$work/store.json") bytes, read over the empty variables: $("$LOAD" "$pid" memory | sed 's/^now: //')"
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

log "5. bursts of 40 from one client, 20 times, alone and while 300 queues that never read send a query every 20 us"
# It reads each burst's answers at once, and then 200 ms after the burst,
# so that its own queue fills and its answers are held.
for pause in 0 200; do
  for queues in 0 300; do
    start
    echo "reading $pause ms after each burst:"
    "$LOAD" "$pid" share "$queues" 16 20 40 20 "$pause"
    stop
  done
done

log "6. image checks against 700,000 URIs (350,000 variables of two), beside queries"
echo "store: $(make_text ordinary 54700000), $(stat -c %s "$work/store.json") bytes"
start --max-store-size 67108864
"$LOAD" "$pid" rtt 2000
"$LOAD" "$pid" rtt 200 bootimg-4.2.17.bin
"$LOAD" "$pid" rtt 200 nothing.bin
stop

log "7. queries with an invalid control file of 64 KiB that stays as it is, beside none"
cp "$ROOT/service/sample-store.json" "$work/store.json"
python3 -c 'import sys; sys.stdout.write("[" * 65536)' >"$work/control.json"
# As a file that was written a while ago: one just written is read again
# at every look for a second.
touch -d '1 minute ago' "$work/control.json"
start
"$LOAD" "$pid" rtt 2000
stop
start --control "$work/control.json"
"$LOAD" "$pid" rtt 2000
stop
