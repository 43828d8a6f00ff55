#!/usr/bin/env bash
# man_pages_test.sh GROFF MAN-DIR
# The man pages render without a warning, and what a reader sees of them is
# right: the synopsis of some subcommands as rendered, and the JSON example
# of bootvard(8) as valid JSON.
set -uo pipefail
groff=$1 dir=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for page in "$dir"/bootvarctl.1 "$dir"/bootvard.8; do
  warnings=$("$groff" -man -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "$(basename "$page") renders with warnings:"$'\n'"$warnings"
done

# What a reader sees: plain text, one line per paragraph, no hyphenation.
render() {
  "$groff" -man -Tutf8 -P-cbou -rLL=200n -rHY=0 -dAD=l "$1" 2>/dev/null | sed 's/^ *//; s/ *$//' | tr -s ' '
}
ctl=$(render "$dir/bootvarctl.1")
for want in \
  "get-uri NAME [--selector N] [--async]" \
  "autocopy [--arg N]" \
  "watch [--count N]" \
  "clear-all [--yes] [--dry-run]" \
  "check-image-uri NAME URI" \
  "decode [FILE] [--follow]" \
  "bootvarctl [option]... subcommand [argument]... [subcommand ...]..." ; do
  grep -qxF -- "$want" <<<"$ctl" || fail "bootvarctl(1) does not show the line '$want'"
done

vard=$(render "$dir/bootvard.8")
grep -qxF -- "bootvard [option]..." <<<"$vard" || fail "bootvard(8) does not show its synopsis"
control=$(grep -m1 'delay_ms' <<<"$vard" | sed 's/^[^{]*//; s/[^}]*$//')
if [[ -z $control ]]; then
  fail "bootvard(8) shows no control-file example"
elif ! python3 -c 'import json, sys; json.loads(sys.argv[1])' "$control" 2>/dev/null; then
  fail "bootvard(8) shows a control-file example that is not JSON: $control"
fi

[[ $failed -eq 0 ]] && echo "man pages render cleanly"
exit $failed
