#!/usr/bin/env bash
# Builds the Debian packages of the kit (debian/) with dpkg-buildpackage,
# from a copy of the repository's files as a clean clone has them, and
# checks them and their .changes with lintian: no error and no warning.
#
#   scripts/package.sh                the host's packages, then installed into a fresh root
#                                     (scripts/fresh-root.sh) where the autopkgtests run
#   scripts/package.sh --no-test      the host's packages alone
#   scripts/package.sh --arch armhf   the packages for armhf, or for i386 (--arch i386), built
#                                     with Debian's cross compilers (-Pcross,nocheck)
#
# The packages, the .changes and the logs go to $BOOTVAR_BUILD_DIR/packages/ARCH/
# (build/packages/ARCH/). Warnings are errors in the build (DEB_BUILD_OPTIONS=werror).
#
# A cross build needs libraries of the other architecture (libc6-dev:armhf and the
# like: dpkg-shlibdeps reads them for the packages' dependencies). Installed on the
# machine, they would be found by the programs of test.sh's 32-bit suites in place of
# the cross compilers' own (qemu-arm looks in /lib/arm-linux-gnueabihf before it looks
# in /usr/arm-linux-gnueabihf). So, as root, the cross build runs in a fresh root of its
# own, where the architecture is added and its build dependencies are installed, and
# from where only the packages come back. Where they are on the machine already, it
# builds in place, as any user.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# copy_tree DIR: the repository's files as the work tree has them (the tracked
# ones and the new ones that git does not ignore), and nothing else, in DIR.
copy_tree() {
  mkdir -p "$1"
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do [[ -e $f || -L $f ]] || continue; printf '%s\0' "$f"; done \
     | tar -c --null -T - -f -) | tar -x -C "$1" -f -
}

# build_in SRC [dpkg-buildpackage options...]: the packages, beside SRC.
build_in() {
  local src=$1; shift
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=$JOBS werror ${DEB_BUILD_OPTIONS:-}" \
     dpkg-buildpackage -us -uc -b "$@")
}

# The build dependencies of a cross build that are the other architecture's.
cross_packages() { echo "libc6-dev:$1 libstdc++-12-dev:$1"; }

# cross_build_inside ARCH DIR: in a fresh root, the architecture and its
# build dependencies, then the build of DIR/src; then the service and the
# client installed there from the packages just built, and asked once
# (through qemu-arm for armhf): their dependencies and run paths hold on
# the architecture's own file system.
cross_build_inside() {
  local arch=$1 dir=$2
  dpkg --add-architecture "$arch"
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(cross_packages "$arch") >/dev/null
  apt-get build-dep -y -qq -a "$arch" -P cross,nocheck "$dir/src" >/dev/null
  build_in "$dir/src" -a "$arch" -Pcross,nocheck

  local run=() work out
  [[ $arch == armhf ]] && run=(qemu-arm)
  dpkg -i "$dir"/{libbootvar1,bootvar-stand-ins,bootvard,bootvarctl}_*_"$arch".deb
  work=$(mktemp -d)
  mkdir -m 700 "$work/run"
  cp /usr/share/bootvard/sample-store.json "$work/store.json"
  MTS_RUNTIME_DIR=$work/run "${run[@]}" /usr/sbin/bootvard --store "$work/store.json" \
    --pid-file "$work/bootvard.pid"
  out=$(MTS_RUNTIME_DIR=$work/run "${run[@]}" /usr/bin/bootvarctl --json get-uri BOOT) || true
  kill "$(cat "$work/bootvard.pid")"
  [[ $out == *'"uri":"flash0:/bootimg-4.2.1.bin","swid":"bootimg-4.2.1"'* ]] \
    || { echo "FAIL: the installed $arch bootvarctl printed '$out'"; return 1; }
  echo "ok: the installed $arch bootvard and bootvarctl answer: $out"
}

# test_installed DIR: in a fresh root, the packages of DIR installed, then
# every test of DIR/src/debian/tests/control run as autopkgtest runs it
# (from the top of the source tree, AUTOPKGTEST_TMP a folder of its own;
# a test fails on its exit status or on anything it writes to standard
# error), then bootvard's postinst where no systemd-sysusers is, then the
# packages purged.
test_installed() {
  local dir=$1 failed=() t tmp rc
  local debs=()
  for f in "$dir"/*.deb; do [[ $f == *-dbgsym_* ]] || debs+=("$f"); done
  echo "installing ${debs[*]##*/}"
  dpkg -i "${debs[@]}"
  getent group bootvar >/dev/null || { echo "FAIL: the group bootvar was not created"; return 1; }
  [[ -L /etc/systemd/system/multi-user.target.wants/bootvard.service ]] \
    || { echo "FAIL: bootvard.service is not enabled"; return 1; }
  [[ ! -L /etc/systemd/user/default.target.wants/bootvard.service ]] \
    || { echo "FAIL: the user unit is enabled for every user"; return 1; }
  echo "ok: the group bootvar made, bootvard.service enabled (nothing started: no systemd runs here)"

  for t in $(sed -n 's/^Tests: *//p' "$dir/src/debian/tests/control"); do
    tmp=$(mktemp -d)
    echo "== autopkgtest $t"
    rc=0
    (cd "$dir/src" && AUTOPKGTEST_TMP=$tmp "debian/tests/$t") 2>"$tmp.stderr" || rc=$?
    if [[ $rc -ne 0 ]]; then
      cat "$tmp.stderr"; echo "FAIL: $t (exit status $rc)"; failed+=("$t")
    elif [[ -s $tmp.stderr ]]; then
      cat "$tmp.stderr"; echo "FAIL: $t wrote to standard error"; failed+=("$t")
    else
      echo "PASS: $t"
    fi
    rm -rf "$tmp" "$tmp.stderr"
  done

  # Where the system has no systemd-sysusers, addgroup makes the group (the
  # install above already did, where this machine has none).
  local sysusers
  if sysusers=$(command -v systemd-sysusers); then
    groupdel bootvar
    mv "$sysusers" "$sysusers.hidden"
    DPKG_MAINTSCRIPT_PACKAGE=bootvard DPKG_MAINTSCRIPT_NAME=postinst /var/lib/dpkg/info/bootvard.postinst configure
    mv "$sysusers.hidden" "$sysusers"
    if getent group bootvar >/dev/null; then
      echo "ok: without systemd-sysusers, the postinst makes the group with addgroup"
    else
      echo "FAIL: without systemd-sysusers, the postinst made no group bootvar"; failed+=(postinst)
    fi
  fi

  # The state folder, as the unit's StateDirectory makes it, goes with a purge.
  mkdir -p /var/lib/bootvard
  local names=()
  for f in "${debs[@]}"; do names+=("$(dpkg-deb -f "$f" Package)"); done
  dpkg --purge "${names[@]}"
  if [[ -e /var/lib/bootvard ]]; then
    echo "FAIL: the purge left /var/lib/bootvard"; failed+=(purge)
  else
    echo "ok: every package purged"
  fi
  [[ ${#failed[@]} -eq 0 ]] || { echo "FAILED: ${failed[*]}"; return 1; }
}

case ${1:-} in
  --test-installed) test_installed "$2"; exit ;;
  --cross-build-inside) cross_build_inside "$2" "$3"; exit ;;
esac

host_arch=$(dpkg --print-architecture)
arch=$host_arch test=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --arch) arch=${2:?--arch needs armhf or i386}; shift 2 ;;
    --no-test) test=0; shift ;;
    *) echo "usage: scripts/package.sh [--arch armhf|i386] [--no-test]" >&2; exit 2 ;;
  esac
done
case $arch in
  "$host_arch") ;;
  armhf) ensure_packages g++-arm-linux-gnueabihf ;;
  i386) ensure_packages g++-i686-linux-gnu ;;
  *) echo "scripts/package.sh: --arch $arch: armhf or i386" >&2; exit 2 ;;
esac
clock_start
ensure_packages "${BOOTVAR_DEB_PACKAGES[@]}"

dir=${BOOTVAR_BUILD_DIR:-$ROOT/build}/packages/$arch
rm -rf "$dir"
mkdir -p "$dir"
copy_tree "$dir/src"

if [[ $arch == "$host_arch" ]]; then
  log "packages for $arch: build (log in $dir/build.log)"
  build_in "$dir/src" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; exit 1; }
else
  # shellcheck disable=SC2046
  if dpkg-query -W $(cross_packages "$arch") >/dev/null 2>&1 \
     && (cd "$dir/src" && dpkg-checkbuilddeps -a "$arch" -P cross,nocheck) 2>/dev/null; then
    log "packages for $arch: cross build on this machine (log in $dir/build.log)"
    DEB_BUILD_OPTIONS=nocheck build_in "$dir/src" -a "$arch" -Pcross,nocheck >"$dir/build.log" 2>&1 \
      || { tail -n 40 "$dir/build.log"; exit 1; }
  elif [[ $(id -u) -eq 0 ]]; then
    log "packages for $arch: cross build in a fresh root with the $arch build dependencies (log in $dir/build.log)"
    DEB_BUILD_OPTIONS=nocheck "$ROOT/scripts/fresh-root.sh" --ro "$ROOT" --rw "$dir" -- \
      env JOBS="$JOBS" DEB_BUILD_OPTIONS=nocheck "$ROOT/scripts/package.sh" --cross-build-inside "$arch" "$dir" \
      >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; exit 1; }
  else
    echo "scripts/package.sh --arch $arch needs root, or on this machine: dpkg --add-architecture $arch," \
         "apt-get update, apt-get install $(cross_packages "$arch")" >&2
    exit 1
  fi
fi
grep '^ok: ' "$dir/build.log" | sed 's/^/   /' || true
# The copy keeps its sources, for the autopkgtests, and not the build's trees.
rm -rf "$dir/src/build"
(cd "$dir/src" && dh_clean)
# shellcheck disable=SC2012
echo "   $(ls "$dir"/*.deb | grep -vc -- -dbgsym_) packages: $(cd "$dir" && ls ./*.deb | grep -v -- -dbgsym_ | sed 's|^\./||' | tr '\n' ' ')"

log "packages for $arch: lintian (log in $dir/lintian.log)"
if ! lintian --fail-on error,warning --display-info --pedantic "$dir"/*.changes >"$dir/lintian.log" 2>&1; then
  cat "$dir/lintian.log"
  echo "lintian: errors or warnings (log in $dir/lintian.log)"
  exit 1
fi
echo "   no error, no warning ($(grep -c '^[IP]: ' "$dir/lintian.log" || true) informational and pedantic tags)"

if [[ $arch != "$host_arch" || $test -eq 0 ]]; then
  log "packages for $arch: done"
  exit 0
fi
if [[ $(id -u) -ne 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
  log "packages for $arch: not tested in a fresh root (that needs root and unshare -m)"
  exit 0
fi
log "packages for $arch: installed into a fresh root, the autopkgtests (log in $dir/test.log)"
if ! "$ROOT/scripts/fresh-root.sh" --ro "$ROOT" --ro "$dir" -- "$ROOT/scripts/package.sh" --test-installed "$dir" \
     >"$dir/test.log" 2>&1; then
  grep -E '^(FAIL|FAILED): ' "$dir/test.log" || tail -n 40 "$dir/test.log"
  echo "(whole output: $dir/test.log)"
  exit 1
fi
grep -E '^(PASS|ok): ' "$dir/test.log" | sed 's/^/   /'
log "packages for $arch: all tests passed in a fresh root"
