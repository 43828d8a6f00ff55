#!/usr/bin/env bash
# Where the CPU time of many synchronous clients goes, for docs/PERFORMANCE.md:
# figures, never a verdict. Runs section 5 of bench/e2e.cc with COUNT clients
# and one server alone (PEER: bootvard, epoll or datagram) under
# `perf record` (cpu-clock samples of every process, with call chains), and
# prints the time per call of the server and of the clients, split by the
# system call it was spent in (or user space), and the counts of the
# server's system calls per call (`perf stat` over the syscall tracepoints).
# The profiler's own cost is in the times: compare peers, not these figures
# with those of the bench alone. The bench's own process (which starts the
# clients) counts among the clients.
# usage: scripts/clients-profile.sh BUILD [COUNT] [PEER]
#        (BUILD: a tree built with -DBOOTVAR_BUILD_BENCH=ON, as scripts/bench.sh
#        builds build/bench; default 256 clients of bootvard)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD [COUNT] [bootvard|epoll|datagram]" >&2; exit 2; }
BUILD=$(realpath "$1")
COUNT=${2:-256}
PEER=${3:-bootvard}
case $PEER in
  bootvard) SERVER=bootvard ;;
  epoll) SERVER=bare-epoll ;;
  datagram) SERVER=bare-datagram ;;
  *) echo "usage: $0 BUILD [COUNT] [bootvard|epoll|datagram]" >&2; exit 2 ;;
esac
command -v perf >/dev/null || { echo "perf is missing (Debian: linux-perf)" >&2; exit 1; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
E2E=("$BUILD/bench/bootvar_e2e" --count "$COUNT" --peer "$PEER" clients)

log "$COUNT clients of $PEER under perf record"
perf record -q -F 2999 -e cpu-clock -g -o "$OUT/perf.data" -- "${E2E[@]}" >"$OUT/run.txt" 2>/dev/null
cat "$OUT/run.txt"
perf script -i "$OUT/perf.data" -F comm,pid,ip,sym,dso 2>/dev/null >"$OUT/script.txt"
python3 "$ROOT/scripts/clients_profile.py" "$SERVER" "$OUT/run.txt" "$COUNT" <"$OUT/script.txt"

log "$COUNT clients of $PEER: the server's system calls (perf stat)"
"${E2E[@]}" >"$OUT/run2.txt" 2>&1 &
bench=$!
for _ in $(seq 100); do
  pid=$(pgrep -x "$SERVER" -P "$bench" || true)
  [[ -n $pid ]] && break
  sleep 0.1
done
events=syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendto,raw_syscalls:sys_enter
perf stat -x, -e "$events" -p "$pid" -o "$OUT/stat.txt" &
stat=$!
wait "$bench"
kill -INT "$stat"
wait "$stat" || true
awk -F, '$3 ~ /sys_enter/ { n[$3] = $1 } END {
  r = n["syscalls:sys_enter_recvfrom"]
  for (k in n) printf "%-34s %12d  %6.3f per request received\n", k, n[k], r ? n[k] / r : 0 }' "$OUT/stat.txt" | sort
