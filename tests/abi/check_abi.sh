#!/usr/bin/env bash
# check_abi.sh LIB HEADERS-DIR BASELINE: compares the built library with the
# recorded ABI. Fails on a removed symbol and on any change of a record, a
# function's signature or an exported object's type, qualifiers included
# (abidiff counts a const that comes or goes as harmless and would let it
# pass); an added symbol alone passes (tests/abi/exports.txt pins the list
# of names).
set -euo pipefail
lib=$1 headers=$2 baseline=$3
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -f $baseline ]]; then
  echo "no ABI baseline $baseline: record it with scripts/abi-baseline.sh"; exit 1
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
"$here/abi_dump.sh" "$lib" "$headers" "$tmp/current.abi"
# Without full debug information (none, or line tables only) the dump has
# no parameters and abidiff would compare names alone, or report every
# function changed to void.
if ! grep -q '<parameter type-id' "$tmp/current.abi"; then
  echo "$lib carries no type information (build it with -g): its ABI cannot be read"; exit 1
fi
rc=0
abidiff --harmless --no-added-syms "$baseline" "$tmp/current.abi" >"$tmp/report" 2>&1 || rc=$?
if [[ $rc == 0 ]]; then
  echo "ABI of $(basename "$lib") matches $(basename "$baseline")"
  exit 0
fi
cat "$tmp/report"
echo "ABI of $(basename "$lib") differs from $(basename "$baseline") (abidiff status $rc);"
echo "if the change is intended, record it anew with scripts/abi-baseline.sh"
exit 1
