#!/usr/bin/env bash
# run_first_service.sh BUILD-DIR PYTHON
# Runs the README's "Your first service" block as it is written, after its
# build and install lines, which this script does itself: the build is the
# one being tested, installed into a prefix of the test's own that stands
# for /opt/bootvar, with a home of the test's own for ~. A line that fails
# fails the test; bootvard is stopped whatever happens.
set -euo pipefail
build=$1 python=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
fail() { echo "FAIL: $*"; exit 1; }
cleanup() {
  [[ -f $work/home/bootvar-dev/bootvard.pid ]] && kill "$(cat "$work/home/bootvar-dev/bootvard.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# The block: the first sh block under the heading, without its build and
# install lines.
block=$(awk '/^## Your first service$/ {on=1; next} on && /^## / {exit}
             on && /^```sh$/ {code=1; next} code && /^```$/ {exit} code {print}' "$root/README.md")
[[ -n $block ]] || fail "README.md has no sh block under \"Your first service\""
grep -q '^cmake --install build/host --prefix /opt/bootvar$' <<<"$block" \
  || fail "the block no longer installs into /opt/bootvar as this test assumes"
script=$(grep -v '^cmake ' <<<"$block" | sed "s|/opt/bootvar|$prefix|g; s|/usr/bin/python3 |$python |g")

# Run from a folder of the test's own, where examples/ is the clone's, so
# that the block's relative paths hold and nothing is written into the clone.
mkdir -p "$work/home" "$work/run"
ln -s "$root/examples" "$work/run/examples"
cd "$work/run"
env -u MTS_RUNTIME_DIR -u PYTHONPATH HOME="$work/home" PYTHONDONTWRITEBYTECODE=1 \
  PYTEST_ADDOPTS="-p no:cacheprovider" bash -euo pipefail -c "$script" >"$work/out.log" 2>&1 \
  || { cat "$work/out.log"; fail "the block of \"Your first service\" fails as written"; }
cat "$work/out.log"
grep -q '^BOOT: flash0:/bootimg-4.2.1.bin (bootimg-4.2.1)$' "$work/out.log" \
  || fail "boot_report did not print what the README says"
grep -q ' passed' "$work/out.log" || fail "the example's tests did not pass"
[[ $(stat -c %a "$work/home/bootvar-dev/run") == 700 ]] || fail "the runtime directory is not 0700"
echo "ok: the README's first service runs as written"
