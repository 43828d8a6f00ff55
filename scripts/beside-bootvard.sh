#!/usr/bin/env bash
# Runs a command while a bootvard serves the machine's default runtime
# directory (/run/mts) and the default store, as it would on a machine where
# the service is installed: the tests must not reach it. The bootvard lives
# in a mount namespace of the command's own, on a /run and a /var/lib/bootvard
# of tmpfs there, so that the machine and whoever else uses it see nothing of
# it. Needs root and unshare; otherwise the command runs alone, saying so in
# one line.
# usage: scripts/beside-bootvard.sh BOOTVARD COMMAND [ARGS...]
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  bootvard=$1; shift
  if [[ $(id -u) -ne 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "(not beside a bootvard on /run/mts: that needs root and unshare -m)"
    exec "$@"
  fi
  exec unshare -m --propagation private "$0" --inside "$bootvard" "$@"
fi
shift
bootvard=$1; shift
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /var/lib/bootvard
mount -t tmpfs -o mode=0755 tmpfs /var/lib/bootvard
cat >/var/lib/bootvard/store.json <<'STORE'
{"variables": {"BOOT": {"swid": "machine-1", "uris": {"0": "flash1:/machine.bin"}},
               "MACHINE": {"swid": "machine-1", "uris": {"0": "flash1:/machine.bin"}}}}
STORE
env -u MTS_RUNTIME_DIR -u XDG_RUNTIME_DIR -u BOOTVAR_STORE ORLO_SYSLOG_FILE=/run/bootvard.log \
  "$bootvard" --foreground --alt-node --pid-file /run/bootvard.pid &
server=$!
for _ in $(seq 200); do [[ -S /run/mts/fe000000.80 && -f /run/bootvard.pid ]] && break; sleep 0.05; done
if [[ ! -S /run/mts/fe000000.80 ]]; then
  cat /run/bootvard.log >&2 || true
  echo "the bootvard beside the command did not start" >&2
  exit 1
fi
echo "(beside a bootvard on /run/mts, pid $server, with the store /var/lib/bootvard/store.json)"
rc=0
"$@" || rc=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
exit "$rc"
