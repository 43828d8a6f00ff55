#!/usr/bin/env bash
# abi_dump.sh LIB HEADERS-DIR OUT: the ABI of the library as far as the
# public header shows it, in a form that does not depend on where it was
# built (no paths, no source locations).
set -euo pipefail
lib=$1 headers=$2 out=$3
exec abidw --headers-dir "$headers" --no-corpus-path --no-comp-dir-path --no-show-locs --no-parameter-names \
  --drop-undefined-syms --type-id-style hash --out-file "$out" "$lib"
