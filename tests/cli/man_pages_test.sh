#!/usr/bin/env bash
# man_pages_test.sh GROFF MAN-DIR BUILD-DIR
# The man pages render without a warning, and what a reader sees of them is
# right: the synopsis of some subcommands as rendered, and the JSON example
# of bootvard(8) as valid JSON. Installed from BUILD-DIR into a prefix of
# their own, they name the installed files where they lie there, and no
# file of the source tree.
set -uo pipefail
groff=$1 dir=$2 build=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for page in "$dir"/bootvar.3 "$dir"/bootvarctl.1 "$dir"/bootvard.8; do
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
  "monitor [--count N] [--match KEY=VALUE]... [--pcap FILE]" \
  "store list [NAME]" \
  "store set NAME SELECTOR URI [--swid TEXT]" \
  "store unset NAME [SELECTOR]" \
  "help [SUBCOMMAND]" \
  "bootvarctl [option]... subcommand [argument]... [subcommand ...]..." ; do
  grep -qxF -- "$want" <<<"$ctl" || fail "bootvarctl(1) does not show the line '$want'"
done

# A subcommand shorter than the indent shares its line with its paragraph.
grep -q '^status Asks the running bootvard ' <<<"$ctl" || fail "bootvarctl(1) does not describe status"

vard=$(render "$dir/bootvard.8")
grep -qxF -- "bootvard [option]..." <<<"$vard" || fail "bootvard(8) does not show its synopsis"
control=$(grep -m1 'delay_ms' <<<"$vard" | sed 's/^[^{]*//; s/[^}]*$//')
if [[ -z $control ]]; then
  fail "bootvard(8) shows no control-file example"
elif ! python3 -c 'import json, sys; json.loads(sys.argv[1])' "$control" 2>/dev/null; then
  fail "bootvard(8) shows a control-file example that is not JSON: $control"
fi

# As installed.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install $build"
fi
named=0
for page in "$prefix"/share/man/man1/bootvarctl.1 "$prefix"/share/man/man8/bootvard.8; do
  name=$(basename "$page")
  [[ -f $page ]] || { fail "$name is not installed"; continue; }
  text=$(render "$page")
  left=$(grep -o '@[A-Z]*@' <<<"$text" | sort -u | tr '\n' ' ')
  [[ -z $left ]] || fail "installed $name still holds $left"
  while read -r path; do
    path=${path%.}
    named=$((named + 1))
    [[ -e $path ]] || fail "$name names $path, which is not installed"
  done < <(grep -oE "$prefix/[^ ,;:)]+" <<<"$text")
  # Folders of the source tree, or paths without their prefix.
  source=$(grep -noE '(^|[ (])(docs|tools|service|platform|tests|scripts|share|lib)/[A-Za-z]' <<<"$text")
  [[ -z $source ]] || fail "installed $name names paths of the source tree, or no prefix: $source"
done
for want in share/bootvard/sample-store.json lib/systemd/system/bootvard.service \
            share/bash-completion/completions/bootvarctl share/bootvar/wireshark/bootvar.lua; do
  grep -qF "$prefix/$want" < <(render "$prefix/share/man/man1/bootvarctl.1"; render "$prefix/share/man/man8/bootvard.8") \
    || fail "no installed page names $want"
done

[[ $failed -eq 0 ]] && echo "man pages render cleanly and name $named installed paths"
exit $failed
