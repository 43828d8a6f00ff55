#!/usr/bin/env bash
# Builds the library, the service and the tools, without the tests, the way
# users build them: every standard CMake build type with GCC and with clang,
# warnings as errors, and with sanitizers given in CMAKE_<LANG>_FLAGS rather
# than through BOOTVAR_SANITIZE. Each build's programs must then start.
#
#   scripts/build-types.sh          every build (5 build types x 2 compilers, and 3 sanitized)
#   scripts/build-types.sh --ci     the builds that the other steps of test.sh do not make
#
# "None" is Debian's build type: no flags of CMake's own, the distribution's
# default flags instead (those that dpkg-buildflags gives on Debian 12).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

OUT=$TEST_TREES/types
mkdir -p "$OUT"
DEBIAN_CFLAGS="-g -O2 -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
DEBIAN_LDFLAGS="-Wl,-z,relro"

# The suites of test.sh already build GCC RelWithDebInfo (x86_64), GCC
# Release (i386), GCC MinSizeRel (armhf) and clang RelWithDebInfo (the
# sanitizers), each with its tests, and its package step builds GCC None
# without them: dpkg-buildpackage builds the Debian packages so, with the
# distribution's flags, and starts the programs (scripts/package.sh). CI
# adds these.
ci_builds=("gcc Debug" "clang Release address,undefined")
all_builds=()
for cc in gcc clang; do
  for type in None Debug Release RelWithDebInfo MinSizeRel; do all_builds+=("$cc $type"); done
done
all_builds+=("gcc Debug address,undefined" "clang RelWithDebInfo address,undefined" "clang Debug thread")

builds=("${all_builds[@]}")
[[ ${1:-} == --ci ]] && builds=("${ci_builds[@]}")

failed=()
clock_start
for b in "${builds[@]}"; do
  read -r cc type sanitize <<<"$b"
  cxx=g++; [[ $cc == clang ]] && cxx=clang++
  name=$cc-$type${sanitize:+-${sanitize//,/+}}  # no comma: the run path goes through -Wl,
  flags="" ldflags=""
  [[ $type == None ]] && flags=$DEBIAN_CFLAGS ldflags=$DEBIAN_LDFLAGS
  [[ -n $sanitize ]] && flags="$flags -fsanitize=$sanitize" ldflags="$ldflags -fsanitize=$sanitize"
  log "$name"
  dir=$OUT/$name
  if ! configure_build "$dir" -DCMAKE_BUILD_TYPE="$type" -DBOOTVAR_BUILD_TESTS=OFF \
       -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
       -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
       -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"; then
    failed+=("$name (build: $dir.build.log)"); continue
  fi
  # The programs start and say who they are: everything they link resolves.
  for prog in "$dir/tools/bootvarctl/bootvarctl" "$dir/service/bootvard"; do
    if ! out=$("$prog" --version 2>&1) || [[ $out != *"(libbootvar) "* ]]; then
      echo "$prog --version: $out"
      failed+=("$name (run)")
    fi
  done
done

if [[ ${#failed[@]} -gt 0 ]]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "all ${#builds[@]} builds passed"
