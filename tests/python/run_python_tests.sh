#!/usr/bin/env bash
# run_python_tests.sh BUILD-DIR CC "CFLAGS" PYTHON
# Installs the build into a temporary prefix and runs the Python package's
# tests and the example service's (examples/test_boot_report.py) with
# pytest from the prefix alone: the package is imported from the prefix's
# Python folder, the programs and libraries it starts and loads are the
# prefix's, and the example is built against the prefix through pkg-config,
# as a developer builds a service.
set -euo pipefail
build=$1 cc=$2 cflags=$3 python=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
pythondir=$(cache BOOTVAR_INSTALL_PYTHONDIR)
[[ -f $prefix/$pythondir/bootvar/__init__.py ]] || fail "the package is not installed in $pythondir"

# The example, built against the prefix as docs/testing.md builds it.
export PKG_CONFIG_PATH=$prefix/${libdir:-lib}/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -Wall -Wextra -Werror "$root/examples/boot_report.c" $(pkg-config --cflags --libs bootvar) \
  -Wl,-rpath,"$(pkg-config --variable=libdir bootvar)" -o "$work/boot_report" \
  || fail "the example does not build against the prefix"

# Nothing of the source tree on the path, nothing written into it; no ini
# file of another project picked up.
cat >"$work/pytest.ini" <<'INI'
[pytest]
bootvard_timeout_scale_ms = 100
INI
cd "$work"
env -u PYTHONPATH PYTHONPATH="$prefix/$pythondir" PYTHONDONTWRITEBYTECODE=1 \
  BOOTVAR_TEST_PREFIX="$prefix" BOOTVAR_SOURCE_DIR="$root" BOOT_REPORT="$work/boot_report" \
  "$python" -m pytest -c "$work/pytest.ini" --rootdir "$work" -p bootvar.pytest_plugin \
  -p no:cacheprovider --import-mode=importlib -q -rs "$here" "$root/examples/test_boot_report.py" \
  "$root/examples/test_boot_report_scripted.py"
