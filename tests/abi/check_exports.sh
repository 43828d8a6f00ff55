#!/usr/bin/env bash
# check_exports.sh LIB EXPORTS INTERFACE [--nm NM] [--readelf READELF] [--no-extensions]
#                  [--needed SONAME | --needed-of LIBFILE | --needed-unknown]...
#
# The shared object's dynamic interface: exactly the exported names of
# EXPORTS; from the platform exactly the interface's names of INTERFACE
# (platform/interface.txt), unversioned, the library's extensions weak (with
# --no-extensions, a library built for a platform's own transport, no
# reference to an extension at all); symbol
# versions asked of the C runtime only; NEEDED the C runtime and the
# platform libraries given by SONAME or by file, and nothing else (with
# --needed-unknown, for libraries linked by flags, anything but the C++
# runtime); SONAME libbootvar.so.1.
set -euo pipefail
lib=$1 want=$2 interface=$3; shift 3
nm=nm readelf=readelf needed_platform=() needed_unknown=0 extensions=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --nm) nm=$2; shift 2 ;;
    --readelf) readelf=$2; shift 2 ;;
    --needed) needed_platform+=("$2"); shift 2 ;;
    --needed-of) needed_platform+=("$(readelf -d "$2" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"); shift 2 ;;
    --needed-unknown) needed_unknown=1; shift ;;
    --no-extensions) extensions=0; shift ;;
    *) echo "check_exports.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
fail=0
# What the C runtime is: the C library, its loader and its split-off parts,
# and GCC's support library.
c_runtime='^(libc\.so\.6|libdl\.so\.2|libpthread\.so\.0|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$'

have=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
if ! diff <(sort "$want") <(echo "$have"); then
  echo "exported names differ from $want (< expected, > found)"; fail=1
fi

# Undefined names without a version: the C runtime versions all of its
# names, so these are the platform's. Names that begin with an underscore
# are reserved to the toolchain (__gmon_start__, sanitizer runtimes).
undef=$("$nm" -D --undefined-only "$lib" | awk '$NF !~ /@/ && $NF !~ /^_/ {print $(NF-1), $NF}')
strong=$(awk '$1 == "U" {print $2}' <<<"$undef" | sort)
weak=$(awk '$1 == "w" || $1 == "v" {print $2}' <<<"$undef" | sort)
want_strong=$(awk '!/^#/ && NF >= 2 && $3 != "extension" {print $2}' "$interface" | sort)
want_weak=
# An extension that another program than the library binds ("extension
# bootvard") is no reference of the library's.
[[ $extensions == 1 ]] && want_weak=$(awk '!/^#/ && $3 == "extension" && NF == 3 {print $2}' "$interface" | sort)
if ! diff <(echo "$want_strong") <(echo "$strong"); then
  echo "strong undefined names differ from the interface's (< expected, > found)"; fail=1
fi
if ! diff <(echo "$want_weak") <(echo "$weak"); then
  echo "weak undefined names differ from the interface's extensions (< expected, > found)"; fail=1
fi

# Symbol versions may be asked of the C runtime only.
while read -r file; do
  [[ $file =~ $c_runtime ]] || { echo "a symbol version is asked of $file"; fail=1; }
done < <("$readelf" -V "$lib" | sed -n 's/.*File: \([^ ]*\).*/\1/p')

needed=$("$readelf" -d "$lib" | awk '/NEEDED/ {gsub(/[][]/, "", $5); print $5}')
for so in "${needed_platform[@]}"; do
  grep -qx "$so" <<<"$needed" || { echo "$so is not NEEDED"; fail=1; }
done
while read -r so; do
  [[ $so =~ $c_runtime ]] && continue
  [[ $needed_unknown == 1 && $so != libstdc++* ]] && continue
  printf '%s\n' "${needed_platform[@]}" | grep -qx "$so" || { echo "$so is NEEDED"; fail=1; }
done <<<"$needed"
"$readelf" -d "$lib" | grep -q 'SONAME.*\[libbootvar.so.1\]' || { echo "SONAME is not libbootvar.so.1"; fail=1; }

[[ $fail == 0 ]] && echo "interface of $(basename "$lib") is as expected"
exit $fail
