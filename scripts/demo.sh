#!/usr/bin/env bash
# Builds libbootvar and runs a short program that initialises it and shows
# what it knows about its caller.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages cmake make g++ gcc googletest
OUT=${BOOTVAR_BUILD_DIR:-$ROOT/build}/demo
mkdir -p "$OUT"
log "building"
configure_build "$OUT" -DBOOTVAR_BUILD_TESTS=OFF
log "running examples/hello"
SYSMGR_SERVICE_NAME=${SYSMGR_SERVICE_NAME:-demo-service} "$OUT/examples/hello"
