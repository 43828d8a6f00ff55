#!/usr/bin/env bash
# scripts/memcheck.sh BUILD-DIR LABEL: runs every test of LABEL in a built
# tree under valgrind's memcheck; any error or any definite or indirect leak
# fails it. The test programs' own malloc and free (the allocation hooks)
# stay in place: valgrind tracks the C library's allocator beneath them.
set -euo pipefail
dir=$1 label=$2
supp=$(cd "$(dirname "$0")/.." && pwd)/tests/valgrind.supp
jobs=${JOBS:-$(nproc)}
[[ -f $dir/CTestTestfile.cmake ]] ||
  { echo "memcheck.sh: $dir is not a configured build tree (scripts/test.sh builds build/test/host)" >&2; exit 2; }
list=$(mktemp)
trap 'rm -f "$list"' EXIT
(cd "$dir" && ctest -L "$label" --show-only=json-v1) | python3 -c '
import json, shlex, sys
for t in json.load(sys.stdin)["tests"]:
    if "command" not in t:
        sys.exit("memcheck.sh: %s is not built in %s" % (t["name"], sys.argv[1]))
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    print(t["name"], shlex.quote(wd), " ".join(shlex.quote(c) for c in t["command"]))
' "$dir" >"$list"
[[ -s $list ]] || { echo "no tests labelled $label in $dir" >&2; exit 1; }

run_one() {
  local name=$1 wd=$2; shift 2
  local out
  out=$(cd "$wd" && valgrind -q --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --soname-synonyms=somalloc=nouserintercepts \
        --suppressions="$SUPP" "$@" 2>&1) && { echo "memcheck ok: $name"; return 0; }
  # valgrind's own lines first: the programs' output can bury them.
  printf '%s\n' "$out" | grep -E '^==[0-9]+==' | head -n 60 || printf '%s\n' "$out" | tail -n 40
  echo "memcheck FAILED: $name"
  return 1
}
export -f run_one
export SUPP=$supp
count=$(wc -l <"$list")
# One line per test: NAME WORKDIR COMMAND...
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$list" || { echo "memcheck: failures" >&2; exit 1; }
echo "memcheck: $count programs, no error, no leak"
