#!/usr/bin/env bash
# Runs a command in a fresh root file system that vanishes with it: an
# overlay of the machine's / whose changes go to a tmpfs, in a mount
# namespace of its own, chrooted into, with a /tmp and a /run of its own
# (no systemd is seen running there) and a clean environment, with Debian's
# own PATH (no /usr/local). What the command installs or changes there
# (packages, users, units) never reaches the machine. Folders given with
# --ro or --rw appear at the same paths, read-only or writable. Needs root.
# usage: scripts/fresh-root.sh [--ro DIR]... [--rw DIR]... -- COMMAND [ARGS...]
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "fresh-root.sh: needs root (a mount namespace and an overlay of /)" >&2
    exit 2
  fi
  base=$(mktemp -d "${TMPDIR:-/tmp}/bootvar-root.XXXXXX")
  rc=0
  unshare -m --propagation private "$0" --inside "$base" "$@" || rc=$?
  # The mounts went with the namespace; only the empty mount point is left.
  rmdir "$base"
  exit "$rc"
fi
shift
base=$1; shift
ro=() rw=()
while [[ $# -gt 0 && $1 != -- ]]; do
  case $1 in
    --ro) ro+=("$(realpath "$2")"); shift 2 ;;
    --rw) rw+=("$(realpath "$2")"); shift 2 ;;
    *) echo "fresh-root.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${1:-} == -- ]] && shift
[[ $# -gt 0 ]] || { echo "usage: fresh-root.sh [--ro DIR]... [--rw DIR]... -- COMMAND [ARGS...]" >&2; exit 2; }

mount -t tmpfs -o mode=0755 tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
root=$base/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
for dir in "${ro[@]}" "${rw[@]}"; do
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
done
for dir in "${ro[@]}"; do
  mount -o remount,bind,ro "$root$dir"
done

exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TMPDIR=/tmp DEBIAN_FRONTEND=noninteractive "$@"
