#!/usr/bin/env bash
# run_on_interface_stubs.sh STUB-DIR [EMULATOR...] -- PROGRAM [ARGS...]
#
# Runs PROGRAM with the platform libraries of STUB-DIR loaded in place of
# the stand-ins: libraries of the platform's SONAMEs that define the
# interface's names only, with no symbol versions. Fails when the program
# fails, when the dynamic loader has anything to say (a version it cannot
# find, an undefined symbol, a library it cannot load), and when a stub is
# called: the program itself defines every platform name it exercises.
set -uo pipefail
stubs=$1; shift
runner=()
while [[ $# -gt 0 && $1 != -- ]]; do runner+=("$1"); shift; done
shift
err=$(mktemp); trap 'rm -f "$err"' EXIT
LD_LIBRARY_PATH="$stubs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "${runner[@]}" "$@" 2>"$err"
rc=$?
cat "$err" >&2
if grep -qE 'no version information|symbol lookup error|undefined symbol|error while loading shared libraries|cannot open shared object' "$err"; then
  echo "run_on_interface_stubs: the dynamic loader complained (above)" >&2
  rc=1
fi
if grep -q '^stub: ' "$err"; then
  echo "run_on_interface_stubs: a platform stub was called (above)" >&2
  rc=1
fi
exit $rc
