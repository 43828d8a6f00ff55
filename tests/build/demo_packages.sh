#!/usr/bin/env bash
# demo_packages.sh SOURCE-DIR
# scripts/demo.sh asks for exactly the packages that its build needs, none
# of those that only the tests need. On a machine where none is installed
# and the user is not root, it says which are missing and stops: that line
# is compared whole.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Nothing is installed, and the user is not root.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/dpkg-query" "$work/bin/id"

out=$(PATH=$work/bin:$PATH BOOTVAR_BUILD_DIR=$work/build "$src/scripts/demo.sh" 2>&1)
rc=$?
want="missing packages: cmake make g++ gcc nlohmann-json3-dev (run as root, or install them: apt-get install cmake make g++ gcc nlohmann-json3-dev)"
if [[ $rc == 0 || $out != "$want" ]]; then
  echo "scripts/demo.sh said (exit status $rc):"
  echo "$out"
  echo "FAIL: it did not ask for exactly the packages of its build"
  exit 1
fi
echo "scripts/demo.sh asks for: cmake make g++ gcc nlohmann-json3-dev"
