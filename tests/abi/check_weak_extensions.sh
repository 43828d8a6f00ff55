#!/usr/bin/env bash
# check_weak_extensions.sh PROGRAM INTERFACE USER [--nm NM]
#
# The extensions that the stand-ins give another program than the library
# (platform/interface.txt: "extension USER"): PROGRAM binds exactly those
# weakly, so that it still starts on a platform library without them, and
# nothing else of the platform's weakly.
set -euo pipefail
program=$1 interface=$2 user=$3; shift 3
nm=nm
while [[ $# -gt 0 ]]; do
  case $1 in
    --nm) nm=$2; shift 2 ;;
    *) echo "check_weak_extensions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
want=$(awk -v u="$user" '!/^#/ && $3 == "extension" && $4 == u {print $2}' "$interface" | sort)
# Weak undefined names without a version, but the toolchain's own.
have=$("$nm" -D --undefined-only "$program" | awk '($1 == "w" || $1 == "v") && $NF !~ /@/ && $NF !~ /^_/ {print $NF}' | sort)
if ! diff <(echo "$want") <(echo "$have"); then
  echo "weak undefined names of $(basename "$program") differ from the interface's extensions of $user (< expected, > found)"
  exit 1
fi
echo "$(basename "$program") binds the extensions of $user weakly, and nothing else"
