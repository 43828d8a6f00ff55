#!/usr/bin/env bash
# completion_test.sh BASH COMPLETION-SCRIPT BOOTVARCTL [EMULATOR...]
# Completes words of bootvarctl command lines through bash itself, with the
# completion script as it is installed, and checks what it offers. The tool
# runs under EMULATOR where it is given (a build for another architecture).
set -uo pipefail
bash=$1 script=$2 tool=$3; shift 3
emulator=("$@")
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/captures"
if [[ ${#emulator[@]} -eq 0 ]]; then
  ln -s "$tool" "$work/bin/bootvarctl"
else
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${emulator[*]}" "$tool" >"$work/bin/bootvarctl"
  chmod +x "$work/bin/bootvarctl"
fi
touch "$work/captures/tour.pcap" "$work/captures/other.pcap"

# complete LINE: what bash offers at the end of LINE, one word a line.
complete() {
  PATH="$work/bin:$PATH" "$bash" --norc --noprofile -c '
    source "$1" || exit 1
    COMP_LINE=$2 COMP_POINT=${#2} COMPREPLY=()
    read -ra COMP_WORDS <<<"$2"
    COMP_CWORD=${#COMP_WORDS[@]}
    [[ $2 == *" " ]] || COMP_CWORD=$((COMP_CWORD - 1))
    _bootvarctl bootvarctl
    printf "%s\n" "${COMPREPLY[@]}"' completion "$script" "$1"
}

# expect LINE WORD...: bash offers exactly these words.
expect() {
  local line=$1; shift
  local got want
  got=$(complete "$line" | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line' completes to:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
    failed=1
  fi
}

expect "bootvarctl get-" get-uri
expect "bootvarctl check-image" check-image check-image-uri
expect "bootvarctl st" status store
expect "bootvarctl stat" status
expect "bootvarctl help sta" status
expect "bootvarctl store " list set unset
expect "bootvarctl store un" unset
expect "bootvarctl is-set BOOT --sel" --selector
expect "bootvarctl store set BOOT 0 flash0:/x --s" --swid --store
expect "bootvarctl --json=p" pretty
expect "bootvarctl -j --ver" --verbose --version
expect "bootvarctl help cl" clear-all
expect "bootvarctl help store " list set unset
# The monitor's match rules: the option, its keys, and the words of a key.
expect "bootvarctl monitor --ma" --match
expect "bootvarctl monitor --match " op= name= selector= result= direction= client=
expect "bootvarctl monitor --match di" direction=
expect "bootvarctl monitor --match direction=" sent received
expect "bootvarctl monitor --match op=get" get-uri
expect "bootvarctl monitor --match result=BOOTVARD_NOT_" BOOTVARD_NOT_SET
expect "bootvarctl monitor --match=res" result=
expect "bootvarctl monitor --match name=BOOT --match op=check-image" check-image check-image-uri
# Paths where a path is wanted.
expect "bootvarctl decode $work/captures/t" "$work/captures/tour.pcap"
expect "bootvarctl --store $work/captures/o" "$work/captures/other.pcap"
# Nothing where a name of the user's is wanted.
expect "bootvarctl get-uri "
expect "bootvarctl --node "

[[ $failed -eq 0 ]] && echo "bash completes bootvarctl's words"
exit $failed
