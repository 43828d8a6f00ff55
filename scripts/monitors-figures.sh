#!/usr/bin/env bash
# Figures of bootvard's monitors (bootvarctl monitor) under hostile and
# careless local users, for docs/RELIABILITY.md: figures, never a verdict,
# and not part of the test suites. Needs root: it makes four users and a
# group of its own (removed afterwards) and serves that group (--group).
# Each scenario starts a bootvard of its own on a private runtime
# directory:
#   1. out of descriptors (its limit lowered to what it holds) while one
#      monitor connects: bootvard's CPU over 2 s (/proc/PID/stat), and
#      whether the monitor attaches once the limit is back; 1b. the same
#      with a client of the service's queue, and a client after that;
#   2. a member's monitor while root asks 100 presence tests and another
#      member one, then the member itself one: the messages it shows;
#   3. four members trying 5 monitors each, then root: how many attach;
#   4. a member that holds as many monitors as it may, connecting again and
#      again for 10 s: bootvard's log lines and bytes meanwhile;
#   5. a monitor stopped (SIGSTOP) through a burst of 20,000 presence tests
#      (40,000 messages), then let go on (SIGCONT) with no more traffic:
#      what the monitor and bootvard say of the messages it missed.
# usage: scripts/monitors-figures.sh [BUILD]   (default: the host build,
# built first; give another build tree, an older one for instance, to
# compare: its bootvard, bootvarctl and libraries are used)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root: it makes users and a group of its own" >&2
  exit 1
fi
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
work=$(mktemp -d)
chmod 0711 "$work"
# A copy of the sample store: bootvard keeps its lock file beside it.
STORE=$work/store.json
cp "$ROOT/service/sample-store.json" "$STORE"
group=bvfig$$
users=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for u in "${users[@]}"; do userdel "$u" 2>/dev/null || true; done
  groupdel "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
groupadd --system "$group"
for i in 1 2 3 4; do
  useradd --system --no-create-home --user-group --groups "$group" --shell /usr/sbin/nologin "$group$i"
  users+=("$group$i")
done
export MTS_TIMEOUT_SCALE_MS=50

# Runs a command as member $1 (1 to 4), in the group served.
as_member() {
  local who=$group$1; shift
  setpriv --reuid="$who" --regid="$who" --init-groups "$@"
}

# Starts bootvard in the foreground on a runtime directory of its own,
# serving the group, and waits until it serves ($pid, its log $work/log).
start() {
  export MTS_RUNTIME_DIR=$work/rt$RANDOM
  : >"$work/ready"
  : >"$work/log"
  "$BOOTVARD" --foreground --store "$STORE" --group "$group" --ready-fd 3 "$@" \
    3>"$work/ready" 2>>"$work/log" &
  pid=$!
  pids+=($pid)
  for _ in $(seq 500); do [[ -s $work/ready ]] && return 0; sleep 0.01; done
  echo "bootvard did not start"
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
monitor_socket() { echo "$MTS_RUNTIME_DIR/fe000000.80.monitor"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Waits until the log holds $1 lines matching $2 (5 s at most).
wait_log() {
  for _ in $(seq 500); do
    [[ $(grep -c -- "$2" "$work/log" || true) -ge $1 ]] && return 0
    sleep 0.01
  done
}

echo "== 1. out of descriptors, one monitor connecting: bootvard's CPU over 2 s"
start
sleep 0.2
lowest=0
while [[ -e /proc/$pid/fd/$lowest ]]; do lowest=$((lowest + 1)); done
hard=$(prlimit --pid "$pid" --nofile --noheadings --output HARD --raw)
prlimit --pid "$pid" --nofile="$lowest:$hard"
"$CTL" monitor >/dev/null 2>&1 &
mon=$!
pids+=($mon)
sleep 0.5
ticks=$(getconf CLK_TCK)
before=$(cpu_ticks "$pid")
sleep 2
after=$(cpu_ticks "$pid")
echo "  $(( (after - before) * 100 / (2 * ticks) )) % of a core; lines about it: $(grep -c "Too many open files" "$work/log" || true)"
prlimit --pid "$pid" --nofile="$hard:$hard"
sleep 0.5
echo "  descriptors back: the monitor $(grep -q ") attached" "$work/log" && echo "attached" || echo "still waits")"
kill "$mon" 2>/dev/null || true
stop

echo "== 1b. the same with one client of the service's queue connecting instead"
start
sleep 0.2
lowest=0
while [[ -e /proc/$pid/fd/$lowest ]]; do lowest=$((lowest + 1)); done
hard=$(prlimit --pid "$pid" --nofile --noheadings --output HARD --raw)
prlimit --pid "$pid" --nofile="$lowest:$hard"
"$CTL" --timeout 30 is-set BOOT >"$work/client.out" 2>&1 &
client=$!
pids+=($client)
sleep 0.5
before=$(cpu_ticks "$pid")
sleep 2
after=$(cpu_ticks "$pid")
echo "  $(( (after - before) * 100 / (2 * ticks) )) % of a core"
prlimit --pid "$pid" --nofile="$hard:$hard"
t=$(date +%s%N)
for _ in $(seq 300); do kill -0 "$client" 2>/dev/null || break; sleep 0.01; done
if kill -0 "$client" 2>/dev/null; then
  echo "  descriptors back: the client still waits 3 s later"
  kill "$client" 2>/dev/null || true
else
  echo "  descriptors back: the client ended after $(( ($(date +%s%N) - t) / 1000000 )) ms: $(head -1 "$work/client.out")"
fi
echo "  a client after that: $("$CTL" is-set BOOT 2>&1 | head -1)"
stop

echo "== 2. a member's monitor while root asks 100 presence tests, another member one, and its own user one"
start
as_member 1 "$CTL" monitor >"$work/member.out" 2>/dev/null &
mon=$!
pids+=($mon)
wait_log 1 ") attached"
args=()
for _ in $(seq 100); do args+=(is-set BOOT); done
"$CTL" "${args[@]}" >/dev/null 2>&1
as_member 2 "$CTL" is-set BOOT >/dev/null 2>&1
as_member 1 "$CTL" is-set MINE >/dev/null 2>&1 || true
sleep 0.5
kill -TERM "$mon"; wait "$mon" 2>/dev/null || true
echo "  of root's and member 2's 101 requests, it showed $(grep -c 'received .* name="BOOT"' "$work/member.out" || true) and their $(grep -c 'sent .* name="BOOT"' "$work/member.out" || true) replies;" \
  "of its own user's one, $(grep -c 'name="MINE"' "$work/member.out" || true) messages"
stop

echo "== 3. four members trying 5 monitors each, then root"
start
# Waits until monitor $1 has said whether it attached (5 s at most).
said_yet() { for _ in $(seq 500); do [[ -s $1 ]] && return 0; sleep 0.01; done; }
for m in 1 2 3 4; do
  for k in 1 2 3 4 5; do
    as_member "$m" "$CTL" monitor >/dev/null 2>"$work/m$m.$k.err" &
    pids+=($!)
    said_yet "$work/m$m.$k.err"
  done
done
echo "  members: $(cat "$work"/m*.err | grep -c "attached to") attached, $(cat "$work"/m*.err | grep -c "refused") refused"
cat "$work"/m*.err | sed -n 's/.*bootvard refused: /    /p' | sort | uniq -c | sed 's/^ */    /'
"$CTL" monitor >/dev/null 2>"$work/root.err" &
pids+=($!)
said_yet "$work/root.err"
echo "  root: $(grep -q "refused" "$work/root.err" && sed -n 's/.*bootvard refused: /refused: /p' "$work/root.err" || echo attached)"
stop

echo "== 4. a member holding as many monitors as it may, connecting again and again for 10 s"
start
for k in $(seq 16); do
  as_member 1 "$CTL" monitor >/dev/null 2>"$work/h$k.err" &
  pids+=($!)
  said_yet "$work/h$k.err"
done
echo "  it holds $(cat "$work"/h*.err | grep -c "attached to") monitors"
sleep 0.2
lines0=$(wc -l <"$work/log")
bytes0=$(stat -c %s "$work/log")
as_member 1 /usr/bin/python3 - "$(monitor_socket)" <<'EOF'
import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.connect(sys.argv[1])
        s.recv(600)
    except OSError:
        pass
    s.close()
EOF
sleep 1.1
echo "  $(( $(wc -l <"$work/log") - lines0 )) lines, $(( $(stat -c %s "$work/log") - bytes0 )) bytes in the log"
grep -m1 "more lines about monitors" "$work/log" | sed 's/^/  /' || true
stop

echo "== 5. a monitor stopped through a burst of 40,000 messages, then silence"
start
"$CTL" monitor >"$work/burst.out" 2>"$work/burst.err" &
mon=$!
pids+=($mon)
wait_log 1 ") attached"
kill -STOP "$mon"
args=()
for _ in $(seq 20000); do args+=(is-set BOOT); done
"$CTL" "${args[@]}" >/dev/null 2>&1
kill -CONT "$mon"
sleep 2
kill -TERM "$mon"; wait "$mon" 2>/dev/null || true
echo "  the monitor showed $(wc -l <"$work/burst.out") messages and said:"
grep -v "attached to" "$work/burst.err" | sed 's/^/    /'
echo "  bootvard said:"
grep "keep" "$work/log" | sed 's/^/    /'
stop
