#!/usr/bin/env bash
# configure_without_gtest.sh CMAKE SOURCE-DIR
# Where GoogleTest's sources are missing, the project still configures with
# its tests on by default: one line says that the tests are skipped and
# why, and no CMake error or warning appears.
set -uo pipefail
cmake=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/no-googletest"

if ! "$cmake" -S "$src" -B "$work/build" -DBOOTVAR_GTEST_SRC="$work/no-googletest" \
     >"$work/out" 2>&1; then
  cat "$work/out"
  echo "FAIL: the project does not configure without GoogleTest"
  exit 1
fi
want="-- Tests skipped: no GoogleTest sources in $work/no-googletest (install googletest, set BOOTVAR_GTEST_SRC, or pass -DBOOTVAR_BUILD_TESTS=OFF)"
said=$(grep -c -xF -- "$want" "$work/out")
if [[ $said != 1 ]]; then
  cat "$work/out"
  echo "FAIL: the configuration does not say once: $want"
  exit 1
fi
if grep -q "CMake \(Error\|Warning\)" "$work/out"; then
  cat "$work/out"
  echo "FAIL: the configuration warns or errs"
  exit 1
fi
echo "configured without GoogleTest; tests skipped with one line"
