#!/usr/bin/env bash
# A short tour of libbootvar through bootvarctl. Builds the project, starts
# the reference service bootvard on a private runtime directory with a copy
# of the sample store, asks it through every operation of the library,
# synchronously and asynchronously, watches it with a monitor, and stops it
# again on the way out. Its capture of the tour stays in the build tree
# (build/demo/tour.pcap), for Wireshark and tshark.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BOOTVAR_BUILD_PACKAGES[@]}"

OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/demo
mkdir -p "$OUT"
log "building (log in $OUT.build.log)"
configure_build "$OUT" -DBOOTVAR_BUILD_TESTS=OFF -DBOOTVAR_WERROR=OFF
export PATH=$OUT/tools/bootvarctl:$OUT/service:$PATH

# Everything of this run but its capture lives in one temporary directory:
# the transport's queues, the store and the service's log. The capture is
# moved to $CAPTURE once the service has stopped.
work=$(mktemp -d "${TMPDIR:-/tmp}/bootvar-demo.XXXXXX")
export MTS_RUNTIME_DIR=$work/run
CAPTURE=$OUT/tour.pcap
DISSECTOR=$OUT/tools/wireshark/bootvar.lua
mkdir -m 700 "$MTS_RUNTIME_DIR"
# The service keeps its variables in the store; the host's boot-variable
# info library, inside every client, asks the service for the software
# identifiers, so the clients need to know no store file.
cp "$ROOT/service/sample-store.json" "$work/store.json"

stop_service() {
  local pid
  if [[ -f $work/bootvard.pid ]]; then
    pid=$(cat "$work/bootvard.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    echo "bootvard (pid $pid) stopped"
  fi
  if [[ -f $work/tour.pcap ]]; then
    mv -f "$work/tour.pcap" "$CAPTURE"
    echo "the tour's capture stays in $CAPTURE:"
    echo "  bootvarctl decode $CAPTURE"
    echo "  tshark -X lua_script:$DISSECTOR -r $CAPTURE"
  fi
  rm -rf "$work"
}
trap stop_service EXIT

# step "what it shows" bootvarctl ARGS...: one explained command and its
# exit status.
bold='' plain=''
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; fi
# The command is shown as it can be copied: a word with blanks or quotes in it
# quoted.
shown() {
  local w out=()
  for w in "$@"; do
    if [[ $w =~ ^[][A-Za-z0-9_./:=@%+,-]+$ ]]; then out+=("$w"); else out+=("${w@Q}"); fi
  done
  echo "${out[*]}"
}
step() {
  local why=$1; shift
  printf '\n%s# %s%s\n$ %s\n' "$bold" "$why" "$plain" "$(shown "$@")"
  local rc=0
  "$@" || rc=$?
  printf '(exit status %d)\n' "$rc"
}

log "starting bootvard with a copy of the sample store"
cat <<EOF
The service keeps boot variables in $work/store.json:
$(cat "$work/store.json")

bootvard serves SAP 80 on node 0xFE000000 (and, with --alt-node, 0xFE000001);
bootvarctl opens a queue of its own in the same runtime directory
(MTS_RUNTIME_DIR=$MTS_RUNTIME_DIR) and asks through libbootvar.
Values go to standard output, diagnostics to standard error. Exit status:
0 success/yes, 1 no, 2 refused argument, 3 service failure, 4 no answer,
5 standard output could not be written.
EOF
# The service records every message of the tour (shown at the end).
ORLO_SYSLOG_FILE=$work/bootvard.log bootvard --store "$work/store.json" --alt-node \
  --pid-file "$work/bootvard.pid" --capture "$work/tour.pcap"
echo "bootvard is ready (pid $(cat "$work/bootvard.pid")), capturing into $work/tour.pcap"

log "synchronous requests: the library waits for the reply in the call"
step "Is BOOT set for selector 0? Exit status 0 means yes." \
  bootvarctl is-set BOOT
step "RECOVERY holds no URI: the answer is no, exit status 1." \
  bootvarctl is-set RECOVERY
step "The URI of BOOT, and its software identifier, which the boot-variable info library asks of the service." \
  bootvarctl get-uri BOOT
step "Only the value, for a script's \$(...): the URI of BOOT for selector 3." \
  bootvarctl --value-only get-uri BOOT --selector 3
step "The service checks an image name: the first variable naming it, and how many URIs do." \
  bootvarctl check-image bootimg-4.2.1.bin
step "The service checks a variable text NAME=URI: value 1 when BOOT holds that URI." \
  bootvarctl check-var BOOT=flash0:/bootimg-4.2.1.bin
step "The service checks an image URI (always selector 3): value 1 and the URI it holds." \
  bootvarctl check-image-uri BOOT tftp://192.0.2.10/images/bootimg-4.2.1.bin
step "The generic query carries two numbers; the reference service answers their sum and XOR." \
  bootvarctl query 12 10
step "Is an autocopy in progress? The sample store says no (exit status 1)." \
  bootvarctl autocopy
step "The same answers as JSON, one object per reply, for scripts." \
  bootvarctl is-set BOOT --json
step "Asking from a queue whose node has the low bits 2 sends to the service's node 0xFE000001." \
  bootvarctl --node 2 is-set LOADER

log "asynchronous requests: mode 1 only sends; the reply arrives on the tool's queue"
step "bootvarctl hands each arriving message to bootvar_dispatch(), which calls the tool's bootvarcb_get_uri." \
  bootvarctl get-uri BOOT --async
step "An is-set reply reaches bootvarcb_is_set; as JSON it names the callback." \
  bootvarctl is-set BOOT --async --json
step "Two requests sent back to back, then 'watch' prints the replies as they arrive, and ends with the second." \
  bootvarctl check-image bootimg-4.2.1.bin --async check-var BOOT=flash1:x --async watch

log "failures: each names the variable, the reason and the result code"
step "A 64-character name: the library refuses it before sending (BOOTVAR_ERR_TOO_LONG, exit status 2)." \
  bootvarctl is-set BOOT_VARIABLE_WITH_A_NAME_OF_SIXTY_FOUR_CHARACTERS_IS_TOO_LONG_X
step "A variable the service does not know: its status is passed on, by name (exit status 3)." \
  bootvarctl get-uri NO_SUCH_VARIABLE
step "A check whose value is 0 is a no: exit status 1." \
  bootvarctl check-var BOOT=flash1:x

log "clearing all boot variables"
step "--dry-run says what would be sent, and sends nothing." \
  bootvarctl clear-all --dry-run
step "--yes clears without asking on the terminal." \
  bootvarctl clear-all --yes
step "BOOT is no longer set." \
  bootvarctl is-set BOOT

log "editing the store: bootvarctl writes it as the service does, and the service answers from it at once"
step "Give BOOT its URI for selector 0 again." \
  bootvarctl store set BOOT 0 flash0:/bootimg-4.2.1.bin --store "$work/store.json"
step "The service answers from the edited store at the next request." \
  bootvarctl is-set BOOT
step "What the store holds for BOOT now." \
  bootvarctl store list BOOT --store "$work/store.json"
step "A URI that the service would refuse is refused, and the store stays as it was (exit status 2)." \
  bootvarctl store set BOOT 3 "not a uri" --store "$work/store.json"

log "watching the running service: bootvarctl monitor"
cat <<EOF
bootvarctl monitor attaches to the running bootvard, without a restart, and prints every message
it receives and sends from then on, as decode does; --count stops it after so many.
EOF
printf '\n%s# %s%s\n$ %s\n' "$bold" "A monitor attached while two requests are asked: each request and its reply." "$plain" \
  "bootvarctl monitor --count 4 &  bootvarctl is-set BOOT; bootvarctl get-uri NO_SUCH_VARIABLE"
bootvarctl monitor --count 4 >"$work/monitor.out" 2>"$work/monitor.err" &
monitor=$!
# Asked only once it has attached (it says so on standard error).
for _ in $(seq 100); do grep -q attached "$work/monitor.err" 2>/dev/null && break; sleep 0.05; done
bootvarctl is-set BOOT >/dev/null || true
bootvarctl get-uri NO_SUCH_VARIABLE >/dev/null 2>&1 || true
rc=0
wait "$monitor" || rc=$?
cat "$work/monitor.err" "$work/monitor.out"
printf '(exit status %d)\n' "$rc"

log "the traffic of the tour, as bootvard captured it"
cat <<EOF
bootvard --capture wrote every message it received and sent to $work/tour.pcap, a pcap file
that Wireshark opens with $DISSECTOR (docs/capture.md); the demo leaves it in $CAPTURE.
bootvarctl decode prints it: one line per message, each reply paired with its request and the
time between. The requests refused by the library before sending (the 64-character name) never
reached it.
EOF
step "The whole conversation of the tour." bootvarctl decode "$work/tour.pcap"
if command -v tshark >/dev/null; then
  step "tshark reads it through the dissector; a filter on a name finds a request and its reply." \
    tshark -X lua_script:"$DISSECTOR" -r "$work/tour.pcap" -Y 'bootvar.name == "NO_SUCH_VARIABLE" || bootvar.request.name == "NO_SUCH_VARIABLE"'
else
  echo "(tshark is not installed: with it, tshark -X lua_script:$DISSECTOR -r $CAPTURE shows the same)"
fi

log "done: the service stops now, and the temporary directory goes with it (the capture stays)"
